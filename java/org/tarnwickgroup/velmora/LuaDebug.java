package org.tarnwickgroup.velmora;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.WeakHashMap;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The Lua debug interface of a state, for a debugger: frames ({@code lua_getstack} and {@code
 * lua_getinfo}), locals ({@code lua_getlocal}, {@code lua_setlocal}) and upvalues ({@code
 * lua_getupvalue}, {@code lua_setupvalue}), and the hook of an attached debugger. A level
 * counts frames from the running function (0) outwards, on the thread that the state's handle
 * names now: inside {@link Hook#stop} the thread that stopped.
 *
 * <p>Every method but {@link #pause}, {@link #terminate} and {@link #breakpointsChanged} takes
 * the state's lock; those three only set flags that the hook reads, so the debugger's own
 * threads may call them while a script runs.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
public final class LuaDebug {
    /** Why {@link Hook#stop} is called. */
    public static final int STOP_BREAKPOINT = 1;
    public static final int STOP_STEP = 2;
    public static final int STOP_PAUSE = 3;

    /** The steps that {@link #step} arms. */
    public static final int STEP_IN = 1;
    public static final int STEP_OVER = 2;
    public static final int STEP_OUT = 3;

    /** What the state's hook calls, on the thread that runs the script, with the lock held. */
    public interface Hook {
        /**
         * The script stopped at a line: a breakpoint's line, the end of a step or a pause. The
         * script waits until this returns; the hook's own events are off meanwhile, so Lua code
         * run here (an evaluation) is not stopped at. A result other than 0 ends the script
         * with the error "terminated by the debugger".
         */
        int stop(int reason, int line);

        /** The lines with breakpoints in the chunk of this source (as Lua names it), or null. */
        int[] breakLines(String source);
    }

    /** One frame: {@code lua_getinfo} with "nSl". */
    public record Frame(String source, String shortSource, String what, String name,
            String nameWhat, int currentLine, int lineDefined, int lastLineDefined) {
        /** True for a C function (the frames of Java code called from Lua are such). */
        public boolean isC() {
            return "C".equals(what);
        }
    }

    /** The address of the native debugger of each attached state. */
    private static final Map<LuaState, Long> ATTACHED = new WeakHashMap<>();
    /** What the console's and the host's loads of chunks brought, by chunk name, while attached. */
    private static final Map<LuaState, Map<String, String>> SOURCES = new WeakHashMap<>();

    private LuaDebug() {}

    /**
     * Readies the state for a debugger; one per state. No hook is set until {@link #activate}:
     * until then the state runs as before (on LuaJIT, on the interpreter from now on).
     */
    public static void attach(LuaState L, Hook hook) {
        if (hook == null) {
            throw new NullPointerException("hook must not be null");
        }
        LuaState main = L.getMainState();
        try (LuaLock held = L.lock()) {
            long peer = _attach(L.handle(), hook);
            synchronized (ATTACHED) {
                ATTACHED.put(main, peer);
                SOURCES.put(main, new ConcurrentHashMap<>());
            }
        }
    }

    /** Takes the debugger's hook off; each thread of the state drops it at its next event. */
    public static void detach(LuaState L) {
        LuaState main = L.getMainState();
        try (LuaLock held = L.lock()) {
            synchronized (ATTACHED) {
                if (ATTACHED.remove(main) == null) {
                    return;
                }
                SOURCES.remove(main);
            }
            if (!main.isClosed()) {
                _detach(L.handle());
            }
        }
    }

    /**
     * Lets the hook run: sets it, without the lock, on the main thread and on the thread that runs
     * the state now (as an interrupt would), and each thread sets the rest at its next event.
     */
    public static void activate(LuaState L) {
        synchronized (ATTACHED) {
            Long peer = ATTACHED.get(L.getMainState());
            if (peer == null) {
                throw new IllegalStateException("no debugger is attached to the Lua state");
            }
            LuaState main = L.getMainState();
            _activate(peer, main.universeLock().mainThreadPeer(), main.getCPtrPeer());
        }
    }

    /** Stops the hook: each thread takes it off at its next event. No lock. */
    public static void deactivate(LuaState L) {
        synchronized (ATTACHED) {
            Long peer = ATTACHED.get(L.getMainState());
            if (peer != null) {
                _deactivate(peer);
            }
        }
    }

    /** True while a debugger is attached to the state. */
    public static boolean isAttached(LuaState L) {
        synchronized (ATTACHED) {
            return ATTACHED.containsKey(L.getMainState());
        }
    }

    /**
     * Asks the hook to stop at the next line that any thread of the state runs. No lock; nothing
     * happens when no debugger is attached.
     */
    public static void pause(LuaState L) {
        synchronized (ATTACHED) {
            Long peer = ATTACHED.get(L.getMainState());
            if (peer != null) {
                _pause(peer);
            }
        }
    }

    /** Makes the state's scripts fail with "terminated by the debugger" at their next event. No lock. */
    public static void terminate(LuaState L) {
        synchronized (ATTACHED) {
            Long peer = ATTACHED.get(L.getMainState());
            if (peer != null) {
                _terminate(peer);
            }
        }
    }

    /**
     * Tells the hook that the breakpoints changed ({@link Hook#breakLines} is asked again), and
     * whether there are any at all: with none, no call hook runs. No lock.
     */
    public static void breakpointsChanged(LuaState L, boolean any) {
        synchronized (ATTACHED) {
            Long peer = ATTACHED.get(L.getMainState());
            if (peer != null) {
                _breakpointsChanged(peer, any);
            }
        }
    }

    /** Arms a step from the current frame of the running thread; 0 disarms. */
    public static void step(LuaState L, int mode) {
        try (LuaLock held = L.lock()) {
            _step(L.handle(), mode);
        }
    }

    /**
     * Gives the thread (a coroutine that a debugger made to evaluate on) an instruction budget:
     * Lua code on it fails with "the evaluation used up its instruction budget" when it is spent.
     * 0 takes the budget off.
     */
    public static void budget(LuaState thread, long instructions) {
        try (LuaLock held = thread.lock()) {
            _budget(thread.handle(), instructions);
        }
    }

    /** The number of frames of the running thread. */
    public static int depth(LuaState L) {
        try (LuaLock held = L.lock()) {
            return _depth(L.handle());
        }
    }

    /** The frame at the level, or null when there is none. */
    public static Frame frame(LuaState L, int level) {
        int[] numbers = new int[4];
        String[] texts = new String[5];
        try (LuaLock held = L.lock()) {
            if (!_getInfo(L.handle(), level, numbers, texts)) {
                return null;
            }
        }
        return new Frame(texts[0], texts[1], texts[2], texts[3], texts[4], numbers[0], numbers[1],
                numbers[2]);
    }

    /** Pushes the value of the local n (from 1) of the frame and gives its name; null, pushing nothing, when there is none. */
    public static String getLocal(LuaState L, int level, int n) {
        try (LuaLock held = L.lock()) {
            return _getLocal(L.handle(), level, n);
        }
    }

    /** Pops a value into the local n of the frame and gives its name; null (the value popped) when there is none. */
    public static String setLocal(LuaState L, int level, int n) {
        try (LuaLock held = L.lock()) {
            return _setLocal(L.handle(), level, n);
        }
    }

    /** Pushes the function of the frame; false when there is no such frame. */
    public static boolean pushFunction(LuaState L, int level) {
        try (LuaLock held = L.lock()) {
            return _pushFunction(L.handle(), level);
        }
    }

    /** Pushes the upvalue n (from 1) of the function at the index and gives its name, or null. */
    public static String getUpvalue(LuaState L, int function, int n) {
        try (LuaLock held = L.lock()) {
            return _getUpvalue(L.handle(), function, n);
        }
    }

    /** Pops a value into the upvalue n of the function at the index and gives its name, or null. */
    public static String setUpvalue(LuaState L, int function, int n) {
        try (LuaLock held = L.lock()) {
            return _setUpvalue(L.handle(), function, n);
        }
    }

    /**
     * Pushes a function that makes, from a message handler, a function that works as {@code
     * pcall} does but lets the handler see each error first, where it is raised.
     */
    public static void pushProtectedCallMaker(LuaState L) {
        try (LuaLock held = L.lock()) {
            _pushProtectedCallMaker(L.handle());
        }
    }

    /**
     * The Java threads that use the state now: the one that holds its lock, those that wait in
     * Java work that Lua called, and those that wait for the lock.
     */
    public static List<Thread> threads(LuaState L) {
        return L.universeLock().threads();
    }

    /** The thread that holds the state's lock, or null. */
    public static Thread lockHolder(LuaState L) {
        return L.universeLock().holder();
    }

    /** The text of a chunk that Java loaded under this name while a debugger was attached, or null. */
    public static String loadedSource(LuaState L, String chunkName) {
        Map<String, String> sources;
        synchronized (ATTACHED) {
            sources = SOURCES.get(L.getMainState());
        }
        return sources == null ? null : sources.get(chunkName);
    }

    /** Notes the text of a chunk that Java loads into an attached state. */
    static void loading(LuaState L, String chunkName, byte[] text, int length) {
        Map<String, String> sources;
        synchronized (ATTACHED) {
            if (ATTACHED.isEmpty()) {
                return;
            }
            sources = SOURCES.get(L.getMainState());
        }
        if (sources != null && chunkName != null && text != null) {
            sources.put(chunkName, new String(text, 0, Math.min(length, text.length),
                    java.nio.charset.StandardCharsets.UTF_8));
        }
    }

    /** Ends the session of a state that is being closed and frees its native debugger; under the lock. */
    static void closing(LuaState main) {
        boolean attached;
        synchronized (ATTACHED) {
            attached = ATTACHED.remove(main) != null;
            SOURCES.remove(main);
        }
        if (attached) {
            _detach(main.handle());
        }
        List<Runnable> listeners = CLOSE_LISTENERS.remove(main);
        if (listeners != null) {
            listeners.forEach(Runnable::run);
        }
    }

    private static final Map<LuaState, List<Runnable>> CLOSE_LISTENERS =
            java.util.Collections.synchronizedMap(new WeakHashMap<>());

    /** Runs the action when the state is closed (before the close), once. */
    public static void onClose(LuaState L, Runnable action) {
        CLOSE_LISTENERS.computeIfAbsent(L.getMainState(), k -> new ArrayList<>()).add(action);
    }

    private static native long _attach(CPtr ptr, Hook hook);
    private static native void _detach(CPtr ptr);
    private static native void _pushProtectedCallMaker(CPtr ptr);
    private static native void _activate(long peer, long mainPeer, long runningPeer);
    private static native void _deactivate(long peer);
    private static native void _breakpointsChanged(long peer, boolean any);
    private static native void _pause(long peer);
    private static native void _terminate(long peer);
    private static native void _step(CPtr ptr, int mode);
    private static native void _budget(CPtr ptr, long instructions);
    private static native int _depth(CPtr ptr);
    private static native boolean _getInfo(CPtr ptr, int level, int[] numbers, String[] texts);
    private static native String _getLocal(CPtr ptr, int level, int n);
    private static native String _setLocal(CPtr ptr, int level, int n);
    private static native boolean _pushFunction(CPtr ptr, int level);
    private static native String _getUpvalue(CPtr ptr, int function, int n);
    private static native String _setUpvalue(CPtr ptr, int function, int n);
}
