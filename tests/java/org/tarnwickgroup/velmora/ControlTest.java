package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Coroutines driven from Java and from Lua, yields of Java functions, and the collector. */
class ControlTest extends ModuleFixture {
    @BeforeEach
    void prepareState() {
        // javaYield(...) yields its arguments; the count excludes the function's own slot.
        L.pushJavaFunction(() -> {
            L.remove(1);
            return L.yield(L.getTop());
        });
        L.setGlobal("javaYield");
    }

    private String run(String chunk) {
        assertEquals(0, L.LdoString(chunk), () -> L.toString(-1));
        String result = L.toString(-1);
        L.setTop(0);
        return result;
    }

    @Test
    void javaFunctionYieldsAndIsResumedByLua() {
        assertEquals("1 2 done 3", run("local co = coroutine.wrap(function(a)"
                + " local b = javaYield(a, a + 1) return 'done', b end)"
                + " local x, y = co(1) local z, w = co(3) return x .. ' ' .. y .. ' ' .. z .. ' ' .. w"));
    }

    @Test
    void javaDrivesACoroutineThread() {
        LuaState thread = L.newThread();
        assertEquals(0, thread.LloadString("local a = ... local b = javaYield(a * 2) return a + b"));
        thread.pushNumber(5);
        assertEquals(LuaState.LUA_YIELD, thread.resume(1));
        assertEquals(LuaState.LUA_YIELD, thread.status());
        assertEquals(10, thread.toInteger(-1));
        thread.setTop(0);
        thread.pushString("100");
        assertEquals(0, thread.resume(1));
        assertEquals(105, thread.toInteger(-1));
        assertEquals(0, thread.status());
        thread.setTop(0);
        assertThrows(IllegalArgumentException.class, () -> thread.resume(0),
                "a finished coroutine has no body left to start");
    }

    @Test
    void errorInsideACoroutineIsReportedByStatus() {
        LuaState thread = L.newThread();
        assertEquals(0, thread.LloadString("error('inside', 0)"));
        assertEquals(LuaState.LUA_ERRRUN, thread.resume(0));
        assertEquals("inside", thread.toString(-1));
        assertEquals(LuaState.LUA_ERRRUN, thread.status());
    }

    @Test
    void resumeNeedsTheBodyAndItsArguments() {
        LuaState thread = L.newThread();
        thread.pushNumber(1);
        assertThrows(IllegalArgumentException.class, () -> thread.resume(1));
        assertThrows(IllegalArgumentException.class, () -> thread.resume(-1));
        assertEquals(1, thread.getTop());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        main thread         | return select(2, pcall(javaYield))
        through pcall       | return coroutine.wrap(function() return select(2, pcall(javaYield, 1)) end)()
        through __index     | return coroutine.wrap(function() local t = setmetatable({}, {__index = function(t, k) return javaYield(k) end}) return select(2, pcall(function() return t.x end)) end)()
        as for iterator     | return coroutine.wrap(function() return select(2, pcall(function() for k in javaYield do end end)) end)()
        through table.sort  | return coroutine.wrap(function() return select(2, pcall(table.sort, {1, 2}, function() return javaYield() end)) end)()
        under a count hook  | return coroutine.wrap(function() debug.sethook(function() end, '', 1000) return select(2, pcall(function() return javaYield() end)) end)()
        """)
    void yieldAcrossABoundaryIsRefusedWithoutHarm(String what, String chunk) {
        assertEquals("attempt to yield across metamethod/C-call boundary", run(chunk));
        assertEquals("fine", run("return 'fine'"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        a hook that removes itself  | return coroutine.wrap(function() local ok, e debug.sethook(function() debug.sethook() ok, e = pcall(javaYield) end, '', 1) local x = 0 for i = 1, 10 do x = x + i end return e end)()
        a finaliser                 | local f = velmoraFinaliser return coroutine.wrap(function() local p = newproxy(true) getmetatable(p).__gc = function() f() end p = nil local ok, e = pcall(collectgarbage) return ok and 'collected' or e end)()
        """)
    void yieldsThatTheChecksLetThroughBecomeLuaErrors(String what, String chunk) {
        L.pushJavaFunction(() -> L.yield(0));
        L.setGlobal("velmoraFinaliser");
        String result = run(chunk);
        assertTrue(result.equals("collected")
                || result.contains("attempt to yield across metamethod/C-call boundary"), result);
        assertEquals("fine", run("return 'fine'"));
    }

    @Test
    void onlyTheRunningCoroutineYields() {
        LuaState other = L.newThread();
        L.setGlobal("other");
        L.pushJavaFunction(() -> other.yield(0));
        L.setGlobal("yieldOther");
        assertEquals("attempt to yield from outside a coroutine",
                run("return coroutine.wrap(function() return select(2, pcall(yieldOther)) end)()"));
        assertEquals(0, other.getTop());
        assertEquals(0, other.status());
    }

    @Test
    void yieldFromJavaAtTopLevelIsRefused() {
        LuaException e = assertThrows(LuaException.class, () -> L.yield(0));
        assertEquals("attempt to yield from outside a coroutine", e.getMessage());
        LuaState thread = L.newThread();
        e = assertThrows(LuaException.class, () -> thread.yield(0));
        assertEquals("attempt to yield from outside a coroutine", e.getMessage());
        assertEquals(1, L.getTop());
    }

    @Test
    void collectorCountsAndCollects() {
        assertEquals(L.gc(LuaState.LUA_GCCOUNT, 0), L.getGcCount());
        assertEquals(0, L.LdoString("garbage = {} for i = 1, 10000 do garbage[i] = {} end garbage = nil"));
        int before = L.getGcCount();
        assertEquals(0, L.gc(LuaState.LUA_GCCOLLECT, 0));
        assertTrue(L.getGcCount() < before, "the tables are collected");
        assertEquals(-1, L.gc(99, 0), "an unknown option");
    }
}
