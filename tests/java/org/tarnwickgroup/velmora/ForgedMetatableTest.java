package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * debug.setmetatable refuses, in every state, to give a userdata a metatable by which a C
 * library recognises its own kind (io's file handles, the bridge's proxies), and still gives a
 * handle or a proxy its own kind's metatable and any userdata a plain one. Runs in a child VM,
 * which the forged file handle crashed.
 */
class ForgedMetatableTest {
    @Test
    void metatablesOfOtherKindsAreRefused(@TempDir Path directory) throws Exception {
        String file = "bad argument #2 to 'setmetatable' (the metatable of io's file handles fits no"
                + " other userdata)";
        String proxy = "bad argument #2 to 'setmetatable' (the metatable of a Java proxy fits no"
                + " other userdata)";
        assertEquals(String.join("\n", "error: " + file, "error: " + file, "error: " + proxy,
                "ok own", "ok kept", "ok plain", "usable", "exit 0", ""),
                ChildVm.run(directory, ForgedMetatableChild.class));
    }
}
