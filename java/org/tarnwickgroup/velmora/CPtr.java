package org.tarnwickgroup.velmora;

/**
 * Handle to a Lua state or coroutine thread, as the native library sees it.
 *
 * <p>{@code peer} holds the address of the state; 0 names none. The native library makes
 * handles without running a constructor, so nothing here may depend on one. Java code treats the
 * value as opaque.
 */
public class CPtr {
    private long peer;
    /**
     * The number with which the latest call from Lua into Java answered, when its answer was
     * one number: the native side reads it at once, under the state's lock.
     */
    private double result;

    CPtr() {}

    long getPeer() {
        return peer;
    }

    void setPeer(long peer) {
        this.peer = peer;
    }

    void setResult(double result) {
        this.result = result;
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
