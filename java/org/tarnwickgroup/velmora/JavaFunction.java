package org.tarnwickgroup.velmora;

/**
 * A Java function that Lua can call.
 *
 * <p>Push one with {@link LuaState#pushJavaFunction(JavaFunction)}; Lua calls it like any
 * function. While {@link #execute()} runs, the stack of the calling state holds the function
 * itself at index 1 and the call's arguments from index 2 on; the implementation reads them with
 * the methods of {@link LuaState} (the argument checks such as {@link LuaState#LcheckInteger} give
 * the caller Lua's own "bad argument" errors), pushes its results and returns their number. An
 * exception that it throws becomes a Lua error carrying the exception's message.
 */
@FunctionalInterface
public interface JavaFunction {
    /**
     * Runs the function.
     *
     * @return the number of values pushed as results
     */
    int execute();
}
