package org.tarnwickgroup.velmora;

import java.lang.ref.Cleaner;

/**
 * What Java keeps for a main state beside its {@link LuaState}: its index among the states that
 * callbacks find, the policy of its scripts' access to Java, its sandbox limits, and the release
 * of its native state. It holds no reference to the {@code LuaState}, so that a state that the
 * program drops without closing it can be collected: the runtime is then the state's cleaning
 * action, and closes the native state, freeing its memory and the Java objects its proxies held.
 * A state that nothing reaches runs no Lua code and holds no lock, so the close needs none.
 */
final class StateRuntime implements Runnable {
    private static final Cleaner CLEANER = Cleaner.create();

    private final CPtr handle;
    private final Cleaner.Cleanable cleanable;

    /** The index under which callbacks find the state, or -1 before it is registered. */
    private volatile int stateIndex = -1;

    /** The policy of the state's access to Java; null for none. Set once, at registration. */
    private volatile AccessPolicy policy;

    /** The sandbox limits of the state, made on first use; freed once this runtime is gone. */
    private LuaLimits.Limits limits;

    private boolean nativeClosed;

    /** The runtime of a new main state, whose native state it closes if the state is dropped. */
    StateRuntime(LuaState state, CPtr handle) {
        this.handle = handle;
        this.cleanable = CLEANER.register(state, this);
    }

    int stateIndex() {
        return stateIndex;
    }

    void register(int index, AccessPolicy accessPolicy) {
        policy = accessPolicy;
        stateIndex = index;
    }

    AccessPolicy policy() {
        return policy;
    }

    /** The sandbox limits, made by {@code make} on first use. */
    synchronized LuaLimits.Limits limits(java.util.function.Supplier<LuaLimits.Limits> make) {
        if (limits == null) {
            limits = make.get();
        }
        return limits;
    }

    /** The limits if some were made, else null. */
    synchronized LuaLimits.Limits limitsIfAny() {
        return limits;
    }

    /**
     * Closes the native state now, under the state's lock ({@link LuaState#close()}); a close
     * that the native side refuses (Lua code runs on the calling thread) leaves it open.
     */
    void close() {
        synchronized (this) {
            if (nativeClosed) {
                return;
            }
            LuaState.closeNative(handle);
            nativeClosed = true;
        }
        LuaStateFactory.forget(stateIndex, this);
        cleanable.clean();
    }

    /** The cleaning action of a state dropped open; call {@link #close()} instead. */
    @Override
    public void run() {
        synchronized (this) {
            if (nativeClosed) {
                return;
            }
            nativeClosed = true;
            LuaState.closeNative(handle);
        }
        LuaStateFactory.forget(stateIndex, this);
    }
}
