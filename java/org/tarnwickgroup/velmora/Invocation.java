package org.tarnwickgroup.velmora;

import java.lang.reflect.InvocationTargetException;

/**
 * The one place where Java code that a script reaches runs: methods, constructors, field reads
 * and writes, {@code toString}, sizes and iteration steps. What the state must do around such
 * code is done here.
 */
final class Invocation {
    private Invocation() {}

    /** Java code run for a script; it may throw whatever the code throws. */
    @FunctionalInterface
    public interface Action<T> {
        T run() throws Throwable;
    }

    /**
     * Runs the action for a call from Lua on the state and gives its result. The action does
     * not touch the state, so the state's lock is given up meanwhile: the code may wait for
     * other threads that use the state.
     *
     * @throws Throwable what the action throws; the cause of an {@link
     *     InvocationTargetException}, which is what the invoked code threw
     */
    public static <T> T run(LuaState L, Action<T> action) throws Throwable {
        Object suspension = L.suspendLock();
        try {
            return action.run();
        } catch (InvocationTargetException e) {
            throw e.getCause();
        } finally {
            L.resumeLock(suspension);
        }
    }

    /**
     * Reads a field for a call from Lua: a read runs no code of the object's and waits for
     * nothing, so the lock stays held.
     */
    public static <T> T read(Action<T> read) throws Throwable {
        return read.run();
    }
}
