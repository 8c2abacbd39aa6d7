package org.tarnwickgroup.velmora;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * The fuzzer's driver: {@code Fuzz seconds seed} runs batches of generated programs in child VMs
 * under -Xcheck:jni from the seed on, until the time is up, and prints how many ran. The first
 * failure (a crash, a hang, a JNI warning, a broken state) ends the run with its seed and the
 * program's file. scripts/fuzz.sh runs it.
 */
public final class Fuzz {
    /** Programs per child VM. */
    static final int BATCH = 500;
    /** How long a batch may take at most; a program that hangs ends its VM much sooner. */
    static final long BATCH_BOUND_SECONDS = 600;

    private Fuzz() {}

    /** Why the batch failed, or null when every program ran. */
    static String failure(ChildVm.Outcome outcome) {
        String output = outcome.output();
        if (outcome.hung()) {
            return "the child VM outlived its bound";
        }
        if (outcome.warnedAboutJni()) {
            return "a JNI warning";
        }
        if (outcome.exit() == FuzzChild.WRONG || outcome.exit() == FuzzChild.HANG) {
            return output.substring(output.lastIndexOf("\n", output.length() - 2) + 1).trim();
        }
        if (outcome.exit() != 0) {
            return "the child VM crashed with status " + outcome.exit();
        }
        return null;
    }

    /** The seed of the last program that the child started. */
    static long lastSeed(ChildVm.Outcome outcome) {
        String output = outcome.output();
        int at = output.lastIndexOf("program ");
        int end = output.indexOf('\n', at);
        String digits = output.substring(at + 8, end < 0 ? output.length() : end).replaceAll("[^0-9].*", "");
        return Long.parseLong(digits);
    }

    /** Runs one batch in a child VM. */
    static ChildVm.Outcome batch(Path directory, long first, int count) throws IOException, InterruptedException {
        // A bounded heap ends a program whose strings double without end (a Java function that
        // appends a builder to itself) by an OutOfMemoryError within the bound of a program, as
        // on a machine of ordinary size, instead of copying gigabytes first.
        return ChildVm.run(directory, BATCH_BOUND_SECONDS, List.of("-Xss1m", "-Xmx1g"), FuzzChild.class,
                Long.toString(first), Integer.toString(count));
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        long seconds = args.length > 0 ? Long.parseLong(args[0]) : 600;
        long seed = args.length > 1 ? Long.parseLong(args[1]) : System.currentTimeMillis();
        Path directory = Files.createTempDirectory("velmora-fuzz");
        long start = System.nanoTime();
        long ran = 0;
        System.out.println("fuzz: from seed " + seed + " for " + seconds + " s");
        while (System.nanoTime() - start < seconds * 1_000_000_000L) {
            ChildVm.Outcome outcome = batch(directory, seed + ran, BATCH);
            String failure = failure(outcome);
            if (failure != null) {
                long failed = lastSeed(outcome);
                Path program = directory.resolve("program-" + failed + ".lua");
                Files.writeString(program, ScriptGenerator.program(failed));
                Path log = directory.resolve("child-" + failed + ".log");
                Files.writeString(log, outcome.output());
                System.out.printf("fuzz: FAILED after %d programs: %s; program %d in %s, output in %s%n",
                        failed - seed, failure, failed, program, log);
                System.exit(1);
            }
            ran += BATCH;
            Files.list(directory).forEach(file -> file.toFile().delete());
        }
        Files.delete(directory);
        System.out.printf("fuzz: %d programs from seed %d in %.0f s, no failure%n", ran, seed,
                (System.nanoTime() - start) / 1e9);
    }
}
