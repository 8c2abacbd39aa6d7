package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.function.IntUnaryOperator;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** Java handles to Lua values: types, fields, calls, tracebacks, release and threads. */
class LuaObjectTest extends ModuleFixture {

    private LuaObject evaluate(String expression) {
        assertEquals(0, L.LdoString("return " + expression), () -> L.toString(-1));
        try {
            return LuaObject.fromStack(L, -1);
        } finally {
            L.pop(1);
        }
    }

    @ParameterizedTest
    @CsvSource({
        "nil, " + LuaState.LUA_TNIL,
        "true, " + LuaState.LUA_TBOOLEAN,
        "1.5, " + LuaState.LUA_TNUMBER,
        "[[text]], " + LuaState.LUA_TSTRING,
        "{}, " + LuaState.LUA_TTABLE,
        "print, " + LuaState.LUA_TFUNCTION,
        "io.stdout, " + LuaState.LUA_TUSERDATA,
        "coroutine.create(function() end), " + LuaState.LUA_TTHREAD,
    })
    void typeTestsTellTheKindOfValue(String expression, int type) {
        try (LuaObject value = evaluate(expression)) {
            assertEquals(type, value.type());
            boolean[] answers = {value.isNil(), value.isBoolean(), false, value.isNumber(),
                value.isString(), value.isTable(), value.isFunction(), value.isUserdata(), value.isThread()};
            for (int t = 0; t < answers.length; t++) {
                assertEquals(t == type, answers[t], "test of type " + t);
            }
        }
        assertEquals(0, L.getTop());
    }

    @Test
    void fieldsAndCallsConvertBothWays() {
        try (LuaObject module = evaluate("{ name = 'm', add = function(a, b) return a + b, {a, b}, a / b end }")) {
            assertEquals("m", module.getField("name").toJavaObject());
            assertTrue(module.getField("missing").isNil());
            Object[] results = module.getField("add").call(3, 4L);
            assertEquals(7, results[0]);
            assertArrayEquals(new Object[] {3, 4}, evaluate("function(t) return t[1], t[2] end").call(results[1]));
            assertEquals(0.75, results[2]);
            assertArrayEquals(new Object[] {"m"}, evaluate("function(t) return t.name end").call(module));
        }
        assertEquals(0, L.getTop());
    }

    @Test
    void aFunctionImplementsAFunctionalInterface() {
        @SuppressWarnings("unchecked")
        Comparator<String> byLength = (Comparator<String>)
                evaluate("function(a, b) return #a - #b end").createProxy(Comparator.class);
        List<String> words = new ArrayList<>(List.of("ccc", "a", "bb"));
        words.sort(byLength.reversed());
        assertEquals(List.of("ccc", "bb", "a"), words);
        assertEquals(0, L.getTop());
    }

    @Test
    void toStringIsLuasTostring() {
        assertEquals("text", evaluate("'text'").toString());
        assertEquals("2.5", evaluate("2.5").toString());
        assertEquals("custom", evaluate("setmetatable({}, {__tostring = function() return 'custom' end})").toString());
        assertTrue(evaluate("{}").toString().startsWith("table: "));
    }

    @Test
    void errorsCarryTheLuaTraceback() {
        LuaObject function = LuaObject.load(L, "local function inner() error('deep') end\n"
                + "local function outer() inner() end\n"
                + "outer()", "=chunk");
        LuaException failure = assertThrows(LuaException.class, function::call);
        assertEquals("chunk:1: deep", failure.getMessage());
        assertEquals(LuaState.LUA_ERRRUN, failure.getStatus());
        assertTrue(failure.getLuaTraceback().startsWith("stack traceback:\n\t[C]: in function 'error'"),
                failure.getLuaTraceback());
        StackTraceElement[] trace = failure.getStackTrace();
        assertEquals(new StackTraceElement("lua", "error", null, -2), trace[0]);
        assertEquals(new StackTraceElement("lua", "inner", "chunk", 1), trace[1]);
        assertEquals(new StackTraceElement("lua", "outer", "chunk", 2), trace[2]);
        assertTrue(java.util.Arrays.stream(trace).anyMatch(e -> e.getClassName().equals(LuaObjectTest.class.getName())),
                "the Java frames follow the Lua ones");
        assertEquals(0, L.getTop());
    }

    @Test
    void aJavaExceptionBehindALuaErrorIsItsCause() {
        LuaObject function = LuaObject.load(L, "velmora.bindClass('java.lang.Integer'):parseInt('x')", "=chunk");
        LuaException failure = assertThrows(LuaException.class, function::call);
        assertEquals("For input string: \"x\"", failure.getMessage());
        assertInstanceOf(NumberFormatException.class, failure.getCause());
    }

    @Test
    void aJavaFunctionsExceptionIsTheCauseToo() {
        L.pushJavaFunction(() -> {
            throw new IllegalStateException("from the function");
        });
        L.setGlobal("failing");
        LuaException failure = assertThrows(LuaException.class,
                () -> LuaObject.load(L, "failing()", "=chunk").call());
        assertEquals("from the function", failure.getMessage());
        assertInstanceOf(IllegalStateException.class, failure.getCause());
    }

    @Test
    void aFailureTheScriptCaughtIsNoCauseOfALaterError() {
        L.pushJavaFunction(() -> {
            throw new IllegalStateException("same text");
        });
        L.setGlobal("failing");
        LuaException failure = assertThrows(LuaException.class, () -> LuaObject.load(L,
                "pcall(failing) velmora.bindClass('java.lang.Math'):abs(1) error('same text', 0)",
                "=chunk").call());
        assertEquals("same text", failure.getMessage());
        assertNull(failure.getCause());
    }

    @Test
    void withoutTheDebugLibraryThereIsNoTraceback() {
        try (LuaState bare = LuaStateFactory.newLuaState()) {
            bare.openBase();
            LuaException failure = assertThrows(LuaException.class,
                    () -> LuaObject.load(bare, "error({})", "=bare").call());
            assertEquals("(error object is a table value)", failure.getMessage());
            assertNull(failure.getLuaTraceback());
        }
    }

    @Test
    void loadReportsSyntaxErrors() {
        LuaException failure = assertThrows(LuaException.class, () -> LuaObject.load(L, "return +", "=bad"));
        assertEquals("bad:1: unexpected symbol near '+'", failure.getMessage());
        assertEquals(LuaState.LUA_ERRSYNTAX, failure.getStatus());
        assertEquals(0, L.getTop());
    }

    /** Holds a table weakly in Lua, so that a test can see when nothing else refers to it. */
    private LuaObject weaklyWatchedTable() {
        L.LdoString("watched = setmetatable({}, {__mode = 'v'}) watched[1] = {} return watched[1]");
        try {
            return LuaObject.fromStack(L, -1);
        } finally {
            L.pop(1);
        }
    }

    private boolean watchedTableCollected() {
        L.LdoString("collectgarbage() return watched[1] == nil");
        boolean collected = L.toBoolean(-1) != 0;
        L.pop(1);
        return collected;
    }

    @Test
    void closingReleasesTheValue() {
        LuaObject table = weaklyWatchedTable();
        assertFalse(watchedTableCollected());
        table.close();
        table.close();
        assertTrue(watchedTableCollected());
        assertFalse(table.isOpen());
        IllegalStateException closed = assertThrows(IllegalStateException.class, () -> table.getField("x"));
        assertEquals("the LuaObject has been closed", closed.getMessage());
    }

    @Test
    void anUnreachableHandleIsReleasedByTheNextUseOfTheState() throws InterruptedException {
        weaklyWatchedTable();
        LuaObject other = evaluate("{}");
        boolean collected = false;
        for (int i = 0; i < 200 && !collected; i++) {
            System.gc();
            Thread.sleep(5);
            other.getField("x");
            collected = watchedTableCollected();
        }
        assertTrue(collected, "the reference of the lost handle was never released");
    }

    @Test
    void valuesOfAnotherStateAreRefused() {
        try (LuaState other = LuaStateFactory.newLuaState()) {
            LuaObject foreign = LuaObject.fromStack(other, LuaState.LUA_GLOBALSINDEX);
            IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, () -> foreign.push(L));
            assertEquals("the Lua value belongs to another Lua state", refused.getMessage());
            assertThrows(IllegalArgumentException.class, () -> evaluate("print").call(foreign));
        }
        assertEquals(0, L.getTop());
    }

    @Test
    void otherThreadsWaitForTheState() throws Exception {
        int rounds = 2000;
        L.LdoString("count = 0");
        LuaObject bump = LuaObject.load(L, "local t = {} for i = 1, 20 do t[i] = i end count = count + 1", "=bump");
        Runnable viaProxy = (Runnable) LuaObject.load(L, "return velmora.createProxy('java.lang.Runnable',"
                + " {run = function() local s = '' for i = 1, 5 do s = s .. i end count = count + 1 end})", "=proxy")
                .call()[0];
        Thread other = new Thread(() -> {
            for (int i = 0; i < rounds; i++) {
                viaProxy.run();
                bump.call();
            }
        });
        other.start();
        for (int i = 0; i < rounds; i++) {
            bump.call();
        }
        other.join();
        assertEquals(3 * rounds, LuaObject.load(L, "return count", "=count").call()[0]);
        assertEquals(0, L.getTop());
    }

    /** What the Lua side receives: the count, then each argument's type and text. */
    private static final String DESCRIBE_ARGUMENTS = "function(...) local r = {select('#', ...)}"
            + " for i = 1, r[1] do local v = select(i, ...)"
            + " r[#r + 1] = type(v) .. (type(v) == 'userdata' and '' or ':' .. tostring(v)) end"
            + " return table.concat(r, ' ') end";

    static List<Object[]> argumentCases() {
        return List.of(
                new Object[] {new Object[] {}, "0"},
                new Object[] {new Object[] {null}, "1 nil:nil"},
                new Object[] {new Object[] {true, false}, "2 boolean:true boolean:false"},
                new Object[] {new Object[] {1, 2L << 40, 2.5, 1.5f}, "4 number:1 number:2199023255552 number:2.5 number:1.5"},
                new Object[] {new Object[] {(short) 3, (byte) 4, 'A'}, "3 number:3 number:4 number:65"},
                new Object[] {new Object[] {"a\0b", "\u00e9\uD83D\uDE00", ""}, "3 string:a\0b string:\u00e9\uD83D\uDE00 string:"},
                new Object[] {new Object[] {1, 2, 3, 4, 5}, "5 number:1 number:2 number:3 number:4 number:5"},
                new Object[] {new Object[] {1, List.of(1)}, "2 number:1 userdata"},
                new Object[] {new Object[] {null, null, null, "x"}, "4 nil:nil nil:nil nil:nil string:x"});
    }

    @ParameterizedTest
    @MethodSource("argumentCases")
    void callsPassEveryKindOfArgument(Object[] arguments, String expected) {
        try (LuaObject describe = evaluate(DESCRIBE_ARGUMENTS)) {
            for (int round = 0; round < 2; round++) {
                assertArrayEquals(new Object[] {expected}, describe.call(arguments));
            }
        }
        assertEquals(0, L.getTop());
    }

    static List<Object[]> resultCases() {
        return List.of(
                new Object[] {"", new Object[] {}},
                new Object[] {"nil", new Object[] {null}},
                new Object[] {"1, 2^40, 2.5, 2^53", new Object[] {1, 1L << 40, 2.5, 1L << 53}},
                new Object[] {"true, 'x', nil, false", new Object[] {true, "x", null, false}},
                new Object[] {"'a\\0b', '\\240\\159\\152\\128'", new Object[] {"a\0b", "\uD83D\uDE00"}},
                new Object[] {"1, 2, 3, 4, 5", new Object[] {1, 2, 3, 4, 5}},
                new Object[] {"2^63", new Object[] {0x1p63}});
    }

    @ParameterizedTest
    @MethodSource("resultCases")
    void callsGiveEveryKindOfResult(String results, Object[] expected) {
        try (LuaObject function = evaluate("function() return " + results + " end")) {
            for (int round = 0; round < 2; round++) {
                assertArrayEquals(expected, function.call());
            }
        }
        assertEquals(0, L.getTop());
    }

    @Test
    void callsWithTablesAmongTheResultsAndErrorsOfOtherValues() {
        try (LuaObject function = evaluate("function(x) if x then error({}) end return 1, {7} end")) {
            Object[] results = function.call();
            assertEquals(1, results[0]);
            assertEquals(7, ((LuaObject) results[1]).get(1));
            LuaException failure = assertThrows(LuaException.class, () -> function.call(true));
            assertEquals("(error object is a table value)", failure.getMessage());
            assertEquals(0, L.getTop());
            L.close();
            IllegalStateException closed = assertThrows(IllegalStateException.class, () -> function.call(1));
            assertEquals("the Lua state is closed", closed.getMessage());
        }
    }

    /** An interface with a result that only the stack can give. */
    interface Maker {
        LuaObject make(int value);
    }

    @Test
    void interfaceProxiesLookTheirFunctionsUpAtEachCall() {
        try (LuaObject table = evaluate("setmetatable({}, {__index = {applyAsInt = function(x) return x * 2 end}})")) {
            IntUnaryOperator twice = (IntUnaryOperator) table.createProxy(IntUnaryOperator.class);
            assertEquals(6, twice.applyAsInt(3));
            table.set("applyAsInt", evaluate("function(x) return x + 100 end"));
            assertEquals(103, twice.applyAsInt(3));
            table.set("applyAsInt", evaluate("function(x) return x / 2 end"));
            LuaException misfit = assertThrows(LuaException.class, () -> twice.applyAsInt(3));
            assertEquals("the Lua function applyAsInt implementing java.util.function.IntUnaryOperator"
                    + ".applyAsInt returned a value that does not fit: cannot convert non-integer number to int",
                    misfit.getMessage());
            assertEquals(2, twice.applyAsInt(4));
            table.set("applyAsInt", null);
            assertEquals(6, twice.applyAsInt(3), "the metatable's function again");
        }
        try (LuaObject empty = evaluate("{}")) {
            IntUnaryOperator none = (IntUnaryOperator) empty.createProxy(IntUnaryOperator.class);
            UnsupportedOperationException missing =
                    assertThrows(UnsupportedOperationException.class, () -> none.applyAsInt(3));
            assertEquals("the Lua table implementing java.util.function.IntUnaryOperator has no function applyAsInt",
                    missing.getMessage());
        }
        try (LuaObject table = evaluate("{make = function(v) return v + 1 end}")) {
            LuaObject made = ((Maker) table.createProxy(Maker.class)).make(4);
            assertEquals(5, made.toJavaObject());
        }
        assertEquals(0, L.getTop());
    }
}
