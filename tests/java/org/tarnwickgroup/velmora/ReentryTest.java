package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Java code that a script causes besides the method it calls runs with the state's lock given up
 * and apart from the running frame: it may wait for another thread that uses the state, and what
 * it does with the state on the script's own thread leaves the script's locals and the
 * function's results alone. Each case runs in a child VM ({@link ReentryChild}), where a deadlock
 * shows as "stuck".
 */
class ReentryTest {

    static Stream<Arguments> childScenarios() {
        return Stream.of(
                Arguments.of("static initialiser run by bindClass waits for a thread", "other thread got 42"),
                Arguments.of("static initialiser run by a field read waits for a thread",
                        "other thread got 42"),
                Arguments.of("static initialiser pushes a value", "1 PushingInit 5 2"),
                Arguments.of("static initialiser empties the stack", "1 ClearingInit 6 2"),
                Arguments.of("static initialiser run by a field read empties the stack", "1 7 2"),
                Arguments.of("exception message waits for a thread", "message: other thread got 42"),
                Arguments.of("exception message empties the stack", "1 cleared 2"),
                Arguments.of("hashCode of a key waits for a thread while a table becomes a Map",
                        "1 2 entries 2"),
                Arguments.of("toString waits for a thread", "1 key: other thread got 42 2"),
                Arguments.of("iteration steps wait for a thread",
                        "other thread got 42, other thread got 42"));
    }

    @Test
    void everyScenarioOfTheChildIsTested() {
        assertEquals(ReentryChild.scenarios(),
                childScenarios().map(a -> (String) a.get()[0]).sorted().toList());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("childScenarios")
    void runsApartFromTheFrame(String scenario, String expected, @TempDir Path directory)
            throws Exception {
        assertEquals(expected + "\nusable\nexit 0\n", ChildVm.run(directory, ReentryChild.class, scenario));
    }
}
