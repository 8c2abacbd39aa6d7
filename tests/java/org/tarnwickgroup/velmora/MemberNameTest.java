package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.ISO_8859_1;
import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The member names that scripts use reach Java as written, however many a script uses, when
 * calls nest, and after a script with the debug library has meddled with the library's own
 * registry tables.
 */
class MemberNameTest extends LuaFixture {
    /** Answers a few calls; any other name is a missing method, which Java names in its error. */
    public static final class Probe {
        public int touches;

        public void touch() {
            touches++;
        }

        public int size() {
            return 7;
        }

        public Object callBack(LuaObject function) {
            return function.call()[0];
        }

        public String pick(int number) {
            return "int " + number;
        }

        public String pick(String text) {
            return "String " + text;
        }
    }

    private static final String MISSING = Probe.class.getName() + " has no public method ";

    private final Probe probe = new Probe();

    @BeforeEach
    void openVelmora() {
        L.openVelmora(LuaStateFactory.register(L));
        L.pushJavaObject(probe);
        L.setGlobal("obj");
        L.pushString(MISSING);
        L.setGlobal("missing");
        assertEquals(0, L.LdoString("Math = velmora.bindClass('java.lang.Math')"
                + " function nameOf(name)"
                + "   local ok, e = pcall(obj[name], obj) assert(not ok)"
                + "   assert(e:sub(1, #missing) == missing, e) return e:sub(#missing + 1)"
                + " end"));
    }

    /** Runs a chunk given as Latin-1 text, so that each char is one byte, and gives its result. */
    private String run(String chunk) {
        byte[] bytes = chunk.getBytes(ISO_8859_1);
        assertEquals(0, L.LloadBuffer(bytes, "=test"), () -> L.toString(-1));
        assertEquals(0, L.pcall(0, 1, 0), () -> L.toString(-1));
        String result = L.toString(-1);
        L.pop(1);
        return result;
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', quoteCharacter = '"', value = {
        "'absent'                               | absent",
        "('n'):rep(31)                          | nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
        "('n'):rep(32)                          | nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
        "('long'):rep(12)                       | longlonglonglonglonglonglonglonglonglonglonglong",
        "'gr\u00c3\u00b6\u00c3\u009fe'         | gr\u00f6\u00dfe",
        "'caf\u00e9'                            | caf\ufffd",
        "'cut\\0off'                            | cut\u0000off",
        "12                                     | 12",
    })
    void namesReachJavaAsWritten(String name, String javaName) {
        assertEquals(javaName, run("local first = nameOf(" + name + ")"
                + " assert(nameOf(" + name + ") == first, 'the second lookup differs') return first"));
    }

    @Test
    void manyNamesInTurnReachJavaIntact() {
        assertEquals("done", run("for round = 1, 3 do for i = 1, 300 do"
                + "   assert(nameOf('missing' .. i) == 'missing' .. i)"
                + "   assert(obj:size() == 7 and Math:abs(-i) == i)"
                + " end end return 'done'"));
    }

    @Test
    void namesUsedInsideANestedCallLeaveTheOuterCallIntact() {
        assertEquals("7 int 3", run("local inner = function()"
                + "   for i = 1, 300 do assert(nameOf('inner' .. i) == 'inner' .. i) end"
                + "   return obj:size()"
                + " end"
                + " return obj:callBack(inner) .. ' ' .. obj:pick(3)"));
    }

    @Test
    void eachCallOfAnOverloadChoosesForItsOwnArguments() {
        assertEquals("int 1,String a,int 3,String 4.5,String b", run("local r = {}"
                + " for _, v in ipairs({1, 'a', 3, '4.5', 'b'}) do r[#r + 1] = obj:pick(v) end"
                + " return table.concat(r, ',')"));
    }

    @Test
    void theLibrarysOwnUserdataInTheRegistryWithstandsScripts() {
        assertEquals("absent", run("return nameOf('absent')"));
        String eachOwnUserdata = "for _, t in pairs(debug.getregistry()) do"
                + "   if type(t) == 'table' then for k, v in pairs(t) do"
                + "     local meta = type(v) == 'userdata' and debug.getmetatable(v)"
                + "     if meta and type(meta.__gc) == 'function' then %s end"
                + "   end end"
                + " end";
        String namesStillReachJava = " for i = 1, 100 do"
                + "   assert(nameOf('after' .. i) == 'after' .. i and obj:size() == 7)"
                + " end return 'done'";
        assertEquals("done", run(String.format(eachOwnUserdata,
                "meta.__gc(1) meta.__gc(io.stdout) meta.__gc(newproxy()) meta.__gc(v) meta.__gc(v)")
                + namesStillReachJava));
        assertEquals("done", run(String.format(eachOwnUserdata, "t[k] = io.stdout")
                + namesStillReachJava));
    }

    @Test
    void finalisersRunByTheCloseStillReachJava() {
        assertEquals("ok", run("keep = newproxy(true) getmetatable(keep).__gc = function()"
                + "   for i = 1, 100 do assert(nameOf('late' .. i) == 'late' .. i) obj:touch() end"
                + " end return 'ok'"));
        L.close();
        assertEquals(100, probe.touches);
    }

    @Test
    void learntMethodsStillCallJavaAfterScriptsOverwriteTheLibrarysFunctions() {
        String overwrite = " for k, t in pairs(debug.getregistry()) do"
                + "   if type(k) == 'userdata' and type(t) == 'table' then"
                + "     for key, v in pairs(t) do if type(v) == 'function' then t[key] = 42 end end"
                + "   end"
                + " end";
        String calls = " for i = 1, 3 do r[#r + 1] = obj:size() .. ' ' .. Math:max(i, 2) end";
        assertEquals("7 2,7 2,7 3,7 2,7 2,7 3", run("local r = {}" + calls + overwrite + calls
                + " return table.concat(r, ',')"));
    }

    @Test
    void meddlingWithTheLibrarysRegistryTablesGivesCleanErrors() {
        String meddle = "for k, t in pairs(debug.getregistry()) do"
                + "   if type(k) == 'userdata' and type(t) == 'table' then"
                + "     for key, v in pairs(t) do if type(v) == 'string' then t[key] = 'x' end end"
                + "   end"
                + " end";
        assertEquals("false", run(meddle + " return tostring(pcall(function() return obj:size() end))"));
        assertEquals("true", run("return tostring(type(obj) == 'userdata')"), "the state still works");
    }
}
