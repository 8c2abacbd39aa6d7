package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.condition.EnabledIf;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.api.Test;

/**
 * An interrupt or a spent budget ends the run that is going on when it comes, as soon as control
 * is back in Lua (after a Java call, inside a long library call), every path from Java reports its
 * message, and the work of library functions that grows with their arguments counts against the
 * budget.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
class LimitsReachTest {
    private LuaState L;

    @AfterEach
    void closeState() {
        if (L != null) {
            L.close();
        }
    }

    private LuaState sandbox(LuaOptions.Builder options) {
        L = LuaStateFactory.newLuaState(options.build());
        LuaLimits.rearm(L);
        return L;
    }

    /** Runs the chunk; its error message, or "ok" and its first result. */
    private String outcome(String chunk) {
        try (LuaLock held = L.lock()) {
            int status = L.LdoString(chunk);
            String text = (status == 0 ? "ok " : "") + L.toString(-1);
            L.setTop(0);
            return text;
        }
    }

    @Test
    void aHostFunctionThatInterruptsEndsItsOwnRun() {
        sandbox(LuaOptions.builder());
        L.pushJavaFunction(() -> {
            LuaLimits.interrupt(L);
            return 0;
        });
        L.setGlobal("stop");
        assertEquals("interrupted", outcome("stop() return 'went on'"));
        assertEquals(LuaLimits.Trip.INTERRUPT, LuaLimits.tripped(L));
        LuaLimits.rearm(L);
        assertEquals("ok 2", outcome("return 1 + 1"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "table.sort | local t = {} for i = 1, 3e6 do t[i] = (i * 7919) % 3e6 end ready() table.sort(t)",
        "table.concat | local t = {} for i = 1, 5e6 do t[i] = 'x' end ready() local s = table.concat(t)",
    })
    void anInterruptDuringALongLibraryCallEndsThatRun(String name, String chunk) throws Exception {
        sandbox(LuaOptions.builder().memoryLimit(0));
        CountDownLatch ready = new CountDownLatch(1);
        L.pushJavaFunction(() -> {
            ready.countDown();
            return 0;
        });
        L.setGlobal("ready");
        Thread interrupter = new Thread(() -> {
            try {
                ready.await();
            } catch (InterruptedException e) {
                return;
            }
            LuaLimits.interrupt(L);
        });
        interrupter.start();
        assertEquals("interrupted", outcome(chunk + " return 'went on'"));
        interrupter.join();
        assertEquals(LuaLimits.Trip.INTERRUPT, LuaLimits.tripped(L));
    }

    @Test
    void aBudgetSpentOnAPoolThreadEndsTheRunThatWaitsForIt() {
        sandbox(LuaOptions.builder().instructionLimit(200_000)
                .allowClasses("java.util.concurrent.CompletableFuture", "java.util.function.Supplier"));
        assertEquals("instruction limit exceeded", outcome("""
                local CF = velmora.bindClass('java.util.concurrent.CompletableFuture')
                local spin = velmora.createProxy('java.util.function.Supplier',
                    { get = function() while true do end end })
                local ok = pcall(function() return CF:supplyAsync(spin):join() end)
                return 'the run went on'"""));
        assertEquals(LuaLimits.Trip.INSTRUCTIONS, LuaLimits.tripped(L));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"instructions, instruction limit exceeded", "interrupt, interrupted"})
    void everyPathFromJavaCarriesTheMessage(String trip, String message) throws Exception {
        sandbox(LuaOptions.builder().instructionLimit(trip.equals("instructions") ? 50_000 : 0));
        L.pushJavaFunction(() -> {
            LuaLimits.interrupt(L);
            return 0;
        });
        L.setGlobal("stop");
        String body = trip.equals("instructions") ? "while true do end" : "stop() while true do end";
        assertEquals(0, L.LdoString("function spin() " + body + " return 'went on' end"));
        LuaObject spin = L.getGlobalObject("spin");

        LuaException call = assertThrows(LuaException.class, spin::call);
        assertEquals(message, call.getMessage());

        LuaLimits.rearm(L);
        @SuppressWarnings("unchecked")
        Supplier<Object> proxy = (Supplier<Object>) spin.createProxy(Supplier.class);
        RuntimeException viaProxy = assertThrows(RuntimeException.class, proxy::get);
        assertTrue(String.valueOf(viaProxy.getMessage()).contains(message), viaProxy.toString());

        LuaLimits.rearm(L);
        Throwable[] onThread = new Throwable[1];
        Thread thread = new Thread(() -> {
            try {
                spin.call();
            } catch (Throwable e) {
                onThread[0] = e;
            }
        });
        thread.start();
        thread.join();
        assertEquals(message, onThread[0].getMessage());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "string.rep | return #string.rep('', 1e7)",
        "string.rep of a long string | return #string.rep('abcdefgh', 1e6)",
        "table.concat | local t = {} for i = 1, 2000 do t[i] = 'x' end local n = 0"
            + " for i = 1, 500 do n = n + #table.concat(t) end return n",
        "gsub's output | local s = ('x'):rep(1e4) return #(('y'):rep(100):gsub('y', function() return s end))",
        "table.sort's comparisons | local t = {} for i = 1, 2000 do t[i] = -i end"
            + " for i = 1, 20 do table.sort(t) table.sort(t, function(a, b) return a > b end) end return t[1]",
        "unpack | local t = {} for i = 1, 5000 do t[i] = i end local n = 0"
            + " for i = 1, 40 do n = n + select('#', unpack(t)) end return n",
        "concatenation of long values | local s = ('x'):rep(5e4) local n = 0"
            + " for i = 1, 400 do n = n + #(s .. i) end return n",
        "table.insert and table.remove at the front | local t = {} for i = 1, 1000 do t[i] = i end"
            + " for i = 1, 200 do table.insert(t, 1, i) table.remove(t, 1) end return #t",
        "string methods of long values | local s = ('x'):rep(5e4) local n = 0"
            + " for i = 1, 400 do n = n + #s:upper() + #s:reverse() end return n",
        "tostring and concatenation of long values | local s = ('x'):rep(5e4) local n = 0"
            + " for i = 1, 400 do n = n + #(tostring(s) .. tostring(i)) end return n",
    })
    void theWorkOfLibraryCallsCountsAgainstTheBudget(String name, String chunk) {
        sandbox(LuaOptions.builder().instructionLimit(10_000));
        assertEquals("instruction limit exceeded", outcome(chunk));
        assertEquals(LuaLimits.Trip.INSTRUCTIONS, LuaLimits.tripped(L));
    }

    /**
     * Work of the interpreter itself that grows with its operands, where nothing is allocated: a
     * result equal to an interned string, comparisons and conversions of long strings, values
     * moved by varargs and tail calls, the empty slots that next skips. Each chunk ends on the
     * budget in a sandbox, and runs to the end with its result in a default state and in a
     * sandbox without a budget.
     */
    @ParameterizedTest(name = "{0}")
    @EnabledIf(Interpreter.BUNDLED)
    @CsvSource(delimiter = '|', value = {
        "concatenation with an interned result | 50001 | local s = ('x'):rep(5e4) local t"
            + " for i = 1, 2000 do t = tostring(s) .. tostring(#s) end return #t - 4",
        "a string equal to an interned one | 50000 | local s = ('x'):rep(5e4) local t"
            + " for i = 1, 2000 do t = s:sub(1) end return #t",
        "comparison of long strings | 2000 | local s = ('x'):rep(5e4) local a, b = s .. 'a', s .. 'b'"
            + " local n = 0 for i = 1, 2000 do if a < b then n = n + 1 end end return n",
        "arithmetic on a long string | 2000 | local s = ('0'):rep(5e4) .. '1' local n = 0"
            + " for i = 1, 2000 do n = n + s end return n",
        "conversion by a library function | 2000 | local s = ('0'):rep(5e4) .. '1' local n = 0"
            + " for i = 1, 2000 do n = n + math.floor(s) end return n",
        "varargs | 2000000 | local t = {} for i = 1, 1000 do t[i] = i end"
            + " local function f(...) local n = 0 for i = 1, 2000 do n = n + select('#', ...) end return n end"
            + " return f(unpack(t))",
        "tail calls | 1000 | local t = {} for i = 1, 1000 do t[i] = i end"
            + " local function g(n, ...) if n == 0 then return select('#', ...) end return g(n - 1, ...) end"
            + " return g(2000, unpack(t))",
        "next over empty slots | 8000000 | local t = {} for i = 1, 4000 do t[i] = i end"
            + " for i = 1, 3999 do t[i] = nil end local n = 0 for i = 1, 2000 do n = n + next(t) end return n",
    })
    void theInterpretersWorkOnLongOperandsCounts(String name, String result, String chunk) {
        sandbox(LuaOptions.builder().instructionLimit(100_000));
        assertEquals("instruction limit exceeded", outcome(chunk));
        assertEquals(LuaLimits.Trip.INSTRUCTIONS, LuaLimits.tripped(L));
        L.close();

        sandbox(LuaOptions.builder());
        assertEquals("ok " + result, outcome(chunk));
        L.close();

        L = LuaStateFactory.newLuaState();
        L.openLibs();
        assertEquals("ok " + result, outcome(chunk));
    }

    @Test
    void countedLibraryCallsKeepTheirResults() {
        sandbox(LuaOptions.builder());
        assertEquals("ok 3 x-y-z 1 2 3 abab 9 1", outcome("""
                local t = {3, 1, 2} table.sort(t)
                local u = {'b', 'c', 'a'} table.sort(u, function(a, b) return a > b end)
                local ok = pcall(table.sort, {3, 2, 1}, function() return true end)
                return table.concat({#t, table.concat({'x', 'y', 'z'}, '-'), unpack(t)}, ' ')
                    .. ' ' .. string.rep('ab', 2) .. ' ' .. #table.concat({'abc', 'def', 'ghi'})
                    .. ' ' .. (u[1] == 'c' and 1 or 0)"""));
        assertNotEquals("ok", outcome("table.sort({1, 2}, 3)"));
        assertEquals("ok 0 1 2 3 2 nil wrong number of arguments to 'insert'", outcome("""
                local t = {1, 2}
                table.insert(t, 1, 0) table.insert(t, 3)
                local a, b, c = table.remove(t, 1), table.remove(t), table.remove({}, 1)
                local _, e = pcall(table.insert, t, 1, 2, 3)
                return table.concat({a, t[1], t[2], b, #t}, ' ') .. ' ' .. tostring(c) .. ' ' .. e"""));
    }

    @Test
    void aMemoryErrorIsTheReasonTrippedGives() {
        sandbox(LuaOptions.builder().memoryLimit(1 << 20));
        assertEquals("ok not enough memory", outcome(
                "local ok, e = pcall(function() local t = {} for i = 1, 1e7 do t[i] = i end end) return e"));
        assertEquals(LuaLimits.Trip.MEMORY, LuaLimits.tripped(L));
        assertEquals("ok 2", outcome("return 1 + 1"));
        LuaLimits.rearm(L);
        assertEquals(LuaLimits.Trip.NONE, LuaLimits.tripped(L));
    }

    /**
     * LuaJIT 2.1's unwinder crashes on a finaliser that raises while compiled code runs a pcall in
     * a hot loop; a sandbox runs on the interpreter and gives scripts no way to make a finaliser:
     * no newproxy, no metatable of a userdata, no jit module, and a table's __gc never runs.
     */
    @Test
    void aSandboxGivesScriptsNoFinaliserAndNoCompiler() {
        sandbox(LuaOptions.builder());
        L.pushJavaObject(new Object());
        L.setGlobal("proxy");
        assertEquals("ok nil nil nil 0", outcome("""
                local ran = 0
                for i = 1, 20000 do
                  setmetatable({}, { __gc = function() ran = ran + 1 error('in gc') end })
                  pcall(error, i)
                end
                collectgarbage()
                return tostring(newproxy) .. ' ' .. tostring(getmetatable(proxy)) .. ' '
                    .. tostring(rawget(_G, 'jit')) .. ' ' .. ran"""));
    }
}
