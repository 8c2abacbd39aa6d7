package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The console's report of a failed script runs Lua (the writes to standard error), which can
 * raise in turn: a finaliser's error that ended the script coming again, or a script that broke
 * the file methods. The console then reports the script's error itself instead of ending in a
 * Java exception.
 */
class ConsoleReportTest {
    @Test
    void aReportThatRaisesStillReportsTheScriptsError(@TempDir Path directory) throws Exception {
        Path script = Files.writeString(directory.resolve("broken.lua"),
                "getmetatable(io.stderr).__index.write = function() error('no writes') end\n"
                        + "error('own')\n");
        JarVm.Result result = JarVm.start(List.of(script.toString()), "").finish();
        assertEquals(1, result.status(), result::toString);
        assertTrue(result.err().startsWith("velmora: " + script + ":2: own"), result::toString);
        assertFalse(result.err().contains("Exception"), result::toString);
    }
}
