package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

class LuaStateTest {
    @Test
    void opensRunsAndCloses() {
        try (LuaState L = LuaState.open()) {
            L.openLibs();
            assertEquals(0, L.LdoString("x = 1 + 1"));
        }
    }
}
