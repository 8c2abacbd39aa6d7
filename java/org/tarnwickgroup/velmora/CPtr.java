package org.tarnwickgroup.velmora;

/**
 * Handle to a Lua state or coroutine thread, as the native library sees it.
 *
 * <p>{@code peer} holds the address of the state; 0 names none. The native library makes
 * handles without running a constructor, so nothing here may depend on one. Java code treats the
 * value as opaque.
 */
final class CPtr {
    private long peer;

    CPtr() {}

    long getPeer() {
        return peer;
    }

    void setPeer(long peer) {
        this.peer = peer;
    }

    /** True when this handle names no state. */
    boolean isNull() {
        return peer == 0;
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof CPtr && ((CPtr) other).peer == peer;
    }

    @Override
    public int hashCode() {
        return Long.hashCode(peer);
    }
}
