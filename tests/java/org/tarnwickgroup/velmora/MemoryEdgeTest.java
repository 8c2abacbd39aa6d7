package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Every operation that can allocate, on a state whose memory is at its limit: a memory error
 * that escaped protection would end the process, so they run in a child VM.
 */
class MemoryEdgeTest {
    @Test
    void operationsAtTheMemoryLimitFailCleanlyOrSucceed(@TempDir Path directory) throws Exception {
        StringBuilder expected = new StringBuilder();
        for (String operation : MemoryEdgeChild.OPERATIONS.keySet()) {
            expected.append(operation).append(": ok\n");
            expected.append(operation).append(" in a callback: ok\n");
        }
        assertEquals(expected + "exit 0\n", ChildVm.run(directory, MemoryEdgeChild.class));
    }
}
