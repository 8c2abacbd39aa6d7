package org.tarnwickgroup.velmora.bench;

import java.util.Arrays;
import java.util.List;
import org.tarnwickgroup.velmora.LuaObject;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/**
 * Times a few native calls of {@link LuaState} and prints, for each, the median time per call
 * over several rounds and its ratio to an empty JNI call measured in the same run.
 *
 * <p>Run with {@code -Dvelmora.library.path=.../libvelmora.so} and the path of the baseline
 * library as the only argument (bench/run.sh does both).
 */
public final class NativeCallBench {
    private static final int CALLS_PER_ROUND = 200_000;
    private static final int WARM_UP_ROUNDS = 10;
    private static final int ROUNDS = 21;

    /** Keeps the results alive, so that no call can be optimised away. */
    private static double sink;

    private NativeCallBench() {}

    private interface Calls {
        /** Makes {@code n} calls of the operation. */
        void run(int n);
    }

    private record Case(String name, Calls calls) {}

    public static void main(String[] args) {
        if (args.length != 1) {
            System.err.println("usage: NativeCallBench path/to/libvelmora-bench-baseline.so");
            System.exit(2);
        }
        Baseline.load(args[0]);
        try (LuaState L = LuaState.open(); LuaState module = LuaStateFactory.newLuaState()) {
            L.openLibs();
            module.openLibs();
            module.LdoString("function increment(x) return x + 1 end");
            // In a state with the velmora module, simple arguments and results pass through the
            // state's call block.
            LuaObject passing = module.getGlobalObject("increment");
            if (L.LdoString("function increment(x) return x + 1 end"
                    + " return setmetatable({x = 1}, {__index = function() return 0 end}), 42") != 0) {
                throw new IllegalStateException(L.toString(-1));
            }
            // Stack: 1 the table with a metatable, 2 the number 42.
            LuaObject increment = L.getGlobalObject("increment");
            List<Case> cases = List.of(
                    new Case("empty JNI call", n -> {
                        for (int i = 0; i < n; i++) {
                            Baseline.nothing();
                        }
                    }),
                    new Case("getTop (unprotected)", n -> {
                        int sum = 0;
                        for (int i = 0; i < n; i++) {
                            sum += L.getTop();
                        }
                        sink += sum;
                    }),
                    new Case("getField, table with a metatable (protected)", n -> {
                        // Sixteen fields at a time, then one setTop: its share is small.
                        for (int i = 0; i < n; i += 16) {
                            for (int j = 0; j < 16; j++) {
                                L.getField(1, "x");
                            }
                            L.setTop(2);
                        }
                    }),
                    new Case("LcheckInteger, good argument", n -> {
                        int sum = 0;
                        for (int i = 0; i < n; i++) {
                            sum += L.LcheckInteger(2);
                        }
                        sink += sum;
                    }),
                    new Case("Lua function call (getGlobal, pushNumber, pcall, toNumber, pop)", n -> {
                        double sum = 0;
                        for (int i = 0; i < n; i++) {
                            L.getGlobal("increment");
                            L.pushNumber(i);
                            L.pcall(1, 1, 0);
                            sum += L.toNumber(-1);
                            L.pop(1);
                        }
                        sink += sum;
                    }),
                    new Case("LuaObject.call(x), one number in and out", n -> {
                        double sum = 0;
                        for (int i = 0; i < n; i++) {
                            sum += ((Number) increment.call(i)[0]).doubleValue();
                        }
                        sink += sum;
                    }),
                    new Case("LuaObject.call(x), a state made by the factory", n -> {
                        double sum = 0;
                        for (int i = 0; i < n; i++) {
                            sum += ((Number) passing.call(i)[0]).doubleValue();
                        }
                        sink += sum;
                    }),
                    new Case("LuaObject.callNumber(x)", n -> {
                        double sum = 0;
                        for (int i = 0; i < n; i++) {
                            sum += increment.callNumber(i);
                        }
                        sink += sum;
                    }));
            double[] medians = medianNanosPerCall(cases);
            System.out.printf("%-66s %10s %8s%n", "operation", "ns/call", "x empty");
            for (int c = 0; c < cases.size(); c++) {
                System.out.printf("%-66s %10.1f %8.1f%n", cases.get(c).name(), medians[c],
                        medians[c] / medians[0]);
            }
            if (L.getTop() != 2) {
                throw new IllegalStateException("the benchmark left the stack at " + L.getTop());
            }
        }
        System.out.printf("(median of %d rounds of %d calls after %d warm-up rounds; sink %s)%n",
                ROUNDS, CALLS_PER_ROUND, WARM_UP_ROUNDS, sink > 0 ? "ok" : "empty");
    }

    /**
     * The median time per call of each case. The rounds take turns between the cases, so that a
     * change in the machine's load spreads over all of them.
     */
    private static double[] medianNanosPerCall(List<Case> cases) {
        for (int i = 0; i < WARM_UP_ROUNDS; i++) {
            for (Case c : cases) {
                c.calls().run(CALLS_PER_ROUND);
            }
        }
        double[][] rounds = new double[cases.size()][ROUNDS];
        for (int i = 0; i < ROUNDS; i++) {
            for (int c = 0; c < cases.size(); c++) {
                long start = System.nanoTime();
                cases.get(c).calls().run(CALLS_PER_ROUND);
                rounds[c][i] = (double) (System.nanoTime() - start) / CALLS_PER_ROUND;
            }
        }
        double[] medians = new double[cases.size()];
        for (int c = 0; c < cases.size(); c++) {
            Arrays.sort(rounds[c]);
            medians[c] = rounds[c][ROUNDS / 2];
        }
        return medians;
    }
}
