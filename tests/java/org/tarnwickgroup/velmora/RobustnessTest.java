package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import java.nio.file.Path;
import java.util.Map;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledIf;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Hostile use through the Java API and through scripts: counts beyond the stack, coroutines
 * used in ways that Lua cannot survive, closing a state from inside, deep nesting, patterns and
 * chunks that would crash the interpreter. Each ends in a clear error and a state that still
 * works. What would crash a Java VM if the library did not guard it runs in a child VM, so
 * that a crash fails one test instead of ending the suite.
 */
class RobustnessTest extends ModuleFixture {

    /** Runs a chunk that returns one value and gives its text. */
    private static String run(LuaState state, String chunk) {
        assertEquals(0, state.LdoString(chunk), () -> state.toString(-1));
        String result = state.toString(-1);
        state.setTop(0);
        return result;
    }

    @ParameterizedTest
    @ValueSource(ints = {LuaState.LUA_REGISTRYINDEX, LuaState.LUA_ENVIRONINDEX,
            LuaState.LUA_GLOBALSINDEX, LuaState.LUA_GLOBALSINDEX - 1})
    void messageHandlerMustBeAStackSlot(int pseudoIndex) {
        assertEquals(0, L.LloadString("error('x')"));
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                () -> L.pcall(0, 0, pseudoIndex));
        assertEquals("index " + pseudoIndex + " names no stack slot", e.getMessage());
        assertEquals(LuaState.LUA_TFUNCTION, L.type(1), "nothing was called");
        assertEquals("2", run(L, "return 1 + 1"));
    }

    @Test
    @DisabledIf(value = Interpreter.LUAJIT,
            disabledReason = "LuaJIT words the refused yield \"attempt to yield across C-call boundary\"")
    void mainThreadCannotBeResumed() {
        assertEquals(0, L.LloadString("coroutine.yield(1)"));
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> L.resume(0));
        assertEquals("the main thread of a Lua state is no coroutine and cannot be resumed",
                e.getMessage());
        assertEquals(0, L.status());
        L.setTop(0);
        assertEquals("attempt to yield across metamethod/C-call boundary",
                run(L, "return select(2, pcall(coroutine.yield))"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        string.find(s, p)               | 200 | 200
        string.find(s, p)               | 201 | t:1: pattern too complex
        s:match(p)                      | 201 | t:1: pattern too complex
        string.gsub(s, p, '')           | 201 | t:1: pattern too complex
        string.gmatch(s, p)             | 201 | t:1: pattern too complex
        string.find(p .. p, p, 1, true) | 201 | 402
        string.find(nil, p)             | 1   | t:1: bad argument #1 to 'find' (string expected, got nil)
        s:gsub('%', '')                 | 1   | t:1: malformed pattern (ends with '%')
        """)
    @DisabledIf(value = Interpreter.LUAJIT, disabledReason = "LuaJIT's matcher has a depth limit of"
            + " its own, lower than the guard's, and names no caller after a tail call")
    void patternMatchersRefuseOnlyPatternsThatRecurseTooDeeply(String call, int items, String expected) {
        String chunk = "local s, p = string.rep('a', 400), string.rep('a?', " + items + ")"
                + " return select(-1, pcall(function() return " + call + " end))";
        assertEquals(0, L.LloadBuffer(chunk.getBytes(UTF_8), "=t"));
        L.call(0, 1);
        assertEquals(expected, L.toString(-1));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        loadstring              | return select(2, loadstring(string.dump(function() end)))
        load, one piece         | local d = string.dump(function() end) return select(2, load(function() local p = d d = nil return p end))
        load, piece by piece    | local d, i = string.dump(function() end), 0 return select(2, load(function() i = i + 1 return d:sub(i, i) end))
        """)
    void scriptsCannotLoadPrecompiledChunksWhereTheStateRefusesThem(String what, String chunk) {
        LuaLimits.refuseBinaryChunks(L);
        assertEquals("attempt to load a binary chunk", run(L, chunk));
        assertEquals("5", run(L, "return loadstring('return 5')()"));
        assertEquals("6", run(L, "local t = {'return ', '6'} return load(function() return table.remove(t, 1) end)()"));
    }

    @Test
    void proxiesCannotBeMadeWhileTheStateCloses() throws InterruptedException {
        LuaState state = LuaStateFactory.newLuaState();
        state.openBase();
        WeakReference<?>[] made = new WeakReference<?>[1];
        String[] refusal = new String[1];
        state.pushJavaFunction(() -> {
            Object object = new Object();
            made[0] = new WeakReference<>(object);
            try {
                state.pushJavaObject(object);
            } catch (IllegalStateException e) {
                refusal[0] = e.getMessage();
            }
            return 0;
        });
        state.setGlobal("make");
        assertEquals(0, state.LdoString("local p = newproxy(true) getmetatable(p).__gc = function() kept = make() end"));
        state.close();
        assertEquals("the Lua state is closing and takes no more Java objects", refusal[0]);
        awaitCollected(made[0]);
    }

    @Test
    void callbackMayCloseAnotherState() {
        LuaState other = LuaStateFactory.newLuaState();
        L.pushJavaFunction(() -> {
            other.close();
            return 0;
        });
        L.setGlobal("closeOther");
        assertEquals("done", run(L, "closeOther() return 'done'"));
        assertTrue(other.isClosed());
    }

    // ------------------------------------------------------------------------------------------
    // What would crash a Java VM if the library did not guard it, each in a child VM of its own.

    /** The scenarios a child VM runs: each prints what it saw, then "usable" if the state works. */
    public static final class Child {
        private static final Map<String, Consumer<LuaState>> SCENARIOS = Map.ofEntries(
                Map.entry("results beyond the stack", Child::resultsBeyondTheStack),
                Map.entry("first Lua error deep in the Java stack", Child::firstErrorDeepInTheStack),
                Map.entry("pattern that recurses for every item", Child::deepPattern),
                Map.entry("precompiled chunk from a script", Child::malformedBytecode),
                Map.entry("close from Java called by a coroutine", Child::closeFromACoroutine),
                Map.entry("yield out of a call that Java made", Child::yieldOutOfAJavaCall),
                Map.entry("Java function as a coroutine's body yields", Child::javaBodyYields),
                Map.entry("yield from a line hook at a call", Child::yieldFromAHook),
                Map.entry("thread handle after Lua dropped the thread", Child::droppedThread),
                Map.entry("hostile script in a sandbox", Child::hostileSandboxScript));

        public static void main(String[] args) {
            // Its module binds the bridge, so that Java functions work in raw states too.
            LuaState state = LuaStateFactory.newLuaState();
            state.openLibs();
            SCENARIOS.get(args[0]).accept(state);
            if (!state.isClosed()) {
                state.setTop(0);
                System.out.println(state.LdoString("local t = {} for i = 1, 1e4 do t[i] = {i} end return #t") == 0
                        && state.toInteger(-1) == 10000 ? "usable" : "broken");
                state.close();
            }
        }

        private static void say(Object line) {
            System.out.println(line);
        }

        /** The message of the exception that the operation throws. */
        private static String refusal(Runnable operation) {
            try {
                operation.run();
                return "no exception";
            } catch (RuntimeException e) {
                return e.getMessage();
            }
        }

        private static void resultsBeyondTheStack(LuaState L) {
            L.LloadString("return");
            say(refusal(() -> L.pcall(0, 100000, 0)));
            L.setTop(0);
            L.LloadString("return");
            L.call(0, 5000);
            say(L.getTop() + " " + L.isNil(5000));
        }

        private static void firstErrorDeepInTheStack(LuaState L) {
            // Each level resumes a new coroutine from Java: no C-call limit of Lua applies, and
            // the recursion goes on until Java's stack overflows.
            L.pushJavaFunction(() -> {
                LuaState thread = L.newThread();
                thread.getGlobal("again");
                if (thread.resume(0) > LuaState.LUA_YIELD) {
                    thread.xmove(L, 1);
                    L.error();
                }
                return 0;
            });
            L.setGlobal("recurse");
            L.LdoString("function again() recurse() end");
            say(L.LdoString("return pcall(recurse)") + " " + L.toBoolean(1));
        }

        private static void deepPattern(LuaState L) {
            L.LdoString("return select(2, pcall(string.find, string.rep('a', 300000), string.rep('a?', 300000)))");
            say(L.toString(-1));
        }

        private static void malformedBytecode(LuaState L) {
            // In a state that allows them, this chunk would crash the process.
            LuaLimits.refuseBinaryChunks(L);
            malformedBytecodeFromAScript(L);
        }

        private static void malformedBytecodeFromAScript(LuaState L) {
            // A dumped function with a few bytes changed that the bytecode checker of Lua 5.1
            // lets through, though running it crashes the interpreter: the 4020th mutation of
            // a search with a fixed seed.
            L.LloadBuffer(("return function(x, y) local t = {x, y, 'str', 1.5}"
                    + " for i = 1, #t do t[i] = tostring(t[i]) .. x end local s = 0 for i = 1, 3 do s = s + i end"
                    + " return t, s, function() return t end end").getBytes(UTF_8), "=sample");
            L.call(0, 1);
            L.setGlobal("sample");
            L.LdoString("math.randomseed(12) local base, chunk = string.dump(sample)"
                    + " for iter = 1, 4020 do"
                    + "   local bytes = {base:byte(1, -1)}"
                    + "   for m = 1, math.random(1, 4) do bytes[math.random(13, #bytes)] = math.random(0, 255) end"
                    + "   chunk = string.char(unpack(bytes))"
                    + " end"
                    + " local f, message = loadstring(chunk) if f then f(1, 2) end return message");
            say(L.toString(-1));
        }

        private static void hostileSandboxScript(LuaState unused) {
            try (LuaState sandbox = LuaStateFactory.newLuaState(
                    LuaOptions.builder().instructionLimit(50_000_000).build())) {
                sandbox.LdoString("return select(2, pcall(string.find, string.rep('a', 300000), string.rep('a?', 300000)))");
                say(sandbox.toString(-1));
                sandbox.setTop(0);
                sandbox.LdoString("local function f(s) return (s:gsub('.', f)) end"
                        + " return select(2, pcall(f, 'abc')):match('C stack overflow')");
                say(sandbox.toString(-1));
                sandbox.setTop(0);
                malformedBytecodeFromAScript(sandbox);
                sandbox.setTop(0);
                say(sandbox.LdoString("return ('x'):rep(3)") + " " + sandbox.toString(-1));
            }
        }

        private static void closeFromACoroutine(LuaState parent) {
            // A state without the module: its handle does not follow the running coroutine.
            LuaState L = LuaState.open();
            L.openBase();
            L.pushJavaFunction(() -> {
                say(refusal(L::close));
                return 0;
            });
            L.setGlobal("closeMe");
            LuaState resumed = L.newThread();
            resumed.LloadString("closeMe() local t = {} for i = 1, 1000 do t[i] = {} end");
            say(resumed.resume(0));
            LuaState called = L.newThread();
            called.LloadString("closeMe() local t = {} for i = 1, 1000 do t[i] = {} end");
            say(called.pcall(0, 0, 0));
            L.close();
            say(L.isClosed());
        }

        private static void yieldOutOfAJavaCall(LuaState L) {
            L.pushJavaFunction(() -> L.yield(0));
            L.setGlobal("javaYield");
            LuaState suspended = L.newThread();
            suspended.LloadString("coroutine.yield()");
            say(suspended.resume(0));
            suspended.LloadString("coroutine.yield()");
            say(suspended.pcall(0, 0, 0) + " " + suspended.toString(-1));
            suspended.setTop(0);
            say(suspended.resume(0) + " " + suspended.status());
            LuaState fresh = L.newThread();
            fresh.LloadString("javaYield()");
            say(fresh.pcall(0, 0, 0) + " " + fresh.toString(-1));
            say(fresh.LdoString("javaYield()") + " " + fresh.toString(-1));
        }

        private static void javaBodyYields(LuaState L) {
            LuaState thread = L.newThread();
            thread.pushJavaFunction(() -> thread.yield(0));
            say(thread.resume(0) + " " + thread.toString(-1));
            say(thread.resume(0) + " " + thread.toString(-1));
        }

        private static void yieldFromAHook(LuaState L) {
            L.pushJavaFunction(() -> L.yield(0));
            L.setGlobal("javaYield");
            // The second event on line 2 comes at the call instruction of tostring.
            L.LdoString("local co = coroutine.wrap(function()"
                    + " local n = 0 debug.sethook(function(e, line) if line == 2 then n = n + 1"
                    + " if n == 2 then javaYield() end end end, 'l')\n"
                    + " tostring(\n 1\n )\n"
                    + " end) return select(2, pcall(co))");
            say(L.toString(-1));
        }

        private static void droppedThread(LuaState L) {
            LuaState thread = L.newThread();
            L.pop(1);
            thread.pushString("mine");
            L.gc(LuaState.LUA_GCCOLLECT, 0);
            for (int i = 0; i < 50; i++) {
                L.newThread().pushString("other");
                L.pop(1);
            }
            say(thread.getTop() + " " + thread.toString(1));
        }
    }

    static Stream<Arguments> childScenarios() {
        return Stream.of(
                Arguments.of("results beyond the stack",
                        "stack overflow (cannot grow the Lua stack by 8002 slots)\n5000 1\nusable\n"),
                Arguments.of("first Lua error deep in the Java stack", "0 0\nusable\n"),
                Arguments.of("pattern that recurses for every item", "pattern too complex\nusable\n"),
                Arguments.of("precompiled chunk from a script", "attempt to load a binary chunk\nusable\n"),
                Arguments.of("close from Java called by a coroutine",
                        "cannot close a Lua state while Lua code runs on it\n0\n"
                        + "cannot close a Lua state while Lua code runs on it\n0\ntrue\nusable\n"),
                Arguments.of("yield out of a call that Java made", "1\n"
                        + (Interpreter.isLuaJit()
                                ? "2 [string \"coroutine.yield()\"]:1: attempt to yield across C-call boundary\n"
                                : "2 attempt to yield across metamethod/C-call boundary\n")
                        + "0 0\n"
                        + "2 attempt to yield across metamethod/C-call boundary\n"
                        + "1 attempt to yield across metamethod/C-call boundary\nusable\n"),
                Arguments.of("Java function as a coroutine's body yields",
                        "2 attempt to yield across metamethod/C-call boundary\n"
                        + "2 cannot resume non-suspended coroutine\nusable\n"),
                Arguments.of("yield from a line hook at a call",
                        "attempt to yield across metamethod/C-call boundary\nusable\n"),
                Arguments.of("thread handle after Lua dropped the thread", "1 mine\nusable\n"),
                Arguments.of("hostile script in a sandbox", "pattern too complex\nC stack overflow\n"
                        + "attempt to load a binary chunk\n0 xxx\nusable\n"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("childScenarios")
    void survivesInAChildVm(String scenario, String expected, @TempDir Path directory) throws Exception {
        assertEquals(expected + "exit 0\n", ChildVm.run(directory, Child.class, scenario));
    }

    /** Runs in a child VM: the first state with the module is made deep in the Java stack. */
    public static final class DeepBinding {
        private static boolean opened;

        public static void main(String[] args) {
            LuaState.open().close();
            descend();
            System.out.println(opened ? "opened" : "never opened");
        }

        /** Recurses until the stack overflows, then tries to open a state on every way back. */
        private static void descend() {
            try {
                descend();
            } catch (StackOverflowError e) {
                // The deepest frames have no room left; the ones above will.
            }
            if (!opened) {
                try {
                    LuaStateFactory.newLuaState().close();
                    opened = true;
                } catch (StackOverflowError e) {
                    // Not enough room at this depth yet.
                } catch (LuaException e) {
                    // Not enough native stack to run Lua at this depth yet.
                    if (!e.getMessage().equals("C stack overflow")) {
                        throw e;
                    }
                }
            }
        }
    }

    @Test
    void firstModuleInstallationDeepInTheJavaStackFailsWithoutEndingTheProcess(@TempDir Path directory)
            throws Exception {
        assertEquals("opened\nexit 0\n", ChildVm.run(directory, DeepBinding.class));
    }

    @Test
    void proxyWhoseFinaliserAScriptRemovedStillReleasesItsObject() throws InterruptedException {
        Object object = new Object();
        WeakReference<Object> held = new WeakReference<>(object);
        L.pushJavaObject(object);
        L.setGlobal("obj");
        object = null;
        assertEquals(0, L.LdoString("getmetatable(obj).__gc = nil obj = nil collectgarbage() collectgarbage()"));
        L.close();
        awaitCollected(held);
    }

    private static void awaitCollected(WeakReference<?> reference) throws InterruptedException {
        for (int i = 0; i < 50 && reference.get() != null; i++) {
            System.gc();
            Thread.sleep(20);
        }
        assertNull(reference.get(), "nothing holds the object");
    }
}
