package org.tarnwickgroup.velmora;

import java.io.File;
import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Runs a main class of the tests in a child Java VM under -Xcheck:jni, so that a crash ends the
 * child and not the suite. The child's output takes both of its streams.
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

    /** Runs main(args) of the class in a child VM with the options, for at most the bound. */
    static Outcome run(Path directory, long boundSeconds, List<String> options, Class<?> main, String... args)
            throws IOException, InterruptedException {
        // One file takes both streams: a pipe that nobody reads could fill up and stall the child.
        Path output = Files.createTempFile(directory, "child", ".out");
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "-Dvelmora.library.path=" + System.getProperty("velmora.library.path")));
        command.addAll(options);
        command.addAll(List.of("-cp", jarOf(LuaState.class) + File.pathSeparator + jarOf(main), main.getName()));
        command.addAll(List.of(args));
        Process process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(output.toFile()).start();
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
