package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.charset.StandardCharsets;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

class StackValueTest extends LuaFixture {
    /** Pushes 10 20 30 40. */
    private void pushFour() {
        for (int i = 1; i <= 4; i++) {
            L.pushNumber(10 * i);
        }
    }

    private String stack() {
        StringBuilder text = new StringBuilder();
        for (int i = 1; i <= L.getTop(); i++) {
            text.append(i > 1 ? " " : "").append(L.isNil(i) != 0 ? "nil" : L.toString(i));
        }
        return text.toString();
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "setTop(2),       10 20",
        "setTop(6),       10 20 30 40 nil nil",
        "setTop(-2),      10 20 30",
        "setTop(0),       ''",
        "pop(0),          10 20 30 40",
        "pop(3),          10",
        "pop(4),          ''",
        "pop(-1),         ''",
        "pushValue(2),    10 20 30 40 20",
        "pushValue(-1),   10 20 30 40 40",
        "pushValue(9),    10 20 30 40 nil",
        "remove(1),       20 30 40",
        "remove(-2),      10 20 40",
        "insert(2),       10 40 20 30",
        "replace(1),      40 20 30",
        "replace(-1),     10 20 30",
    })
    void slotOperations(String operation, String expected) {
        pushFour();
        String name = operation.substring(0, operation.indexOf('('));
        int argument = Integer.parseInt(operation.substring(name.length() + 1, operation.length() - 1));
        switch (name) {
            case "setTop" -> L.setTop(argument);
            case "pop" -> L.pop(argument);
            case "pushValue" -> L.pushValue(argument);
            case "remove" -> L.remove(argument);
            case "insert" -> L.insert(argument);
            case "replace" -> L.replace(argument);
            default -> throw new AssertionError(name);
        }
        assertEquals(expected, stack());
    }

    static Stream<Arguments> indicesOutsideTheStack() {
        return Stream.of(
                Arguments.of("pop(5)", (Consumer<LuaState>) s -> s.pop(5),
                        "cannot pop 5 values from a stack of 4"),
                Arguments.of("setTop(-6)", (Consumer<LuaState>) s -> s.setTop(-6),
                        "invalid stack index -6 (stack top is 4)"),
                Arguments.of("remove(5)", (Consumer<LuaState>) s -> s.remove(5),
                        "invalid stack index 5 (stack top is 4)"),
                Arguments.of("insert(0)", (Consumer<LuaState>) s -> s.insert(0),
                        "invalid stack index 0 (stack top is 4)"),
                Arguments.of("remove(registry)", (Consumer<LuaState>) s -> s.remove(LuaState.LUA_REGISTRYINDEX),
                        "index -10000 names no stack slot"),
                Arguments.of("replace(globals) with a number",
                        (Consumer<LuaState>) s -> s.replace(LuaState.LUA_GLOBALSINDEX),
                        "only a table can replace a pseudo-index"),
                Arguments.of("type(-5)", (Consumer<LuaState>) s -> s.type(-5),
                        "invalid stack index -5 (stack top is 4)"),
                Arguments.of("toString(environment) at top level",
                        (Consumer<LuaState>) s -> s.toString(LuaState.LUA_ENVIRONINDEX),
                        "invalid pseudo-index -10001"),
                Arguments.of("typeName(9)", (Consumer<LuaState>) s -> s.typeName(9),
                        "invalid Lua type code 9"),
                Arguments.of("typeName(-2)", (Consumer<LuaState>) s -> s.typeName(-2),
                        "invalid Lua type code -2"),
                Arguments.of("concat(5)", (Consumer<LuaState>) s -> s.concat(5),
                        "the operation needs 5 values on the stack, which holds 4"),
                Arguments.of("concat(-1)", (Consumer<LuaState>) s -> s.concat(-1),
                        "the concat count must not be negative"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("indicesOutsideTheStack")
    void argumentsOutsideTheStackAreRefusedAndChangeNothing(
            String what, Consumer<LuaState> operation, String message) {
        pushFour();
        IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> operation.accept(L));
        assertEquals(message, e.getMessage());
        assertEquals("10 20 30 40", stack());
    }

    @Test
    void byteStringLengthOutsideTheArrayIsRefused() {
        byte[] bytes = {'a', 'b'};
        assertThrows(IndexOutOfBoundsException.class, () -> L.pushString(bytes, 3));
        assertThrows(IndexOutOfBoundsException.class, () -> L.pushString(bytes, -1));
        assertThrows(NullPointerException.class, () -> L.pushString((byte[]) null, 0));
        assertThrows(NullPointerException.class, () -> L.pushString((String) null));
        assertEquals(0, L.getTop());
    }

    @Test
    void stackGrowsOnDemandUpToTheInterpretersLimit() {
        for (int i = 0; i < 7_000; i++) {
            L.pushNumber(i);
        }
        assertEquals(6_999, L.toInteger(-1));
        assertEquals(1, L.checkStack(100));
        assertEquals(0, L.checkStack(1_000_000));
        LuaException e = assertThrows(LuaException.class, () -> {
            while (true) {
                L.pushNil();
            }
        });
        assertEquals("stack overflow (cannot grow the Lua stack by 1 slots)", e.getMessage());
        L.setTop(0);
        L.pushString("fine");
        assertEquals("fine", L.toString(1));
    }

    // Type code, then isNoneOrNil, isNone, isNil, isBoolean, isTable, isFunction, isNumber,
    // isString, isUserdata, isCFunction, toBoolean.
    @ParameterizedTest
    @CsvSource({
        "'',                        -1, 1 1 0 0 0 0 0 0 0 0 0",
        "return nil,                 0, 1 0 1 0 0 0 0 0 0 0 0",
        "return false,               1, 0 0 0 1 0 0 0 0 0 0 0",
        "return true,                1, 0 0 0 1 0 0 0 0 0 0 1",
        "return 10,                  3, 0 0 0 0 0 0 1 1 0 0 1",
        "return '10',                4, 0 0 0 0 0 0 1 1 0 0 1",
        "return '1x',                4, 0 0 0 0 0 0 0 1 0 0 1",
        "return {},                  5, 0 0 0 0 1 0 0 0 0 0 1",
        "return print,               6, 0 0 0 0 0 1 0 0 0 1 1",
        "return function() end,      6, 0 0 0 0 0 1 0 0 0 0 1",
        "return newproxy(),          7, 0 0 0 0 0 0 0 0 1 0 1",
        "return coroutine.create(function() end), 8, 0 0 0 0 0 0 0 0 0 0 1",
    })
    void typeTests(String chunk, int type, String tests) {
        if (!chunk.isEmpty()) {
            assertEquals(0, L.LdoString(chunk));
        }
        assertEquals(type, L.type(1));
        String actual = String.join(" ", Stream.of(L.isNoneOrNil(1), L.isNone(1), L.isNil(1),
                L.isBoolean(1), L.isTable(1), L.isFunction(1), L.isNumber(1), L.isString(1),
                L.isUserdata(1), L.isCFunction(1), L.toBoolean(1)).map(String::valueOf).toList());
        assertEquals(tests, actual);
    }

    @Test
    void lightUserdataIsUserdataOfItsOwnType() {
        assertEquals(0, L.LdoString("return require('cjson').null"));
        assertEquals(LuaState.LUA_TLIGHTUSERDATA, L.type(1));
        assertEquals(1, L.isUserdata(1));
    }

    @ParameterizedTest
    @CsvSource({"-1, no value", "0, nil", "1, boolean", "2, userdata", "3, number", "4, string",
        "5, table", "6, function", "7, userdata", "8, thread"})
    void typeNamesDoNotDependOnTheStack(int type, String name) {
        assertEquals(name, L.typeName(type));
        assertEquals(0, L.getTop());
    }

    @Test
    void pushedValuesReadBack() {
        L.pushNil();
        L.pushNumber(2.5);
        L.pushBoolean(true);
        L.pushBoolean(false);
        L.pushString("text");
        L.pushNumber(-7.9);
        assertEquals(LuaState.LUA_TNIL, L.type(1));
        assertEquals(2.5, L.toNumber(2));
        assertEquals(2, L.toInteger(2), "truncated as the Lua API truncates");
        assertEquals(1, L.toBoolean(3));
        assertEquals(0, L.toBoolean(4));
        assertEquals("text", L.toString(5));
        assertEquals(0.0, L.toNumber(5), "not convertible");
        assertEquals(-7, L.toInteger(6));
        assertNull(L.toString(3), "a boolean has no string form");
    }

    @Test
    void emptyStackReadsAsNoValue() {
        assertEquals(1, L.isNone(1));
        assertEquals(1, L.isNoneOrNil(1));
        assertEquals(-1, L.type(1));
        assertEquals(0, L.toBoolean(1));
        assertNull(L.toString(1));
        assertEquals(0, L.objlen(1));
    }

    @Test
    void invalidUtf8FromLuaReachesJavaWithReplacementCharacters() {
        L.pushString(new byte[] {'a', (byte) 0xFF, 'b'});
        assertEquals("a\uFFFDb", L.toString(-1));
        L.pushString("€".getBytes(StandardCharsets.UTF_8));
        assertEquals("€", L.toString(-1));
    }

    @Test
    void numbersTurnIntoStringsInPlace() {
        L.pushNumber(3);
        assertEquals("3", L.toString(1));
        assertEquals(LuaState.LUA_TSTRING, L.type(1));
        L.pushNumber(0.5);
        assertEquals(3, L.strlen(2), "the length of 0.5 is that of its string form");
        assertEquals(LuaState.LUA_TSTRING, L.type(2));
        assertEquals(2, L.getTop());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "'return 1, 1',         1, 1, 0",
        "'return 1, 2',         0, 0, 1",
        "'return 2, 1',         0, 0, 0",
        "'return ''a'', ''b''', 0, 0, 1",
        "'return 1, ''1''',     0, 0, attempt to compare number with string",
        "'local t = {} return t, t', 1, 1, attempt to compare two table values",
        "'return {}, {}',       0, 0, attempt to compare two table values",
        "'local m = {__eq = function() return true end, __lt = function() return true end}"
            + " return setmetatable({}, m), setmetatable({}, m)', 1, 0, 1",
    })
    void comparisons(String chunk, int equal, int rawequal, String lessthan) {
        assertEquals(0, L.LdoString(chunk));
        assertEquals(equal, L.equal(1, 2));
        assertEquals(rawequal, L.rawequal(1, 2));
        if (lessthan.length() == 1) {
            assertEquals(Integer.parseInt(lessthan), L.lessthan(1, 2));
        } else {
            assertEquals(lessthan, assertThrows(LuaException.class, () -> L.lessthan(1, 2)).getMessage());
        }
        assertEquals(2, L.getTop());
    }

    @Test
    void comparisonsWithNoValueAreFalse() {
        L.pushNil();
        assertEquals(0, L.equal(1, 2));
        assertEquals(0, L.rawequal(1, 2));
        assertEquals(0, L.lessthan(1, 2));
    }

    @Test
    void concatJoinsStringsAndNumbers() {
        L.pushString("a");
        L.pushNumber(1);
        L.pushString("b");
        L.concat(3);
        assertEquals("a1b", L.toString(1));
        L.concat(0);
        assertEquals("", L.toString(2));
        L.concat(1);
        assertEquals(2, L.getTop());
    }
}
