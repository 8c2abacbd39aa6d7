package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Sandboxed states: their libraries, the memory limit, the instruction budget and interruption,
 * including inside pathological patterns, and the Java access policy with its reflective doors.
 */
public class SandboxTest {
    private static final String PATHOLOGICAL =
            "string.find(('a'):rep(40), ('a?'):rep(40) .. ('a'):rep(40) .. 'b')";

    /** An object of an allowed class whose methods hand out objects of refused classes. */
    public static final class Door {
        public Thread thread() {
            return Thread.currentThread();
        }

        public ClassLoader loader() {
            return ClassLoader.getSystemClassLoader();
        }

        public String name() {
            return "door";
        }

        public Thread[] threads() {
            return new Thread[] {Thread.currentThread()};
        }

        public java.util.HashMap<String, String> map() {
            return new java.util.HashMap<>(java.util.Map.of("k", "v"));
        }
    }

    private LuaState L;

    @AfterEach
    void closeState() {
        if (L != null) {
            L.close();
        }
    }

    private static LuaOptions.Builder options() {
        return LuaOptions.builder();
    }

    /** Runs a chunk named "t" that returns one value: its text, or "error: " and the message. */
    static String outcome(LuaState state, String chunk) {
        int status = state.LloadBuffer(chunk.getBytes(UTF_8), "=t");
        if (status == 0) {
            status = state.pcall(0, 1, 0);
        }
        String value = state.type(-1) == LuaState.LUA_TBOOLEAN
                ? String.valueOf(state.toBoolean(-1) == 1) : state.toString(-1);
        String text = (status == 0 ? "" : "error: ") + value;
        state.setTop(0);
        return text;
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        type(string), type(table), type(math), type(coroutine) | table table table table
        type(io), type(os), type(package), type(debug)         | nil nil nil nil
        type(dofile), type(loadfile), type(newproxy)           | nil nil nil
        type(velmora), type(require)                           | nil nil
        type(print), type(loadstring), type(load)              | function function function
        """)
    void sandboxOpensOnlyTheSafeLibraries(String types, String expected) {
        L = LuaStateFactory.newLuaState(options().build());
        assertEquals(expected, outcome(L, "return table.concat({" + types + "}, ' ')"));
    }

    /** LuaJIT's ffi gives raw memory and jit controls the compiler: no sandbox has either. */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        no more libraries | | nil nil nil nil nil
        package           | PACKAGE | nil nil nil false false
        every library     | IO OS PACKAGE DEBUG | nil nil nil false false
        """)
    void noSandboxHasFfiOrJit(String what, String libraries, String expected) {
        LuaOptions.Builder builder = options();
        if (libraries != null) {
            for (String library : libraries.split(" ")) builder.open(LuaOptions.Library.valueOf(library));
        }
        L = LuaStateFactory.newLuaState(builder.build());
        assertEquals(expected, outcome(L, "local loaded = package and package.loaded or {}"
                + " return table.concat({type(ffi), type(jit), tostring(loaded.ffi or loaded.jit),"
                + " tostring(require and pcall(require, 'ffi')), tostring(require and pcall(require, 'jit'))}, ' ')"));
    }

    @Test
    void optionsOpenMoreLibraries() {
        L = LuaStateFactory.newLuaState(options().open(LuaOptions.Library.OS,
                LuaOptions.Library.PACKAGE).build());
        assertEquals("table table nil nil", outcome(L,
                "return table.concat({type(os), type(package), type(io), type(debug)}, ' ')"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        collectgarbage('stop')            | error: t:1: collectgarbage('stop') is not allowed in a sandbox
        collectgarbage('setpause', 1000)  | error: t:1: collectgarbage('setpause', ...) is not allowed in a sandbox
        collectgarbage('setstepmul', 1)   | error: t:1: collectgarbage('setstepmul', ...) is not allowed in a sandbox
        collectgarbage('setpause', 150)   | 200
        collectgarbage('count') > 0       | true
        collectgarbage('step', 0) ~= nil  | true
        collectgarbage()                  | 0
        getmetatable('').__index == string | true
        """)
    void collectorKeepsRunningAndProxyMetatablesStayHidden(String expression, String expected) {
        L = LuaStateFactory.newLuaState(options().allowClasses("java.lang.String").build());
        L.pushJavaObject(new Object());
        L.setGlobal("proxy");
        // LuaJIT places a C function's error at no position.
        String wanted = Interpreter.isLuaJit() ? expected.replace("error: t:1: ", "error: ") : expected;
        assertEquals(wanted, outcome(L, "return " + expression));
        assertEquals("nil", outcome(L, "return tostring(getmetatable(proxy))"));
    }

    // ------------------------------------------------------------------------------------------
    // Memory

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        doubling string   | local s = 'x' while true do s = s .. s end
        growing table     | local t, i = {}, 0 while true do i = i + 1 t[i] = {i} end
        gsub output bomb  | return string.gsub(('a'):rep(3e5), 'a', ('%0'):rep(1e5))
        rep output bomb   | return ('x'):rep(1e10)
        """)
    void memoryLimitEndsInACatchableErrorAndTheStateStaysUsable(String what, String chunk) {
        assumeFalse(Interpreter.isLuaJit() && what.equals("rep output bomb"),
                "LuaJIT's string.rep gives an empty string for a count beyond its limit");
        L = LuaStateFactory.newLuaState(options().memoryLimit(4 << 20).build());
        assertEquals("error: not enough memory", outcome(L, chunk));
        LuaLimits.rearm(L);
        assertEquals("false not enough memory",
                outcome(L, "local ok, m = pcall(function() " + chunk + " end) return tostring(ok) .. ' ' .. m"));
        assertEquals("10000", outcome(L, "local t = {} for i = 1, 1e4 do t[i] = i end return #t"));
        long used = LuaLimits.memoryUsed(L);
        assertTrue(used > 0 && used <= 4 << 20, () -> "memory in use: " + used);
        try (LuaState other = LuaStateFactory.newLuaState()) {
            other.openLibs();
            assertEquals("8388608", outcome(other, "return #('x'):rep(8 * 2^20)"), "other states are unaffected");
        }
    }

    @Test
    void librariesThatDoNotFitFailToOpen() {
        LuaException e = assertThrows(LuaException.class,
                () -> LuaStateFactory.newLuaState(options().memoryLimit(1024).build()));
        assertEquals("not enough memory", e.getMessage());
    }

    // ------------------------------------------------------------------------------------------
    // The instruction budget

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        endless loop              | while true do end
        caught by pcall           | while true do pcall(function() while true do end end) end
        caught, then returns      | pcall(function() while true do end end) return 'escaped'
        caught by xpcall          | while true do xpcall(function() while true do end end, function(m) return m end) end
        handler loops             | return xpcall(function() while true do end end, function() while true do end end)
        in a coroutine            | local co = coroutine.create(function() while true do end end) while true do coroutine.resume(co) end
        pathological pattern      | return PATTERN
        long pattern, long subject| return string.find(('a'):rep(3e5), ('.'):rep(1e6))
        plain search              | return string.find(('a'):rep(3e5), ('a'):rep(1.5e5) .. 'b', 1, true)
        balanced match            | return string.find(('('):rep(3e5), '%b()')
        gsub with a function      | return string.gsub(('a'):rep(1e6), '', function() end)
        """)
    void budgetEndsTheRunAndCannotBeSwallowed(String what, String chunk) {
        assumeFalse(Interpreter.isLuaJit() && what.equals("handler loops"),
                "LuaJIT returns from the xpcall without a count at its last instruction");
        L = LuaStateFactory.newLuaState(options().instructionLimit(1_000_000).build());
        assertEquals("error: instruction limit exceeded",
                outcome(L, chunk.replace("PATTERN", PATHOLOGICAL)));
        assertEquals(LuaLimits.Trip.INSTRUCTIONS, LuaLimits.tripped(L));
        assertEquals("error: instruction limit exceeded", outcome(L, "return 1"), "until rearmed");
        LuaLimits.rearm(L);
        assertEquals(LuaLimits.Trip.NONE, LuaLimits.tripped(L));
        assertEquals("3", outcome(L, "return 1 + 2"));
    }

    @Test
    void javaMessageHandlerRunsOnceOutsideTheCount() {
        L = LuaStateFactory.newLuaState(options().instructionLimit(100_000).build());
        assertEquals(0, L.LdoString("function handler(m) return 'handled ' .. m end"));
        L.getGlobal("handler");
        assertEquals(0, L.LloadString("while true do end"));
        assertEquals(LuaState.LUA_ERRRUN, L.pcall(0, 1, 1));
        assertEquals("handled instruction limit exceeded", L.toString(-1));
        assertEquals(LuaLimits.Trip.INSTRUCTIONS, LuaLimits.tripped(L));
    }

    @Test
    void instructionsUsedAreCountedAndRearmed() {
        L = LuaStateFactory.newLuaState(options().instructionLimit(10_000_000).build());
        LuaLimits.rearm(L);
        assertEquals("done", outcome(L, "for i = 1, 100000 do end return 'done'"));
        long used = LuaLimits.instructionsUsed(L);
        assertTrue(used >= 99_000 && used <= 102_000, () -> "instructions: " + used);
        assertEquals("1", outcome(L, "return select(2, ('a'):rep(1e5):gsub('a', 'b'))").substring(0, 1));
        assertTrue(LuaLimits.instructionsUsed(L) > used + 100_000, "the matcher counts its steps");
        LuaLimits.rearm(L);
        assertTrue(LuaLimits.instructionsUsed(L) < 1000);
    }

    @Test
    void functionsGuardedTwiceStillRunTheLibrarysOwn() {
        // coroutine.resume carries the native-stack guard of every state and the sandbox's own.
        L = LuaStateFactory.newLuaState(options().build());
        assertEquals("1 2 dead", outcome(L, "local co = coroutine.create(function() coroutine.yield(1) return 2 end)"
                + " local _, a = coroutine.resume(co) local _, b = coroutine.resume(co)"
                + " return a .. ' ' .. b .. ' ' .. coroutine.status(co)"));
        assertEquals("1 2 3", outcome(L, "local t = {3, 1, 2} table.sort(t) return table.concat(t, ' ')"));
    }

    @Test
    void statesThatAreNoSandboxHaveNoCounters() {
        L = LuaStateFactory.newLuaState();
        LuaLimits.refuseBinaryChunks(L);
        for (Runnable call : new Runnable[] {() -> LuaLimits.interrupt(L), () -> LuaLimits.rearm(L),
                () -> LuaLimits.instructionsUsed(L), () -> LuaLimits.tripped(L)}) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, call::run);
            assertEquals("the Lua state is no sandbox", e.getMessage());
        }
        assertTrue(LuaLimits.memoryUsed(L) > 0);
    }

    // ------------------------------------------------------------------------------------------
    // Interruption from another thread

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        endless loop         | while true do end
        swallowing loop      | while true do pcall(function() while true do end end) end
        in a coroutine       | local co = coroutine.create(function() while true do end end) while true do coroutine.resume(co) end
        pathological pattern | return PATTERN
        """)
    void interruptFromAnotherThreadEndsTheRun(String what, String chunk) throws Exception {
        L = LuaStateFactory.newLuaState(options().build());
        CountDownLatch started = new CountDownLatch(1);
        L.pushJavaFunction(() -> {
            started.countDown();
            return 0;
        });
        L.setGlobal("started");
        AtomicReference<String> result = new AtomicReference<>();
        Thread runner = new Thread(() -> result.set(
                outcome(L, "started() " + chunk.replace("PATTERN", PATHOLOGICAL))));
        runner.setDaemon(true);
        runner.start();
        assertTrue(started.await(60, TimeUnit.SECONDS), "the script started");
        LuaLimits.interrupt(L);
        runner.join(TimeUnit.SECONDS.toMillis(60));
        assertFalse(runner.isAlive(), "the interrupted script ended");
        assertEquals("error: interrupted", result.get());
        assertEquals(LuaLimits.Trip.INTERRUPT, LuaLimits.tripped(L));
        LuaLimits.rearm(L);
        assertEquals("ok", outcome(L, "return 'ok'"));
    }

    // ------------------------------------------------------------------------------------------
    // Java access

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        allowed class                 | return velmora.newInstance('java.util.ArrayList'):size()                          | 0
        bindClass and a static        | return velmora.bindClass('java.lang.Math'):max(3, 7)                             | 7
        new on a bound class          | return velmora.new(velmora.bindClass('java.util.ArrayList')):isEmpty()           | true
        Runtime                       | return velmora.bindClass('java.lang.Runtime')                                    | error: access to class java.lang.Runtime is denied
        System                        | return velmora.bindClass('java.lang.System')                                     | error: access to class java.lang.System is denied
        Thread                        | return velmora.bindClass('java.lang.Thread'):currentThread():getContextClassLoader() | error: access to class java.lang.Thread is denied
        ClassLoader                   | return velmora.bindClass('java.lang.ClassLoader')                                | error: access to class java.lang.ClassLoader is denied
        Class                         | return velmora.bindClass('java.lang.Class')                                      | error: access to class java.lang.Class is denied
        reflection                    | return velmora.bindClass('java.lang.reflect.Array')                              | error: access to class java.lang.reflect.Array is denied
        MethodHandles                 | return velmora.bindClass('java.lang.invoke.MethodHandles')                       | error: access to class java.lang.invoke.MethodHandles is denied
        array of a door               | return velmora.bindClass('[Ljava.lang.Runtime;')                                 | error: access to class java.lang.Runtime is denied
        getClass                      | return velmora.newInstance('java.util.ArrayList'):getClass()                     | error: access to class java.lang.Class is denied
        getClass():getClassLoader()   | return velmora.newInstance('java.util.ArrayList'):getClass():getClassLoader()    | error: access to class java.lang.Class is denied
        getClass as a field           | return velmora.newInstance('java.util.ArrayList').getClass                       | error: access to class java.lang.Class is denied
        getClass():getMethod          | return velmora.newInstance('java.util.ArrayList'):getClass():getMethod('size')   | error: access to class java.lang.Class is denied
        Class.forName via a class     | return velmora.bindClass('java.lang.String'):forName('java.lang.Runtime')        | error: access to class java.lang.Class is denied
        getClassLoader of a class     | return velmora.bindClass('java.lang.String'):getClassLoader()                    | error: access to class java.lang.Class is denied
        getMethods of a class         | return velmora.bindClass('java.lang.String'):getMethods()                        | error: access to class java.lang.Class is denied
        returned thread               | return door:thread():getContextClassLoader()                                     | error: access to class java.lang.Thread is denied
        returned class loader         | return door:loader():loadClass('java.lang.Runtime')                              | error: access to class jdk.internal.loader.ClassLoaders$AppClassLoader is denied
        returned object as a field    | return door:thread().name                                                        | error: access to class java.lang.Thread is denied
        host object of a refused class| return refused:toString()                                                        | error: access to class java.lang.Object is denied
        monitor method                | return door:wait()                                                               | error: the monitor method wait is denied
        denied class                  | return velmora.newInstance('java.util.HashMap')                                  | error: access to class java.util.HashMap is denied
        denied class by bindClass     | return velmora.bindClass('java.util.HashMap')                                    | error: access to class java.util.HashMap is denied
        subpackage                    | return velmora.newInstance('java.util.concurrent.ConcurrentHashMap')             | error: access to class java.util.concurrent.ConcurrentHashMap is denied
        loadLib of a refused class    | return velmora.loadLib('org.tarnwickgroup.velmora.InteropSample', 'open')        | error: access to class org.tarnwickgroup.velmora.InteropSample is denied
        createProxy, allowed          | return velmora.createProxy('java.lang.Runnable', {run = function() end}) ~= nil  | true
        createProxy, refused          | return velmora.createProxy('java.util.function.Supplier', {})                    | error: access to class java.util.function.Supplier is denied
        caught by pcall               | return select(2, pcall(velmora.bindClass, 'java.lang.Runtime'))                  | access to class java.lang.Runtime is denied
        allowed method of the door    | return door:name()                                                               | door
        tostring of a refused object  | return tostring(door:thread())                                                   | error: access to class java.lang.Thread is denied
        element of a refused array    | return door:threads()[1]                                                         | error: access to class java.lang.Thread is denied
        length of a refused map       | return #door:map()                                                               | error: access to class java.util.HashMap is denied
        iterating a refused map       | for k in velmora.iterate(door:map()) do end                                      | error: access to class java.util.HashMap is denied
        field of a refused object     | door:thread().name = 'x'                                                         | error: access to class java.lang.Thread is denied
        function to a refused interface | velmora.newInstance('java.util.ArrayList'):forEach(function() end)             | error: java.util.ArrayList.forEach(Consumer): argument 1: access to class java.util.function.Consumer is denied
        """)
    void policyChecksEveryDoor(String what, String chunk, String expected) {
        L = LuaStateFactory.newLuaState(options()
                .allowPackages("java.util", "java.lang")
                .allowClasses(Door.class.getName())
                .denyClasses("java.util.HashMap", "java.lang.Object")
                .build());
        L.pushJavaObject(new Door());
        L.setGlobal("door");
        L.pushJavaObject(new Object());
        L.setGlobal("refused");
        assertEquals(expected, outcome(L, chunk));
    }

    @Test
    void doorOpensWhenItsClassIsListed() {
        L = LuaStateFactory.newLuaState(options().allowClasses("java.lang.System").build());
        assertEquals("true", outcome(L, "return velmora.bindClass('java.lang.System'):nanoTime() > 0"));
        assertEquals("error: access to class java.lang.Math is denied",
                outcome(L, "return velmora.bindClass('java.lang.Math')"));
    }

    @Test
    void policiesBelongToTheirStates() {
        L = LuaStateFactory.newLuaState(options().allowClasses("java.lang.Math").build());
        try (LuaState open = LuaStateFactory.newLuaState();
                LuaState other = LuaStateFactory.newLuaState(
                        options().allowClasses("java.lang.StringBuilder").build())) {
            open.openLibs();
            assertEquals("error: access to class java.lang.StringBuilder is denied",
                    outcome(L, "return velmora.newInstance('java.lang.StringBuilder')"));
            assertEquals("ab", outcome(other,
                    "return velmora.newInstance('java.lang.StringBuilder'):append('ab'):toString()"));
            assertEquals("java.util.ArrayList", outcome(open,
                    "return velmora.newInstance('java.util.ArrayList'):getClass():getName()"));
        }
    }
}
