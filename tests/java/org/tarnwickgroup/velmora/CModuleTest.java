package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

class CModuleTest extends LuaFixture {
    @Test
    void moduleLinkedWithNothingUsesTheProcessInterpreter() {
        String dir = System.getProperty("velmora.test.cmodules");
        lastResult("package.cpath = [[" + dir + "/?.so;]] .. package.cpath");
        assertEquals("42", lastResult("return require('tinymod').twice(21)"));
        assertEquals("false tinymod failed: x", lastResult("return tostring(pcall(tinymod.fail, 'x')) .. ' ' .. select(2, pcall(tinymod.fail, 'x'))"));
        assertEquals("bad argument #1 to '?' (number expected, got string)",
                lastResult("return select(2, pcall(tinymod.twice, 'y'))"));
    }

    @Test
    void distributionModuleLoads() {
        assertEquals("[1,2,3]", lastResult("return require('cjson').encode({1, 2, 3})"));
        assertEquals("2", lastResult("return require('cjson').decode('{\"a\":[1,2]}').a[2]"));
        assertEquals("false", lastResult("return tostring((pcall(require('cjson').decode, '{oops')))"));
    }
}
