package org.tarnwickgroup.velmora;

import java.util.Arrays;

/**
 * Times the lock's hand-off around Java work that Lua called, alone: the holder gives the lock
 * up and takes it back around an empty action ({@link Invocation#run}, and {@link
 * Invocation#runApart} for work in the middle of the library's own), against the same action run
 * without the hand-off, one thread, no contention. Prints the median ns per call over several
 * rounds, the rounds taking turns between the cases.
 *
 * <p>Run with {@code -Dvelmora.library.path=.../libvelmora.so} (bench/lock/run.sh does it). It
 * lives in the library's package to reach the lock, which is not public.
 */
public final class LockHandOffBench {
    private static final int CALLS_PER_ROUND = 2_000_000;
    private static final int WARM_UP_ROUNDS = 10;
    private static final int ROUNDS = 15;
    private static final Invocation.Action<Object> EMPTY = () -> null;

    private LockHandOffBench() {}

    private interface Case {
        void run(LuaState L) throws Throwable;
    }

    private static final String[] NAMES = {
        "empty action, no hand-off",
        "hand-off around the action (Invocation.run)",
        "hand-off apart around the action (Invocation.runApart)"};

    private static final Case[] CASES = {
        L -> {
            for (int i = 0; i < CALLS_PER_ROUND; i++) {
                EMPTY.run();
            }
        },
        L -> {
            for (int i = 0; i < CALLS_PER_ROUND; i++) {
                Invocation.run(L, EMPTY);
            }
        },
        L -> {
            for (int i = 0; i < CALLS_PER_ROUND; i++) {
                Invocation.runApart(L, EMPTY);
            }
        }};

    public static void main(String[] args) throws Throwable {
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.lockState();
            try {
                measure(L);
            } finally {
                L.unlockState();
            }
        }
        System.out.printf("(median of %d rounds of %d calls after %d warm-up rounds)%n", ROUNDS,
                CALLS_PER_ROUND, WARM_UP_ROUNDS);
    }

    private static void measure(LuaState L) throws Throwable {
        double[][] rounds = new double[CASES.length][ROUNDS];
        for (int i = 0; i < WARM_UP_ROUNDS + ROUNDS; i++) {
            for (int c = 0; c < CASES.length; c++) {
                long start = System.nanoTime();
                CASES[c].run(L);
                if (i >= WARM_UP_ROUNDS) {
                    rounds[c][i - WARM_UP_ROUNDS] =
                            (double) (System.nanoTime() - start) / CALLS_PER_ROUND;
                }
            }
        }
        System.out.printf("%-58s %10s%n", "operation", "ns/call");
        for (int c = 0; c < CASES.length; c++) {
            Arrays.sort(rounds[c]);
            System.out.printf("%-58s %10.2f%n", NAMES[c], rounds[c][ROUNDS / 2]);
        }
    }
}
