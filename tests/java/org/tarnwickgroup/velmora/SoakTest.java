package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryUsage;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Long runs on one state: calls in both directions, proxies made and collected, states opened
 * and closed; memory stays flat on both heaps and in the process. The test command runs a
 * twentieth of the full sizes; scripts/soak.sh runs them whole (-Dvelmora.soak.scale=1).
 * Each run prints its figures.
 */
class SoakTest extends ModuleFixture {
    private static final int SCALE = Integer.getInteger("velmora.soak.scale", 20);
    private static final int ROUNDS = 10;
    // Tolerances for growth between the end of the first round and the end of the run.
    private static final double LUA_KIB = 64;
    private static final long JAVA_BYTES = 16L << 20;
    private static final long RESIDENT_BYTES = 64L << 20;

    /**
     * Memory in use after full collections: Lua KiB, Java heap bytes, and resident bytes
     * outside the Java heap (the heap's committed pages count as its own, however few it uses).
     */
    private record Memory(double lua, long java, long resident) {
        @Override
        public String toString() {
            return String.format("Lua %.0f KiB, Java heap %d MiB, resident beyond the heap %d MiB", lua, java >> 20, resident >> 20);
        }
    }

    /** The least of a few samples: the compilers and the collector hold memory for a while. */
    private Memory measure() throws IOException {
        L.gc(LuaState.LUA_GCCOLLECT, 0);
        double lua = L.getGcCount() + L.gc(LuaState.LUA_GCCOUNTB, 0) / 1024.0;
        long java = Long.MAX_VALUE;
        long resident = Long.MAX_VALUE;
        for (int sample = 0; sample < 3; sample++) {
            System.gc();
            MemoryUsage heap = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage();
            String[] statm = Files.readString(Path.of("/proc/self/statm")).trim().split(" ");
            java = Math.min(java, heap.getUsed());
            resident = Math.min(resident, Long.parseLong(statm[1]) * 4096 - heap.getCommitted());
        }
        return new Memory(lua, java, resident);
    }

    /** Runs the round ROUNDS times; asserts that memory after the last is that after the first. */
    private void soak(String what, long total, Runnable round) throws IOException, InterruptedException {
        long start = System.nanoTime();
        round.run();
        Memory first = measure();
        for (int i = 1; i < ROUNDS; i++) {
            round.run();
        }
        Memory last = measure();
        // The collector gives heap pages back to the system a while after it shrank the heap:
        // resident memory that grew only for that falls again when measured once more.
        for (int retry = 0; retry < 10 && last.resident() - first.resident() >= RESIDENT_BYTES; retry++) {
            Thread.sleep(200);
            last = measure();
        }
        Memory end = last;
        System.out.printf("soak %s: %d in %.1f s; after round 1: %s; after round %d: %s%n", what, total,
                (System.nanoTime() - start) / 1e9, first, ROUNDS, end);
        assertTrue(end.lua() - first.lua() < LUA_KIB, () -> what + ": " + first + " -> " + end);
        assertTrue(end.java() - first.java() < JAVA_BYTES, () -> what + ": " + first + " -> " + end);
        assertTrue(end.resident() - first.resident() < RESIDENT_BYTES, () -> what + ": " + first + " -> " + end);
    }

    @Test
    void callsFromLuaIntoJava() throws IOException, InterruptedException {
        int perRound = 10_000_000 / SCALE / ROUNDS;
        L.pushJavaObject(new StringBuilder("soak"));
        L.setGlobal("sb");
        L.pushJavaFunction(() -> {
            L.pushNumber(L.toNumber(2) + 1);
            return 1;
        });
        L.setGlobal("inc");
        assertEquals(0, L.LdoString("function round(n) local Math, s = velmora.bindClass('java.lang.Math'), 0"
                + " for i = 1, n / 4 do s = s + sb:length() + Math:abs(-i) + inc(i) + sb:charAt(0) end return s end"));
        soak("Lua-to-Java calls", perRound * (long) ROUNDS, () -> {
            L.getGlobal("round");
            L.pushNumber(perRound);
            L.call(1, 0);
        });
    }

    @Test
    void callsFromJavaIntoLua() throws IOException, InterruptedException {
        int perRound = 10_000_000 / SCALE / ROUNDS;
        assertEquals(0, L.LdoString("function add(a, b) return a + b end"));
        L.getGlobal("add");
        LuaObject add = LuaObject.fromStack(L, -1);
        L.pop(1);
        soak("Java-to-Lua calls", perRound * (long) ROUNDS, () -> {
            for (int i = 0; i < perRound; i += 2) {
                L.getGlobal("add");
                L.pushNumber(i);
                L.pushNumber(1);
                L.call(2, 1);
                L.pop(1);
                assertEquals(i + 2.0, ((Number) add.call(i, 2)[0]).doubleValue());
            }
        });
    }

    @Test
    void proxiesMadeAndCollected() throws IOException, InterruptedException {
        int perRound = 1_000_000 / SCALE / ROUNDS;
        List<WeakReference<Object>> sampled = new ArrayList<>();
        L.pushJavaFunction(() -> {
            sampled.add(new WeakReference<>(L.getObjectFromUserdata(2)));
            return 0;
        });
        L.setGlobal("sample");
        assertEquals(0, L.LdoString("function round(n) for i = 1, n do"
                + " local o = velmora.newInstance('java.lang.StringBuilder', 'x') o:append(i)"
                + " if i % 1000 == 0 then sample(o) getmetatable(o).__gc = nil end end end"));
        soak("proxies", perRound * (long) ROUNDS, () -> {
            L.getGlobal("round");
            L.pushNumber(perRound);
            L.call(1, 0);
        });
        assertEquals(0, LeakTest.uncollected(L, sampled), "every sampled object became collectable");
        assertEquals(1_000_000 / SCALE / 1000, sampled.size());
    }

    @Test
    void statesOpenedAndClosed() throws IOException, InterruptedException {
        int perRound = 100_000 / SCALE / ROUNDS;
        soak("states", perRound * (long) ROUNDS, () -> {
            for (int i = 0; i < perRound; i++) {
                LuaState state = LuaStateFactory.newLuaState();
                state.openLibs();
                state.pushJavaObject(new Object());
                state.setGlobal("o");
                assertEquals(0, state.LdoString("o:hashCode()"));
                state.close();
            }
        });
    }
}
