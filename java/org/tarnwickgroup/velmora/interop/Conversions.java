package org.tarnwickgroup.velmora.interop;

import org.tarnwickgroup.velmora.LuaState;

/** Conversions between Lua values and Java objects. */
public final class Conversions {
    private Conversions() {}

    public static void push(LuaState L, Object value) {
        throw new UnsupportedOperationException("not yet");
    }

    public static Object toJava(LuaState L, int index) {
        throw new UnsupportedOperationException("not yet");
    }
}
