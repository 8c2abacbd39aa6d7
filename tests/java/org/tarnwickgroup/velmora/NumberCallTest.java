package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The calls of a Lua function with numbers that answer a number: their results, their errors as
 * {@link LuaObject#call} gives them, closed handles and states, other threads, sandbox limits.
 */
class NumberCallTest extends ModuleFixture {

    private LuaObject function(String expression) {
        assertEquals(0, L.LdoString("return " + expression), () -> L.toString(-1));
        try {
            return LuaObject.fromStack(L, -1);
        } finally {
            L.pop(1);
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "function(x) return x + 1 end | 41 | 42",
        "function(x) return x, 'more', {} end | 2.5 | 2.5",
        "function(x) return -x end | 0 | -0.0",
        "function(x) return x / 0 end | 1 | Infinity",
        "function(x) return 2 ^ 53 + x end | 0 | 9007199254740992",
        "function(x) return tonumber('0x10') end | 0 | 16",
    })
    void oneNumberInOneNumberOut(String expression, double argument, double expected) {
        try (LuaObject f = function(expression)) {
            for (int round = 0; round < 2; round++) {
                assertEquals(expected, f.callNumber(argument));
            }
        }
        assertEquals(0, L.getTop());
    }

    @Test
    void twoNumbersAndNaN() {
        assertEquals(0.75, function("function(a, b) return a / b end").callNumber(3, 4));
        assertEquals(2, function("function(...) return select('#', ...) end").callNumber(0, 0));
        assertTrue(Double.isNaN(function("function(x) return x - x end").callNumber(Double.POSITIVE_INFINITY)));
        assertTrue(Double.isNaN(function("function(x) return x end").callNumber(Double.NaN)));
        assertEquals(0, L.getTop());
    }

    @ParameterizedTest
    @ValueSource(strings = {"function() end", "function() return nil, 1 end", "function() return '3' end",
        "function() return true end", "function() return {} end", "function() return print end",
        "function() return seven end"})
    void aFirstResultThatIsNoNumberIsRefused(String expression) {
        L.pushJavaObject(Integer.valueOf(7));
        L.setGlobal("seven");
        LuaException refused = assertThrows(LuaException.class, () -> function(expression).callNumber(1));
        assertTrue(refused.getMessage().startsWith("the first result of the Lua call is not a number: cannot convert "),
                refused.getMessage());
        assertEquals(0, L.getTop());
        assertEquals(2, function("function(x) return x * 2 end").callNumber(1));
    }

    /** The same function's failure through call and through callNumber. */
    private void sameFailure(LuaObject f) {
        LuaException called = assertThrows(LuaException.class, () -> f.call(1));
        LuaException numbered = assertThrows(LuaException.class, () -> f.callNumber(1));
        assertEquals(called.getMessage(), numbered.getMessage());
        assertEquals(called.getStatus(), numbered.getStatus());
        assertEquals(called.getLuaTraceback(), numbered.getLuaTraceback());
        assertEquals(called.getCause() == null ? null : called.getCause().getClass(),
                numbered.getCause() == null ? null : numbered.getCause().getClass());
        assertEquals(0, L.getTop());
    }

    @Test
    void errorsComeAsCallGivesThem() {
        LuaObject deep = (LuaObject) LuaObject.load(L, "local function inner() error('deep') end\n"
                + "return function(x) inner() end", "=chunk").call()[0];
        sameFailure(deep);
        LuaException failure = assertThrows(LuaException.class, () -> deep.callNumber(1));
        assertEquals("chunk:1: deep", failure.getMessage());
        assertEquals(LuaState.LUA_ERRRUN, failure.getStatus());
        assertTrue(failure.getLuaTraceback().startsWith("stack traceback:\n\t[C]: in function 'error'"),
                failure.getLuaTraceback());

        sameFailure(function("function() error({}) end"));
        sameFailure(function("function() error(42, 0) end"));
        sameFailure(function("function(x) return x + nil end"));
        LuaObject parse = function("function() return velmora.bindClass('java.lang.Integer'):parseInt('x') end");
        sameFailure(parse);
        LuaException javaFailure = assertThrows(LuaException.class, () -> parse.callNumber(0));
        assertEquals("For input string: \"x\"", javaFailure.getMessage());
        assertInstanceOf(NumberFormatException.class, javaFailure.getCause());
    }

    @Test
    void aFailureTheScriptCaughtIsNoCause() {
        L.pushJavaFunction(() -> {
            throw new IllegalStateException("same text");
        });
        L.setGlobal("failing");
        LuaException failure = assertThrows(LuaException.class,
                () -> function("function() pcall(failing) velmora.bindClass('java.lang.Math'):abs(1)"
                        + " error('same text', 0) end").callNumber(0));
        assertEquals("same text", failure.getMessage());
        assertNull(failure.getCause());
    }

    @Test
    void aStateWithoutTheModuleCallsAlike() {
        try (LuaState plain = LuaState.open()) {
            plain.openLibs();
            plain.LdoString("return function(a, b) return a * b end, function() error('no', 0) end");
            LuaObject times = LuaObject.fromStack(plain, 1);
            LuaObject fails = LuaObject.fromStack(plain, 2);
            plain.setTop(0);
            assertEquals(12, times.callNumber(3, 4));
            assertEquals("no", assertThrows(LuaException.class, () -> fails.callNumber(0)).getMessage());
            assertEquals(0, plain.getTop());
        }
    }

    @Test
    void closedHandlesAndStatesAreRefusedAsCallRefusesThem() {
        LuaObject f = function("function(x) return x end");
        f.close();
        assertEquals("the LuaObject has been closed",
                assertThrows(IllegalStateException.class, () -> f.callNumber(1)).getMessage());
        LuaState other = LuaStateFactory.newLuaState();
        other.openLibs();
        other.LdoString("return function(x) return x end");
        LuaObject g = LuaObject.fromStack(other, -1);
        other.close();
        String called = assertThrows(IllegalStateException.class, () -> g.call(1)).getMessage();
        assertEquals(called, assertThrows(IllegalStateException.class, () -> g.callNumber(1)).getMessage());
        assertEquals(called, assertThrows(IllegalStateException.class, () -> g.callNumber(1, 2)).getMessage());
    }

    @Test
    void threadsTakeTurns() throws Exception {
        L.LdoString("count = 0");
        LuaObject bump = function("function(x) local t = {} for i = 1, 10 do t[i] = i end count = count + x return count end");
        int rounds = 2000;
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 3; t++) {
            Thread thread = new Thread(() -> {
                for (int i = 0; i < rounds; i++) {
                    bump.callNumber(1);
                }
            });
            threads.add(thread);
            thread.start();
        }
        for (int i = 0; i < rounds; i++) {
            bump.callNumber(2);
        }
        for (Thread thread : threads) {
            thread.join();
        }
        assertEquals(5 * rounds, bump.callNumber(0));
        assertEquals(0, L.getTop());
    }

    @Test
    void callsFromJavaThatLuaCalledRunOnTheSameAndOnOtherThreads() throws Exception {
        LuaObject twice = function("function(x) return 2 * x end");
        LuaObject fails = function("function() error('on a guest', 0) end");
        AtomicReference<Object> elsewhere = new AtomicReference<>();
        L.pushJavaFunction(() -> {
            double here = twice.callNumber(L.toNumber(2));
            Thread other = new Thread(() -> {
                try {
                    double there = twice.callNumber(here);
                    String failure = assertThrows(LuaException.class, () -> fails.callNumber(0)).getMessage();
                    elsewhere.set(there + " " + failure);
                } catch (Throwable e) {
                    elsewhere.set(e);
                }
            });
            other.start();
            try {
                other.join();
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
            L.pushNumber(here);
            return 1;
        });
        L.setGlobal("viaJava");
        assertEquals(6, function("function(x) return viaJava(x) end").callNumber(3));
        assertEquals("12.0 on a guest", elsewhere.get());
        assertEquals(0, L.getTop());
    }

    @ParameterizedTest
    @CsvSource({"instructions, instruction limit exceeded", "interrupt, interrupted"})
    void aSpentBudgetOrAnInterruptEndsTheCallWithItsMessage(String trip, String message) {
        try (LuaState sandbox = LuaStateFactory.newLuaState(LuaOptions.builder()
                .instructionLimit(trip.equals("instructions") ? 50_000 : 0).build())) {
            LuaLimits.rearm(sandbox);
            sandbox.pushJavaFunction(() -> {
                LuaLimits.interrupt(sandbox);
                return 0;
            });
            sandbox.setGlobal("stop");
            String body = trip.equals("instructions") ? "while true do end" : "stop() while true do end";
            assertEquals(0, sandbox.LdoString("function spin(x) " + body + " return x end"
                    + " function double(x) return 2 * x end"));
            LuaObject spin = sandbox.getGlobalObject("spin");
            LuaException called = assertThrows(LuaException.class, () -> spin.call(1));
            LuaLimits.rearm(sandbox);
            LuaException numbered = assertThrows(LuaException.class, () -> spin.callNumber(1));
            assertEquals(message, numbered.getMessage());
            assertEquals(called.getMessage(), numbered.getMessage());
            assertEquals(called.getStatus(), numbered.getStatus());
            LuaLimits.rearm(sandbox);
            assertEquals(4, sandbox.getGlobalObject("double").callNumber(2));
            assertEquals(0, sandbox.getTop());
        }
    }
}
