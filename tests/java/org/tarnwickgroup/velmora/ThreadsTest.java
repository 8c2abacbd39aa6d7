package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.IntSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Several Java threads using one Lua state: Lua-backed proxies called from threads that Java
 * starts (executors, timers, cleaners, parallel streams), threads using the state while its owner
 * waits in Java, closing it while they do. Each scenario that could crash the VM runs in a child
 * VM under -Xcheck:jni ({@link ThreadsChild}) and must print exactly what is expected, without a
 * JNI warning.
 */
class ThreadsTest {

    static Stream<Arguments> childScenarios() {
        return Stream.of(
                Arguments.of("Lua Runnable on a Java thread", "2\nusable\n"),
                Arguments.of("Lua Runnable on the cleaner's thread",
                        "cleaned 1, on the main thread false\n2\nusable\n"),
                Arguments.of("Java function waits for a thread using the state",
                        "other thread saw 0 slots, the call 4\n"
                        + "500500 other thread saw 0 slots, the call 1\nusable\n"),
                Arguments.of("executor runs a Lua Callable", "500 calls, sum 125250\nusable\n"),
                Arguments.of("CompletableFuture runs a Lua Supplier", "supplied 4\n20100\nusable\n"),
                Arguments.of("parallel stream maps by a Lua function", "99990000\n149985000\nusable\n"),
                Arguments.of("Timer fires a Lua Runnable while Lua polls Java", "7 true\nusable\n"),
                Arguments.of("foreign thread while the owner is idle",
                        "1000 runs; the stack holds the owner's value and 1 more\nusable\n"),
                Arguments.of("worker releases a Lua loop", "released true\nusable\n"),
                Arguments.of("eight threads and a script", "count exact\nno failures\nusable\n"),
                Arguments.of("eight threads call Java that calls back into Lua",
                        "every loop exact\nusable\n"),
                Arguments.of("close races calls from eight threads", "closed true\n"
                        + "{Lua only: done or closed=4, calling Java: done or closed=4}\ntrue true\n"),
                Arguments.of("close while a coroutine resumed from Java runs",
                        "closed after the coroutine yielded: 1 2000001000000, true\n"
                        + "cannot close a Lua state while Lua code runs on it\n"
                        + "0 back 100 1; main stack: 2 main's thread\nclosed true\n"),
                Arguments.of("thread arrives while a finaliser of the close waits in Java",
                        "closed true\nIllegalStateException: the Lua state is closed; hash true\n"),
                Arguments.of("close through a coroutine's handle",
                        "yielded with 1: closed true true\ndied with 2: closed true true\nusable\n"));
    }

    @Test
    void everyScenarioOfTheChildIsTested() {
        assertEquals(ThreadsChild.scenarios(),
                childScenarios().map(a -> (String) a.get()[0]).sorted().toList());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("childScenarios")
    void survivesInAChildVm(String scenario, String expected, @TempDir Path directory) throws Exception {
        assertEquals(expected + "exit 0\n", ChildVm.run(directory, ThreadsChild.class, scenario));
    }

    @Test
    void closedStatesProxiesStayKeysOfAHashSet() {
        LuaState state = LuaStateFactory.newLuaState();
        assertEquals(0, state.LdoString("return velmora.createProxy('java.lang.Runnable',"
                + " { run = function() end }), function() return 1 end"));
        Object fromScript = state.getObjectFromUserdata(1);
        Object fromHandle = LuaObject.fromStack(state, 2).createProxy(IntSupplier.class);
        state.setTop(0);
        Set<Object> set = new HashSet<>(List.of(fromScript, fromHandle));
        int hash = fromScript.hashCode();
        state.close();

        for (Object proxy : List.of(fromScript, fromHandle)) {
            assertTrue(set.contains(proxy));
            assertEquals(System.identityHashCode(proxy), proxy.hashCode());
            assertTrue(proxy.equals(proxy));
            assertFalse(proxy.toString().isEmpty());
        }
        assertEquals(hash, fromScript.hashCode());
        assertNotEquals(fromScript, fromHandle);
        IllegalStateException e = assertThrows(IllegalStateException.class,
                ((Runnable) fromScript)::run);
        assertEquals("the Lua state is closed", e.getMessage());
        assertThrows(IllegalStateException.class, ((IntSupplier) fromHandle)::getAsInt);
        assertTrue(set.remove(fromScript));
        assertTrue(set.remove(fromHandle));
        assertTrue(set.isEmpty());
    }

    /**
     * A Java function that a coroutine calls works on the coroutine's stack through the main
     * state's object, in a state without the module too; the main stack stays as it was.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        called by the body                | return sum(1, 2, 3)                                  | 0 | 6 3
        yields its results                | coroutine.yield(sum(4, 5)) return 'never'           | 1 | 9 2
        called by a nested Lua coroutine  | return coroutine.wrap(function(...) return sum(...) end)(7, 8, 9, 10) | 0 | 34 4
        called in a pcall                 | return select(2, pcall(sum, 1))                      | 0 | 1 1
        """)
    void javaFunctionWorksOnTheCoroutineThatCallsIt(String what, String body, int status, String expected) {
        // A state with the module binds the bridge, so that Java functions work in raw states.
        LuaStateFactory.newLuaState().close();
        try (LuaState state = LuaState.open()) {
            state.openBase();
            state.pushJavaFunction(() -> {
                double sum = 0;
                for (int i = 2; i <= state.getTop(); i++) {
                    sum += state.toNumber(i);
                }
                state.pushNumber(sum);
                state.pushNumber(state.getTop() - 2);
                return 2;
            });
            state.setGlobal("sum");
            state.pushString("main's");
            LuaState co = state.newThread();
            assertEquals(0, co.LloadString(body));
            assertEquals(status, co.resume(0), () -> co.toString(-1));
            StringBuilder results = new StringBuilder();
            for (int i = 1; i <= co.getTop(); i++) {
                results.append(i == 1 ? "" : " ").append(co.toString(i));
            }
            assertEquals(expected, results.toString());
            assertEquals(2, state.getTop());
            assertEquals("main's", state.toString(1));
            assertEquals(LuaState.LUA_TTHREAD, state.type(2));
        }
    }

    /**
     * While another thread waits in Java called by Lua, a thread that calls into the state runs
     * on a guest coroutine; the guest stays the thread's while it holds values, so the results of
     * one call are there for the next. (Values that the thread left on the main stack before the
     * other thread entered Lua lie below that thread's frames, out of reach until it returns.)
     */
    @Test
    void callerKeepsItsResultsWhileAnotherThreadWaitsInJava() throws Exception {
        LuaState state = LuaStateFactory.newLuaState();
        CountDownLatch inJava = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        state.pushJavaFunction(() -> {
            inJava.countDown();
            try {
                release.await(60, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
            return 0;
        });
        LuaObject waiting = LuaObject.fromStack(state, -1);
        state.setTop(0);
        Thread worker = new Thread(() -> waiting.call());
        worker.start();
        try {
            assertTrue(inJava.await(60, TimeUnit.SECONDS));
            assertEquals(0, state.LdoString("return 42"));
            assertEquals(1, state.getTop(), "the chunk's result");
            assertEquals(42, state.toInteger(-1));
            state.pushString("more");
            assertEquals(2, state.getTop());
            state.setTop(0);
        } finally {
            release.countDown();
            worker.join();
        }
        assertEquals(0, state.LdoString("return 7"));
        assertEquals(7, state.toInteger(-1), "back on the main stack once nobody waits");
        state.close();
    }

    /**
     * A method call among the arguments of another call on the same proxy: each method value
     * carries its own name, so the inner lookup cannot change which method the outer call calls,
     * whatever other threads do between the lookup and the call.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        Math:abs(Math:max(-5, -7))      | 5
        sb:append(sb:length()):length() | 1
        """)
    void methodCallAmongTheArgumentsOfACallOnTheSameProxy(String expression, String expected) {
        try (LuaState state = LuaStateFactory.newLuaState()) {
            assertEquals(0, state.LdoString("local Math = velmora.bindClass('java.lang.Math')"
                    + " local sb = velmora.newInstance('java.lang.StringBuilder')"
                    + " return " + expression), () -> state.toString(-1));
            assertEquals(expected, state.toString(-1));
        }
    }
}
