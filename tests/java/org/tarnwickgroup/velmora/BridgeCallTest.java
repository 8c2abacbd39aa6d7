package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

class BridgeCallTest extends LuaFixture {
    /** Records which of its methods Lua called. */
    public static final class Recorder {
        public final List<String> calls = new ArrayList<>();
        public int ticks;

        public String alpha(Object argument) {
            calls.add("alpha");
            return "alpha";
        }

        public String beta() {
            calls.add("beta");
            return "beta";
        }

        public String beta(Object argument) {
            return beta();
        }

        public void tick() {
            ticks++;
        }
    }

    private final Recorder obj = new Recorder();
    private final Recorder other = new Recorder();

    @BeforeEach
    void openVelmora() {
        L.openVelmora(LuaStateFactory.register(L));
        L.pushJavaObject(obj);
        L.setGlobal("obj");
        L.pushJavaObject(other);
        L.setGlobal("other");
        L.pushJavaFunction(() -> 0);
        L.setGlobal("fn");
        assertEquals(0, L.LdoString("Cls = velmora.bindClass('java.lang.Math')"));
    }

    /** The message of the error that the statements raise. */
    private String errorOf(String statements) {
        return result("local ok, e = pcall(function() " + statements + " end)"
                + " assert(not ok, 'no error') return e");
    }

    @Test
    void aMethodValueIsThatMethod() {
        assertEquals("alpha", result("local a = obj.alpha local b = obj.beta return a(obj, 1)"));
        assertEquals(List.of("alpha"), obj.calls);
        obj.calls.clear();
        assertEquals("alpha", result("return obj:alpha(obj:beta())"));
        assertEquals(List.of("beta", "alpha"), obj.calls);
        assertEquals("beta true", result("local b = obj.beta"
                + " return obj:alpha(1) and b(obj) .. ' ' .. tostring(getmetatable(obj).__FunctionCalled == 'alpha'"
                + "   and obj.alpha == obj.alpha and obj.alpha ~= obj.beta)"),
                "one closure per name; the metatable still records the last lookup");
    }

    @Test
    void aMethodValueCallsItsMethodOnAnyProxy() {
        assertEquals("alpha", result("local f = obj.alpha return f(other, 1)"));
        assertEquals(List.of(), obj.calls);
        assertEquals(List.of("alpha"), other.calls);
        assertEquals("no beta\0ignored", result("local f = obj['beta\\0ignored']"
                + " local ok, e = pcall(f, obj) return ok and 'called' or 'no ' .. e:match('beta.*$')"));
        assertEquals(List.of(), obj.calls, "the whole key, zero byte included, names the method");
    }

    @Test
    void fieldsAndMethodsReadThroughTheSameIndex() {
        obj.ticks = 5;
        assertEquals("5 function function", result(
                "return obj.ticks .. ' ' .. type(obj[1]) .. ' ' .. type(obj.noSuchMember)"));
        assertEquals("3", result("return Cls:max(1, 3)"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        obj.alpha(1)                              | Not a valid OO function call.
        local f = obj.alpha f(fn)                 | Not a OO function call.
        local f = obj.alpha f(velmora.bindClass('java.lang.Math'))| java.lang.Math has no public static method alpha
        local _ = obj[true]                       | Invalid Function call.
        getmetatable(obj).__index()               | Invalid Function call.
        local _ = Cls[true]                       | Not a valid field call.
        local _ = Cls.noSuchMember                | Name is not a static field or function.
        getmetatable(obj).__index({}, 'x')        | Not a valid Java Object.
        getmetatable(Cls).__index({}, 'x')        | Not a valid java class.
        getmetatable(fn).__call({})               | Not a java Function.
        fn.x = 1                                  | test:1: attempt to index global 'fn' (a userdata value)
        """)
    void misuseGivesBareMessages(String statements, String message) {
        assertEquals(message, errorOf(statements));
        assertEquals(List.of(), obj.calls);
    }

    static Stream<Arguments> exceptions() {
        class Undescribed extends RuntimeException {
            private static final long serialVersionUID = 1L;

            @Override
            public String getMessage() {
                throw new IllegalStateException("no message either");
            }

            @Override
            public String toString() {
                return null;
            }
        }
        class Described extends RuntimeException {
            private static final long serialVersionUID = 1L;

            @Override
            public String toString() {
                return "described";
            }
        }
        return Stream.of(
                Arguments.of((Supplier<RuntimeException>) () -> new IllegalStateException("boom"), "boom"),
                Arguments.of((Supplier<RuntimeException>) IllegalStateException::new,
                        "java.lang.IllegalStateException"),
                Arguments.of((Supplier<RuntimeException>) Described::new, "described"),
                Arguments.of((Supplier<RuntimeException>) Undescribed::new,
                        "(Java exception without a description)"),
                Arguments.of((Supplier<RuntimeException>) () -> new RuntimeException("caf\u00e9 \ud83d\ude00"),
                        "caf\u00e9 \ud83d\ude00"));
    }

    @ParameterizedTest
    @MethodSource("exceptions")
    void javaExceptionBecomesItsMessage(Supplier<RuntimeException> exception, String message) {
        L.pushJavaFunction(() -> {
            throw exception.get();
        });
        L.setGlobal("thrower");
        assertEquals(message, errorOf("thrower()"));
        assertEquals("fine", result("return 'fine'"));
    }

    @Test
    void catchingManyJavaExceptionsInOneCallHoldsNoReferences() {
        L.pushJavaFunction(() -> {
            throw new IllegalArgumentException("again");
        });
        L.setGlobal("thrower");
        assertEquals("20000", result(
                "local n = 0 for i = 1, 20000 do"
                + " local ok, e = pcall(thrower) if e == 'again' then n = n + 1 end"
                + " end return n"));
    }

    @Test
    void javaCountSelectsTheTopmostValues() {
        L.pushJavaFunction(() -> {
            L.pushString("first");
            L.pushNumber(2);
            return 2;
        });
        L.setGlobal("two");
        assertEquals("first 2 | 0", result(
                "local a, b = two(1, 2, 3) return a .. ' ' .. b .. ' | ' .. select('#', fn())"));
    }

    @ParameterizedTest
    @CsvSource({"5, 'Invalid result count from Java: 5 (stack height 2)'",
                "-3, 'Invalid result count from Java: -3 (stack height 2)'"})
    void countBeyondTheStackIsRefused(int count, String message) {
        L.pushJavaFunction(() -> count);
        L.setGlobal("liar");
        assertEquals(message, errorOf("liar('x')"));
    }

    @Test
    void functionProxyOfAnotherObjectYieldsNoValues() {
        assertEquals("true 0", result(
                "local call = getmetatable(fn).__call local r = call(obj)"
                + " return tostring(r == nil) .. ' ' .. select('#', call(obj))"));
    }

    /**
     * What a script can change between two calls of a Java function: its metatable, the proxy's
     * reference, and (LuaJIT's debug library only) the upvalues of the call metamethod, which
     * hold the proxy table and the marker's name.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        untouched                       |                                                                 | 2                             | 2
        marker false                    | getmetatable(inc).__IsJavaObject = false                        | 2                             | 2
        marker removed                  | getmetatable(inc).__IsJavaObject = nil                          | Not a java Function.          | Not a java Function.
        proxy released                  | getmetatable(inc).__gc(inc)                                     | Java object has been released | Java object has been released
        proxy table replaced by a table | debug.setupvalue(getmetatable(inc).__call, 1, {})               | 2                             | 2
        proxy table replaced by a number| debug.setupvalue(getmetatable(inc).__call, 1, 42)               | 2                             | 2
        marker name replaced by a file  | debug.setupvalue(getmetatable(inc).__call, 2, io.stdout)        | 2                             | 2
        marker name replaced by another | debug.setupvalue(getmetatable(inc).__call, 2, '__eq')           | 2                             | 2
        marker name replaced by a stray | debug.setupvalue(getmetatable(inc).__call, 2, 'stray')          | 2                             | Not a java Function.
        """)
    void javaFunctionCallsCheckWhatScriptsChange(String what, String tamper, String expected,
            String luaJitExpected) {
        L.pushJavaFunction(() -> {
            L.pushNumber(L.toNumber(2) + 1);
            return 1;
        });
        L.setGlobal("inc");
        assertEquals(Interpreter.isLuaJit() ? luaJitExpected : expected,
                result("local ok, v = pcall(function() " + (tamper == null ? "" : tamper)
                        + " return inc(1) end) return tostring(v)"));
        assertEquals("alpha", result("return obj:alpha(1)"), "the state stays usable");
    }

    /** A JavaFunction held by an object proxy runs as itself when a script calls it so. */
    @Test
    void javaFunctionInAnObjectProxyRunsThroughTheCallMetamethod() {
        L.pushJavaObject((JavaFunction) () -> {
            L.pushNumber(L.toNumber(2) * 7);
            return 1;
        });
        L.setGlobal("plain");
        L.pushJavaObject((JavaFunction) () -> {
            throw new IllegalStateException("plain failure");
        });
        L.setGlobal("failing");
        assertEquals("42", result("return getmetatable(fn).__call(plain, 6)"));
        assertEquals("plain failure", errorOf("getmetatable(fn).__call(failing)"));
        assertEquals("42", result("return getmetatable(fn).__call(plain, 6)"));
    }

    @Test
    void coroutineCallbacksWorkOnTheCoroutineStack() {
        L.pushJavaFunction(() -> {
            assertEquals(2, L.getTop(), "the coroutine's stack: the function and its argument");
            L.pushNumber(L.toNumber(2) * 2);
            return 1;
        });
        L.setGlobal("twice");
        L.pushString("sentinel");
        int top = L.getTop();
        assertEquals("42 beta alpha", result(
                "local co = coroutine.wrap(function(x)"
                + " local doubled = twice(x) return doubled .. ' ' .. obj:beta() .. ' ' .. obj:alpha(doubled)"
                + " end) return co(21)"));
        assertEquals(top, L.getTop());
        assertEquals("sentinel", L.toString(-1));
        assertEquals(List.of("beta", "alpha"), obj.calls);
    }

    @Test
    void javaFunctionYieldsItsCoroutine() {
        L.pushJavaFunction(() -> {
            L.pushValue(2);
            return L.yield(1);
        });
        L.setGlobal("pause");
        assertEquals("out back in", result(
                "local co = coroutine.create(function() return 'back ' .. pause('out') end)"
                + " local _, first = coroutine.resume(co) local _, second = coroutine.resume(co, 'in')"
                + " return first .. ' ' .. second"));
    }

    @Test
    void stateWithoutTheModuleStillCallsJavaFunctions() {
        try (LuaState bare = LuaState.open()) {
            bare.openBase();
            bare.pushJavaObject(obj);
            bare.setGlobal("obj");
            bare.pushJavaFunction(() -> {
                bare.pushString("called");
                return 1;
            });
            bare.setGlobal("f");
            assertEquals(0, bare.LdoString(
                    "return select(2, pcall(function() return obj.alpha end)) .. ' ' .. f()"));
            assertEquals("Impossible to identify luaState id. called", bare.toString(-1));
        }
    }

    @Test
    void millionMethodCallsInOneChunk() {
        assertEquals(0, L.LdoString("collectgarbage()"));
        int kilobytesBefore = L.getGcCount();
        assertEquals("done", result("for i = 1, 1000000 do obj:tick() end return 'done'"));
        assertEquals(1_000_000, obj.ticks);
        assertEquals(0, L.LdoString("collectgarbage()"));
        assertTrue(L.getGcCount() - kilobytesBefore < 64, "the calls leave nothing behind in Lua");
    }
}
