package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class BridgeProxyTest extends LuaFixture {
    private static final String NOT_A_PROXY = "Index is not a java object";
    private static final String RELEASED = "Java object has been released";

    @BeforeEach
    void openVelmora() {
        L.openVelmora(LuaStateFactory.register(L));
    }

    /** Pushes a proxy of a new object and gives a weak reference to that object. */
    private static WeakReference<Object> pushFreshObject(LuaState state) {
        Object object = new Object();
        state.pushJavaObject(object);
        return new WeakReference<>(object);
    }

    private static void awaitCollected(WeakReference<?> reference) throws InterruptedException {
        for (int i = 0; i < 100 && reference.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        assertNull(reference.get(), "the Java object is still held");
    }

    private static void pushFunctionProxyOf(LuaState state, Object object) throws Exception {
        Method push = LuaState.class.getDeclaredMethod("_pushJavaFunction", CPtr.class, Object.class);
        push.setAccessible(true);
        push.invoke(null, state.handle(), object);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        object proxy              | return obj                                          | true
        function proxy            | return fn                                           | true
        class proxy               | return velmora.bindClass('java.lang.String')        | true
        proxy with false marker   | getmetatable(obj).__IsJavaObject = false return obj | true
        proxy without marker      | getmetatable(obj).__IsJavaObject = nil return obj   | false
        file handle               | return io.stdout                                    | false
        table with the metatable  | return setmetatable({}, getmetatable(obj))          | false
        number                    | return 42                                           | false
        """)
    void markerTestRecognisesGenuineProxiesOnly(String what, String chunk, boolean isProxy) {
        L.pushJavaObject("text");
        L.setGlobal("obj");
        L.pushJavaFunction(() -> 0);
        L.setGlobal("fn");
        assertEquals(0, L.LdoString(chunk), () -> L.toString(-1));
        assertEquals(isProxy, L.isObject(-1));
        if (isProxy) {
            assertNotNull(L.getObjectFromUserdata(-1));
        } else {
            LuaException e = assertThrows(LuaException.class, () -> L.getObjectFromUserdata(-1));
            assertEquals(NOT_A_PROXY, e.getMessage());
        }
    }

    @Test
    void slotsAboveTheTopHoldNoProxy() {
        int top = L.getTop();
        assertFalse(L.isObject(top + 1));
        assertFalse(L.isJavaFunction(top + 1));
        LuaException e = assertThrows(LuaException.class, () -> L.getObjectFromUserdata(top + 1));
        assertEquals(NOT_A_PROXY, e.getMessage());
        assertThrows(IllegalArgumentException.class, () -> L.isObject(-(top + 1)));
        assertEquals(top, L.getTop());
    }

    @Test
    void proxiesGiveBackWhatTheyHold() throws Exception {
        JavaFunction function = () -> 0;
        L.pushJavaFunction(function);
        assertSame(function, L.getObjectFromUserdata(-1));
        assertTrue(L.isJavaFunction(-1));
        L.pushJavaObject(function);
        assertTrue(L.isJavaFunction(-1), "the answer depends on the object, not on the shape");
        pushFunctionProxyOf(L, "not callable");
        assertTrue(L.isObject(-1));
        assertFalse(L.isJavaFunction(-1));
        assertEquals(0, L.LdoString("return velmora.bindClass('java.lang.StringBuilder')"));
        assertSame(StringBuilder.class, L.getObjectFromUserdata(-1));
        L.pushJavaObject(null);
        assertTrue(L.isObject(-1));
        assertFalse(L.isJavaFunction(-1));
        assertNull(L.getObjectFromUserdata(-1));
    }

    @Test
    void twoProxiesOfOneObjectAreDistinctButEqual() {
        Object object = new Object();
        L.pushJavaObject(object);
        L.setGlobal("a");
        L.pushJavaObject(object);
        L.setGlobal("b");
        assertEquals("true false false",
                result("return tostring(a == b) .. ' ' .. tostring(getmetatable(a) == getmetatable(b))"
                        + " .. ' ' .. tostring(rawequal(a, b))"));
        L.getGlobal("a");
        L.getGlobal("b");
        assertSame(L.getObjectFromUserdata(-1), L.getObjectFromUserdata(-2));
    }

    @Test
    void closingReleasesEveryReferenceOnce() throws InterruptedException {
        LuaState state = LuaState.open();
        state.openBase();
        WeakReference<Object> first = pushFreshObject(state);
        WeakReference<Object> second = pushFreshObject(state);
        state.pushValue(-2);
        state.setGlobal("kept");
        System.gc();
        assertNotNull(first.get(), "a live proxy holds its object");
        state.close();
        awaitCollected(first);
        awaitCollected(second);
    }

    @Test
    void finaliserCalledByHandReleasesOnceAndLeavesARefusingProxy() throws InterruptedException {
        WeakReference<Object> object = pushFreshObject(L);
        L.setGlobal("obj");
        assertEquals("0", result("local gc = getmetatable(obj).__gc return select('#', gc(obj)) + select('#', gc(obj))"));
        awaitCollected(object);
        assertEquals(RELEASED, result("return select(2, pcall(function() return obj.field end))"));
        assertEquals(RELEASED, result("return select(2, pcall(function() return obj:method() end))"));
        assertEquals(RELEASED, result("return select(2, pcall(velmora.new, obj))"));
        L.getGlobal("obj");
        assertTrue(L.isObject(-1));
        assertFalse(L.isJavaFunction(-1));
        LuaException e = assertThrows(LuaException.class, () -> L.getObjectFromUserdata(-1));
        assertEquals(RELEASED, e.getMessage());
        L.pop(1);
        assertEquals("0", result("obj = nil collectgarbage() return collectgarbage('count') * 0"));
    }

    @Test
    void releasedFunctionAndClassProxiesRefuseToo() {
        L.pushJavaFunction(() -> 0);
        L.setGlobal("fn");
        assertEquals(RELEASED + " " + RELEASED, result(
                "local Cls = velmora.bindClass('java.lang.Math')"
                + " getmetatable(fn).__gc(fn) getmetatable(Cls).__gc(Cls)"
                + " return select(2, pcall(fn)) .. ' ' .. select(2, pcall(function() return Cls.PI end))"));
    }

    @Test
    void finaliserIgnoresWhatIsNoProxy() {
        L.pushJavaObject("text");
        L.setGlobal("obj");
        assertEquals("0 file", result(
                "local gc = getmetatable(obj).__gc"
                + " return select('#', gc(42)) + select('#', gc()) + select('#', gc(io.stdout))"
                + " .. ' ' .. io.type(io.stdout)"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        index                 | return fake.toString                                  | Not a valid Java Object.
        method call           | return fake:toString()                                | Not a valid Java Object.
        method closure        | local f = obj.toString return f(fake)                 | Not a valid OO function call.
        class index           | return getmetatable(Cls).__index(fake, 'PI')          | Not a valid java class.
        class index of object | return getmetatable(Cls).__index(obj, 'PI')           | Not a valid java class.
        function call         | return getmetatable(fn).__call(fake)                  | Not a java Function.
        new                   | return velmora.new(fake)                              | Argument not a valid Java Class.
        """)
    void dressedUpUserdataIsNoProxy(String what, String use, String message) {
        L.pushJavaObject("text");
        L.setGlobal("obj");
        L.pushJavaFunction(() -> 0);
        L.setGlobal("fn");
        for (String dress : new String[] {
                "fake = io.stdout debug.setmetatable(fake, getmetatable(obj))",
                "fake = newproxy(true) debug.setmetatable(fake, getmetatable(obj))",
                "fake = newproxy(true) for k, v in pairs(getmetatable(obj)) do getmetatable(fake)[k] = v end"}) {
            assertEquals(message, result("Cls = velmora.bindClass('java.lang.Math') " + dress
                    + " return select(2, pcall(function() " + use + " end))"), dress);
            assertEquals("0", result("return select('#', getmetatable(obj).__gc(fake))"));
            L.getGlobal("fake");
            assertFalse(L.isObject(-1));
            assertFalse(L.isJavaFunction(-1));
            assertThrows(LuaException.class, () -> L.getObjectFromUserdata(-1));
            L.pop(1);
        }
        assertEquals("ok", result("collectgarbage() return 'ok'"));
    }
}
