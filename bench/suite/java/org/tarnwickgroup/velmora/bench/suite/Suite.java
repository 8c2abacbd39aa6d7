package org.tarnwickgroup.velmora.bench.suite;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

/**
 * The benchmark suite: Velmora against Rhino (interpreted and compiled) in one JVM run, every
 * number from interleaved rounds after warm-up, every ratio between numbers of the same run.
 *
 * <p>Run with {@code -Dvelmora.library.path=.../libvelmora.so} and Rhino on the class path
 * (bench/suite.sh does both). When the system properties {@code velmora.bench.luajit.library}
 * and {@code velmora.bench.luajit.classpath} name a LuaJIT build, fib(30) is also timed there,
 * in child JVMs, which take turns with child JVMs on this build. The argument {@code --fib}
 * makes the run time fib(30) alone and print its median in nanoseconds: that is what a child
 * does.
 */
public final class Suite {
    private static final Rounds CALLS = new Rounds(100_000, 5, 9);
    private static final Rounds HEAP = new Rounds(20_000, 3, 5);
    private static final Rounds FIB = new Rounds(1, 3, 7);
    private static final Rounds THREADS = new Rounds(200_000, 2, 7);
    private static final int[] THREAD_COUNTS = {1, 2, 4, 8};
    private static final int PROXIES = 10_000;
    private static final int CHILD_RUNS = 5;

    private static final String CASE_FORMAT = "%-46s %10s %10s %10s %10s %11s%n";

    private Suite() {}

    /** A row of the tables: a name and its Velmora, Rhino interpreted and Rhino compiled bodies. */
    private record Row(String name, Ops velmora, Ops interpreted, Ops compiled) {
        Ops[] bodies() {
            return new Ops[] {velmora, interpreted, compiled};
        }
    }

    public static void main(String[] args) throws Exception {
        Locale.setDefault(Locale.ROOT);
        if (args.length == 1 && args[0].equals("--fib")) {
            try (Velmora velmora = new Velmora()) {
                double[] samples = FIB.measure(List.<Ops[]>of(new Ops[] {velmora.fib()}),
                        Rounds.Measure.TIME)[0][0];
                System.out.printf("%.0f%n", Rounds.median(samples));
            }
            return;
        }
        Rhino interpreted = new Rhino(-1);
        Rhino compiled = new Rhino(9);
        try (Velmora velmora = new Velmora()) {
            callTable(velmora, interpreted, compiled);
            heapTable(velmora, interpreted, compiled);
            fibTable(velmora, interpreted, compiled);
        }
        threadTable();
    }

    private static void callTable(Velmora velmora, Rhino interpreted, Rhino compiled) {
        List<Row> rows = List.of(
                new Row("Lua->Java method o:inc(i)",
                        velmora.loop("loopInc"), interpreted.loop("loopInc"), compiled.loop("loopInc")),
                new Row("Lua->Java field read o.field",
                        velmora.loop("loopField"), interpreted.loop("loopField"), compiled.loop("loopField")),
                new Row("Lua->Java static Math:max(i, 3) (bindClass)",
                        velmora.loop("loopMax"), interpreted.loop("loopMax"), compiled.loop("loopMax")),
                new Row("Lua->JavaFunction f(i), one number in/out",
                        velmora.loop("loopFunction"), interpreted.loop("loopFunction"),
                        compiled.loop("loopFunction")),
                new Row("Java->Lua f(x), five natives / Function.call",
                        velmora.nativeCalls(), interpreted.calls(), compiled.calls()),
                new Row("the same five natives, the loop under L.lock()",
                        velmora.lockedNativeCalls(), interpreted.calls(), compiled.calls()),
                new Row("Java->Lua LuaObject.call(x) / Function.call",
                        velmora.luaObjectCalls(), interpreted.calls(), compiled.calls()),
                new Row("javax.script invokeFunction(\"inc\", x)",
                        Velmora.invokeFunction(), interpreted.invokeFunction(), compiled.invokeFunction()),
                new Row("interface proxy, velmora.createProxy",
                        velmora.moduleProxyCalls(), interpreted.proxyCalls(), compiled.proxyCalls()),
                new Row("interface proxy, LuaObject.createProxy",
                        velmora.luaObjectProxyCalls(), interpreted.proxyCalls(), compiled.proxyCalls()));
        double[][][] samples = CALLS.measure(bodies(rows), Rounds.Measure.TIME);
        System.out.printf("Time per call, ns: Velmora median and minimum, Rhino medians"
                + " (%d rounds of %d calls after %d warm-up rounds, interleaved)%n",
                CALLS.rounds(), CALLS.ops(), CALLS.warmUp());
        System.out.printf(CASE_FORMAT, "case", "Velmora", "min", "Rhino -1", "Rhino 9", "V/Rhino -1");
        printRows(rows, samples, "%.1f");
    }

    private static void heapTable(Velmora velmora, Rhino interpreted, Rhino compiled) {
        List<Row> rows = List.of(
                new Row("Java heap bytes per o:inc(i)",
                        velmora.loop("loopInc"), interpreted.loop("loopInc"), compiled.loop("loopInc")),
                new Row("Java heap bytes per Math:max(i, 3)",
                        velmora.loop("loopMax"), interpreted.loop("loopMax"), compiled.loop("loopMax")),
                new Row("Java heap bytes per proxy made",
                        velmora::makeProxies, interpreted.proxiesMade(), compiled.proxiesMade()));
        double[][][] samples = HEAP.measure(bodies(rows), Rounds.Measure.HEAP);
        System.out.printf("%nMemory, bytes: Velmora median and minimum, Rhino medians"
                + " (%d rounds of %d after %d warm-up rounds)%n", HEAP.rounds(), HEAP.ops(), HEAP.warmUp());
        System.out.printf(CASE_FORMAT, "case", "Velmora", "min", "Rhino -1", "Rhino 9", "V/Rhino -1");
        printRows(rows, samples, "%.0f");
        double[] perProxy = new double[HEAP.rounds()];
        for (int i = 0; i < perProxy.length; i++) {
            perProxy[i] = velmora.luaHeapPerProxy(PROXIES);
        }
        Arrays.sort(perProxy);
        System.out.printf(CASE_FORMAT, "Lua heap bytes per proxy (" + PROXIES + " made)",
                String.format("%.0f", Rounds.median(perProxy)), String.format("%.0f", perProxy[0]),
                "-", "-", "-");
    }

    private static void fibTable(Velmora velmora, Rhino interpreted, Rhino compiled)
            throws IOException, InterruptedException {
        List<Row> rows = List.of(new Row("fib(30), Lua 5.1", velmora.fib(), interpreted.fib(), compiled.fib()));
        double[][][] samples = FIB.measure(bodies(rows), Rounds.Measure.TIME);
        System.out.printf("%nfib(30) in a state, ms: medians and Velmora's minimum (%d rounds after %d"
                + " warm-up rounds)%n", FIB.rounds(), FIB.warmUp());
        System.out.printf(CASE_FORMAT, "case", "Velmora", "min", "Rhino -1", "Rhino 9", "V/Rhino -1");
        double lua = Rounds.median(samples[0][0]);
        double rhino = Rounds.median(samples[0][1]);
        System.out.printf(CASE_FORMAT, "fib(30), Lua 5.1", ms(lua), ms(samples[0][0][0]), ms(rhino),
                ms(Rounds.median(samples[0][2])), String.format("%.2f", lua / rhino));
        String library = System.getProperty("velmora.bench.luajit.library");
        String classPath = System.getProperty("velmora.bench.luajit.classpath");
        if (library == null || classPath == null) {
            System.out.printf(CASE_FORMAT, "fib(30), LuaJIT", "n/a", "n/a", "", "", "");
            return;
        }
        // Both builds again, each in JVMs of its own that do nothing else, taking turns.
        double[] own = new double[CHILD_RUNS];
        double[] luajit = new double[CHILD_RUNS];
        for (int i = 0; i < CHILD_RUNS; i++) {
            own[i] = childFib(System.getProperty("velmora.library.path"), System.getProperty("java.class.path"));
            luajit[i] = childFib(library, classPath);
        }
        Arrays.sort(own);
        Arrays.sort(luajit);
        System.out.printf(CASE_FORMAT, "fib(30), Lua 5.1, " + CHILD_RUNS + " child JVMs", ms(Rounds.median(own)),
                ms(own[0]), "", "", "");
        System.out.printf(CASE_FORMAT, "fib(30), LuaJIT, " + CHILD_RUNS + " child JVMs", ms(Rounds.median(luajit)),
                ms(luajit[0]), "", "", "");
        // LuaJIT's traces for the recursion differ from run to run, so its times spread.
        System.out.printf("LuaJIT against Lua 5.1 at fib(30): %.1fx faster by the medians, %.1fx by the"
                + " minimums of the child JVMs%n", Rounds.median(own) / Rounds.median(luajit), own[0] / luajit[0]);
    }

    private static String ms(double nanos) {
        return String.format("%.1f", nanos / 1e6);
    }

    /** The median fib(30) in ns that a child JVM on the given build measures. */
    private static double childFib(String library, String classPath) throws IOException, InterruptedException {
        Process child = new ProcessBuilder(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Dvelmora.library.path=" + library, "-cp", classPath, Suite.class.getName(), "--fib")
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        child.getOutputStream().close();
        String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (child.waitFor() != 0) {
            throw new IllegalStateException("the child JVM on " + library + " failed: " + output);
        }
        return Double.parseDouble(output);
    }

    /** Throughput of o:inc(i) with 1, 2, 4 and 8 threads, each driving a state of its own. */
    private static void threadTable() throws Exception {
        int most = THREAD_COUNTS[THREAD_COUNTS.length - 1];
        List<Velmora> states = new ArrayList<>();
        ExecutorService pool = Executors.newFixedThreadPool(most);
        try {
            for (int i = 0; i < most; i++) {
                states.add(new Velmora());
            }
            List<Ops[]> rows = new ArrayList<>();
            for (int threads : THREAD_COUNTS) {
                List<Ops> loops = states.subList(0, threads).stream().map(s -> s.loop("loopInc")).toList();
                List<Ops> pure = states.subList(0, threads).stream().map(s -> s.loop("loopPure")).toList();
                rows.add(new Ops[] {n -> runTogether(pool, loops, n), n -> runTogether(pool, pure, n)});
            }
            double[][][] samples = THREADS.measure(rows, Rounds.Measure.TIME);
            System.out.printf("%nThreads, each driving its own state with o:inc(i): total calls per"
                    + " microsecond, median of %d rounds of %d calls per thread (%d cores)%n",
                    THREADS.rounds(), THREADS.ops(), Runtime.getRuntime().availableProcessors());
            System.out.printf("%-10s %14s %12s %16s%n", "threads", "calls/us", "x 1 thread",
                    "pure Lua x 1");
            double single = 0;
            double singlePure = 0;
            for (int t = 0; t < THREAD_COUNTS.length; t++) {
                // A sample is the wall time of one round divided by the calls of one thread.
                double throughput = THREAD_COUNTS[t] * 1000 / Rounds.median(samples[t][0]);
                double pure = THREAD_COUNTS[t] * 1000 / Rounds.median(samples[t][1]);
                if (t == 0) {
                    single = throughput;
                    singlePure = pure;
                }
                System.out.printf("%-10d %14.2f %12.2f %16.2f%n", THREAD_COUNTS[t], throughput,
                        throughput / single, pure / singlePure);
            }
            System.out.println("(pure Lua: the same threads running a Lua loop that calls no Java,"
                    + " the machine's own scaling)");
        } finally {
            pool.shutdown();
            states.forEach(Velmora::close);
        }
    }

    /** Runs every loop on a thread of its own, started together, and waits for all. */
    private static void runTogether(ExecutorService pool, List<Ops> loops, int n) {
        CountDownLatch start = new CountDownLatch(1);
        List<Future<?>> running = new ArrayList<>();
        for (Ops loop : loops) {
            running.add(pool.submit(() -> {
                start.await();
                loop.run(n);
                return null;
            }));
        }
        start.countDown();
        try {
            for (Future<?> future : running) {
                future.get();
            }
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    private static List<Ops[]> bodies(List<Row> rows) {
        return rows.stream().map(Row::bodies).toList();
    }

    private static void printRows(List<Row> rows, double[][][] samples, String format) {
        for (int r = 0; r < rows.size(); r++) {
            double[][] row = samples[r];
            String velmora = row[0] == null ? "n/a" : String.format(format, Rounds.median(row[0]));
            String least = row[0] == null ? "n/a" : String.format(format, row[0][0]);
            String ratio = row[0] == null || row[1] == null ? "n/a"
                    : String.format("%.2f", Rounds.median(row[0]) / Rounds.median(row[1]));
            System.out.printf(CASE_FORMAT, rows.get(r).name(), velmora, least, cell(row[1], format),
                    cell(row[2], format), ratio);
        }
    }

    private static String cell(double[] samples, String format) {
        return samples == null ? "n/a" : String.format(format, Rounds.median(samples));
    }
}
