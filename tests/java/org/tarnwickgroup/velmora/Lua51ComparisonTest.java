package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.IOException;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/**
 * The velmora command and Debian's lua5.1 on the same command lines and the same standard
 * input, piped and redirected from a file: the same output and error output, apart from the
 * program's name and its banner. (Under a terminal: TerminalTest.)
 */
class Lua51ComparisonTest {
    @TempDir
    Path dir;

    /** A command line, its standard input, and whether both exit with the same status. */
    private record Case(String name, List<String> args, String input, boolean sameStatus) {}

    /** What a program left, with its name and banner taken out. */
    private record Outcome(int status, String out, String err) {}

    private static final List<Case> CASES = List.of(
            new Case("standard input as a script", List.of(), "print('line 1')\nprint('line 2', arg)\n", true),
            new Case("its first line skipped", List.of(), "#!/usr/bin/lua5.1\nprint(...)\n", true),
            // lua5.1 ends with status 0 after an error in such a script; velmora with 1 (as for "-").
            new Case("stopped by its first error", List.of(),
                    "print(1)\nlocal function f() error('stop') end\nf()\nprint(2)\n", false),
            new Case("a syntax error in it", List.of(), "print(1)\nx = = 2\n", false),
            new Case("- with arguments", List.of("-", "a", "b"), "print(#arg, arg[0], ...)\n", true),
            new Case("- failing", List.of("-"), "error('from stdin')\n", true),
            new Case("-i on input that is no terminal", List.of("-i"),
                    "x = 1\n=x\nprint(x,\n2)\nerror('e')\nlocal t = {} = 1\n=nil\n", true),
            new Case("-i with prompts set", List.of("-e", "_PROMPT = 'lua$ ' _PROMPT2 = '...'", "-i"),
                    "=1 +\n2\n", true),
            new Case("-e and the loop skipped", List.of("-e", "print(1)"), "print(2)\n", true),
            new Case("-e failing", List.of("-e", "error({})"), "", true),
            new Case("-v", List.of("-v"), "", true));

    @TestFactory
    Stream<DynamicTest> sameOutputAsLua51() {
        assumeFalse(Interpreter.isLuaJit(), "LuaJIT's tracebacks and messages differ from lua5.1's");
        List<DynamicTest> tests = new ArrayList<>();
        for (Case c : CASES) {
            for (boolean piped : new boolean[] {true, false}) {
                Path input = dir.resolve("input" + tests.size());
                write(input, c.input());
                CompletableFuture<Outcome> lua = run(command("lua5.1", c.args()), input, piped, "lua5.1");
                CompletableFuture<Outcome> velmora = run(velmora(c.args()), input, piped, "velmora");
                tests.add(DynamicTest.dynamicTest(c.name() + (piped ? ", piped" : ", redirected"), () -> {
                    Outcome expected = lua.join();
                    Outcome actual = velmora.join();
                    assertEquals(expected.out(), actual.out(), "standard output");
                    assertEquals(expected.err(), actual.err(), "standard error");
                    if (c.sameStatus()) {
                        assertEquals(expected.status(), actual.status(), "exit status");
                    } else {
                        assertEquals(1, actual.status(), "exit status");
                    }
                }));
            }
        }
        return tests.stream();
    }

    private static List<String> command(String program, List<String> args) {
        List<String> command = new ArrayList<>(List.of(program));
        command.addAll(args);
        return command;
    }

    private static List<String> velmora(List<String> args) {
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "--enable-native-access=ALL-UNNAMED",
                "-jar", JarVm.JAR.toString()));
        command.addAll(args);
        return command;
    }

    private static void write(Path file, String text) {
        try {
            Files.writeString(file, text);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Runs the command on the input, through a pipe or redirected from the file. */
    private CompletableFuture<Outcome> run(List<String> command, Path input, boolean piped, String program) {
        ProcessBuilder builder = new ProcessBuilder(command).directory(dir.toFile());
        builder.environment().remove("LUA_INIT");
        if (!piped) {
            builder.redirectInput(input.toFile());
        }
        try {
            Process process = builder.start();
            if (piped) {
                byte[] bytes = Files.readAllBytes(input);
                try (OutputStream stdin = process.getOutputStream()) {
                    stdin.write(bytes);
                } catch (IOException e) {
                    // The program ended without reading its input (-v, -e).
                }
            }
            CompletableFuture<String> out = CompletableFuture.supplyAsync(() -> text(process, true));
            CompletableFuture<String> err = CompletableFuture.supplyAsync(() -> text(process, false));
            return out.thenCombine(err, (o, e) -> {
                try {
                    return new Outcome(process.waitFor(), o, normalised(e, program));
                } catch (InterruptedException interrupted) {
                    Thread.currentThread().interrupt();
                    throw new IllegalStateException(interrupted);
                }
            });
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static String text(Process process, boolean out) {
        try {
            return new String((out ? process.getInputStream() : process.getErrorStream()).readAllBytes(),
                    StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Error output without the banner, the program's name as "PROGRAM". */
    private static String normalised(String err, String program) {
        return err.replaceAll("(?m)^(Lua 5\\.1\\.5|Velmora \\S+  Lua 5\\.1)  Copyright \\(C\\) 1994-2012 Lua\\.org, PUC-Rio\n", "")
                .replaceAll("(?m)^" + program + ": ", "PROGRAM: ")
                .replace("usage: " + program + " ", "usage: PROGRAM ");
    }
}
