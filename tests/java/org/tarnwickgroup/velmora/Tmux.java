package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.Predicate;
import java.util.regex.Pattern;

/**
 * A program run in a real terminal: a tmux server of its own (its socket in a test's folder),
 * one detached window, keys sent to it and its screen read back. Waits poll the screen up to a
 * bound, so that a slow machine only makes them take longer.
 */
final class Tmux implements AutoCloseable {
    /**
     * How long a wait for the screen may take before the test fails: generous, as the waits
     * poll, so that only a console that never answers reaches it.
     */
    private static final long BOUND_MILLIS = 180_000;
    /** How long the screen must stay unchanged to count as settled. */
    private static final long STILL_MILLIS = 700;
    /** The window's size: tall enough that no test's output scrolls. */
    private static final String COLUMNS = "100";
    private static final String ROWS = "200";
    private static final Pattern JNI_WARNING = Pattern.compile(
            "WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method|JNI call made");

    private final Path socket;
    /** The file into which the shell writes the command's exit status. */
    private final Path status;

    private Tmux(Path socket, Path status) {
        this.socket = socket;
        this.status = status;
    }

    /**
     * Starts the command in a new 100x200 terminal, with the variables added to the environment;
     * the window stays after the command ends, so that its screen and status can be read.
     */
    static Tmux start(Path dir, Map<String, String> env, List<String> command) {
        Tmux tmux = new Tmux(dir.resolve("tmux.socket"), dir.resolve("status"));
        Path launcher = dir.resolve("launch.sh");
        // The shell outlives the command to write its status; its trap keeps Ctrl-C from ending
        // it (a trap, not an ignored signal, which the command would inherit).
        StringBuilder script = new StringBuilder("#!/bin/sh\ntrap : INT\nunset LUA_INIT\n");
        env.forEach((name, value) -> script.append("export ").append(name).append("='").append(value).append("'\n"));
        for (String word : command) {
            script.append(" '").append(word.replace("'", "'\\''")).append("'");
        }
        script.append("\necho $? > ").append(tmux.status).append(".new && mv ").append(tmux.status).append(".new ")
                .append(tmux.status).append('\n');
        try {
            Files.writeString(launcher, script, StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        tmux.run("-f", "/dev/null", "new-session", "-d", "-x", COLUMNS, "-y", ROWS, "sh " + launcher,
                ";", "set-option", "-g", "remain-on-exit", "on");
        return tmux;
    }

    /** {@code java -Xcheck:jni -jar velmora.jar args} as a terminal user runs it. */
    static List<String> velmora(String... args) {
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", JarVm.JAR.toString()));
        command.addAll(List.of(args));
        return command;
    }

    /** Sends keys as tmux names them ("Enter", "C-c", "Up") or, with literal, as text. */
    void keys(boolean literal, String... keys) {
        List<String> command = new ArrayList<>(List.of("send-keys", "-t", "0"));
        if (literal) {
            command.add("-l");
        }
        command.addAll(List.of(keys));
        run(command.toArray(String[]::new));
    }

    /** Types the text and presses Enter. */
    void line(String text) {
        keys(true, text);
        keys(false, "Enter");
    }

    /** The screen as text with the lines scrolled off it, its trailing blank lines dropped. */
    String screen() {
        return run("capture-pane", "-p", "-S", "-", "-t", "0").stripTrailing();
    }

    /** Waits until the screen satisfies the test, and returns it; fails after the bound. */
    String waitFor(String what, Predicate<String> test) {
        long end = System.nanoTime() + BOUND_MILLIS * 1_000_000;
        String screen;
        do {
            screen = screen();
            if (JNI_WARNING.matcher(screen).find()) {
                fail("JNI warning on the screen:\n" + screen);
            }
            if (test.test(screen)) {
                return screen;
            }
            pause();
        } while (System.nanoTime() < end);
        return fail("the screen never showed " + what + ":\n" + screen);
    }

    /**
     * Waits until the screen satisfies the test and has then stayed the same for a moment, and
     * returns it: for a program that may still redraw after it has shown what the test waits for.
     */
    String waitForStill(String what, Predicate<String> test) {
        String settled = waitFor(what, test);
        long stillSince = System.nanoTime();
        while (System.nanoTime() - stillSince < STILL_MILLIS * 1_000_000) {
            pause();
            String now = screen();
            if (!now.equals(settled)) {
                settled = waitFor(what, test);
                stillSince = System.nanoTime();
            }
        }
        return settled;
    }

    /**
     * Waits until the command has taken every Ctrl-C sent so far that reached it: no SIGINT is
     * pending for its process any more. Two that are pending at once merge into one, so a test
     * that counts them waits for the first before it sends the second; the "^C" that the terminal
     * echoes shows that the signal was raised, not that it was taken.
     */
    void waitForInterruptsTaken() {
        long shell = Long.parseLong(run("display-message", "-p", "-t", "0", "#{pane_pid}").strip());
        waitFor("no SIGINT pending for the command", now -> ProcessHandle.of(shell).stream()
                .flatMap(ProcessHandle::descendants)
                .noneMatch(Tmux::interruptPending));
    }

    /** Whether SIGINT is pending for the process (the kernel's pending set, bit 1 for signal 2). */
    private static boolean interruptPending(ProcessHandle process) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc", Long.toString(process.pid()), "status"))) {
                if (line.startsWith("ShdPnd:")) {
                    return (Long.parseUnsignedLong(line.substring(7).strip(), 16) & 2) != 0;
                }
            }
        } catch (IOException e) {
            // The process has ended: nothing is pending for it.
        }
        return false;
    }

    /** Waits until the screen ends with the text (trailing blanks of both dropped). */
    String waitForEnd(String text) {
        String end = text.stripTrailing();
        return waitFor("'" + end + "' at its end", screen -> screen.endsWith(end));
    }

    /** Waits for the command to end, and returns its exit status (128 + N for signal N). */
    int waitForExit() {
        waitFor("the end of the command", now -> Files.exists(status));
        try {
            return Integer.parseInt(Files.readString(status).strip());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Override
    public void close() {
        run("kill-server");
    }

    private static void pause() {
        try {
            Thread.sleep(50);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    private String run(String... args) {
        List<String> command = new ArrayList<>(List.of("tmux", "-S", socket.toString()));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().remove("TMUX");
        builder.environment().putIfAbsent("TERM", "xterm");
        try {
            Process process = builder.start();
            String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            int status = process.waitFor();
            if (status != 0 && !args[0].equals("kill-server")) {
                fail("tmux " + String.join(" ", args) + " failed (" + status + "): " + out);
            }
            return out;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }
}
