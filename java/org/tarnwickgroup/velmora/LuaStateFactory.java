package org.tarnwickgroup.velmora;

import java.util.ArrayList;
import java.util.List;

/**
 * Creates Lua states and finds them again by the index that the native library hands back to
 * Java in every callback.
 */
public final class LuaStateFactory {
    private static final List<LuaState> STATES = new ArrayList<>();

    private LuaStateFactory() {}

    /** Registers a state, giving it the lowest free index. */
    static synchronized int register(LuaState state) {
        int index = STATES.indexOf(null);
        if (index < 0) {
            index = STATES.size();
            STATES.add(state);
        } else {
            STATES.set(index, state);
        }
        state.setStateIndex(index);
        return index;
    }

    /** The state registered under the index, or null. */
    public static synchronized LuaState getExistingState(int index) {
        return index >= 0 && index < STATES.size() ? STATES.get(index) : null;
    }

    /** Forgets a closed state, so that its index can be reused. */
    static synchronized void forget(LuaState state) {
        int index = state.getStateIndex();
        if (index >= 0 && index < STATES.size() && STATES.get(index) == state) {
            STATES.set(index, null);
        }
    }

    /** The states that are open now, for diagnostics. */
    static synchronized List<LuaState> openStates() {
        List<LuaState> open = new ArrayList<>();
        for (LuaState state : STATES) {
            if (state != null) {
                open.add(state);
            }
        }
        return open;
    }
}
