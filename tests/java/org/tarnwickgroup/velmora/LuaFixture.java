package org.tarnwickgroup.velmora;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/** Opens a fresh state with the standard libraries for each test and closes it after. */
abstract class LuaFixture {
    protected LuaState L;

    @BeforeEach
    void openState() {
        L = LuaState.open();
        L.openLibs();
    }

    @AfterEach
    void closeState() {
        L.close();
    }
}
