package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.nio.file.Path;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The fast protocol and the plain one give the same outcome, program by program: generated
 * programs run in two child VMs, one under {@code -Dvelmora.protocol=plain}, one under {@code
 * fast}, and each program's status and error message must agree.
 */
class ProtocolAgreementTest {
    private static final int PROGRAMS = 150;

    @Test
    void generatedProgramsAgreeAcrossProtocols(@TempDir Path directory) throws Exception {
        List<String> plain = outcomes(directory, "plain");
        List<String> fast = outcomes(directory, "fast");
        assertEquals(PROGRAMS, plain.size(), "every program ran under the plain protocol");
        for (int i = 0; i < PROGRAMS; i++) {
            assertEquals(plain.get(i), fast.get(i), "the protocols disagree");
        }
    }

    private static List<String> outcomes(Path directory, String protocol) throws Exception {
        ChildVm.Outcome outcome = ChildVm.run(directory, Fuzz.BATCH_BOUND_SECONDS,
                List.of("-Xss1m", "-Xmx1g", "-Dvelmora.protocol=" + protocol,
                        "-Dvelmora.test.outcomes=true"),
                FuzzChild.class, "1", Integer.toString(PROGRAMS));
        assertNull(Fuzz.failure(outcome), () -> protocol + ": " + outcome.output());
        return outcome.output().lines().filter(line -> line.startsWith("outcome "))
                .collect(Collectors.toList());
    }
}
