package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class StateHandleTest extends LuaFixture {
    private boolean runBoolean(String chunk) {
        assertEquals(0, L.LdoString(chunk), () -> L.toString(-1));
        boolean result = L.toBoolean(-1) != 0;
        L.pop(1);
        return result;
    }

    @Test
    void recordIsOnePointerWideAndKeepsItsIdentity() {
        L.getField(LuaState.LUA_REGISTRYINDEX, "__JNIEnv");
        assertEquals(LuaState.LUA_TUSERDATA, L.type(-1));
        assertEquals(8, L.objlen(-1));
        L.pop(1);
        assertEquals(0, L.LdoString("record = debug.getregistry().__JNIEnv"));
        int top = L.getTop();
        LuaState thread = L.newThread();
        thread.getTop();
        L.pop(1);
        assertEquals(top, L.getTop(), "a refresh never changes the stack height");
        assertTrue(runBoolean("return rawequal(record, debug.getregistry().__JNIEnv)"));
        assertTrue(runBoolean("return getmetatable(record) == nil"));
    }

    @ParameterizedTest
    @ValueSource(strings = {
        "debug.getregistry().__JNIEnv = io.stdout",
        "local r = debug.getregistry() for k, v in pairs(r) do"
                + " if v == r.__JNIEnv and k ~= '__JNIEnv' then r[k] = nil end end r.__JNIEnv = io.stdout",
    })
    void foreignValueUnderTheRecordKeyIsNeverWrittenInto(String tampering) {
        assertEquals(0, L.LdoString(tampering));
        L.getTop();
        L.newTable();
        L.pop(1);
        assertTrue(runBoolean("io.stdout:write('') return io.type(io.stdout) == 'file'"));
        assertTrue(runBoolean("local e = debug.getregistry().__JNIEnv"
                + " return e == io.stdout or (type(e) == 'userdata' and getmetatable(e) == nil)"));
    }

    @Test
    void newThreadIsPushedAndFoundAgain() {
        int top = L.getTop();
        LuaState thread = L.newThread();
        assertEquals(top + 1, L.getTop());
        assertEquals(LuaState.LUA_TTHREAD, L.type(-1));
        assertTrue(thread.isThread());
        assertEquals(L, thread.getMainState());
        LuaState found = L.toThread(-1);
        assertEquals(thread.getCPtrPeer(), found.getCPtrPeer());
        assertNotEquals(L.getCPtrPeer(), thread.getCPtrPeer());
        L.pushNumber(1);
        assertNull(L.toThread(-1), "a slot without a thread names no thread");
    }

    @Test
    void xmoveMovesValuesInOrderBetweenThreads() {
        LuaState thread = L.newThread();
        L.pushNumber(1);
        L.pushString("two");
        L.xmove(thread, 2);
        assertEquals(2, thread.getTop());
        assertEquals(1.0, thread.toNumber(1));
        assertEquals("two", thread.toString(2));
        int top = L.getTop();
        L.pushNumber(3);
        L.xmove(L, 1);
        assertEquals(top + 1, L.getTop(), "moving to the same thread moves nothing");
        assertThrows(IllegalArgumentException.class, () -> L.xmove(thread, 100));
    }

    @Test
    void closingThroughACoroutineClosesTheState() {
        LuaState thread = L.newThread();
        thread.close();
        assertTrue(L.isClosed());
        assertThrows(IllegalStateException.class, L::getTop);
        assertThrows(IllegalStateException.class, thread::getTop);
        L.close();
        thread.close();
    }

    @Test
    void closedStateRefusesEveryUse() {
        LuaState other = LuaState.open();
        other.close();
        other.close();
        IllegalStateException e = assertThrows(IllegalStateException.class, () -> other.LdoString("x = 1"));
        assertEquals("the Lua state is closed", e.getMessage());
        assertThrows(IllegalStateException.class, other::newThread);
    }

    @Test
    void manyStatesLiveSideBySide() {
        LuaState[] states = new LuaState[50];
        for (int i = 0; i < states.length; i++) {
            states[i] = LuaState.open();
            states[i].openBase();
            assertEquals(0, states[i].LdoString("n = " + i));
        }
        for (int i = 0; i < states.length; i++) {
            states[i].getGlobal("n");
            assertEquals(i, states[i].toInteger(-1));
            states[i].close();
        }
        assertFalse(L.isClosed());
    }
}
