package org.tarnwickgroup.velmora;

/**
 * The lock of one Lua universe (a main state and all its coroutine threads), held while it lives:
 * {@code try (LuaLock held = L.lock()) { ... }}. Every method of {@link LuaState}, {@link
 * LuaObject} and the Lua-backed interface proxies takes it for itself; hold it explicitly to make
 * a sequence of operations atomic against other Java threads. It is reentrant.
 */
public final class LuaLock implements AutoCloseable {
    private final LuaState main;
    private boolean held = true;

    LuaLock(LuaState main) {
        this.main = main;
    }

    /** Releases the lock; a second call does nothing. */
    @Override
    public void close() {
        if (held) {
            held = false;
            main.unlockState();
        }
    }
}
