package org.tarnwickgroup.velmora;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TimerTask;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Function;
import java.util.function.IntSupplier;
import java.util.stream.IntStream;

/**
 * The child VM of {@link ThreadsTest}: runs one scenario of several Java threads using one Lua
 * state and prints what it saw. Scripts print through {@code say}, which writes to Java's
 * standard output, so that their lines keep their order with Java's. Public, so that scripts can
 * bind it and use its helpers.
 */
public final class ThreadsChild {
    private ThreadsChild() {}

    private interface Scenario {
        void run(LuaState L) throws Exception;
    }

    private static final Map<String, Scenario> SCENARIOS = new TreeMap<>(Map.ofEntries(
            Map.entry("Lua Runnable on a Java thread", ThreadsChild::runnableOnAThread),
            Map.entry("Lua Runnable on the cleaner's thread", ThreadsChild::runnableOnTheCleaner),
            Map.entry("Java function waits for a thread using the state", ThreadsChild::functionJoinsAThread),
            Map.entry("executor runs a Lua Callable", ThreadsChild::executorRunsCallables),
            Map.entry("CompletableFuture runs a Lua Supplier", ThreadsChild::completableFuture),
            Map.entry("parallel stream maps by a Lua function", ThreadsChild::parallelStream),
            Map.entry("Timer fires a Lua Runnable while Lua polls Java", ThreadsChild::timerFires),
            Map.entry("foreign thread while the owner is idle", ThreadsChild::foreignThreadWhileIdle),
            Map.entry("worker releases a Lua loop", ThreadsChild::workerReleasesALoop),
            Map.entry("eight threads and a script", ThreadsChild::eightThreadsAndAScript),
            Map.entry("eight threads call Java that calls back into Lua",
                    ThreadsChild::eightThreadsCallBack),
            Map.entry("close races calls from eight threads", ThreadsChild::closeRacesCalls),
            Map.entry("close while a coroutine resumed from Java runs", ThreadsChild::closeWhileResumed),
            Map.entry("close through a coroutine's handle", ThreadsChild::closeThroughACoroutine),
            Map.entry("thread arrives while a finaliser of the close waits in Java",
                    ThreadsChild::arrivalDuringClose)));

    public static void main(String[] args) throws Exception {
        LuaState L = LuaStateFactory.newLuaState();
        L.openLibs();
        L.pushJavaFunction(() -> {
            System.out.println(L.toString(2));
            return 0;
        });
        L.setGlobal("say");
        SCENARIOS.get(args[0]).run(L);
        if (!L.isClosed()) {
            // A thread of the scenario may still be on its way out of a Java call: the chunk and
            // the read of its result are one sequence under the lock.
            holding(L, () -> {
                L.setTop(0);
                say(L.LdoString("local t = {} for i = 1, 1e4 do t[i] = {i} end return #t") == 0
                        && L.toInteger(-1) == 10000 ? "usable" : "broken");
            });
            L.close();
        }
    }

    /** The names of the scenarios, for the test's table. */
    static List<String> scenarios() {
        return new ArrayList<>(SCENARIOS.keySet());
    }

    // ------------------------------------------------------------------------------------------
    // Helpers that scripts bind.

    /** A timer task that runs the runnable. */
    public static TimerTask timerTask(Runnable runnable) {
        return new TimerTask() {
            @Override
            public void run() {
                runnable.run();
            }
        };
    }

    /**
     * Threads that each run a Lua loop mixing every way the lock is given up and taken back: a
     * method that answers at once, a method that calls back into Lua on its own thread, a Java
     * function that works on the state, and a conversion whose Java code calls back into Lua
     * apart from the running frame. The others take the lock at any point of each; every loop's
     * locals and results must come out exact.
     */
    private static void eightThreadsCallBack(LuaState L) throws InterruptedException {
        L.pushJavaFunction(() -> {
            L.pushNumber(L.toNumber(2) + 1);
            return 1;
        });
        L.setGlobal("bump");
        L.LdoString("""
                local Math = velmora.bindClass('java.lang.Math')
                local child = velmora.bindClass('org.tarnwickgroup.velmora.ThreadsChild')
                local plusOne = velmora.createProxy('java.util.function.Function',
                    { apply = function(x) return x + 1 end })
                return function(n, id)
                  local sum = 0
                  for i = 1, n do
                    local a = Math:max(i, 3)
                    local b = child:twice(plusOne, i)
                    local c = bump(i)
                    local d = tonumber(tostring(child:textBy(plusOne, id)))
                    sum = sum + a + b + c + d
                  end
                  return id, sum
                end""");
        LuaObject loop = LuaObject.fromStack(L, -1);
        L.setTop(0);
        int rounds = 2_000;
        ConcurrentLinkedQueue<String> failures = new ConcurrentLinkedQueue<>();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            int id = t;
            Thread worker = new Thread(() -> {
                try {
                    long expected = 0;
                    for (int i = 1; i <= rounds; i++) {
                        expected += Math.max(i, 3) + 2L * (i + 1) + (i + 1) + (id + 1);
                    }
                    for (int repeat = 0; repeat < 5; repeat++) {
                        Object[] results = loop.call(rounds, id);
                        if (results.length != 2 || ((Number) results[0]).intValue() != id
                                || ((Number) results[1]).longValue() != expected) {
                            failures.add(id + ": " + java.util.Arrays.toString(results));
                        }
                    }
                } catch (RuntimeException | Error e) {
                    failures.add(id + ": " + e);
                }
            });
            workers.add(worker);
        }
        workers.forEach(Thread::start);
        for (Thread worker : workers) {
            worker.join();
        }
        say(failures.isEmpty() ? "every loop exact" : "failures: " + failures);
    }

    /**
     * A runnable that runs the given one and then counts the latch down: a thread waiting for the
     * latch knows that the run, and its Lua call, are over (a close would be refused while the
     * runnable's thread is still in a Java call made by Lua).
     */
    public static Runnable thenCountDown(Runnable runnable, CountDownLatch latch) {
        return () -> {
            runnable.run();
            latch.countDown();
        };
    }

    /** The sum of f(i) for i from 0 to n - 1, mapped by a parallel stream. */
    public static long sumParallel(Function<Object, Object> f, int n) {
        return IntStream.range(0, n).boxed().parallel().map(f)
                .mapToLong(v -> ((Number) v).longValue()).sum();
    }

    /** Twice what the Lua function gives for n: a call back into Lua from a method. */
    public static int twice(Function<Object, Object> f, int n) {
        return 2 * ((Number) f.apply(n)).intValue();
    }

    /** An object whose text a Lua function makes, so that converting it calls back into Lua. */
    public static Object textBy(Function<Object, Object> f, int n) {
        return new Object() {
            @Override
            public String toString() {
                return String.valueOf(f.apply(n));
            }
        };
    }

    // ------------------------------------------------------------------------------------------

    private static void say(Object line) {
        System.out.println(line);
    }

    /** Runs a chunk, saying the error if it fails. */
    private static void run(LuaState L, String chunk) {
        holding(L, () -> {
            if (L.LdoString(chunk) != 0) {
                say("error: " + L.toString(-1));
            }
            L.setTop(0);
        });
    }

    private static void runnableOnAThread(LuaState L) {
        run(L, "local r = velmora.createProxy(\"java.lang.Runnable\", { run = function() end })"
                + " local t = velmora.newInstance(\"java.lang.Thread\", r); t:start(); t:join()"
                + " say(tostring(velmora.bindClass(\"java.lang.Math\"):max(1, 2)))");
    }

    private static void runnableOnTheCleaner(LuaState L) {
        run(L, """
                local Thread = velmora.bindClass('java.lang.Thread')
                local System = velmora.bindClass('java.lang.System')
                local MILLISECONDS = velmora.bindClass('java.util.concurrent.TimeUnit').MILLISECONDS
                local done = velmora.newInstance('java.util.concurrent.CountDownLatch', 1)
                local main = Thread:currentThread()
                local cleaner = velmora.bindClass('java.lang.ref.Cleaner'):create()
                local child = velmora.bindClass('org.tarnwickgroup.velmora.ThreadsChild')
                cleaner:register(velmora.newInstance('java.lang.Object'), child:thenCountDown(
                    velmora.createProxy('java.lang.Runnable', { run = function()
                        onMain = Thread:currentThread():equals(main)
                        cleaned = (cleaned or 0) + 1
                    end }), done))
                local tries = 0
                repeat
                    collectgarbage() System:gc() tries = tries + 1
                until done:await(50, MILLISECONDS) or tries == 1200
                say('cleaned ' .. tostring(cleaned) .. ', on the main thread ' .. tostring(onMain))
                say(tostring(velmora.bindClass('java.lang.Math'):max(1, 2)))
                """);
    }

    private static void functionJoinsAThread(LuaState L) {
        L.pushJavaFunction(() -> {
            int[] seen = {-1};
            Thread other = new Thread(() -> seen[0] = L.getTop());
            other.start();
            try {
                other.join();
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
            L.pushString("other thread saw " + seen[0] + " slots, the call " + L.getTop());
            return 1;
        });
        L.setGlobal("peek");
        run(L, """
                say(peek(1, 2, 3))
                local Math, sum = velmora.bindClass('java.lang.Math'), 0
                for i = 1, 1000 do sum = sum + Math:max(i, 0) end
                say(sum .. ' ' .. peek())
                """);
    }

    private static void executorRunsCallables(LuaState L) {
        run(L, """
                local pool = velmora.bindClass('java.util.concurrent.Executors'):newFixedThreadPool(4)
                local n, sum = 0, 0
                local task = velmora.createProxy('java.util.concurrent.Callable',
                    { call = function() n = n + 1 return n end })
                for i = 1, 500 do sum = sum + pool:submit(task):get() end
                pool:shutdown()
                say(n .. ' calls, sum ' .. sum)
                """);
    }

    private static void completableFuture(LuaState L) {
        run(L, """
                local Future = velmora.bindClass('java.util.concurrent.CompletableFuture')
                local Math = velmora.bindClass('java.lang.Math')
                local supplier = velmora.createProxy('java.util.function.Supplier',
                    { get = function() return 'supplied ' .. Math:max(3, 4) end })
                say(Future:supplyAsync(supplier):join())
                local n = 0
                local counter = velmora.createProxy('java.util.function.Supplier',
                    { get = function() n = n + 1 return n end })
                local sum = 0
                for i = 1, 200 do sum = sum + Future:supplyAsync(counter):join() end
                say(sum)
                """);
    }

    @SuppressWarnings("unchecked")
    private static void parallelStream(LuaState L) {
        run(L, """
                local doubled = velmora.createProxy('java.util.function.Function',
                    { apply = function(x) return x * 2 end })
                local child = velmora.bindClass('org.tarnwickgroup.velmora.ThreadsChild')
                say(string.format('%d', child:sumParallel(doubled, 10000)))
                """);
        LuaObject chunk = LuaObject.load(L, "return function(x) return x * 3 end", "=tripled");
        LuaObject tripled = (LuaObject) chunk.call()[0];
        say(sumParallel((Function<Object, Object>) tripled.createProxy(Function.class), 10000));
    }

    private static void timerFires(LuaState L) {
        run(L, """
                local flag = velmora.newInstance('java.util.concurrent.atomic.AtomicInteger', 0)
                local done = velmora.newInstance('java.util.concurrent.CountDownLatch', 1)
                local timer = velmora.newInstance('java.util.Timer', true)
                local child = velmora.bindClass('org.tarnwickgroup.velmora.ThreadsChild')
                -- One call on the class per statement: a call among the arguments of another
                -- call on the same proxy would take its method name.
                local task = child:thenCountDown(velmora.createProxy('java.lang.Runnable',
                    { run = function() fired = true flag:set(7) end }), done)
                task = child:timerTask(task)
                timer:schedule(task, 20)
                local polls = 0
                while flag:get() == 0 do polls = polls + 1 end
                done:await()
                timer:cancel()
                say(flag:get() .. ' ' .. tostring(fired))
                """);
    }

    private static void foreignThreadWhileIdle(LuaState L) throws InterruptedException {
        L.LdoString("count = 0 return velmora.createProxy('java.lang.Runnable',"
                + " { run = function() count = count + 1 end })");
        Runnable increment = (Runnable) L.getObjectFromUserdata(-1);
        L.setTop(0);
        L.pushString("the owner's");
        Thread foreign = new Thread(() -> {
            for (int i = 0; i < 1000; i++) {
                increment.run();
            }
        });
        foreign.start();
        foreign.join();
        L.getGlobal("count");
        say(L.toInteger(-1) + " runs; the stack holds " + L.toString(1) + " value and "
                + (L.getTop() - 1) + " more");
    }

    private static void workerReleasesALoop(LuaState L) {
        run(L, """
                local flag = velmora.newInstance('java.util.concurrent.atomic.AtomicBoolean', false)
                local worker = velmora.newInstance('java.lang.Thread', velmora.createProxy(
                    'java.lang.Runnable', { run = function() released = true flag:set(true) end }))
                worker:start()
                while not flag:get() do end
                worker:join()
                say('released ' .. tostring(released))
                """);
    }

    /**
     * A Lua function that increments Lua's counter, and three ways of calling it from Java: a
     * proxy made by a script, a handle, and a proxy made from the handle.
     */
    private record Counter(IntSupplier scriptProxy, LuaObject function, IntSupplier handleProxy) {
        /** The global function of that name; the one that calls Java calls it first. */
        static Counter install(LuaState L, String name, boolean callsJava) {
            // The increment itself runs under the lock without a pause, so the count is exact
            // whatever the interleaving.
            L.LdoString("local Math = velmora.bindClass('java.lang.Math') count = count or 0"
                    + " function " + name + "() local one = " + (callsJava ? "Math:min(1, 2)" : "1")
                    + " count = count + one return count end"
                    + " return velmora.createProxy('java.util.function.IntSupplier', { getAsInt = "
                    + name + " })");
            IntSupplier scriptProxy = (IntSupplier) L.getObjectFromUserdata(-1);
            L.getGlobal(name);
            LuaObject function = LuaObject.fromStack(L, -1);
            L.setTop(0);
            return new Counter(scriptProxy, function, (IntSupplier) function.createProxy(IntSupplier.class));
        }

        void increment(int i) {
            switch (i % 3) {
                case 0 -> scriptProxy.getAsInt();
                case 1 -> function.call();
                default -> handleProxy.getAsInt();
            }
        }
    }

    /** Runs the operation holding the state's lock, so that a sequence of calls sees one stack. */
    private static void holding(LuaState L, Runnable operation) {
        LuaLock held = L.lock();
        try {
            operation.run();
        } finally {
            held.close();
        }
    }

    private static void eightThreadsAndAScript(LuaState L) throws InterruptedException {
        Counter counter = Counter.install(L, "inc", true);
        // Every hundredth round also calls a function that raises an error after calling Java.
        L.LdoString("local Math = velmora.bindClass('java.lang.Math')"
                + " return function() local one = Math:min(1, 2) error('planned ' .. one, 0) end");
        LuaObject failing = LuaObject.fromStack(L, -1);
        L.setTop(0);
        AtomicInteger finished = new AtomicInteger();
        ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            Thread worker = new Thread(() -> {
                try {
                    for (int i = 0; i < 10_000; i++) {
                        counter.increment(i);
                        if (i % 100 == 0) {
                            try {
                                failing.call();
                                failures.add(new AssertionError("no error raised"));
                            } catch (LuaException e) {
                                if (!e.getMessage().equals("planned 1")) {
                                    failures.add(e);
                                }
                            }
                        }
                    }
                } catch (RuntimeException | Error e) {
                    failures.add(e);
                } finally {
                    finished.incrementAndGet();
                }
            });
            workers.add(worker);
        }
        L.pushJavaObject(finished);
        L.setGlobal("finished");
        workers.forEach(Thread::start);
        // The owner counts too, calling Java on every round, until all the workers are done. It
        // holds the lock across the run and the read of the result: a thread that starts a call
        // while another waits in Java runs on a coroutine of its own, whose stack lasts as long as
        // its hold.
        int[] own = new int[1];
        holding(L, () -> {
            L.LdoString("local Math, own = velmora.bindClass('java.lang.Math'), 0"
                    + " repeat count = count + 1 own = own + Math:min(1, 2) until finished:get() == 8"
                    + " return own");
            own[0] = L.toInteger(-1);
            L.setTop(0);
        });
        for (Thread worker : workers) {
            worker.join();
        }
        L.getGlobal("count");
        int count = L.toInteger(-1);
        L.setTop(0);
        int expected = 80_000 + own[0];
        say(count == expected ? "count exact" : "count " + count + ", expected " + expected);
        say(failures.isEmpty() ? "no failures" : "failures: " + failures);
    }

    /**
     * Four workers call a function of Lua only, without end; four call one that calls Java, a
     * bounded number of times: close is refused while one of those waits in Java, and taken at
     * the latest once they are done. Every worker ends done or told that the state is closed.
     */
    private static void closeRacesCalls(LuaState L) throws InterruptedException {
        Counter luaOnly = Counter.install(L, "bump", false);
        Counter callingJava = Counter.install(L, "inc", true);
        AtomicInteger calls = new AtomicInteger();
        Map<String, Integer> endings = new TreeMap<>();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            int first = t;
            Counter counter = t % 2 == 0 ? luaOnly : callingJava;
            int limit = t % 2 == 0 ? Integer.MAX_VALUE : 3000;
            String kind = t % 2 == 0 ? "Lua only: " : "calling Java: ";
            workers.add(new Thread(() -> {
                String ending = "done or closed";
                try {
                    for (int i = 0; i < limit; i++) {
                        counter.increment(first + i);
                        calls.incrementAndGet();
                    }
                } catch (IllegalStateException e) {
                    if (!e.getMessage().equals("the Lua state is closed")) {
                        ending = "IllegalStateException: " + e.getMessage();
                    }
                } catch (RuntimeException | Error e) {
                    ending = e.toString();
                }
                synchronized (endings) {
                    endings.merge(kind + ending, 1, Integer::sum);
                }
            }));
        }
        workers.forEach(Thread::start);
        while (calls.get() < 2000) {
            Thread.onSpinWait();
        }
        while (true) {
            try {
                L.close();
                break;
            } catch (IllegalStateException e) {
                if (!e.getMessage().equals("cannot close a Lua state while Lua code runs on it")) {
                    say("unexpected refusal: " + e.getMessage());
                    break;
                }
                Thread.yield();
            }
        }
        for (Thread worker : workers) {
            worker.join();
        }
        say("closed " + L.isClosed());
        say(endings);
        say(luaOnly.scriptProxy().equals(luaOnly.scriptProxy()) + " "
                + (luaOnly.handleProxy().hashCode() == System.identityHashCode(luaOnly.handleProxy())));
    }

    private static void closeWhileResumed(LuaState L) throws Exception {
        // A coroutine that runs Lua only: close waits for it.
        LuaState co = L.newThread();
        co.LloadString("local s = 0 for i = 1, 2e6 do s = s + i end coroutine.yield(s) return 'end'");
        CountDownLatch resuming = new CountDownLatch(1);
        String[] seen = new String[1];
        Thread runner = new Thread(() -> {
            LuaLock held = L.lock();
            try {
                resuming.countDown();
                int status = co.resume(0);
                seen[0] = status + " " + co.toString(-1);
            } finally {
                held.close();
            }
        });
        runner.start();
        if (!resuming.await(60, TimeUnit.SECONDS)) {
            say("the runner never started");
        }
        L.close();
        say("closed after the coroutine yielded: " + seen[0] + ", " + L.isClosed());
        runner.join();

        // A coroutine waiting in Java: close is refused until it is done.
        LuaState M = LuaStateFactory.newLuaState();
        M.openLibs();
        CountDownLatch inJava = new CountDownLatch(1);
        CountDownLatch tried = new CountDownLatch(1);
        M.pushJavaFunction(() -> {
            inJava.countDown();
            try {
                if (!tried.await(60, TimeUnit.SECONDS)) {
                    throw new IllegalStateException("nobody tried to close");
                }
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
            M.pushString("back");
            return 1;
        });
        M.setGlobal("wait");
        M.pushString("main's");
        LuaState waiting = M.newThread();
        waiting.LloadString("local t = {} for i = 1, 100 do t[i] = {i} end"
                + " local got = wait() return got .. ' ' .. #t");
        String[] result = new String[1];
        Thread resumer = new Thread(() -> {
            int status = waiting.resume(0);
            result[0] = status + " " + waiting.toString(-1) + " " + waiting.getTop();
        });
        resumer.start();
        if (!inJava.await(60, TimeUnit.SECONDS)) {
            say("the coroutine never called Java");
        }
        try {
            M.close();
            say("closed while the coroutine waited in Java");
        } catch (IllegalStateException e) {
            say(e.getMessage());
        }
        tried.countDown();
        resumer.join();
        say(result[0] + "; main stack: " + M.getTop() + " " + M.toString(1) + " " + M.typeName(M.type(2)));
        M.close();
        say("closed " + M.isClosed());
    }

    private static void closeThroughACoroutine(LuaState L) {
        String[][] cases = {
            {"yielded", "local p = newproxy(true) getmetatable(p).__gc = function() end coroutine.yield(1)"},
            {"died", "local t = {} error('boom')"},
        };
        for (String[] c : cases) {
            LuaState state = LuaStateFactory.newLuaState();
            state.openLibs();
            LuaState co = state.newThread();
            co.LloadString(c[1]);
            int status = co.resume(0);
            co.close();
            say(c[0] + " with " + status + ": closed " + state.isClosed() + " " + co.isClosed());
        }
    }

    /**
     * A finaliser that the close runs calls Java, which gives the lock up; a thread that calls
     * into the state meanwhile must be turned away rather than run on a state being freed (here
     * it would wait in Java until the close is done, then return into freed memory).
     */
    private static void arrivalDuringClose(LuaState L) throws Exception {
        CountDownLatch inFinaliser = new CountDownLatch(1);
        CountDownLatch workerTried = new CountDownLatch(1);
        CountDownLatch closeDone = new CountDownLatch(1);
        L.pushJavaFunction(() -> {
            inFinaliser.countDown();
            awaitBriefly(workerTried);
            return 0;
        });
        L.setGlobal("hold");
        L.pushJavaFunction(() -> {
            workerTried.countDown();
            awaitBriefly(closeDone);
            return 0;
        });
        L.setGlobal("pause");
        L.LdoString("local p = newproxy(true) getmetatable(p).__gc = function() hold() end kept = p"
                + " return function() local t = {} pause() for i = 1, 100 do t[i] = {i} end return #t end");
        LuaObject function = LuaObject.fromStack(L, -1);
        Object proxy = function.createProxy(Runnable.class);
        L.setTop(0);
        String[] outcome = new String[1];
        Thread worker = new Thread(() -> {
            awaitBriefly(inFinaliser);
            try {
                outcome[0] = "ran: " + function.call()[0];
            } catch (RuntimeException e) {
                outcome[0] = e.getClass().getSimpleName() + ": " + e.getMessage()
                        + "; hash " + (proxy.hashCode() == System.identityHashCode(proxy));
            }
            workerTried.countDown();
        });
        worker.start();
        L.close();
        closeDone.countDown();
        worker.join();
        say("closed " + L.isClosed());
        say(outcome[0]);
    }

    private static void awaitBriefly(CountDownLatch latch) {
        try {
            if (!latch.await(60, TimeUnit.SECONDS)) {
                say("(waited in vain)");
            }
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }
}
