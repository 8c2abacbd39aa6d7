package org.tarnwickgroup.velmora.bench.suite;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

/**
 * The benchmark suite: Velmora against Rhino (interpreted and compiled), Jython and JRuby where
 * they are built in, and the floor of Velmora's design ({@link Floor}), in one JVM run, every
 * number from interleaved rounds after warm-up, every ratio between numbers of the same run. Each
 * case's target, a ratio to interpreted Rhino, is printed beside its figures with whether the run
 * met it.
 *
 * <p>Run with {@code -Dvelmora.library.path=.../libvelmora.so}, {@code
 * -Dvelmora.bench.suite.native=.../libvelmora-suite-native.so} and Rhino on the class path
 * (bench/suite.sh does it). When the system properties {@code velmora.bench.luajit.library}
 * and {@code velmora.bench.luajit.classpath} name a LuaJIT build, fib(30) is also timed there,
 * in child JVMs, which take turns with child JVMs on this build. The argument {@code --fib}
 * makes the run time fib(30) alone and print its median in nanoseconds: that is what a child
 * does; {@code --upcall} makes it time the bare upcall loop, after a line on standard input, for
 * the table of one JVM per thread.
 */
public final class Suite {
    private static final Rounds CALLS = new Rounds(100_000, 5, 9);
    private static final Rounds HEAP = new Rounds(20_000, 3, 5);
    private static final Rounds FIB = new Rounds(1, 3, 7);
    private static final Rounds THREADS = new Rounds(200_000, 2, 7);
    private static final Rounds CHILD_UPCALLS = new Rounds(2_000_000, 3, 5);
    private static final int[] THREAD_COUNTS = {1, 2, 4, 8};
    /** The time that the threads of a round of the second thread table run together. */
    private static final int TOGETHER_WINDOW_MS = 200;
    /** The calls that a thread of that table makes between two looks at the clock. */
    private static final int TOGETHER_BATCH = 10_000;
    /** How long each thread drives its state in the placement run's last measure. */
    private static final int HELD_SECONDS = 6;
    private static final int PROXIES = 10_000;
    private static final int CHILD_RUNS = 5;

    private static final String CASE_FORMAT = "%-46s %10s %10s %10s %10s %11s%n";
    private static final String TIME_FORMAT = "%-46s %9s %9s %9s %9s %9s %9s %9s%n";
    private static final String HEAP_FORMAT = "%-46s %10s %10s %10s %10s %11s %7s %-8s%n";
    private static final String THREAD_FORMAT = "%-10s %12s %12s %14s %12s %12s %12s%n";
    private static final String RATIO_FORMAT = "%-46s %8s %8s %8s %8s %8s %-16s %-8s %8s%n";

    private Suite() {}

    /** The columns of a row: which implementation each body of {@link Row#bodies} is. */
    private static final int VELMORA = 0;
    private static final int FLOOR = 1;
    private static final int RHINO_INTERPRETED = 2;
    private static final int RHINO_COMPILED = 3;
    private static final int JYTHON = 4;
    private static final int JRUBY = 5;

    /** What a case should reach: a ratio to interpreted Rhino, perhaps also ahead of the peers. */
    private record Goal(double ratio, boolean aheadOfPeers) {
        String text() {
            return String.format("<= %.2f", ratio) + (aheadOfPeers ? ", < peers" : "");
        }

        boolean metBy(double velmora, double jython, double jruby) {
            return velmora <= ratio
                    && (!aheadOfPeers || (!(velmora >= jython) && !(velmora >= jruby)));
        }
    }

    /**
     * A row of the tables: a name, its target (or null), and its bodies in Velmora, in the floor
     * of its design, in Rhino interpreted and compiled, in Jython and in JRuby; a null body is a
     * case that implementation lacks.
     */
    private record Row(String name, Goal goal, Ops velmora, Ops floor, Ops interpreted, Ops compiled,
            Ops jython, Ops jruby) {
        Row(String name, Ops velmora, Ops interpreted, Ops compiled) {
            this(name, null, velmora, null, interpreted, compiled, null, null);
        }

        Ops[] bodies() {
            return new Ops[] {velmora, floor, interpreted, compiled, jython, jruby};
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
        if (args.length == 1 && args[0].equals("--upcall")) {
            childUpcalls();
            return;
        }
        if (args.length == 1 && args[0].equals("--placement")) {
            placement();
            return;
        }
        if (args.length == 3 && args[0].equals("--profile")) {
            profile(args[1], Double.parseDouble(args[2]));
            return;
        }
        Rhino interpreted = new Rhino(-1);
        Rhino compiled = new Rhino(9);
        Peer jython = Peer.load("Jython");
        Peer jruby = Peer.load("JRuby");
        try (Velmora velmora = new Velmora(); Floor floor = new Floor()) {
            callTable(velmora, floor, interpreted, compiled, jython, jruby);
            heapTable(velmora, interpreted, compiled);
            fibTable(velmora, interpreted, compiled);
        }
        threadTable();
    }

    /**
     * Runs one case alone for about the given seconds, for a profiler (bench/suite/profile.sh):
     * {@code velmora-NAME} or {@code floor-NAME}, where NAME is a loop of the scripts (loopInc,
     * loopField, loopMax, loopFunction), {@code call} (the one-native call from Java; Velmora's
     * {@code boxedCall} is LuaObject.call), {@code natives} (the five-native call) or {@code
     * getTop} (a plain native). Prints
     * the median ns per operation of its rounds.
     */
    private static void profile(String name, double seconds) {
        int dash = name.indexOf('-');
        String implementation = name.substring(0, dash);
        String body = name.substring(dash + 1);
        try (Velmora velmora = new Velmora(); Floor floor = new Floor()) {
            Ops ops = switch (implementation) {
                case "velmora" -> switch (body) {
                    case "call" -> velmora.luaObjectCalls();
                    case "boxedCall" -> velmora.luaObjectBoxedCalls();
                    case "natives" -> velmora.nativeCalls();
                    case "getTop" -> velmora.plainNatives();
                    default -> velmora.loop(body);
                };
                case "floor" -> switch (body) {
                    case "call" -> floor.oneNativeCalls();
                    case "natives" -> floor.nativeCalls();
                    case "getTop" -> floor.plainNatives();
                    default -> floor.loop(body);
                };
                default -> throw new IllegalArgumentException("no such implementation: " + implementation);
            };
            Rounds warmUp = new Rounds(CALLS.ops(), CALLS.warmUp(), 1);
            double[] first = warmUp.measure(List.<Ops[]>of(new Ops[] {ops}), Rounds.Measure.TIME)[0][0];
            int rounds = Math.max(1, (int) (seconds * 1e9 / (first[0] * CALLS.ops())));
            Rounds measured = new Rounds(CALLS.ops(), 0, rounds);
            double[] samples = measured.measure(List.<Ops[]>of(new Ops[] {ops}), Rounds.Measure.TIME)[0][0];
            System.out.printf("%.1f%n", Rounds.median(samples));
        }
    }

    private static Ops loop(Peer peer, String name) {
        return peer == null ? null : peer.loop(name);
    }

    private static Ops calls(Peer peer) {
        return peer == null ? null : peer.calls();
    }

    private static void callTable(Velmora velmora, Floor floor, Rhino interpreted, Rhino compiled,
            Peer jython, Peer jruby) {
        List<Row> rows = new ArrayList<>();
        for (String[] loop : new String[][] {
                {"Lua->Java method o:inc(i)", "loopInc"},
                {"Lua->Java field read o.field", "loopField"},
                {"Lua->Java static Math:max(i, 3) (bindClass)", "loopMax"},
                {"Lua->JavaFunction f(i), one number in/out", "loopFunction"}}) {
            String name = loop[1];
            rows.add(new Row(loop[0], GOALS.get(name), velmora.loop(name), floor.loop(name),
                    interpreted.loop(name), compiled.loop(name), loop(jython, name), loop(jruby, name)));
        }
        rows.add(new Row("Java->Lua f(x), five natives / Function.call", GOALS.get("fiveNatives"),
                velmora.nativeCalls(), floor.nativeCalls(), interpreted.calls(), compiled.calls(),
                calls(jython), calls(jruby)));
        rows.add(new Row("the same five natives, the loop under L.lock()", null,
                velmora.lockedNativeCalls(), floor.lockedNativeCalls(), interpreted.calls(), compiled.calls(),
                calls(jython), calls(jruby)));
        rows.add(new Row("Java->Lua callNumber(x) / Function.call", GOALS.get("luaObjectCall"),
                velmora.luaObjectCalls(), floor.oneNativeCalls(), interpreted.calls(), compiled.calls(),
                calls(jython), calls(jruby)));
        rows.add(new Row("the same, boxed: LuaObject.call(x)", null,
                velmora.luaObjectBoxedCalls(), floor.oneNativeCalls(), interpreted.calls(), compiled.calls(),
                calls(jython), calls(jruby)));
        rows.add(new Row("a plain native, L.getTop()", null, velmora.plainNatives(), floor.plainNatives(),
                null, null, null, null));
        rows.add(new Row("javax.script invokeFunction(\"inc\", x)",
                Velmora.invokeFunction(), interpreted.invokeFunction(), compiled.invokeFunction()));
        rows.add(new Row("interface proxy, velmora.createProxy",
                velmora.moduleProxyCalls(), interpreted.proxyCalls(), compiled.proxyCalls()));
        rows.add(new Row("interface proxy, LuaObject.createProxy",
                velmora.luaObjectProxyCalls(), interpreted.proxyCalls(), compiled.proxyCalls()));
        double[][][] samples = CALLS.measure(bodies(rows), Rounds.Measure.TIME);
        System.out.printf("Time per call, ns: Velmora median and minimum, the others' medians"
                + " (%d rounds of %d calls after %d warm-up rounds, interleaved)%n",
                CALLS.rounds(), CALLS.ops(), CALLS.warmUp());
        System.out.printf(TIME_FORMAT, "case", "Velmora", "min", "floor", "Rhino -1", "Rhino 9", "Jython",
                "JRuby");
        for (int r = 0; r < rows.size(); r++) {
            double[][] row = samples[r];
            System.out.printf(TIME_FORMAT, rows.get(r).name(), cell(row[VELMORA], "%.1f"),
                    row[VELMORA] == null ? "n/a" : String.format("%.1f", row[VELMORA][0]),
                    cell(row[FLOOR], "%.1f"), cell(row[RHINO_INTERPRETED], "%.1f"),
                    cell(row[RHINO_COMPILED], "%.1f"), cell(row[JYTHON], "%.1f"), cell(row[JRUBY], "%.1f"));
        }
        System.out.printf("(floor: the same case in a minimal program of Velmora's design, no Velmora code;"
                + " n/a: a case the engine lacks or an engine not installed)%n");

        System.out.printf("%nRatios of the medians to Rhino interpreted (below 1: faster), the targets, and"
                + " Velmora against its floor%n");
        System.out.printf(RATIO_FORMAT, "case", "Velmora", "floor", "Rhino 9", "Jython", "JRuby", "target",
                "met", "V/floor");
        for (int r = 0; r < rows.size(); r++) {
            double[][] row = samples[r];
            Row shape = rows.get(r);
            double base = row[RHINO_INTERPRETED] == null ? Double.NaN : Rounds.median(row[RHINO_INTERPRETED]);
            double own = ratio(row[VELMORA], base);
            String met = shape.goal() == null ? ""
                    : shape.goal().metBy(own, ratio(row[JYTHON], base), ratio(row[JRUBY], base))
                            ? "met" : "not met";
            System.out.printf(RATIO_FORMAT, shape.name(), text(own), text(ratio(row[FLOOR], base)),
                    text(ratio(row[RHINO_COMPILED], base)), text(ratio(row[JYTHON], base)),
                    text(ratio(row[JRUBY], base)), shape.goal() == null ? "" : shape.goal().text(), met,
                    row[FLOOR] == null ? "" : text(ratio(row[VELMORA], Rounds.median(row[FLOOR]))));
        }
    }

    /** The targets of the call table, by loop or case. */
    private static final Map<String, Goal> GOALS = Map.of(
            "loopInc", new Goal(0.75, true),
            "loopField", new Goal(0.35, false),
            "loopMax", new Goal(0.85, false),
            "loopFunction", new Goal(1.3, false),
            "fiveNatives", new Goal(1.0, false),
            "luaObjectCall", new Goal(0.4, false));

    /** The median of the samples over the base; NaN where either is missing. */
    private static double ratio(double[] samples, double base) {
        return samples == null ? Double.NaN : Rounds.median(samples) / base;
    }

    private static String text(double ratio) {
        return Double.isNaN(ratio) ? "n/a" : String.format("%.2f", ratio);
    }

    private static void heapTable(Velmora velmora, Rhino interpreted, Rhino compiled) {
        List<Row> rows = List.of(
                new Row("Java heap bytes per o:inc(i)",
                        velmora.loop("loopInc"), interpreted.loop("loopInc"), compiled.loop("loopInc")),
                new Row("Java heap bytes per Math:max(i, 3)",
                        velmora.loop("loopMax"), interpreted.loop("loopMax"), compiled.loop("loopMax")),
                new Row("Java heap bytes per proxy made",
                        velmora::makeProxies, interpreted.proxiesMade(), compiled.proxiesMade()));
        // The calls allocate nothing; a proxy is an object of its own.
        boolean[] noneTarget = {true, true, false};
        double[][][] samples = HEAP.measure(bodies(rows), Rounds.Measure.HEAP);
        System.out.printf("%nMemory, bytes: Velmora median and minimum, Rhino medians"
                + " (%d rounds of %d after %d warm-up rounds)%n", HEAP.rounds(), HEAP.ops(), HEAP.warmUp());
        System.out.printf(HEAP_FORMAT, "case", "Velmora", "min", "Rhino -1", "Rhino 9", "V/Rhino -1", "target",
                "met");
        for (int r = 0; r < rows.size(); r++) {
            double[][] row = samples[r];
            double bytes = Rounds.median(row[VELMORA]);
            System.out.printf(HEAP_FORMAT, rows.get(r).name(), String.format("%.0f", bytes),
                    String.format("%.0f", row[VELMORA][0]), cell(row[RHINO_INTERPRETED], "%.0f"),
                    cell(row[RHINO_COMPILED], "%.0f"), text(ratio(row[VELMORA], Rounds.median(row[RHINO_INTERPRETED]))),
                    noneTarget[r] ? "0" : "", noneTarget[r] ? (bytes == 0 ? "met" : "not met") : "");
        }
        double[] perProxy = new double[HEAP.rounds()];
        for (int i = 0; i < perProxy.length; i++) {
            perProxy[i] = velmora.luaHeapPerProxy(PROXIES);
        }
        Arrays.sort(perProxy);
        System.out.printf(HEAP_FORMAT, "Lua heap bytes per proxy (" + PROXIES + " made)",
                String.format("%.0f", Rounds.median(perProxy)), String.format("%.0f", perProxy[0]),
                "-", "-", "-", "", "");
    }

    private static void fibTable(Velmora velmora, Rhino interpreted, Rhino compiled)
            throws IOException, InterruptedException {
        List<Row> rows = List.of(new Row("fib(30), Lua 5.1", velmora.fib(), interpreted.fib(), compiled.fib()));
        double[][][] samples = FIB.measure(bodies(rows), Rounds.Measure.TIME);
        System.out.printf("%nfib(30) in a state, ms: medians and Velmora's minimum (%d rounds after %d"
                + " warm-up rounds)%n", FIB.rounds(), FIB.warmUp());
        System.out.printf(CASE_FORMAT, "case", "Velmora", "min", "Rhino -1", "Rhino 9", "V/Rhino -1");
        double lua = Rounds.median(samples[0][VELMORA]);
        double rhino = Rounds.median(samples[0][RHINO_INTERPRETED]);
        System.out.printf(CASE_FORMAT, "fib(30), Lua 5.1", ms(lua), ms(samples[0][VELMORA][0]), ms(rhino),
                ms(Rounds.median(samples[0][RHINO_COMPILED])), String.format("%.2f", lua / rhino));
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

    /**
     * Throughput of o:inc(i) with 1, 2, 4 and 8 threads, each driving a state of its own, beside
     * the same threads on a pure Lua loop, on the floor's o:inc(i), and on the bare upcall loop,
     * measured twice: by the time the threads take to make a number of calls each, which the
     * slowest thread decides, and by the calls they make together in the same time; then the
     * bare upcall loop in one JVM per thread.
     */
    private static void threadTable() throws Exception {
        int most = THREAD_COUNTS[THREAD_COUNTS.length - 1];
        List<Velmora> states = new ArrayList<>();
        List<Floor> floors = new ArrayList<>();
        ExecutorService pool = Executors.newFixedThreadPool(most);
        try {
            for (int i = 0; i < most; i++) {
                states.add(new Velmora());
                floors.add(new Floor());
            }
            List<List<List<Ops>>> loops = new ArrayList<>();
            for (int threads : THREAD_COUNTS) {
                loops.add(List.of(
                        states.subList(0, threads).stream().map(s -> s.loop("loopInc")).toList(),
                        states.subList(0, threads).stream().map(s -> s.loop("loopPure")).toList(),
                        floors.subList(0, threads).stream().map(s -> s.loop("loopInc")).toList(),
                        Collections.nCopies(threads, Upcall.calls())));
            }
            List<Ops[]> rows = new ArrayList<>();
            for (List<List<Ops>> row : loops) {
                rows.add(row.stream().map(together -> (Ops) n -> runTogether(pool, together, n))
                        .toArray(Ops[]::new));
            }
            double[][][] samples = THREADS.measure(rows, Rounds.Measure.TIME);
            double[][] throughput = new double[THREAD_COUNTS.length][4];
            for (int t = 0; t < THREAD_COUNTS.length; t++) {
                for (int i = 0; i < 4; i++) {
                    // A sample is the wall time of one round divided by the calls of one thread.
                    throughput[t][i] = THREAD_COUNTS[t] * 1000 / Rounds.median(samples[t][i]);
                }
            }
            System.out.printf("%nThreads, each driving its own state with o:inc(i): total calls per"
                    + " microsecond, median of %d rounds of %d calls per thread, by the wall time of a"
                    + " round, which the slowest thread decides (%d cores)%n",
                    THREADS.rounds(), THREADS.ops(), Runtime.getRuntime().availableProcessors());
            threadRows(throughput, "by the slowest thread", false);
            System.out.printf("%nThe same threads by the calls that they make together in the same time: the"
                    + " sum of each thread's calls per microsecond over %d ms, median of %d rounds%n",
                    TOGETHER_WINDOW_MS, THREADS.rounds());
            threadRows(ratesTogether(pool, loops), "by the calls made together", true);
        } finally {
            pool.shutdown();
            states.forEach(Velmora::close);
            floors.forEach(Floor::close);
        }
        jvmTable(most);
    }

    /**
     * Where the threads of the thread table lose their time: rounds of o:inc(i) on 8 states at
     * once through the pool, each thread's time and the processor it began on; then 8 threads that
     * each drive their own state for the same seconds, against one thread alone.
     */
    private static void placement() throws Exception {
        int most = THREAD_COUNTS[THREAD_COUNTS.length - 1];
        List<Velmora> states = new ArrayList<>();
        ExecutorService pool = Executors.newFixedThreadPool(most);
        try {
            for (int i = 0; i < most; i++) {
                states.add(new Velmora());
            }
            int calls = 2 * THREADS.ops();
            for (int round = -THREADS.warmUp(); round < THREADS.rounds(); round++) {
                CountDownLatch start = new CountDownLatch(1);
                List<Future<String>> running = new ArrayList<>();
                for (Velmora state : states) {
                    Ops loop = state.loop("loopInc");
                    running.add(pool.submit(() -> {
                        start.await();
                        int processor = processor();
                        long begun = System.nanoTime();
                        loop.run(calls);
                        return String.format("%d ms on %d", (System.nanoTime() - begun) / 1_000_000, processor);
                    }));
                }
                long begun = System.nanoTime();
                start.countDown();
                List<String> threads = new ArrayList<>();
                for (Future<String> future : running) {
                    threads.add(future.get());
                }
                if (round >= 0) {
                    System.out.printf("round of %d calls per thread: %d ms; each thread, ms on the processor it"
                            + " began on: %s%n", calls, (System.nanoTime() - begun) / 1_000_000,
                            String.join(", ", threads));
                }
            }
            double one = heldRate(states.subList(0, 1));
            double all = heldRate(states);
            System.out.printf("each thread driving its own state for %d s: 1 thread %.2f calls/us, %d threads"
                    + " %.2f calls/us, %.2fx%n", HELD_SECONDS, one, most, all, all / one);
        } finally {
            pool.shutdown();
            states.forEach(Velmora::close);
        }
    }

    /** The processor that the calling thread runs on now, from the kernel; -1 when unknown. */
    private static int processor() {
        try {
            String stat = java.nio.file.Files.readString(Path.of("/proc/thread-self/stat"));
            // The fields after the command's closing parenthesis; the processor is the 39th field.
            String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
            return Integer.parseInt(fields[36]);
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    /** Total calls per microsecond of o:inc(i) by a thread of its own per state, for HELD_SECONDS. */
    private static double heldRate(List<Velmora> states) throws InterruptedException {
        long end = System.nanoTime() + HELD_SECONDS * 1_000_000_000L;
        long[] calls = new long[states.size()];
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < states.size(); i++) {
            int index = i;
            Ops loop = states.get(i).loop("loopInc");
            Thread thread = new Thread(() -> {
                while (System.nanoTime() < end) {
                    loop.run(TOGETHER_BATCH);
                    calls[index] += TOGETHER_BATCH;
                }
            });
            threads.add(thread);
            thread.start();
        }
        for (Thread thread : threads) {
            thread.join();
        }
        return Arrays.stream(calls).sum() / (HELD_SECONDS * 1e6);
    }

    /** Prints a thread table from total calls per microsecond, and the 8-thread shares. */
    private static void threadRows(double[][] throughput, String measure, boolean target) {
        System.out.printf(THREAD_FORMAT, "threads", "calls/us", "x 1 thread", "pure Lua x 1", "floor x 1",
                "upcalls/us", "upcall x 1");
        double[][] scaling = new double[THREAD_COUNTS.length][4];
        for (int t = 0; t < THREAD_COUNTS.length; t++) {
            for (int i = 0; i < 4; i++) {
                scaling[t][i] = throughput[t][i] / throughput[0][i];
            }
            System.out.printf(THREAD_FORMAT, THREAD_COUNTS[t], String.format("%.2f", throughput[t][0]),
                    String.format("%.2f", scaling[t][0]), String.format("%.2f", scaling[t][1]),
                    String.format("%.2f", scaling[t][2]), String.format("%.2f", throughput[t][3]),
                    String.format("%.2f", scaling[t][3]));
        }
        System.out.println("(pure Lua: the same threads running a Lua loop that calls no Java, the machine's"
                + " own scaling; floor: the floor's o:inc(i); upcall: a loop in C calling a static Java"
                + " method, the JVM's own scaling of upcalls)");
        double[] last = scaling[THREAD_COUNTS.length - 1];
        double share = last[0] / last[3];
        String verdict = target ? String.format(" (target >= 0.90: %s)", share >= 0.9 ? "met" : "not met") : "";
        System.out.printf("%d threads, %s: Velmora scales %.2fx, the bare upcall loop %.2fx: %.2f of it%s;"
                + " the floor %.2fx: %.2f of it%n", THREAD_COUNTS[THREAD_COUNTS.length - 1], measure,
                last[0], last[3], share, verdict, last[2], last[2] / last[3]);
    }

    /**
     * Total calls per microsecond of each row's loops run together (per thread count, Velmora,
     * pure Lua, floor and upcall), the median of the rounds after warm-up rounds, which take turns
     * between the rows as the other tables' do.
     */
    private static double[][] ratesTogether(ExecutorService pool, List<List<List<Ops>>> loops) {
        int cells = 4;
        double[][][] samples = new double[loops.size()][cells][THREADS.rounds()];
        for (int round = -THREADS.warmUp(); round < THREADS.rounds(); round++) {
            for (int t = 0; t < loops.size(); t++) {
                for (int i = 0; i < cells; i++) {
                    double rate = rateTogether(pool, loops.get(t).get(i));
                    if (round >= 0) {
                        samples[t][i][round] = rate;
                    }
                }
            }
        }
        double[][] rates = new double[loops.size()][cells];
        for (int t = 0; t < loops.size(); t++) {
            for (int i = 0; i < cells; i++) {
                Arrays.sort(samples[t][i]);
                rates[t][i] = Rounds.median(samples[t][i]);
            }
        }
        return rates;
    }

    /**
     * Runs the loops at once, each on its own thread in batches until the window has passed, and
     * gives the sum of their rates in calls per microsecond: a thread that a busy processor slows
     * lowers the sum by its own share instead of holding all the others' time.
     */
    private static double rateTogether(ExecutorService pool, List<Ops> loops) {
        CountDownLatch start = new CountDownLatch(1);
        List<Future<Double>> running = new ArrayList<>();
        for (Ops loop : loops) {
            running.add(pool.submit(() -> {
                start.await();
                long begun = System.nanoTime();
                long deadline = begun + TOGETHER_WINDOW_MS * 1_000_000L;
                long calls = 0;
                long now;
                do {
                    loop.run(TOGETHER_BATCH);
                    calls += TOGETHER_BATCH;
                    now = System.nanoTime();
                } while (now < deadline);
                return calls * 1000.0 / (now - begun);
            }));
        }
        start.countDown();
        double sum = 0;
        try {
            for (Future<Double> future : running) {
                sum += future.get();
            }
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
        return sum;
    }

    /** The bare upcall loop in one child JVM, then in as many child JVMs at once as threads. */
    private static void jvmTable(int most) throws IOException {
        double one = childUpcalls(1);
        double many = childUpcalls(most);
        System.out.printf("Bare upcall loop in child JVMs, one thread each: 1 JVM %.2f calls/us, %d JVMs at once"
                + " %.2f calls/us, %.2fx (median of %d rounds of %d calls per JVM)%n", one, most, many, many / one,
                CHILD_UPCALLS.rounds(), CHILD_UPCALLS.ops());
    }

    /** Total calls per microsecond of that many child JVMs running the upcall loop together. */
    private static double childUpcalls(int count) throws IOException {
        List<Process> children = new ArrayList<>();
        try {
            for (int i = 0; i < count; i++) {
                children.add(new ProcessBuilder(
                        Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                        "-Dvelmora.bench.suite.native=" + System.getProperty("velmora.bench.suite.native"),
                        "-cp", System.getProperty("java.class.path"), Suite.class.getName(), "--upcall")
                        .redirectError(ProcessBuilder.Redirect.INHERIT)
                        .start());
            }
            List<BufferedReader> outputs = new ArrayList<>();
            for (Process child : children) {
                BufferedReader output = new BufferedReader(
                        new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
                if (!"ready".equals(output.readLine())) {
                    throw new IllegalStateException("a child JVM of the upcall loop did not start");
                }
                outputs.add(output);
            }
            // All have warmed up: they measure together.
            for (Process child : children) {
                child.getOutputStream().write('\n');
                child.getOutputStream().close();
            }
            double total = 0;
            for (BufferedReader output : outputs) {
                total += 1000 / Double.parseDouble(output.readLine());
            }
            return total;
        } finally {
            for (Process child : children) {
                child.destroy();
            }
        }
    }

    /** A child's part of {@link #childUpcalls}: warms up, waits for a line, prints the median ns/call. */
    private static void childUpcalls() throws IOException {
        Ops calls = Upcall.calls();
        Rounds warmUp = new Rounds(CHILD_UPCALLS.ops(), 0, CHILD_UPCALLS.warmUp());
        warmUp.measure(List.<Ops[]>of(new Ops[] {calls}), Rounds.Measure.TIME);
        System.out.println("ready");
        System.out.flush();
        System.in.read();
        Rounds measured = new Rounds(CHILD_UPCALLS.ops(), 0, CHILD_UPCALLS.rounds());
        double[] samples = measured.measure(List.<Ops[]>of(new Ops[] {calls}), Rounds.Measure.TIME)[0][0];
        System.out.printf("%.3f%n", Rounds.median(samples));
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

    private static String cell(double[] samples, String format) {
        return samples == null ? "n/a" : String.format(format, Rounds.median(samples));
    }
}
