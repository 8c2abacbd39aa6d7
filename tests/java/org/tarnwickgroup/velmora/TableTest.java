package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.Map;
import java.util.TreeMap;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class TableTest extends LuaFixture {
    private String eval(String expression) {
        assertEquals(0, L.LdoString("return tostring(" + expression + ")"), () -> L.toString(-1));
        String result = L.toString(-1);
        L.pop(1);
        return result;
    }

    @Test
    void globalsReadNilUntilSet() {
        L.getGlobal("never");
        assertEquals(1, L.isNil(-1));
        L.pushNumber(5);
        L.setGlobal("never");
        L.getGlobal("never");
        assertEquals(5, L.toInteger(-1));
        assertEquals("5", eval("never"));
        assertEquals(2, L.getTop());
    }

    @Test
    void newTableAndCreateTablePushEmptyTables() {
        L.newTable();
        L.createTable(0, 0);
        L.createTable(100, 10);
        for (int i = 1; i <= 3; i++) {
            assertEquals(LuaState.LUA_TTABLE, L.type(i));
            L.pushNil();
            assertEquals(0, L.next(i), "empty");
        }
        assertEquals(3, L.getTop());
        assertThrows(IllegalArgumentException.class, () -> L.createTable(-1, 0));
    }

    @Test
    void fieldsAndTableAccessGoThroughMetamethods() {
        assertEquals(0, L.LdoString("log = {} return setmetatable({}, {"
                + "__index = function(t, k) return 'got ' .. k end,"
                + "__newindex = function(t, k, v) log[#log + 1] = k .. '=' .. v end})"));
        L.getField(1, "a");
        assertEquals("got a", L.toString(-1));
        L.pushString("b");
        L.getTable(1);
        assertEquals("got b", L.toString(-1));
        L.pushNumber(1);
        L.setField(1, "c");
        L.pushString("d");
        L.pushNumber(2);
        L.setTable(1);
        assertEquals("c=1 d=2", eval("table.concat(log, ' ')"));
        L.pushString("e");
        L.rawGet(1);
        assertEquals(1, L.isNil(-1), "raw access skips __index");
        assertEquals(4, L.getTop());
    }

    @Test
    void rawAccessStoresAndReads() {
        L.newTable();
        L.pushString("v");
        L.rawSetI(1, 7);
        L.pushString("k");
        L.pushNumber(3);
        L.rawSet(1);
        L.rawGetI(1, 7);
        assertEquals("v", L.toString(-1));
        L.pushString("k");
        L.rawGet(1);
        assertEquals(3, L.toInteger(-1));
        assertEquals(3, L.getTop());
    }

    @Test
    void pseudoIndicesReachRegistryAndGlobals() {
        L.pushString("kept");
        L.setField(LuaState.LUA_REGISTRYINDEX, "testKey");
        L.getField(LuaState.LUA_REGISTRYINDEX, "testKey");
        assertEquals("kept", L.toString(-1));
        L.getField(LuaState.LUA_GLOBALSINDEX, "string");
        assertEquals(LuaState.LUA_TTABLE, L.type(-1));
        assertEquals(2, L.getTop());
    }

    @Test
    void lengthsOfTablesAndStrings() {
        assertEquals(0, L.LdoString("return {1, 2, 3}, 'four', 12345"));
        assertEquals(3, L.objlen(1));
        assertEquals(3, L.strlen(1));
        assertEquals(4, L.objlen(2));
        assertEquals(5, L.objlen(3));
    }

    @Test
    void nextTraversesEveryPairAndEndsOneLower() {
        assertEquals(0, L.LdoString("return {a = 1, b = 2, 10}"));
        Map<String, String> seen = new TreeMap<>();
        L.pushNil();
        while (L.next(1) != 0) {
            L.pushValue(-2);
            seen.put(L.toString(-1), L.toString(-2));
            L.pop(2);
            assertEquals(2, L.getTop());
        }
        assertEquals(Map.of("1", "10", "a", "1", "b", "2"), seen);
        assertEquals(1, L.getTop());
        L.pushNil();
        assertEquals(1, L.next(LuaState.LUA_GLOBALSINDEX), "the globals traverse too");
        assertEquals(3, L.getTop());
    }

    @Test
    void metatablesSetAndRead() {
        L.newTable();
        assertEquals(0, L.getMetaTable(1));
        assertEquals(1, L.getTop());
        L.newTable();
        L.pushString("marked");
        L.setField(-2, "__name");
        assertEquals(1, L.setMetaTable(1));
        assertEquals(1, L.getMetaTable(1));
        L.getField(-1, "__name");
        assertEquals("marked", L.toString(-1));
        L.pushNil();
        assertEquals(1, L.setMetaTable(1));
        assertEquals(0, L.getMetaTable(1));
        L.pushNumber(1);
        assertThrows(IllegalArgumentException.class, () -> L.setMetaTable(1));
        assertEquals(4, L.getTop());
    }

    @Test
    void environmentsOfFunctionsAndOtherValues() {
        assertEquals(0, L.LdoString("return function() return x end"));
        L.newTable();
        L.pushString("from env");
        L.setField(-2, "x");
        assertEquals(1, L.setFEnv(1));
        L.getFEnv(1);
        L.getField(-1, "x");
        assertEquals("from env", L.toString(-1));
        L.setTop(1);
        L.call(0, 1);
        assertEquals("from env", L.toString(1));

        L.newTable();
        L.newTable();
        assertEquals(0, L.setFEnv(2), "a table takes no environment");
        assertEquals(2, L.getTop(), "the environment was still popped");
        L.getFEnv(2);
        assertEquals(1, L.isNil(-1));
    }

    static Stream<Arguments> misuses() {
        return Stream.of(
                Arguments.of("rawGetI on a number", (Consumer<LuaState>) s -> s.rawGetI(1, 1),
                        "the value at index 1 is a number, not a table"),
                Arguments.of("rawSet on a number", (Consumer<LuaState>) s -> s.rawSet(1),
                        "the value at index 1 is a number, not a table"),
                Arguments.of("next on a number", (Consumer<LuaState>) s -> s.next(1),
                        "the value at index 1 is a number, not a table"),
                Arguments.of("getField beyond the stack", (Consumer<LuaState>) s -> s.getField(5, "x"),
                        "invalid stack index 5 (stack top is 2)"),
                Arguments.of("setTable without key and value", (Consumer<LuaState>) s -> {
                    s.setTop(0);
                    s.setTable(LuaState.LUA_GLOBALSINDEX);
                }, "the operation needs 2 values on the stack, which holds 0"),
                Arguments.of("setFEnv with a number", (Consumer<LuaState>) s -> s.setFEnv(1),
                        "an environment must be a table"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("misuses")
    void misusesAreRefused(String what, Consumer<LuaState> operation, String message) {
        L.pushNumber(1);
        L.pushNumber(2);
        IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> operation.accept(L));
        assertEquals(message, e.getMessage());
    }
}
