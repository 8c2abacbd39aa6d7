package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A short fixed-seed pass of the fuzzer: generated programs in a child VM under -Xcheck:jni, none
 * of which may crash it, hang, draw a JNI warning or break its state. scripts/fuzz.sh runs the
 * fuzzer for as long as asked.
 */
class FuzzTest {
    private static final int PROGRAMS = 700;

    @Test
    void generatedProgramsEndCleanly(@TempDir Path directory) throws Exception {
        ChildVm.Outcome outcome = Fuzz.batch(directory, 1, PROGRAMS);
        assertNull(Fuzz.failure(outcome), () -> "program " + Fuzz.lastSeed(outcome) + ":\n"
                + ScriptGenerator.program(Fuzz.lastSeed(outcome)) + "\noutput:\n"
                + outcome.output().substring(Math.max(0, outcome.output().length() - 4000)));
        assertTrue(outcome.output().endsWith("\nran " + PROGRAMS + "\n"), "every program ran");
    }

    @Test
    void programsAreReproducible() {
        assertEquals(ScriptGenerator.program(42), ScriptGenerator.program(42));
    }
}
