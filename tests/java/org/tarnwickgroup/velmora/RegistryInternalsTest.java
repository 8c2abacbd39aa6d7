package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Scripts with the debug library can reach the library's own registry entries. */
class RegistryInternalsTest extends LuaFixture {
    private static final String FIND_INTERNAL_FUNCTIONS =
            "internal = {} for k, v in pairs(debug.getregistry()) do"
                    + " if type(k) == 'userdata' and type(v) == 'function' then internal[#internal + 1] = v end end"
                    + " assert(#internal > 0)";

    @ParameterizedTest
    @ValueSource(strings = {
        "f()",
        "f(1, 2)",
        "f(io.stdout)",
        "for k in pairs(debug.getregistry()) do if type(k) == 'userdata' then f(k) end end",
        "debug.setupvalue(f, 1, io.stdout) f()",
        "for k in pairs(debug.getregistry()) do if type(k) == 'userdata' then debug.setupvalue(f, 1, k) f() end end",
    })
    void internalFunctionsCalledByScriptsRaiseCleanly(String abuse) {
        L.getGlobal("string");
        L.getField(-1, "rep");
        L.setTop(0);
        assertEquals(0, L.LdoString(FIND_INTERNAL_FUNCTIONS), () -> L.toString(-1));
        String script = "for _, f in ipairs(internal) do local ok, e = pcall(function() " + abuse + " end)"
                + " assert(not ok, 'an internal function ran') end";
        assertEquals(0, L.LdoString(script), () -> L.toString(-1));
        L.newTable();
        L.pushString("v");
        L.setField(-2, "k");
        L.getField(-1, "k");
        assertEquals("v", L.toString(-1), "protected natives still work");
    }
}
