package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * How well each kind of Lua value fits each kind of parameter, the ranking that overload
 * choice goes by, read from the conversion costs themselves rather than through calls.
 */
class ConversionRankTest extends ModuleFixture {
    private static final Map<String, Class<?>> TYPES = Map.ofEntries(
            Map.entry("int", int.class), Map.entry("long", long.class), Map.entry("double", double.class),
            Map.entry("Integer", Integer.class), Map.entry("boolean", boolean.class),
            Map.entry("Boolean", Boolean.class), Map.entry("char", char.class),
            Map.entry("String", String.class), Map.entry("Object", Object.class),
            Map.entry("LuaObject", LuaObject.class), Map.entry("int[]", int[].class),
            Map.entry("List", List.class), Map.entry("Map", Map.class),
            Map.entry("ArrayList", java.util.ArrayList.class), Map.entry("Runnable", Runnable.class));

    private int cost(String value, String type) {
        L.setTop(0);
        assertEquals(0, L.LdoString("return " + value), () -> L.toString(-1));
        return Conversions.cost(Argument.read(L, 1), TYPES.get(type));
    }

    @ParameterizedTest(name = "{0}: {1} before {2}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        3                                             | int       | double
        3                                             | int       | Object
        3.5                                           | double    | Object
        's'                                           | String    | Object
        's'                                           | String    | LuaObject
        'c'                                           | String    | char
        true                                          | boolean   | Boolean
        true                                          | Boolean   | Object
        {1, 2}                                        | LuaObject | int[]
        {1, 2}                                        | int[]     | List
        {1, 2}                                        | List      | Map
        {a = 1}                                       | Map       | Object
        function() end                                | LuaObject | Runnable
        function() end                                | Runnable  | Object
        velmora.newInstance('java.util.ArrayList')    | ArrayList | LuaObject
        """)
    void theBetterFitCostsLess(String value, String better, String worse) {
        int first = cost(value, better);
        int second = cost(value, worse);
        assertNotEquals(Conversions.NO_FIT, first);
        assertTrue(second == Conversions.NO_FIT || first < second, first + " against " + second);
    }

    @ParameterizedTest(name = "{0} fits no {1}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        3.5                                           | int
        nil                                           | int
        's'                                           | int
        {a = 1}                                       | List
        {a = 1}                                       | int[]
        function() end                                | String
        velmora.newInstance('java.util.ArrayList')    | String
        """)
    void someValuesFitNoParameterOfAType(String value, String type) {
        assertEquals(Conversions.NO_FIT, cost(value, type));
    }
}
