package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

class AuxLibTest extends LuaFixture {
    private void push(String chunk) {
        assertEquals(0, L.LdoString("return " + chunk), () -> L.toString(-1));
    }

    @Test
    void checksReturnConvertedArguments() {
        push("'12', 3.7, 2.5, nil, 5, true");
        assertEquals(12, L.LcheckInteger(1));
        assertEquals(12.0, L.LcheckNumber(1));
        assertEquals(3, L.LcheckInteger(2));
        assertEquals(2.5, L.LcheckNumber(3));
        assertEquals("12", L.LcheckString(1));
        L.LcheckAny(4);
        L.LcheckType(4, LuaState.LUA_TNIL);
        L.LcheckType(7, LuaState.LUA_TNONE);
        assertEquals("5", L.LcheckString(5));
        assertEquals(LuaState.LUA_TSTRING, L.type(5), "the number became a string in place");
        assertEquals(6, L.getTop());
    }

    @Test
    void optionalChecksGiveTheirDefaultForNoneAndNil() {
        push("nil, '12', 5");
        assertEquals(7, L.LoptInteger(1, 7));
        assertEquals(7, L.LoptInteger(9, 7));
        assertEquals(12, L.LoptInteger(2, 7));
        assertEquals(2.5, L.LoptNumber(9, 2.5));
        assertEquals(12.0, L.LoptNumber(2, 2.5));
        assertEquals("dflt", L.LoptString(9, "dflt"));
        assertNull(L.LoptString(1, null), "as in C, the default may be null");
        assertEquals("5", L.LoptString(3, "dflt"));
        assertEquals(LuaState.LUA_TSTRING, L.type(3));
    }

    static Stream<Arguments> failedChecksAtTopLevel() {
        return Stream.of(
                Arguments.of("LcheckAny", (Consumer<LuaState>) s -> s.LcheckAny(4),
                        "bad argument #4 (value expected)"),
                Arguments.of("LcheckType", (Consumer<LuaState>) s -> s.LcheckType(1, LuaState.LUA_TTABLE),
                        "bad argument #1 (table expected, got number)"),
                Arguments.of("LcheckInteger", (Consumer<LuaState>) s -> s.LcheckInteger(4),
                        "bad argument #4 (number expected, got no value)"),
                Arguments.of("LcheckInteger on text", (Consumer<LuaState>) s -> s.LcheckInteger(2),
                        "bad argument #2 (number expected, got string)"),
                Arguments.of("LoptInteger", (Consumer<LuaState>) s -> s.LoptInteger(3, 1),
                        "bad argument #3 (number expected, got table)"),
                Arguments.of("LcheckNumber", (Consumer<LuaState>) s -> s.LcheckNumber(3),
                        "bad argument #3 (number expected, got table)"),
                Arguments.of("LoptNumber", (Consumer<LuaState>) s -> s.LoptNumber(2, 1),
                        "bad argument #2 (number expected, got string)"),
                Arguments.of("LcheckString", (Consumer<LuaState>) s -> s.LcheckString(3),
                        "bad argument #3 (string expected, got table)"),
                Arguments.of("LoptString", (Consumer<LuaState>) s -> s.LoptString(3, "d"),
                        "bad argument #3 (string expected, got table)"),
                Arguments.of("LcheckStack", (Consumer<LuaState>) s -> s.LcheckStack(1_000_000, "too many"),
                        "stack overflow (too many)"),
                Arguments.of("LargError", (Consumer<LuaState>) s -> s.LargError(2, "oops"),
                        "bad argument #2 (oops)"),
                Arguments.of("Ltyperror", (Consumer<LuaState>) s -> s.Ltyperror(1, "widget"),
                        "bad argument #1 (widget expected, got number)"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failedChecksAtTopLevel")
    void failedChecksAtTopLevelThrowLauxlibsMessage(String what, Consumer<LuaState> check, String message) {
        push("1, 'x', {}");
        LuaException e = assertThrows(LuaException.class, () -> check.accept(L));
        assertEquals(message, e.getMessage());
        assertEquals(LuaState.LUA_ERRRUN, e.getStatus());
        assertEquals(3, L.getTop());
        assertEquals("x", L.toString(2));
    }

    @Test
    void checkTypeRefusesAnUnknownTypeCode() {
        assertThrows(IllegalArgumentException.class, () -> L.LcheckType(1, 9));
    }

    @Test
    void namedMetatablesAreMadeOnce() {
        assertEquals(1, L.LnewMetatable("Widget"));
        assertEquals(0, L.LnewMetatable("Widget"));
        L.LgetMetatable("Widget");
        L.LgetMetatable("Never");
        assertEquals(4, L.getTop());
        assertEquals(1, L.rawequal(1, 2));
        assertEquals(1, L.rawequal(1, 3));
        assertEquals(1, L.isNil(4));
    }

    @Test
    void metafieldsAndMetamethodCalls() {
        push("setmetatable({}, {__name = 'T', __tostring = function(t) return 'a T' end}), {}");
        assertEquals(1, L.LgetMetaField(1, "__name"));
        assertEquals("T", L.toString(-1));
        assertEquals(0, L.LgetMetaField(1, "__missing"));
        assertEquals(0, L.LgetMetaField(2, "__name"));
        assertEquals(3, L.getTop());
        assertEquals(1, L.LcallMeta(1, "__tostring"));
        assertEquals("a T", L.toString(-1));
        assertEquals(0, L.LcallMeta(1, "__missing"));
        assertEquals(0, L.LcallMeta(2, "__tostring"));
        assertEquals(4, L.getTop());
    }

    @Test
    void referencesAreReusedAfterRelease() {
        L.pushNil();
        assertEquals(LuaState.LUA_REFNIL, L.Lref(LuaState.LUA_REGISTRYINDEX));
        assertEquals(0, L.getTop());
        L.pushString("first");
        int first = L.Lref(LuaState.LUA_REGISTRYINDEX);
        L.pushString("second");
        int second = L.Lref(LuaState.LUA_REGISTRYINDEX);
        assertTrue(first > 0 && second > 0);
        assertNotEquals(first, second);
        assertEquals(0, L.getTop());
        L.rawGetI(LuaState.LUA_REGISTRYINDEX, second);
        assertEquals("second", L.toString(-1));
        L.LunRef(LuaState.LUA_REGISTRYINDEX, first);
        L.LunRef(LuaState.LUA_REGISTRYINDEX, LuaState.LUA_REFNIL);
        L.pushString("third");
        assertEquals(first, L.Lref(LuaState.LUA_REGISTRYINDEX));
        L.newTable();
        L.pushString("in a table");
        assertEquals(1, L.Lref(2), "references of an ordinary table");
        assertEquals(2, L.getTop());
    }

    @Test
    void tableSizes() {
        push("{1, 2, 3}, 'four', 12345");
        for (int i = 1; i <= 4; i++) {
            assertEquals(L.objlen(i), L.LgetN(i));
        }
        L.LsetN(1, 10);
        assertEquals(3, L.LgetN(1));
        assertEquals(3, L.getTop());
    }

    @ParameterizedTest
    @CsvSource({
        "a.b.c,  ., /,   a/b/c",
        "a.b.c,  '', /,  a.b.c",
        "aaa,    a, bb,  bbbbbb",
        "hello,  xyz, q, hello",
        "'',     a, b,   ''",
    })
    void gsubReplacesPlainTextAndPushesTheResult(String s, String pattern, String replacement, String result) {
        assertEquals(result, L.Lgsub(s, pattern, replacement));
        assertEquals(1, L.getTop());
        assertEquals(result, L.toString(1));
    }

    @Test
    void findTableCreatesMissingTablesAndStopsAtOtherValues() {
        assertNull(L.LfindTable(LuaState.LUA_GLOBALSINDEX, "x.y", 0));
        assertEquals(1, L.getTop());
        assertEquals(LuaState.LUA_TTABLE, L.type(1));
        L.getGlobal("x");
        L.getField(-1, "y");
        assertEquals(1, L.rawequal(1, -1));
        L.setTop(0);
        assertEquals(0, L.LdoString("x.y = 5 return x"));
        assertEquals("y.z", L.LfindTable(LuaState.LUA_GLOBALSINDEX, "x.y.z", 0));
        assertEquals(1, L.getTop());
        assertNull(L.LfindTable(1, "w", 4));
        assertEquals(0, L.LdoString("return type(x.w)"));
        assertEquals("table", L.toString(-1));
    }

    @Test
    void whereAtTopLevelIsEmpty() {
        L.Lwhere(1);
        L.Lwhere(0);
        assertEquals("", L.toString(1));
        assertEquals("", L.toString(2));
    }

    @Test
    void stringArgumentsMustNotBeNull() {
        assertThrows(NullPointerException.class, () -> L.LnewMetatable(null));
        assertThrows(NullPointerException.class, () -> L.Lgsub("a", null, "b"));
        assertThrows(NullPointerException.class, () -> L.LfindTable(LuaState.LUA_GLOBALSINDEX, null, 0));
        assertEquals(0, L.getTop());
    }

    /** Checks made by a Java function that Lua calls give the messages that lauxlib gives. */
    @Test
    void checksInsideARunningFunctionNameItAndItsCaller() {
        try (LuaState S = LuaStateFactory.newLuaState()) {
            S.openLibs();
            S.pushJavaFunction(() -> S.LcheckInteger(3));
            S.setGlobal("checkThird");
            S.pushJavaFunction(() -> S.LcheckInteger(2));
            S.setGlobal("checkSecond");
            S.pushJavaFunction(() -> {
                S.LcheckType(1, LuaState.LUA_TTABLE);
                return 0;
            });
            S.setGlobal("checkSelf");
            S.pushJavaFunction(() -> {
                S.Lwhere(1);
                return 1;
            });
            S.setGlobal("where");
            // Slot 1 of a Java function holds the function itself, so its slot 3 is the second
            // argument, as slot 3 of string.sub is when it gets one more argument in front.
            assertEquals(0, S.LdoString("local function m(f, ...) local a = {...}"
                    + " return (select(2, pcall(function() f(unpack(a)) end))) end\n"
                    + "return m(string.sub, 's', 1, 'x'), m(checkThird, 1, 'x'),"
                    + " select(2, pcall(string.rep, 'x', 'y')), select(2, pcall(checkSecond, 'y')),"
                    + " select(2, pcall(function() local t = {f = checkSelf} t:f() end)),"
                    + " where()"), () -> S.toString(-1));
            String where = S.toString(6);
            assertTrue(where.startsWith("[string \"local function m(f, ...)") && where.endsWith("...\"]:2: "), where);
            String chunk = where.substring(0, where.length() - ":2: ".length());
            assertEquals(chunk + ":1: bad argument #3 to 'f' (number expected, got string)", S.toString(1));
            assertEquals(S.toString(1), S.toString(2));
            assertEquals("bad argument #2 to '?' (number expected, got string)", S.toString(3));
            assertEquals(S.toString(3), S.toString(4));
            assertEquals(chunk + ":2: calling 'f' on bad self (table expected, got userdata)", S.toString(5));
        }
    }
}
