package org.tarnwickgroup.velmora;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Lua tables copied into Java collections, nested tables included: a table whose keys are
 * exactly 1 to n (the empty table too) becomes an {@link ArrayList}, any other a {@link
 * LinkedHashMap}. Keys convert as {@link Conversions#toJava(LuaState, int)} converts (a table
 * as key stays a {@code LuaObject}); values other than tables convert so too. A table reached
 * twice is copied twice; a table that contains itself cannot be copied and is refused with an
 * {@link IllegalArgumentException}.
 */
final class Tables {
    private final LuaState L;
    /** The stack slots of the tables being copied, outermost first. */
    private final List<Integer> open = new ArrayList<>();

    private Tables(LuaState L) {
        this.L = L;
    }

    /**
     * The table at the index as a list of its values 1 to n.
     *
     * @throws IllegalArgumentException when the table has other keys, or contains itself
     */
    public static List<Object> toList(LuaState L, int index) {
        Tables copy = new Tables(L);
        int slot = copy.absolute(index);
        if (!copy.isSequence(slot)) {
            throw new IllegalArgumentException("the table is no sequence: its keys are not"
                    + " exactly 1 to " + L.objlen(slot) + ", so it cannot become a list");
        }
        copy.enter(slot);
        return copy.list(slot);
    }

    /**
     * The table at the index as a map of all its keys.
     *
     * @throws IllegalArgumentException when the table contains itself
     */
    public static Map<Object, Object> toMap(LuaState L, int index) {
        Tables copy = new Tables(L);
        int slot = copy.absolute(index);
        copy.enter(slot);
        return copy.map(slot);
    }

    private int absolute(int index) {
        return index < 0 && index > LuaState.LUA_REGISTRYINDEX ? L.getTop() + index + 1 : index;
    }

    private void enter(int slot) {
        for (int outer : open) {
            if (L.rawequal(outer, slot) != 0) {
                throw new IllegalArgumentException(
                        "the table contains itself, so it cannot be copied into Java");
            }
        }
        open.add(slot);
    }

    private Object value(int slot) {
        if (L.type(slot) != LuaState.LUA_TTABLE) {
            return Conversions.toJava(L, slot);
        }
        enter(slot);
        try {
            return isSequence(slot) ? list(slot) : map(slot);
        } finally {
            open.remove(open.size() - 1);
        }
    }

    private List<Object> list(int slot) {
        int length = L.objlen(slot);
        List<Object> list = new ArrayList<>(length);
        for (int i = 1; i <= length; i++) {
            L.rawGetI(slot, i);
            try {
                list.add(value(L.getTop()));
            } finally {
                L.pop(1);
            }
        }
        return list;
    }

    private Map<Object, Object> map(int slot) {
        List<Object> entries = new ArrayList<>();
        int top = L.getTop();
        L.pushNil();
        try {
            while (L.next(slot) != 0) {
                entries.add(Conversions.toJava(L, top + 1));
                entries.add(value(top + 2));
                L.pop(1);
            }
        } finally {
            L.setTop(top);
        }
        return filled(entries);
    }

    /**
     * A map of the keys and values, in turn in the list. The keys' {@code hashCode} and {@code
     * equals} are Java code of their objects, which may wait for other threads or use the
     * state: it runs apart from the stack that the copy works on.
     */
    private Map<Object, Object> filled(List<Object> entries) {
        try {
            return Invocation.runApart(L, () -> {
                Map<Object, Object> map = new LinkedHashMap<>();
                for (int i = 0; i < entries.size(); i += 2) {
                    map.put(entries.get(i), entries.get(i + 1));
                }
                return map;
            });
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
    }

    /** True when the keys of the table are exactly 1 to n. */
    private boolean isSequence(int slot) {
        int length = L.objlen(slot);
        int top = L.getTop();
        int keys = 0;
        L.pushNil();
        try {
            while (L.next(slot) != 0) {
                if (L.type(top + 1) != LuaState.LUA_TNUMBER) {
                    return false;
                }
                double key = L.toNumber(top + 1);
                if (key != Math.rint(key) || key < 1 || key > length) {
                    return false;
                }
                keys++;
                L.pop(1);
            }
        } finally {
            L.setTop(top);
        }
        return keys == length;
    }
}
