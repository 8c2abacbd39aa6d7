package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * What scripts and callers can tamper with: forged proxies and records, the registry, and the
 * library functions through which Lua 5.1 itself can be crashed. Each ends in a clear error and
 * leaves the state usable.
 */
class TamperTest extends ModuleFixture {
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        file handle dressed as a proxy  | debug.setmetatable(io.stdout, getmetatable(obj)) debug.setfenv(io.stdout, debug.getfenv(obj)) return io.stdout:hashCode() | Not a valid Java Object.
        newproxy dressed as a proxy     | local u = newproxy(false) debug.setmetatable(u, getmetatable(obj)) return u:hashCode() | Not a valid Java Object.
        forged proxy to velmora.new     | local u = newproxy(false) debug.setmetatable(u, getmetatable(obj)) return velmora.new(u) | Argument not a valid Java Class.
        forged proxy's finaliser        | local u = newproxy(false) getmetatable(obj).__gc(u) getmetatable(obj).__gc(io.stdout) return obj:hashCode() | ok
        8-byte userdata as the record   | local r = debug.getregistry() r.__JNIEnv = io.stdout for k, v in pairs(r) do if type(v) == 'userdata' and k ~= '__JNIEnv' then r[k] = io.stdout end end return obj:hashCode() | ok
        state index mirror changed      | debug.getregistry().VelmoraStateIndex = 12345 return obj:hashCode() | ok
        """)
    void forgeriesFailCleanly(String what, String chunk, String expected) {
        L.pushJavaObject(new Object());
        L.setGlobal("obj");
        assertEquals(expected, pcallOutcome(chunk));
        assertEquals("ok", pcallOutcome("return obj:toString()"));
    }

    /**
     * Lua 5.1's debug library cannot touch a C function's upvalues; LuaJIT's can, and the
     * bridge's functions keep the proxy table and a method's name there.
     */
    @Test
    void upvaluesOfTheBridgesFunctionsReplacedFailCleanly() {
        L.pushJavaObject(new Object());
        L.setGlobal("obj");
        assertEquals("ok", pcallOutcome("debug.setupvalue(getmetatable(obj).__index, 1, {})"
                + " local _ = obj.x return obj:hashCode()"));
        assertEquals("ok", pcallOutcome("debug.setupvalue(getmetatable(obj).__index, 1, 42)"
                + " return obj:hashCode()"));
        assertEquals(Interpreter.isLuaJit() ? "java.lang.Object has no public method null" : "ok",
                pcallOutcome("local m = obj.hashCode debug.setupvalue(m, 1, {})"
                        + " debug.setupvalue(m, 2, io.stdout) return m(obj)"));
        assertEquals("ok", pcallOutcome("return obj:toString()"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        unpack with a huge range     | return unpack({}, 0, 2^31 - 1)                                | too many results to unpack
        unpack with a negative range | return unpack({}, -2^31, 2^31 - 1)                            | too many results to unpack
        setlocal into table.sort     | table.sort({3, 2, 1, 5, 4}, function(a, b) debug.setlocal(2, 1, 'x') return a < b end) | bad argument #1 to 'setlocal' (level is a C function, whose locals cannot be set)
        """)
    void interpreterCrashesAreRefused(String what, String chunk, String expected) {
        assertTrue(pcallOutcome(chunk).endsWith(expected), pcallOutcome(chunk));
        assertEquals("1 2 3", result("return table.concat({unpack({1, 2, 3})}, ' ')"));
        assertEquals("2 3", result("return table.concat({unpack({1, 2, 3}, 2)}, ' ')"));
        assertEquals("b", result("local function f() local a = 'a' debug.setlocal(1, 1, 'b') return a end return f()"));
    }

    @Test
    void namesReachJavaWholeSoNoZeroByteHidesATail() {
        assertEquals("false", result("return tostring((pcall(velmora.bindClass, 'java.lang.String\\0junk')))"));
        assertEquals("false", result("return tostring((pcall(velmora.newInstance, 'java.lang.Object\\0junk')))"));
        assertEquals("true", result("return tostring((pcall(velmora.bindClass, 'java.lang.String')))"));
    }

    @Test
    void theRegistryCannotBeReplaced() {
        L.newTable();
        IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> L.replace(LuaState.LUA_REGISTRYINDEX));
        assertEquals("the registry cannot be replaced", e.getMessage());
        assertEquals(1, L.getTop());
        L.pop(1);
        assertEquals("ok", pcallOutcome("return velmora.bindClass('java.lang.Math'):abs(-1)"));
    }

    /**
     * The table of held values is in the registry too, where a script can replace it: with the
     * interpreter compiled in, Java keeps finding its own table; on LuaJIT and the system's Lua
     * the held values are lost and their calls fail as calls of nil. Either way every call ends
     * cleanly, leaves the stack as it was, and values held afterwards work.
     */
    @Test
    void replacingTheRegistrysTablesLeavesHeldValuesCallingCleanly() {
        assertEquals(0, L.LdoString("function inc(x) return x + 1 end function fail() error('boom') end"));
        LuaObject inc = L.getGlobalObject("inc");
        LuaObject fail = L.getGlobalObject("fail");
        assertEquals(3.0, inc.callNumber(2));
        assertEquals(0, L.LdoString("local r = debug.getregistry() for k, v in pairs(r) do"
                + " if type(k) == 'userdata' and type(v) == 'table' then r[k] = {} end end"));
        L.gc(LuaState.LUA_GCCOLLECT, 0);
        for (int round = 0; round < 2; round++) {
            if (!Interpreter.isBundledLua()) {
                assertThrows(LuaException.class, () -> inc.callNumber(2));
                assertThrows(LuaException.class, () -> inc.call(2));
            } else {
                assertEquals(3.0, inc.callNumber(2));
                assertEquals(4.0, ((Number) inc.call(3)[0]).doubleValue());
                LuaException e = assertThrows(LuaException.class, () -> fail.callNumber(1));
                assertTrue(e.getMessage().endsWith("boom"), e.getMessage());
                assertTrue(e.getLuaTraceback() != null && e.getLuaTraceback().startsWith("stack traceback:"),
                        e::getLuaTraceback);
            }
            assertEquals(0, L.getTop());
        }
        LuaObject again = L.getGlobalObject("inc");
        assertEquals(8.0, again.callNumber(7));
        assertEquals(9.0, ((Number) again.call(8)[0]).doubleValue());
        assertEquals(0, L.getTop());
    }

    @Test
    void freeingLowRegistryReferencesLeavesJavasValuesAlone() {
        LuaState thread = L.newThread();
        L.pop(1);
        assertEquals(0, L.LdoString("held = {answer = 42}"));
        L.getGlobal("held");
        LuaObject held = LuaObject.fromStack(L, -1);
        L.pop(1);
        assertEquals(0, L.LdoString("held = nil"));
        for (int reference = 0; reference < 64; reference++) {
            L.LunRef(LuaState.LUA_REGISTRYINDEX, reference);
            L.pushNil();
            L.rawSetI(LuaState.LUA_REGISTRYINDEX, reference + 64);
        }
        L.gc(LuaState.LUA_GCCOLLECT, 0);
        assertEquals(42.0, held.getField("answer").toJavaObject() instanceof Number n ? n.doubleValue() : -1);
        thread.pushNumber(7);
        assertEquals(7, thread.toInteger(-1));
    }
}
