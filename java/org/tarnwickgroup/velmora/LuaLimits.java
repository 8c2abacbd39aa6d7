package org.tarnwickgroup.velmora;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.util.function.LongUnaryOperator;

/**
 * The limits of Lua states: the instruction budget and interruption of sandboxed states (made
 * by {@link LuaStateFactory#newLuaState(LuaOptions)}), their memory in use, and the refusal of
 * precompiled chunks, which any state can be given.
 *
 * <p>A run that spends its budget, or that {@link #interrupt} ends, fails with a Lua error
 * ("instruction limit exceeded", "interrupted") that scripts cannot get past: the error comes
 * again at every following instruction, in message handlers too, until control is back in Java.
 * The state then refuses to run Lua code until {@link #rearm} (a Java call that ran a message
 * handler reports {@link LuaState#LUA_ERRERR}; {@link #tripped} tells why).
 *
 * <table>
 *   <caption>Which exception comes from which condition</caption>
 *   <tr><th>condition</th><th>exception</th></tr>
 *   <tr><td>the state is no sandbox (for {@link #interrupt}, {@link #instructionsUsed},
 *       {@link #tripped}, {@link #rearm})</td><td>{@link IllegalArgumentException}</td></tr>
 *   <tr><td>the state is closed (for the methods that reach the state)</td><td>{@link
 *       IllegalStateException}</td></tr>
 *   <tr><td>a Lua error while the libraries open or garbage is collected</td><td>{@link
 *       LuaException}</td></tr>
 * </table>
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
public final class LuaLimits {
    /**
     * Why the current run of a state was ended: its budget was spent, it was interrupted, or,
     * when neither ended it, the memory limit refused an allocation since the last {@link
     * #rearm} (a memory error, which scripts can catch, ends no run by itself).
     */
    public enum Trip {
        NONE, INSTRUCTIONS, INTERRUPT, MEMORY
    }

    /**
     * The native limits of a state, held by its runtime and freed once the runtime is gone,
     * after the native state is closed.
     */
    static final class Limits {
        final long peer;
        volatile boolean sandboxed;

        Limits(long peer) {
            this.peer = peer;
        }
    }

    private static final Cleaner CLEANER = Cleaner.create();

    private LuaLimits() {}

    /** Gives a new state the limits and libraries of the options; the caller holds its lock. */
    static void install(LuaState L, LuaOptions options) {
        limitsOf(L).sandboxed = true;
        _sandbox(L.handle(), options.memoryLimit(), options.instructionLimit(),
                options.libraryBits());
    }

    /**
     * Makes {@code load}, {@code loadstring}, {@code loadfile}, {@code dofile} and require's
     * loader of Lua files refuse precompiled chunks in the state, as they do in every sandbox.
     * Java's own loads ({@link LuaState#LloadBuffer} and the others) still accept them.
     */
    public static void refuseBinaryChunks(LuaState L) {
        try (LuaLock held = L.lock()) {
            limitsOf(L);
            _refuseBinaryChunks(L.handle());
        }
    }

    /**
     * Ends the Lua code that runs on the sandboxed state, within a thousand VM instructions or a
     * few thousand pattern-matching steps, and every run after it until {@link #rearm}. Any
     * thread may call it; it takes no lock. It cannot stop a Java method that Lua called.
     */
    public static void interrupt(LuaState L) {
        onLimits(L, peer -> {
            _interrupt(peer);
            return 0;
        });
    }

    /**
     * Makes the Lua code that runs on the main thread of a state that is no sandbox fail with
     * "interrupted!" at its next instruction, as the stand-alone interpreter does on Ctrl-C: an
     * ordinary Lua error, which {@code pcall} can catch and after which the state runs on with
     * no {@link #rearm}. Coroutines made afterwards inherit the request; one that runs already
     * does not see it, and neither does a Java method that Lua called, until it returns. The
     * request replaces a hook set by {@code debug.sethook}, and it waits for the next Lua
     * instruction of the main thread unless {@link #cancelChunkInterrupt} withdraws it. On a
     * sandbox it is {@link #interrupt}.
     *
     * <p>Any thread may call it; it takes no lock. The caller keeps the state open until it
     * has returned.
     */
    public static void interruptChunk(LuaState L) {
        LuaState main = L.getMainState();
        Limits limits = main.runtime().limitsIfAny();
        if (limits != null && limits.sandboxed) {
            interrupt(main);
        } else if (!main.isClosed()) {
            _interruptChunk(main.getCPtrPeer());
        }
    }

    /** Withdraws a request of {@link #interruptChunk} that no instruction has met yet. */
    public static void cancelChunkInterrupt(LuaState L) {
        try (LuaLock held = L.lock()) {
            LuaState main = L.getMainState();
            main.handle();
            _cancelChunkInterrupt(main.getCPtrPeer());
        }
    }

    /** The VM instructions and pattern-matching steps counted since the last rearm. */
    public static long instructionsUsed(LuaState L) {
        return onLimits(L, LuaLimits::_instructionsUsed);
    }

    /** Why the state's run was ended, or {@link Trip#NONE}. */
    public static Trip tripped(LuaState L) {
        return tripOf((int) onLimits(L, LuaLimits::_tripped));
    }

    /** A native on the sandbox's limits, which stay reachable until it has returned. */
    private static long onLimits(LuaState L, LongUnaryOperator call) {
        Limits limits = sandboxOf(L);
        try {
            return call.applyAsLong(limits.peer);
        } finally {
            Reference.reachabilityFence(limits);
        }
    }

    /**
     * Readies the state for a new run: zero instructions used, no interruption. When half the
     * memory limit or more is in use, garbage is collected: a run that failed for memory leaves
     * garbage that could keep the next run from starting.
     */
    public static void rearm(LuaState L) {
        try (LuaLock held = L.lock()) {
            sandboxOf(L);
            _rearm(L.handle());
        }
    }

    /** The bytes of Lua memory the state uses now; any state has the count. */
    public static long memoryUsed(LuaState L) {
        try (LuaLock held = L.lock()) {
            return _memoryUsed(L.handle());
        }
    }

    /**
     * The policy of the state's access to Java, or null for a state whose scripts reach Java
     * without one (or not at all).
     */
    public static AccessPolicy accessPolicy(LuaState L) {
        return LuaStateFactory.accessPolicy(L);
    }

    /**
     * Called by the native library before bindClass loads a class in a state with a policy: the
     * refusal, naming the class, or null. A class that cannot be found is left to bindClass to
     * report; no class is initialised here.
     */
    private static String refusal(int stateIndex, String className) {
        AccessPolicy policy = LuaStateFactory.accessPolicy(LuaStateFactory.getState(stateIndex));
        if (policy == null) {
            return null;
        }
        Class<?> type;
        try {
            type = Class.forName(className, false, LuaLimits.class.getClassLoader());
        } catch (ClassNotFoundException | LinkageError e) {
            return null;
        }
        return policy.refusal(type);
    }

    private static Limits sandboxOf(LuaState L) {
        Limits limits = L.runtime().limitsIfAny();
        if (limits == null || !limits.sandboxed) {
            throw new IllegalArgumentException("the Lua state is no sandbox");
        }
        return limits;
    }

    private static Limits limitsOf(LuaState L) {
        LuaState main = L.getMainState();
        return main.runtime().limits(() -> {
            long peer = _limits(main.handle());
            Limits limits = new Limits(peer);
            CLEANER.register(limits, () -> _free(peer));
            return limits;
        });
    }

    // Natives. Those that other threads call while the state runs take the limits' address.
    private static Trip tripOf(int code) {
        switch (code) {
            case Wire.TRIP_BUDGET:
                return Trip.INSTRUCTIONS;
            case Wire.TRIP_INTERRUPT:
                return Trip.INTERRUPT;
            case Wire.TRIP_MEMORY:
                return Trip.MEMORY;
            default:
                return Trip.NONE;
        }
    }

    private static native long _limits(CPtr ptr);
    private static native void _sandbox(CPtr ptr, long memoryLimit, long instructionLimit,
            int libraries);
    private static native void _refuseBinaryChunks(CPtr ptr);
    private static native void _rearm(CPtr ptr);
    private static native long _memoryUsed(CPtr ptr);
    private static native void _interrupt(long limits);
    private static native long _instructionsUsed(long limits);
    private static native int _tripped(long limits);
    private static native void _free(long limits);
    private static native void _interruptChunk(long state);
    private static native void _cancelChunkInterrupt(long state);
}
