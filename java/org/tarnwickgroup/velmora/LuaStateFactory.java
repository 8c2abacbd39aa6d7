package org.tarnwickgroup.velmora;

import java.io.PrintStream;
import java.io.Writer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/**
 * Creates Lua states and finds them again by the index that the native library hands back to
 * Java in every callback.
 */
public final class LuaStateFactory {
    /**
     * The registered states by index; a closed state's slot is null until it is reused. The
     * callbacks look a state up on every call from Lua, so the array is replaced whole on each
     * change (under the class lock) and read without a lock.
     */
    private static volatile LuaState[] states = new LuaState[0];

    /** The Java access policies of the registered states by index; null for none. */
    private static volatile AccessPolicy[] policies = new AccessPolicy[0];

    private LuaStateFactory() {}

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
        AccessPolicy[] changedPolicies =
                Arrays.copyOf(policies, Math.max(policies.length, index + 1));
        changedPolicies[index] = policy;
        policies = changedPolicies;
        LuaState[] changed = Arrays.copyOf(states, Math.max(states.length, index + 1));
        changed[index] = state;
        states = changed;
        state.setStateIndex(index);
        return index;
    }

    /** The Java access policy of the state, or null. */
    static AccessPolicy accessPolicy(LuaState state) {
        int index = state.getStateIndex();
        AccessPolicy[] current = policies;
        return index >= 0 && index < current.length ? current[index] : null;
    }

    /** The state registered under the index, or null. */
    static LuaState getExistingState(int index) {
        LuaState[] current = states;
        return index >= 0 && index < current.length ? current[index] : null;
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

    /** Forgets a closed state, so that its index can be reused. */
    static synchronized void forget(LuaState state) {
        int index = state.getStateIndex();
        if (index >= 0 && index < states.length && states[index] == state) {
            LuaState[] changed = states.clone();
            changed[index] = null;
            states = changed;
            if (index < policies.length) {
                AccessPolicy[] changedPolicies = policies.clone();
                changedPolicies[index] = null;
                policies = changedPolicies;
            }
        }
    }

    /** The states that are open now, for diagnostics. */
    static List<LuaState> openStates() {
        List<LuaState> open = new ArrayList<>();
        for (LuaState state : states) {
            if (state != null) {
                open.add(state);
            }
        }
        return open;
    }
}
