package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A Lua error raised inside a native reaches Java as a LuaException with the Lua message; the
 * operands are consumed, everything below them stays, and the state keeps working.
 */
class ErrorBoundaryTest extends LuaFixture {
    private static final String FAILING_META = "local function fail(what) return function() error(what .. ' failed', 0) end end"
            + " local m = {__index = fail('index'), __newindex = fail('newindex'), __concat = fail('concat'),"
            + " __eq = fail('eq'), __lt = fail('lt'), __tostring = fail('tostring')}"
            + " return setmetatable({}, m), setmetatable({}, m)";
    private static final String FAILING_GLOBALS = "setmetatable(_G, {"
            + "__index = function(_, k) error('no global ' .. k, 0) end,"
            + "__newindex = function(_, k) error('no new global ' .. k, 0) end})";
    private static final String FAILING_FINALISER =
            "local p = newproxy(true) getmetatable(p).__gc = function() error('finaliser failed', 0) end";

    private static Arguments raising(String what, String setup, Consumer<LuaState> operation, String message) {
        return Arguments.of(what, setup, operation, message);
    }

    static Stream<Arguments> raisingOperations() {
        return Stream.of(
                raising("getField runs __index", FAILING_META, s -> s.getField(2, "k"), "index failed"),
                raising("getTable runs __index", FAILING_META, s -> {
                    s.pushString("k");
                    s.getTable(2);
                }, "index failed"),
                raising("getGlobal runs __index", FAILING_GLOBALS, s -> s.getGlobal("nope"), "no global nope"),
                raising("setField runs __newindex", FAILING_META, s -> {
                    s.pushNumber(1);
                    s.setField(2, "k");
                }, "newindex failed"),
                raising("setTable runs __newindex", FAILING_META, s -> {
                    s.pushString("k");
                    s.pushNumber(1);
                    s.setTable(-4);
                }, "newindex failed"),
                raising("setGlobal runs __newindex", FAILING_GLOBALS, s -> {
                    s.pushNumber(1);
                    s.setGlobal("nope");
                }, "no new global nope"),
                raising("concat runs __concat", FAILING_META, s -> {
                    s.pushString("x");
                    s.pushValue(2);
                    s.concat(2);
                }, "concat failed"),
                raising("equal runs __eq", FAILING_META, s -> s.equal(2, 3), "eq failed"),
                raising("lessthan runs __lt", FAILING_META, s -> s.lessthan(2, 3), "lt failed"),
                raising("LcallMeta runs the metamethod", FAILING_META, s -> s.LcallMeta(2, "__tostring"),
                        "tostring failed"),
                raising("LfindTable stores through __newindex", FAILING_GLOBALS,
                        s -> s.LfindTable(LuaState.LUA_GLOBALSINDEX, "x.y", 0), "no new global x"),
                raising("getField indexes a number", "return 5", s -> s.getField(2, "k"),
                        "attempt to index a number value"),
                raising("concat of a table", "return {}", s -> {
                    s.pushValue(2);
                    s.pushNumber(1);
                    s.concat(2);
                }, "attempt to concatenate a table value"),
                raising("setTable with a nil key", "return {}", s -> {
                    s.pushNil();
                    s.pushNumber(1);
                    s.setTable(2);
                }, "table index is nil"),
                raising("rawSet with a nil key", "return {}", s -> {
                    s.pushNil();
                    s.pushNumber(1);
                    s.rawSet(2);
                }, "table index is nil"),
                raising("rawSet with a NaN key", "return {}", s -> {
                    s.pushNumber(Double.NaN);
                    s.pushNumber(1);
                    s.rawSet(2);
                }, "table index is NaN"),
                raising("next with a foreign key", "return {a = 1}", s -> {
                    s.pushString("foreign");
                    s.next(2);
                }, "invalid key to 'next'"),
                raising("error with a string", "", s -> {
                    s.pushString("boom");
                    s.error();
                }, "boom"),
                raising("error with a number", "", s -> {
                    s.pushNumber(42);
                    s.error();
                }, "42"),
                raising("error with a table", "", s -> {
                    s.newTable();
                    s.error();
                }, "(error object is not a string)"),
                raising("gc runs a raising finaliser", FAILING_FINALISER,
                        s -> s.gc(LuaState.LUA_GCCOLLECT, 0), "finaliser failed"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("raisingOperations")
    void luaErrorsBecomeLuaExceptionsAndLoseNothingBelow(
            String what, String setup, Consumer<LuaState> operation, String message) {
        L.pushString("below");
        assertEquals(0, L.LdoString(setup), () -> L.toString(-1));
        int top = L.getTop();
        LuaException e = assertThrows(LuaException.class, () -> operation.accept(L));
        assertEquals(message, e.getMessage());
        assertEquals(LuaState.LUA_ERRRUN, e.getStatus());
        assertEquals(top, L.getTop(), "the operands are consumed, nothing else");
        assertEquals("below", L.toString(1));
        assertStillWorks();
    }

    private void assertStillWorks() {
        int top = L.getTop();
        assertEquals(0, L.LdoString("local t = {} for i = 1, 100 do t[i] = tostring(i) end return #t"));
        assertEquals(100, L.toInteger(-1));
        L.setTop(top);
    }

    @Test
    void finaliserRaisingDuringAnAllocatingNativeSurfacesThere() {
        L.pushString("below");
        assertEquals(0, L.LdoString(FAILING_FINALISER));
        LuaException e = assertThrows(LuaException.class, () -> {
            for (int i = 0; i < 1_000_000; i++) {
                L.pushString("garbage " + i);
                L.pop(1);
            }
        });
        assertEquals("finaliser failed", e.getMessage());
        assertEquals(1, L.getTop(), "the string that was being pushed is not there");
        assertEquals("below", L.toString(1));
        L.gc(LuaState.LUA_GCCOLLECT, 0);
        assertStillWorks();
    }

    @Test
    void errorInsideAJavaFunctionReachesTheScriptAndAnOuterJavaCaller() {
        try (LuaState S = LuaStateFactory.newLuaState()) {
            S.openLibs();
            assertEquals(0, S.LdoString(FAILING_META));
            S.setGlobal("failing");
            S.pop(1);
            S.pushJavaFunction(() -> {
                S.getGlobal("failing");
                S.getField(-1, "k");
                return 1;
            });
            S.setGlobal("readFailing");
            assertEquals(0, S.LdoString("return pcall(readFailing)"));
            assertEquals(0, S.toBoolean(1));
            assertEquals("index failed", S.toString(2));
            S.setTop(0);
            S.getGlobal("readFailing");
            LuaException e = assertThrows(LuaException.class, () -> S.call(0, 0));
            assertEquals("index failed", e.getMessage());
            assertEquals(0, S.getTop());
        }
    }
}
