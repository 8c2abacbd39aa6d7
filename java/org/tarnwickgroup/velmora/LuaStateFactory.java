package org.tarnwickgroup.velmora;

import java.io.PrintStream;
import java.io.Writer;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/**
 * Where a program begins: it makes the Lua states in which scripts reach Java through the
 * global table {@code velmora} ({@code bindClass}, {@code new}, {@code newInstance}, {@code
 * createProxy}, ...).
 *
 * <pre>{@code
 * try (LuaState L = LuaStateFactory.newLuaState()) {
 *     L.openLibs();
 *     L.LdoString("print(velmora.bindClass('java.lang.Math'):max(2, 3))");   // 3
 * }
 * }</pre>
 *
 * <ul>
 *   <li>{@link #newLuaState()} makes a state as the stand-alone interpreter has it, for scripts
 *       you trust: open its standard libraries with {@link LuaState#openLibs()}; scripts reach
 *       all of Java.
 *   <li>{@link #newLuaState(LuaOptions)} makes a sandbox for scripts you did not write: limits of
 *       memory and instructions, chosen libraries, and the Java classes its scripts may use
 *       (see {@link LuaOptions} and {@link LuaLimits}).
 *   <li>{@link #redirectOutput(LuaState, PrintStream)} sends Lua's {@code print} and {@code
 *       io.write} to a Java stream such as {@code System.out}, in order with the program's own
 *       writes, instead of C's standard output.
 * </ul>
 *
 * <p>A state is {@link AutoCloseable}: close it when done; any thread may use it (see {@link
 * LuaState#lock()}). A missing native library throws {@link UnsatisfiedLinkError} naming the
 * places tried ({@link NativeLibrary}). For {@code javax.script} use the engine of the package
 * {@link org.tarnwickgroup.velmora.script} instead.
 */
public final class LuaStateFactory {
    /**
     * The registered states by index, weakly: a state that the program drops without closing it
     * can be collected, and its runtime then closes it and frees its slot. A closed state's slot
     * is null until it is reused. The callbacks look a state up on every call from Lua, so the
     * array is replaced whole on each change (under the class lock) and read without a lock.
     */
    private static volatile StateSlot[] states = new StateSlot[0];

    /** A registered state, and its release, which outlives it until the native state is closed. */
    private static final class StateSlot extends WeakReference<LuaState> {
        final StateRuntime.Release release;

        StateSlot(LuaState state) {
            super(state);
            this.release = state.runtime().release();
        }
    }

    private LuaStateFactory() {}

    /**
     * Loads the native library now, which the first state opened would load otherwise, so that
     * a program can report a failure before it opens a state. The places tried, in order: the
     * file named by the system property {@code velmora.library.path}; the library {@code
     * velmora} on {@code java.library.path}; the library installed beside this jar; the copy
     * inside the jar for this platform, extracted to the folder named by the system property
     * {@code velmora.tmpdir} (default {@code java.io.tmpdir}) and deleted when the VM ends.
     *
     * @throws UnsatisfiedLinkError when no place holds a library that loads; it names every
     *     place tried and carries each failure as a suppressed exception
     */
    public static void loadLibrary() {
        NativeLibrary.load();
    }

    /**
     * Opens a new state with the {@code velmora} module installed and no standard library open
     * (open them with {@link LuaState#openLibs()} or the single openers). The caller closes it.
     */
    public static LuaState newLuaState() {
        LuaState state = LuaState.open();
        try {
            state.openVelmora(register(state));
        } catch (RuntimeException | Error e) {
            state.close();
            throw e;
        }
        return state;
    }

    /**
     * Opens a new sandboxed state: the limits, libraries and Java access of the options (see
     * {@link LuaOptions}), with the {@code velmora} module only when the options allow some
     * Java. Its libraries are open already; {@link LuaLimits} reads and rearms its limits. The
     * caller closes it.
     *
     * @throws LuaException when the libraries do not fit into the memory limit
     */
    public static LuaState newLuaState(LuaOptions options) {
        Objects.requireNonNull(options, "options");
        LuaState state = LuaState.open();
        LuaLock held = state.lock();
        try {
            LuaLimits.install(state, options);
            // The module binds the bridge, which the host's Java functions need too.
            state.openVelmora(register(state, options.accessPolicy()));
            if (!options.accessPolicy().allowsAny()) {
                state.pushNil();
                state.setGlobal("velmora");
            }
            options.installOutput(state);
            if (options.debugPort() >= 0) {
                org.tarnwickgroup.velmora.debug.LuaDebugger.listen(state, options.debugPort());
            }
        } catch (RuntimeException | Error e) {
            held.close();
            state.close();
            throw e;
        }
        held.close();
        return state;
    }

    /**
     * Sends the standard output of a state whose libraries are open to the stream, as {@link
     * LuaOptions.Builder#output(PrintStream)} does for a sandbox: {@code print}, {@code io.write}
     * and {@code io.stdout} write to it, each write flushed, in order with the host's own writes.
     * Libraries opened afterwards bring back their own writers.
     *
     * @throws LuaException when the state has no memory left for the new functions
     */
    public static void redirectOutput(LuaState L, PrintStream out) {
        StandardOutput.install(L, out);
    }

    /** As {@link #redirectOutput(LuaState, PrintStream)}, to a writer flushed after each write. */
    public static void redirectOutput(LuaState L, Writer out) {
        StandardOutput.install(L, out);
    }

    /** Registers a state, giving it the lowest free index. */
    static int register(LuaState state) {
        return register(state, null);
    }

    /** Registers a state with its Java access policy (null for none). */
    private static synchronized int register(LuaState state, AccessPolicy policy) {
        int index = Arrays.asList(states).indexOf(null);
        if (index < 0) {
            index = states.length;
        }
        StateSlot[] changed = Arrays.copyOf(states, Math.max(states.length, index + 1));
        changed[index] = new StateSlot(state);
        states = changed;
        state.runtime().register(index, policy);
        return index;
    }

    /** The Java access policy of the state, or null. */
    static AccessPolicy accessPolicy(LuaState state) {
        return state.runtime().policy();
    }

    /** The state registered under the index, or null. */
    static LuaState getExistingState(int index) {
        StateSlot[] current = states;
        StateSlot slot = index >= 0 && index < current.length ? current[index] : null;
        return slot == null ? null : slot.get();
    }

    /**
     * The state registered under the index.
     *
     * @throws IllegalStateException when no open state has that index
     */
    static LuaState getState(int index) {
        LuaState state = getExistingState(index);
        if (state == null) {
            throw new IllegalStateException("no open Lua state has the index " + index);
        }
        return state;
    }

    /** Forgets a closed state by its release, so that its index can be reused. */
    static synchronized void forget(int index, StateRuntime.Release release) {
        if (index >= 0 && index < states.length && states[index] != null
                && states[index].release == release) {
            StateSlot[] changed = states.clone();
            changed[index] = null;
            states = changed;
        }
    }

    /** The states that are open now, for diagnostics. */
    static List<LuaState> openStates() {
        List<LuaState> open = new ArrayList<>();
        for (StateSlot slot : states) {
            LuaState state = slot == null ? null : slot.get();
            if (state != null && !state.isClosed()) {
                open.add(state);
            }
        }
        return open;
    }
}
