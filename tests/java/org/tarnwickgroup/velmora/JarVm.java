package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertFalse;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.regex.Pattern;

/**
 * A Java VM started under -Xcheck:jni running velmora.jar's Main-Class, fed a text on standard
 * input, its output read through pipes. Starting returns at once, so that tests can run several.
 */
final class JarVm {
    static final Path JAR = Path.of(System.getProperty("velmora.test.jar"));
    private static final Pattern JNI_WARNING = Pattern.compile(
            "WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method|JNI call made");

    /** What the VM left: exit status and the two output streams. */
    record Result(int status, String out, String err) {}

    private final Process process;
    private final CompletableFuture<String> out;
    private final CompletableFuture<String> err;

    private JarVm(Process process) {
        this.process = process;
        out = CompletableFuture.supplyAsync(() -> text(process.getInputStream()));
        err = CompletableFuture.supplyAsync(() -> text(process.getErrorStream()));
    }

    /** Starts {@code java -Xcheck:jni [options] -jar velmora.jar [args]}. */
    static JarVm start(List<String> options, List<String> args, String input, Map<String, String> env) {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        // Many of these short-lived VMs run at once: spare the machine's cores.
        command.add("-XX:TieredStopAtLevel=1");
        command.add("-XX:+UseSerialGC");
        command.addAll(options);
        command.add("-jar");
        command.add(JAR.toString());
        command.addAll(args);
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().remove("LUA_INIT");
        builder.environment().putAll(env);
        try {
            JarVm child = new JarVm(builder.start());
            try (OutputStream stdin = child.process.getOutputStream()) {
                stdin.write(input.getBytes(StandardCharsets.UTF_8));
            }
            return child;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static JarVm start(List<String> args, String input) {
        return start(List.of(), args, input, Map.of());
    }

    /** Waits for the end; fails on any JNI warning that -Xcheck:jni printed. */
    Result finish() throws InterruptedException {
        int status = process.waitFor();
        Result result = new Result(status, out.join(), err.join());
        assertFalse(JNI_WARNING.matcher(result.out + result.err).find(), result::toString);
        return result;
    }

    private static String text(InputStream stream) {
        try (stream) {
            return new String(stream.readAllBytes(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
