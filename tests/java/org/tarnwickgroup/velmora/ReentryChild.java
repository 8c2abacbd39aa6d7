package org.tarnwickgroup.velmora;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;

/**
 * The child VM of {@link ReentryTest}: Java code that a script causes besides the method it
 * calls (a class's static initialiser, an exception's message, a key's hashCode while a table
 * becomes a Map, toString, an iteration step) waits for another thread that uses the state, or
 * uses the state itself on the script's thread. Each wait is bounded, so that a deadlock prints
 * "stuck" instead of hanging. Public, so that scripts can bind it and its helpers.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
public final class ReentryChild {
    private ReentryChild() {}

    /** The state of the scenario, for the initialisers and methods below. */
    static LuaState state;

    /** Runs a chunk on another thread and waits for it; what the thread saw, or "stuck". */
    static String otherThreadRuns() {
        String[] seen = {"stuck"};
        Thread other = new Thread(() -> {
            LuaState L = state;
            try (LuaLock held = L.lock()) {
                int top = L.getTop();
                if (L.LdoString("return 6 * 7") == 0) {
                    seen[0] = "other thread got " + L.toInteger(-1);
                }
                L.setTop(top);
            }
        });
        other.setDaemon(true);
        other.start();
        try {
            other.join(TimeUnit.SECONDS.toMillis(20));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return seen[0];
    }

    /** A class whose initialiser waits for another thread that runs Lua. */
    public static final class WaitingInit {
        public static final String X = otherThreadRuns();
    }

    /** The same, reached by a Class object that is not initialised yet. */
    public static final class LazyWaitingInit {
        public static final String X = otherThreadRuns();
    }

    /** A class whose initialiser pushes a value on the calling thread. */
    public static final class PushingInit {
        public static final int X;

        static {
            state.pushString("pushed by the initialiser");
            X = 5;
        }
    }

    /** A class whose initialiser empties the stack of the calling thread. */
    public static final class ClearingInit {
        public static final int X;

        static {
            state.setTop(0);
            X = 6;
        }
    }

    /** A class, not initialised, whose initialiser empties the stack; reached as an object. */
    public static final class LazyClearingInit {
        public static final int X;

        static {
            state.setTop(0);
            X = 7;
        }
    }

    /** The named class of this one without running its initialiser. */
    public static Class<?> uninitialised(String simpleName) throws ClassNotFoundException {
        return Class.forName(ReentryChild.class.getName() + "$" + simpleName, false,
                ReentryChild.class.getClassLoader());
    }

    /** An exception whose message waits for another thread that runs Lua. */
    public static void throwWaiting() {
        throw new IllegalStateException() {
            @Override
            public String getMessage() {
                return "message: " + otherThreadRuns();
            }
        };
    }

    /** An exception whose message empties the stack of the calling thread. */
    public static void throwClearing() {
        throw new IllegalStateException() {
            @Override
            public String getMessage() {
                state.setTop(0);
                return "cleared";
            }
        };
    }

    /** A key whose hashCode, equals and toString wait for another thread that runs Lua. */
    public static final class WaitingKey implements Comparable<WaitingKey> {
        @Override
        public int hashCode() {
            return otherThreadRuns().length();
        }

        @Override
        public boolean equals(Object other) {
            return other == this;
        }

        @Override
        public String toString() {
            state.setTop(0);
            return "key: " + otherThreadRuns();
        }

        @Override
        public int compareTo(WaitingKey other) {
            return 0;
        }
    }

    /** The map's size and its keys' texts. */
    public static String describe(Map<Object, Object> map) {
        return map.size() + " entries";
    }

    /** A list whose iterator waits for another thread that runs Lua at each step. */
    public static Iterable<String> waitingItems() {
        return () -> new java.util.Iterator<>() {
            private int left = 2;

            @Override
            public boolean hasNext() {
                return left > 0;
            }

            @Override
            public String next() {
                left--;
                return otherThreadRuns();
            }
        };
    }

    private interface Scenario {
        String run(LuaState L);
    }

    private static final String CHILD = "velmora.bindClass('" + ReentryChild.class.getName() + "')";

    private static final Map<String, String> SCENARIOS = new TreeMap<>(Map.of(
            "static initialiser run by bindClass waits for a thread",
            "local C = velmora.bindClass('" + ReentryChild.class.getName() + "$WaitingInit')"
                    + " return C.X",
            "static initialiser run by a field read waits for a thread",
            "local C = " + CHILD + ":uninitialised('LazyWaitingInit') return C.X",
            "static initialiser pushes a value",
            "local a, C, b = 1, velmora.bindClass('" + ReentryChild.class.getName()
                    + "$PushingInit'), 2 local v = C.X"
                    + " return tostring(a) .. ' ' .. tostring(C):match('%$(%w+)') .. ' ' .. v .. ' ' .. b",
            "static initialiser empties the stack",
            "local a, C, b = 1, velmora.bindClass('" + ReentryChild.class.getName()
                    + "$ClearingInit'), 2 local v = C.X"
                    + " return tostring(a) .. ' ' .. tostring(C):match('%$(%w+)') .. ' ' .. v .. ' ' .. b",
            "static initialiser run by a field read empties the stack",
            "local a, C, b = 1, " + CHILD + ":uninitialised('LazyClearingInit'), 2 local v = C.X"
                    + " return a .. ' ' .. v .. ' ' .. b",
            "exception message waits for a thread",
            "local ok, e = pcall(function() " + CHILD + ":throwWaiting() end) return e",
            "exception message empties the stack",
            "local a, b = 1, 2 local ok, e = pcall(function() " + CHILD + ":throwClearing() end)"
                    + " return a .. ' ' .. e .. ' ' .. b",
            "hashCode of a key waits for a thread while a table becomes a Map",
            "local K = velmora.bindClass('" + ReentryChild.class.getName() + "$WaitingKey')"
                    + " local a, b = 1, 2 return a .. ' ' .. " + CHILD
                    + ":describe({ [velmora.new(K)] = 1, x = 2 }) .. ' ' .. b",
            "toString waits for a thread",
            "local K = velmora.bindClass('" + ReentryChild.class.getName() + "$WaitingKey')"
                    + " local a, b = 1, 2 return a .. ' ' .. tostring(velmora.new(K)) .. ' ' .. b",
            "iteration steps wait for a thread",
            "local t = {} for i, v in velmora.iterate(" + CHILD + ":waitingItems()) do t[i] = v end"
                    + " return table.concat(t, ', ')"));

    public static void main(String[] args) {
        LuaState L = LuaStateFactory.newLuaState();
        L.openLibs();
        state = L;
        String chunk = SCENARIOS.get(args[0]);
        try (LuaLock held = L.lock()) {
            int status = L.LdoString(chunk);
            System.out.println((status == 0 ? "" : "error: ") + L.toString(-1));
            L.setTop(0);
            System.out.println(L.LdoString("return 1 + 1") == 0 && L.toInteger(-1) == 2
                    && L.getTop() == 1 ? "usable" : "broken");
            L.setTop(0);
        }
        L.close();
    }

    /** The names of the scenarios, for the test's table. */
    static List<String> scenarios() {
        return new ArrayList<>(SCENARIOS.keySet());
    }
}
