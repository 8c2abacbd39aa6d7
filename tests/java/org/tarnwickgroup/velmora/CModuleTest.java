package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

class CModuleTest extends LuaFixture {
    private String run(String chunk) {
        L.setTop(0);
        assertEquals(0, L.LdoString(chunk), () -> L.toString(-1));
        return L.getTop() == 0 ? null : L.toString(-1);
    }

    @Test
    void moduleLinkedWithNothingUsesTheProcessInterpreter() {
        String dir = System.getProperty("velmora.test.cmodules");
        run("package.cpath = [[" + dir + "/?.so;]] .. package.cpath");
        assertEquals("42", run("return require('tinymod').twice(21)"));
        assertEquals("false tinymod failed: x", run("return tostring(pcall(tinymod.fail, 'x')) .. ' ' .. select(2, pcall(tinymod.fail, 'x'))"));
        assertEquals("bad argument #1 to '?' (number expected, got string)",
                run("return select(2, pcall(tinymod.twice, 'y'))"));
    }

    @Test
    void distributionModuleLoads() {
        assertEquals("[1,2,3]", run("return require('cjson').encode({1, 2, 3})"));
        assertEquals("2", run("return require('cjson').decode('{\"a\":[1,2]}').a[2]"));
        assertEquals("false", run("return tostring((pcall(require('cjson').decode, '{oops')))"));
    }
}
