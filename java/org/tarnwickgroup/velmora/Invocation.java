package org.tarnwickgroup.velmora;

import java.lang.invoke.MethodHandle;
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
        boolean suspended = L.runtime().suspendLock();
        try {
            return action.run();
        } catch (InvocationTargetException e) {
            throw e.getCause();
        } finally {
            L.runtime().resumeLock(suspended);
        }
    }

    /**
     * Runs Java code that the library meets in the middle of its own work on the stack ({@code
     * hashCode} and {@code equals} of a key, {@code toString}, a size, an iteration step, a
     * field's read, which may run its class's initialiser), with the lock given up as {@link
     * #run} does: when the code uses the state on this thread, it runs on a Lua thread of its
     * own and leaves the stack that the library works on as it was.
     */
    public static <T> T runApart(LuaState L, Action<T> action) throws Throwable {
        Object suspension = L.runtime().suspendLockApart();
        try {
            return action.run();
        } catch (InvocationTargetException e) {
            throw e.getCause();
        } finally {
            L.runtime().resumeLockApart(suspension);
        }
    }

    /**
     * Runs a kept method handle of {@link KeptInvokers} that answers with a number, as {@link
     * #run} runs an action, for a call from Lua on the state of the runtime.
     */
    public static double runNumber(StateRuntime runtime, MethodHandle handle, Object target,
            double n1, double n2, double n3, double n4, Object o1, Object o2, Object o3,
            Object o4) throws Throwable {
        boolean suspended = runtime.suspendLock();
        try {
            return (double) handle.invokeExact(target, n1, n2, n3, n4, o1, o2, o3, o4);
        } finally {
            runtime.resumeLock(suspended);
        }
    }

    /** {@link #runNumber} for a handle that answers with an object. */
    public static Object runObject(StateRuntime runtime, MethodHandle handle, Object target,
            double n1, double n2, double n3, double n4, Object o1, Object o2, Object o3,
            Object o4) throws Throwable {
        boolean suspended = runtime.suspendLock();
        try {
            return (Object) handle.invokeExact(target, n1, n2, n3, n4, o1, o2, o3, o4);
        } finally {
            runtime.resumeLock(suspended);
        }
    }

    /**
     * Reads a field for a call from Lua: the first read of a static field initialises its
     * class, whose initialiser may do anything, so the read runs as {@link #runApart} runs.
     */
    public static <T> T read(LuaState L, Action<T> read) throws Throwable {
        return runApart(L, read);
    }
}
