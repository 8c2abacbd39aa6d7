package org.tarnwickgroup.velmora;

/**
 * A Lua error that reached Java: an error raised by Lua code or by a Lua API operation that a
 * native method made, or a chunk that failed to load or run.
 *
 * <p>{@link #getMessage()} is the Lua error message exactly as Lua produced it; {@link
 * #getStatus()} is the Lua status code where there is one ({@link LuaState#LUA_ERRRUN}, {@link
 * LuaState#LUA_ERRSYNTAX}, {@link LuaState#LUA_ERRMEM}, {@link LuaState#LUA_ERRERR}, {@link
 * LuaState#LUA_ERRFILE}), or 0 when the error has none.
 */
public class LuaException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final int status;

    public LuaException(String message) {
        this(message, 0);
    }

    public LuaException(String message, int status) {
        super(message);
        this.status = status;
    }

    /** The Lua status code of the failure, or 0 when there is none. */
    public int getStatus() {
        return status;
    }
}
