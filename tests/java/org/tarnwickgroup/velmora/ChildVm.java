package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Runs a main class in a child Java VM under -Xcheck:jni, for what could crash or hang the VM:
 * a crash then fails one test instead of ending the suite.
 */
final class ChildVm {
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
        // One file takes both streams: a pipe that nobody reads could fill up and stall the child.
        Path output = directory.resolve("output");
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni",
                "-Dvelmora.library.path=" + System.getProperty("velmora.library.path"),
                "-cp", jarOf(LuaState.class) + File.pathSeparator + jarOf(main),
                main.getName()));
        command.addAll(List.of(args));
        // The child works in the directory, where a crash leaves its report.
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(environment);
        Process process = builder
                .directory(directory.toFile())
                .redirectErrorStream(true)
                .redirectOutput(output.toFile())
                .start();
        process.getOutputStream().close();
        if (!process.waitFor(120, TimeUnit.SECONDS)) {
            process.destroyForcibly().waitFor();
            fail("the child VM hangs; it wrote:\n" + Files.readString(output));
        }
        return Files.readString(output) + "exit " + process.exitValue() + "\n";
    }

    private static Path jarOf(Class<?> cls) throws Exception {
        return Path.of(cls.getProtectionDomain().getCodeSource().getLocation().toURI());
    }
}
