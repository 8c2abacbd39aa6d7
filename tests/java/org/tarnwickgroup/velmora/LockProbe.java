package org.tarnwickgroup.velmora;

/**
 * A class for scripts whose method looks at the lock of the state that calls it; apart from
 * {@link KeptPathSample}, which must load without the library's classes.
 */
public class LockProbe {
    /** The state whose lock {@link #lockSeen} looks at. */
    public static LuaState watched;

    /**
     * What the lock of {@link #watched} looks like while this method runs, called from Lua: its
     * holder, whether this thread is among its users, the holder that another thread taking it
     * sees, the top of the stack that this thread finds when it uses the state itself (that of
     * the call, its own Lua thread's), and the holder again after that.
     */
    public String lockSeen(int n) throws InterruptedException {
        Thread me = Thread.currentThread();
        String[] seen = {"not run"};
        Thread other = new Thread(() -> {
            LuaLock held = watched.lock();
            try {
                seen[0] = LuaDebug.lockHolder(watched) == Thread.currentThread()
                        ? "taken" : "not the holder";
            } finally {
                held.close();
            }
        });
        other.start();
        other.join();
        String before = LuaDebug.lockHolder(watched) == null ? "free" : "held";
        boolean listed = LuaDebug.threads(watched).contains(me);
        int top = watched.getTop();
        String after = LuaDebug.lockHolder(watched) == null ? "free" : "held";
        return n + " " + before + " " + listed + " " + seen[0] + " " + top + " " + after;
    }
}
