package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Collectors;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The conveniences of LuaObject on nested tables, cycles included. */
class LuaObjectValuesTest extends ModuleFixture {
    @BeforeEach
    void defineTables() {
        assertEquals(0, L.LdoString("config = {name = 'n', size = 3, ratio = 0.5, on = true,"
                + "   items = {10, 20, {x = 1}}, empty = {}, [1] = 'first'}"
                + " cyclic = {1, 2} cyclic[3] = {cyclic}"
                + " shared = {} pair = {shared, shared}"
                + " object = velmora.newInstance('java.lang.StringBuilder', 'sb')"
                + " number = 42"), () -> L.toString(-1));
    }

    /** Maps as sorted maps, so that their text does not depend on Lua's traversal order. */
    private static Object sorted(Object value) {
        if (value instanceof Map) {
            Map<String, Object> sorted = new TreeMap<>();
            ((Map<?, ?>) value).forEach((k, v) -> sorted.put(String.valueOf(k), sorted(v)));
            return sorted;
        }
        if (value instanceof List) {
            return ((List<?>) value).stream().map(LuaObjectValuesTest::sorted).collect(Collectors.toList());
        }
        return value;
    }

    @ParameterizedTest(name = "{0}.{1}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        config       | toMap     | {1=first, empty=[], items=[10, 20, {x=1}], name=n, on=true, ratio=0.5, size=3}
        config.items | toList    | [10, 20, {x=1}]
        config.items | toMap     | {1=10, 2=20, 3={x=1}}
        config.empty | toList    | []
        pair         | toList    | [[], []]
        config       | keys      | [1, empty, items, name, on, ratio, size]
        config.items | keys      | [1, 2, 3]
        config       | length    | 1
        config.items | length    | 3
        config.name  | length    | 1
        config       | get:name  | n
        config       | get:size  | 3
        config       | get:ratio | 0.5
        config       | get:on    | true
        config       | get:1     | first
        config.items | get:2     | 20
        config.items | get:4     | null
        config.items | get:3     | 5
        """)
    void conveniencesReadNestedTables(String global, String operation, String expected) {
        try (LuaObject value = L.getGlobalObject("_G").getField(global.split("\\.")[0])) {
            LuaObject target = global.contains(".") ? value.getField(global.split("\\.")[1]) : value;
            Object result;
            if (operation.equals("toMap")) {
                result = sorted(target.toMap());
            } else if (operation.equals("toList")) {
                result = sorted(target.toList());
            } else if (operation.equals("keys")) {
                result = target.keys().stream().map(String::valueOf).sorted().collect(Collectors.toList());
            } else if (operation.equals("length")) {
                result = target.length();
            } else {
                String key = operation.substring(4);
                result = key.matches("\\d+") ? target.get(Integer.parseInt(key)) : target.get(key);
                if (result instanceof LuaObject) {
                    result = ((LuaObject) result).type();  // a table stays a handle
                }
            }
            assertEquals(expected, String.valueOf(result));
        }
    }

    @ParameterizedTest(name = "{0}.{1}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        cyclic  | toList | IllegalArgumentException | the table contains itself, so it cannot be copied into Java
        cyclic  | toMap  | IllegalArgumentException | the table contains itself, so it cannot be copied into Java
        config  | toList | IllegalArgumentException | the table is no sequence: its keys are not exactly 1 to 1, so it cannot become a list
        number  | toMap  | IllegalStateException    | the Lua value is a number, not a table
        number  | keys   | IllegalStateException    | the Lua value is a number, not a table
        object  | toList | IllegalStateException    | the Lua value is a userdata, not a table
        """)
    void conveniencesRefuseWhatIsNoFittingTable(String global, String operation, String type, String message) {
        LuaObject value = L.getGlobalObject(global);
        Exception failure = assertThrows(Exception.class, () -> {
            switch (operation) {
                case "toList":
                    value.toList();
                    break;
                case "toMap":
                    value.toMap();
                    break;
                default:
                    value.keys();
            }
        });
        assertEquals(type, failure.getClass().getSimpleName());
        assertEquals(message, failure.getMessage());
        assertEquals(0, L.getTop(), "the stack is as it was");
    }

    @Test
    void setStoresConvertedValuesAndGetReadsThemBack() {
        LuaObject config = L.getGlobalObject("config");
        StringBuilder builder = new StringBuilder("java");
        config.set("size", 4);
        config.set(2, "second");
        config.set("builder", builder);
        config.set("copy", config);
        assertEquals(4, config.get("size"));
        assertEquals("second", config.get(2));
        assertSame(builder, config.get("builder"));
        assertEquals("4 second java true", LuaObject.load(L, "return config.size .. ' ' .. config[2]"
                + " .. ' ' .. config.builder:toString() .. ' ' .. tostring(config.copy == config)", "=t")
                .call()[0]);
        LuaException failure = assertThrows(LuaException.class, () -> config.set(null, 1));
        assertEquals("table index is nil", failure.getMessage());
        assertTrue(L.getGlobalObject("nosuch").isNil());
        assertEquals(0, L.getTop());
    }

    @Test
    void proxiesOfStatesWithoutTheModuleHaveLuasText() {
        try (LuaState plain = LuaState.open()) {
            plain.openBase();
            plain.pushJavaObject(new Object());
            plain.setGlobal("o");
            assertEquals(0, plain.LdoString("return tostring(o)"));
            assertTrue(plain.toString(-1).startsWith("userdata: "), plain.toString(-1));
        }
    }
}
