package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * What keeps Java objects alive across the two heaps, and what lets them go: proxies whose
 * finaliser a script removed or replaced, and Lua tables that implement an interface and hold
 * their own proxy.
 */
class LeakTest extends ModuleFixture {
    /** The error of the raising finaliser that a case installs. */
    private static final String RAISED = "raised by __gc";

    private final List<WeakReference<Object>> watched = new ArrayList<>();

    /** watch(x): remembers weakly the Java object behind the proxy x. */
    private void installWatch() {
        L.pushJavaFunction(() -> {
            watched.add(new WeakReference<>(L.getObjectFromUserdata(2)));
            return 0;
        });
        L.setGlobal("watch");
    }

    /** Collects on both sides until every watched object is gone; how many are left. */
    static int uncollected(LuaState L, List<WeakReference<Object>> watched) throws InterruptedException {
        int left = watched.size();
        for (int round = 0; round < 50 && left > 0; round++) {
            // A call from Lua into Java gives back the references of collected handles.
            // A finaliser that raises ends a full collection early: collect until one completes.
            // It may raise at any allocation, the loading of this chunk included: that round
            // ends with its error, and the next goes on.
            int status = L.LdoString("repeat until pcall(collectgarbage) velmora.bindClass('java.lang.Object')"
                    + " repeat until pcall(collectgarbage)");
            String error = status == 0 ? null : L.toString(-1);
            L.setTop(0);
            assertTrue(error == null || error.endsWith(": " + RAISED), error);
            System.gc();
            Thread.sleep(20);
            left = (int) watched.stream().filter(reference -> reference.get() != null).count();
        }
        return left;
    }

    /**
     * A class whose members the state has learnt (a field read in C, a method called with passed
     * arguments, a static field) does not keep its class loader alive once no proxy holds an
     * object of it: the state itself stays open.
     */
    @Test
    void whatAStateLearntOfAClassLetsItsLoaderGo() throws Exception {
        List<WeakReference<Object>> loaders = new ArrayList<>();
        useAClassOfItsOwnLoader(loaders);
        assertEquals(0, uncollected(L, loaders));
        assertEquals("7", lastResult("return velmora.bindClass('java.lang.Math'):max(3, 7)"));
    }

    /** In a method of its own, so that no local variable of the test holds the class. */
    private void useAClassOfItsOwnLoader(List<WeakReference<Object>> loaders) throws Exception {
        URL tests = KeptPathSample.class.getProtectionDomain().getCodeSource().getLocation();
        try (URLClassLoader loader = new URLClassLoader(new URL[] {tests}, ClassLoader.getPlatformClassLoader())) {
            Class<?> sample = loader.loadClass(KeptPathSample.class.getName());
            assertTrue(sample != KeptPathSample.class, "the class comes from the loader of its own");
            loaders.add(new WeakReference<>(loader));
            L.pushJavaObject(sample.getConstructor().newInstance());
            L.setGlobal("s");
            assertEquals("42 43 0.25 0.25", lastResult("local r = {} for i = 1, 3 do"
                    + " r[1] = s.count r[2] = s:addInt(s.count, 1) r[3] = s.RATE r[4] = s:getClass().RATE end"
                    + " s = nil collectgarbage() return table.concat(r, ' ')"));
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        __gc removed               | getmetatable(o).__gc = nil
        __gc replaced              | getmetatable(o).__gc = function() end
        __gc replaced by a raiser  | getmetatable(o).__gc = function() error('raised by __gc') end
        metatable replaced         | debug.setmetatable(o, {})
        metatable taken away       | debug.setmetatable(o, nil)
        """)
    void everyProxyReleasesItsObjectWhateverItsMetatableBecame(String what, String change)
            throws InterruptedException {
        installWatch();
        // A finaliser that raises may do so at any allocation: each pcall goes on where the last stopped.
        assertEquals(0, L.LdoString("local i = 0 local function make() while i < 2000 do i = i + 1"
                + " local o = velmora.newInstance('java.lang.StringBuilder', 'x') watch(o) " + change + " end end"
                + " while i < 2000 do pcall(make) end"), () -> L.toString(-1));
        assertEquals(0, uncollected(L, watched));
    }

    @Test
    void proxiesOfTheStateReleaseTheirObjectsWhenItCloses() throws InterruptedException {
        installWatch();
        assertEquals(0, L.LdoString("kept = {} for i = 1, 2000 do local o = velmora.newInstance('java.util.ArrayList')"
                + " watch(o) kept[i] = o if i % 2 == 0 then getmetatable(o).__gc = nil end end"));
        L.close();
        L = LuaStateFactory.newLuaState();
        L.openBase();
        assertEquals(0, uncollected(L, watched));
    }

    // ------------------------------------------------------------------------------------------
    // A Lua table that implements an interface and holds its own proxy is a cycle through both
    // heaps: the proxy's handle anchors the table, the table's function holds the Lua proxy, and
    // that holds the Java proxy. Neither collector sees the whole cycle, so it lives as long as
    // the state, unless the script holds its proxy weakly or Java closes the handle.

    private static final String CYCLE = "local impl = {} local p = velmora.createProxy('java.lang.Runnable', impl)"
            + " function impl.run() return p end watch(p)";

    @Test
    void aTableHoldingItsOwnProxyLivesAsLongAsTheState() throws InterruptedException {
        installWatch();
        assertEquals(0, L.LdoString("for i = 1, 200 do " + CYCLE + " end"));
        assertEquals(200, uncollected(L, watched), "the cycle is not collected while the state is open");
        L.close();
        L = LuaStateFactory.newLuaState();
        L.openBase();
        assertEquals(0, uncollected(L, watched), "closing the state releases every cycle");
    }

    @Test
    void aTableHoldingItsOwnProxyWeaklyIsCollected() throws InterruptedException {
        installWatch();
        assertEquals(0, L.LdoString("for i = 1, 2000 do local impl = {}"
                + " local self = setmetatable({}, {__mode = 'v'})"
                + " local p = velmora.createProxy('java.lang.Runnable', impl) self.p = p"
                + " function impl.run() return self.p end watch(p) end"), () -> L.toString(-1));
        assertEquals(0, uncollected(L, watched));
    }

    @Test
    void closingTheHandleOfAProxyMadeInJavaBreaksTheCycle() throws InterruptedException {
        List<LuaObject> handles = new ArrayList<>();
        for (int i = 0; i < 2000; i++) {
            assertEquals(0, L.LdoString("impl = {} function impl.run() return impl.self end"));
            L.getGlobal("impl");
            LuaObject impl = LuaObject.fromStack(L, -1);
            L.pop(1);
            Object proxy = impl.createProxy(Runnable.class);
            watched.add(new WeakReference<>(proxy));
            L.getGlobal("impl");
            L.pushJavaObject(proxy);
            L.setField(-2, "self");
            L.pop(1);
            handles.add(impl);
        }
        assertEquals(0, L.LdoString("impl = nil"));
        handles.forEach(LuaObject::close);
        assertEquals(0, uncollected(L, watched));
    }

    @Test
    void manyCyclesOfAClosedStateAreAllCollectable() throws InterruptedException {
        installWatch();
        assertEquals(0, L.LdoString("for i = 1, 5000 do " + CYCLE + " end"));
        L.close();
        L = LuaStateFactory.newLuaState();
        L.openBase();
        assertEquals(0, uncollected(L, watched));
        assertTrue(watched.size() == 5000);
    }
}
