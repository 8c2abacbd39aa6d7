package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import org.junit.jupiter.api.Test;

/**
 * A state that the program drops without closing it is collected, and its cleaner closes the
 * native state: the Java objects that its proxies held are let go, and its index is free again.
 */
class AbandonedStateTest {
    /** Makes a state whose proxy holds the object, with a megabyte of Lua memory; drops it. */
    private static WeakReference<LuaState> abandon(Object held, int[] index) {
        LuaState L = LuaStateFactory.newLuaState();
        L.openLibs();
        L.pushJavaObject(held);
        L.setGlobal("held");
        L.LdoString("big = string.rep('x', 1 << 20)");
        index[0] = L.getStateIndex();
        return new WeakReference<>(L);
    }

    private static boolean collectedWithin(WeakReference<?> reference) throws InterruptedException {
        for (int i = 0; i < 200 && reference.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        return reference.get() == null;
    }

    @Test
    void aDroppedStateIsCollectedAndClosed() throws InterruptedException {
        int[] index = new int[1];
        Object held = new Object();
        WeakReference<Object> heldObject = new WeakReference<>(held);
        WeakReference<LuaState> state = abandon(held, index);
        held = null;
        assertTrue(collectedWithin(state), "the dropped state is collected");
        // The cleaner closes the native state on its own thread; its proxies' finalisers then
        // give the object back.
        assertTrue(collectedWithin(heldObject), "the native state was closed, its proxy released");
        for (int i = 0; i < 200 && LuaStateFactory.getExistingState(index[0]) != null; i++) {
            Thread.sleep(10);
        }
        assertNull(LuaStateFactory.getExistingState(index[0]), "the state's index is free");
    }
}
