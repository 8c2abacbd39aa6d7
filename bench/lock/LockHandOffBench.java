package org.tarnwickgroup.velmora;

import java.util.Arrays;

/**
 * Times the lock's hand-off around Java work that Lua called, alone: the holder gives the lock
 * up and takes it back around an action ({@link Invocation#run}, and {@link Invocation#runApart}
 * for work in the middle of the library's own), one thread, no contention. The action is empty,
 * or enters the lock again and leaves it, as a Java function's natives do. Prints the median ns
 * per call over several rounds.
 *
 * <p>Run with {@code -Dvelmora.library.path=.../libvelmora.so} (bench/lock/run.sh does it), and
 * the number of a case as the argument: each case runs in a VM of its own, so that the compiled
 * code of one does not depend on what the others did. It lives in the library's package to reach
 * the lock, which is not public.
 */
public final class LockHandOffBench {
    private static final int CALLS_PER_ROUND = 2_000_000;
    private static final int WARM_UP_ROUNDS = 10;
    private static final int ROUNDS = 15;
    private static final Invocation.Action<Object> EMPTY = () -> null;
    private static LuaState state;
    private static final Invocation.Action<Object> ENTERING = () -> {
        state.lockState();
        state.unlockState();
        return null;
    };

    private LockHandOffBench() {}

    private interface Case {
        void run(LuaState L) throws Throwable;
    }

    static final String[] NAMES = {
        "hand-off around an empty action (Invocation.run)",
        "hand-off apart around an empty action (Invocation.runApart)",
        "hand-off around an action that enters the lock again",
        "an action that enters the lock, no hand-off"};

    private static final Case[] CASES = {
        L -> {
            for (int i = 0; i < CALLS_PER_ROUND; i++) {
                Invocation.run(L, EMPTY);
            }
        },
        L -> {
            for (int i = 0; i < CALLS_PER_ROUND; i++) {
                Invocation.runApart(L, EMPTY);
            }
        },
        L -> {
            for (int i = 0; i < CALLS_PER_ROUND; i++) {
                Invocation.run(L, ENTERING);
            }
        },
        L -> {
            L.unlockState();
            try {
                for (int i = 0; i < CALLS_PER_ROUND; i++) {
                    ENTERING.run();
                }
            } finally {
                L.lockState();
            }
        }};

    public static void main(String[] args) throws Throwable {
        int c = Integer.parseInt(args[0]);
        double median;
        try (LuaState L = LuaStateFactory.newLuaState()) {
            state = L;
            L.lockState();
            try {
                median = medianNanosPerCall(CASES[c], L);
            } finally {
                L.unlockState();
            }
        }
        System.out.printf("%-62s %8.2f%n", NAMES[c], median);
    }

    private static double medianNanosPerCall(Case c, LuaState L) throws Throwable {
        double[] rounds = new double[ROUNDS];
        for (int i = 0; i < WARM_UP_ROUNDS + ROUNDS; i++) {
            long start = System.nanoTime();
            c.run(L);
            if (i >= WARM_UP_ROUNDS) {
                rounds[i - WARM_UP_ROUNDS] = (double) (System.nanoTime() - start) / CALLS_PER_ROUND;
            }
        }
        Arrays.sort(rounds);
        return rounds[ROUNDS / 2];
    }
}
