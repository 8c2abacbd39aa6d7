package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * debug.setmetatable refuses, in every state, to give a userdata the metatable by which io
 * recognises its file handles, and still gives a handle its own metatable and any userdata another
 * one; a userdata given a proxy's metatable earns the bridge's error. Runs in a child VM, which the
 * forged file handle crashed.
 */
class ForgedMetatableTest {
    @Test
    void metatablesOfOtherKindsAreRefused(@TempDir Path directory) throws Exception {
        String file = "bad argument #2 to 'setmetatable' (the metatable of io's file handles fits no"
                + " other userdata)";
        assertEquals(String.join("\n", "error: " + file, "error: " + file, "error: Not a valid Java Object.",
                "ok own", "ok kept", "ok plain", "usable", "exit 0", ""),
                ChildVm.run(directory, ForgedMetatableChild.class));
    }
}
