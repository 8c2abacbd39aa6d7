package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Runs a main class of the tests in a child Java VM under -Xcheck:jni, for what could crash or
 * hang the VM: a crash then ends the child, not the suite. One file takes both of the child's
 * streams (a pipe that nobody reads could fill up and stall it), and the child works in the
 * given directory, where a crash leaves its report.
 */
final class ChildVm {
    /** What the child wrote and how it ended; a child that outlived its bound was killed. */
    record Outcome(String output, int exit, boolean hung) {
        /** A JNI check that the child's VM reported. */
        boolean warnedAboutJni() {
            return output.contains("WARNING in native method") || output.contains("WARNING: JNI local refs")
                    || output.contains("FATAL ERROR in native method") || output.contains("JNI call made");
        }
    }

    private ChildVm() {}

    /**
     * Everything the child VM running the class writes, JNI warnings included, followed by
     * "exit N" for its exit status. A child that runs for two minutes fails the test.
     */
    static String run(Path directory, Class<?> main, String... args) throws Exception {
        return run(directory, Map.of(), main, args);
    }

    /** {@link #run(Path, Class, String...)} with more environment variables for the child. */
    static String run(Path directory, Map<String, String> environment, Class<?> main, String... args)
            throws Exception {
        Outcome outcome = start(directory, 120, List.of(), environment, main, args);
        if (outcome.hung()) {
            fail("the child VM hangs; it wrote:\n" + outcome.output());
        }
        return outcome.output() + "exit " + outcome.exit() + "\n";
    }

    /** Runs main(args) of the class in a child VM with the options, for at most the bound. */
    static Outcome run(Path directory, long boundSeconds, List<String> options, Class<?> main, String... args)
            throws IOException, InterruptedException {
        return start(directory, boundSeconds, options, Map.of(), main, args);
    }

    private static Outcome start(Path directory, long boundSeconds, List<String> options,
            Map<String, String> environment, Class<?> main, String... args)
            throws IOException, InterruptedException {
        Path output = Files.createTempFile(directory, "child", ".out");
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "--enable-native-access=ALL-UNNAMED",
                "-Dvelmora.library.path=" + System.getProperty("velmora.library.path")));
        // A child runs under the protocol of its parent unless the options name one.
        String protocol = System.getProperty("velmora.protocol");
        if (protocol != null && options.stream().noneMatch(o -> o.startsWith("-Dvelmora.protocol="))) {
            command.add("-Dvelmora.protocol=" + protocol);
        }
        command.addAll(options);
        command.addAll(List.of("-cp", jarOf(LuaState.class) + File.pathSeparator + jarOf(main), main.getName()));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(environment);
        Process process = builder.directory(directory.toFile())
                .redirectErrorStream(true)
                .redirectOutput(output.toFile())
                .start();
        process.getOutputStream().close();
        boolean ended = process.waitFor(boundSeconds, TimeUnit.SECONDS);
        if (!ended) {
            process.destroyForcibly().waitFor();
        }
        return new Outcome(Files.readString(output), process.exitValue(), !ended);
    }

    private static Path jarOf(Class<?> cls) {
        try {
            return Path.of(cls.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }
}
