package org.tarnwickgroup.velmora.bench;

import java.util.Arrays;
import java.util.List;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/**
 * Times calls from Lua into Java: each case runs in a Lua loop, and the time per iteration is
 * printed as the median over several rounds, with its ratio to a call of a plain Lua function
 * measured in the same run.
 *
 * <p>Run with {@code -Dvelmora.library.path=.../libvelmora.so} (bench/bridge/run.sh does it).
 * Arguments, when given, pick the cases whose names contain one of them (the plain Lua call is
 * always measured), to profile one case alone.
 */
public final class BridgeCallBench {
    private static final int CALLS_PER_ROUND = 200_000;
    private static final int WARM_UP_ROUNDS = 8;
    private static final int ROUNDS = 11;

    private BridgeCallBench() {}

    /** The object of the member cases: one method, one field. */
    public static final class Target {
        public int n = 1;

        public int m() {
            return 1;
        }
    }

    /** A method of two overloads, so that each call goes through the choice among them. */
    public static final class Overloaded {
        public int m() {
            return 0;
        }

        public int m(int a, String s) {
            return a + s.length();
        }
    }

    /** A case: the body of a Lua loop that runs it once per iteration. */
    private record Case(String name, String body) {}

    private static final List<Case> CASES = List.of(
            new Case("plain Lua function call f()", "lua()"),
            new Case("method call o:m()", "o:m()"),
            new Case("field read o.n", "local v = o.n"),
            new Case("static method of a bound class Math:abs(-1)", "Math:abs(-1)"),
            new Case("JavaFunction call pushing one number f()", "f()"),
            new Case("overloaded method with arguments obj:m(1, \"s\")", "obj:m(1, \"s\")"));

    public static void main(String[] args) {
        List<Case> cases = CASES.stream()
                .filter(c -> c == CASES.get(0) || args.length == 0
                        || Arrays.stream(args).anyMatch(c.name()::contains))
                .toList();
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            int[] loops = new int[cases.size()];
            for (int c = 0; c < cases.size(); c++) {
                loops[c] = makeLoop(L, cases.get(c).body());
            }
            double[] medians = medianNanosPerCall(L, loops);
            System.out.printf("%-52s %10s %8s%n", "operation", "ns/call", "x Lua");
            for (int c = 0; c < cases.size(); c++) {
                System.out.printf("%-52s %10.1f %8.1f%n", cases.get(c).name(), medians[c],
                        medians[c] / medians[0]);
            }
            if (L.getTop() != 0) {
                throw new IllegalStateException("the benchmark left the stack at " + L.getTop());
            }
        }
        System.out.printf("(median of %d rounds of %d calls after %d warm-up rounds)%n",
                ROUNDS, CALLS_PER_ROUND, WARM_UP_ROUNDS);
    }

    /**
     * Compiles a loop of the body over the benchmark's values and keeps it in the registry.
     *
     * @return the loop's registry reference
     */
    private static int makeLoop(LuaState L, String body) {
        String chunk = "local o, obj, f, Math = ...\n"
                + "local function lua() return 1 end\n"
                + "return function(n) for i = 1, n do " + body + " end end";
        check(L, L.LloadString(chunk));
        L.pushJavaObject(new Target());
        L.pushJavaObject(new Overloaded());
        L.pushJavaFunction(() -> {
            L.pushNumber(1);
            return 1;
        });
        check(L, L.LloadString("return velmora.bindClass('java.lang.Math')"));
        check(L, L.pcall(0, 1, 0));
        check(L, L.pcall(4, 1, 0));
        return L.Lref(LuaState.LUA_REGISTRYINDEX);
    }

    private static void runLoop(LuaState L, int loop) {
        L.rawGetI(LuaState.LUA_REGISTRYINDEX, loop);
        L.pushNumber(CALLS_PER_ROUND);
        check(L, L.pcall(1, 0, 0));
    }

    private static void check(LuaState L, int status) {
        if (status != 0) {
            throw new IllegalStateException(L.toString(-1));
        }
    }

    /**
     * The median time per iteration of each loop. The rounds take turns between the cases, so
     * that a change in the machine's load spreads over all of them.
     */
    private static double[] medianNanosPerCall(LuaState L, int[] loops) {
        for (int i = 0; i < WARM_UP_ROUNDS; i++) {
            for (int loop : loops) {
                runLoop(L, loop);
            }
        }
        double[][] rounds = new double[loops.length][ROUNDS];
        for (int i = 0; i < ROUNDS; i++) {
            for (int c = 0; c < loops.length; c++) {
                long start = System.nanoTime();
                runLoop(L, loops[c]);
                rounds[c][i] = (double) (System.nanoTime() - start) / CALLS_PER_ROUND;
            }
        }
        double[] medians = new double[loops.length];
        for (int c = 0; c < loops.length; c++) {
            Arrays.sort(rounds[c]);
            medians[c] = rounds[c][ROUNDS / 2];
        }
        return medians;
    }
}
