package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/** What differs between the two interpreters that Velmora builds against, checked on each. */
class InterpreterTest extends LuaFixture {

    @Test
    void precompiledChunksHaveTheInterpretersFormat() {
        assertEquals(Interpreter.isLuaJit() ? "LJ" : "Lu", result("return string.dump(function() end):sub(2, 3)"));
    }

    @Test
    void openLibsGivesJitAndFfiOnLuaJitOnly() {
        assertEquals(Interpreter.isLuaJit() ? "table table true" : "nil nil false",
                result("return type(jit) .. ' ' .. type(bit) .. ' ' .. tostring(pcall(require, 'ffi'))"));
    }

    @Test
    void librariesForUntrustedScriptsGiveNeitherFfiNorJit() {
        try (LuaState state = LuaState.open()) {
            state.openBase();
            state.openString();
            state.openTable();
            state.openMath();
            assertEquals(0, state.LdoString("return type(jit) .. ' ' .. type(ffi) .. ' ' .. type(require)"));
            assertEquals("nil nil nil", state.toString(-1));
        }
    }
}
