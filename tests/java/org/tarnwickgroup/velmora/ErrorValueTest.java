package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Error values that cross a Java function on their way from Lua code back into Lua code. */
class ErrorValueTest extends LuaFixture {
    /**
     * raiseFromJava(v) raises v through error(); callFromJava(f, v) calls the Lua function f
     * with v and lets its error through.
     */
    private void installFunctions() {
        L.pushJavaFunction(() -> {
            L.pushValue(2);
            L.error();
            return 0;
        });
        L.setGlobal("raiseFromJava");
        L.pushJavaFunction(() -> {
            L.pushValue(2);
            L.pushValue(3);
            L.call(1, 0);
            return 0;
        });
        L.setGlobal("callFromJava");
    }

    @ParameterizedTest(name = "{0} through {1}")
    @CsvSource(delimiter = '|', textBlock = """
        {code = 42}        | raiseFromJava
        {code = 42}        | callFromJava
        3.5                | raiseFromJava
        3.5                | callFromJava
        nil                | raiseFromJava
        nil                | callFromJava
        false              | raiseFromJava
        true               | callFromJava
        newproxy(false)    | raiseFromJava
        newproxy(false)    | callFromJava
        "text"             | callFromJava
        """)
    void theScriptGetsTheVeryValue(String value, String path) {
        installFunctions();
        String call = path.equals("raiseFromJava") ? "raiseFromJava(v)"
                : "callFromJava(function(x) error(x, 0) end, v)";
        assertEquals("true", result("local v = " + value
                + " local ok, e = pcall(function() " + call + " end)"
                + " return tostring(not ok and rawequal(e, v) and type(e) == type(v))"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        raiseFromJava
        callFromJava
        """)
    void keptValuesDoNotAccumulate(String path) {
        installFunctions();
        String call = path.equals("raiseFromJava") ? "raiseFromJava({})"
                : "callFromJava(function(x) error(x, 0) end, {})";
        String chunk = "local function round() for i = 1, 100000 do pcall(function() " + call
                + " end) end collectgarbage() collectgarbage() return collectgarbage('count') end"
                + " local before = round() local after = round() return tostring(after - before)";
        double growth = Double.parseDouble(result(chunk));
        assertTrue(growth < 16, "the Lua heap grew by " + growth + " KiB");
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        error({code = 1})         | (error object is not a string)
        error(3.5, 0)             | 3.5
        error('plain', 0)         | plain
        """)
    void atTopLevelTheMessageStays(String chunk, String message) {
        installFunctions();
        L.LloadString(chunk);
        LuaException e = org.junit.jupiter.api.Assertions.assertThrows(LuaException.class,
                () -> L.call(0, 0));
        assertEquals(message, e.getMessage());
    }
}
