package org.tarnwickgroup.velmora;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A Lua error that reached Java: an error raised by Lua code or by a Lua API operation that a
 * native method made, or a chunk that failed to load or run.
 *
 * <p>{@link #getMessage()} is the Lua error message exactly as Lua produced it; {@link
 * #getStatus()} is the Lua status code where there is one ({@link LuaState#LUA_ERRRUN}, {@link
 * LuaState#LUA_ERRSYNTAX}, {@link LuaState#LUA_ERRMEM}, {@link LuaState#LUA_ERRERR}, {@link
 * LuaState#LUA_ERRFILE}), or 0 when the error has none.
 *
 * <p>An error from Lua code run through {@link LuaObject#call} carries the Lua traceback of the
 * place where it was raised ({@link #getLuaTraceback()}), when the debug library is open. Its
 * Lua frames then head the exception's stack trace, as elements of the pseudo-class {@code lua}:
 * {@code at lua.f([string "chunk"]:3)}, {@code at lua.error(Native Method)} for a C function. An
 * error that a Java method called from that code threw has that method's exception as its cause.
 */
public class LuaException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** A traceback line: "\t<source>:[<line>:] <what>". */
    private static final Pattern FRAME = Pattern.compile(
            "\t(.*?):(?:(\\d+):)? (in function '(.*)'|in main chunk|in function <(.*)>|\\?)");

    private final int status;
    private final String luaTraceback;

    /**
     * Set by the native library: the serial under which the state keeps the Lua error value
     * that this exception stands for, while the error crosses Java on its way back into Lua.
     */
    transient long errorValue;

    public LuaException(String message) {
        this(message, 0);
    }

    public LuaException(String message, int status) {
        this(message, status, null);
    }

    /**
     * @param luaTraceback the traceback text that Lua's {@code debug.traceback} makes, starting
     *     with "stack traceback:", or null
     */
    public LuaException(String message, int status, String luaTraceback) {
        super(message);
        this.status = status;
        this.luaTraceback = luaTraceback;
        if (luaTraceback != null) {
            List<StackTraceElement> trace = luaFrames(luaTraceback);
            trace.addAll(Arrays.asList(getStackTrace()));
            setStackTrace(trace.toArray(new StackTraceElement[0]));
        }
    }

    /** The Lua status code of the failure, or 0 when there is none. */
    public int getStatus() {
        return status;
    }

    /** The Lua traceback of the place where the error was raised, or null when there is none. */
    public String getLuaTraceback() {
        return luaTraceback;
    }

    private static List<StackTraceElement> luaFrames(String traceback) {
        List<StackTraceElement> frames = new ArrayList<>();
        for (String line : traceback.split("\n")) {
            Matcher frame = FRAME.matcher(line);
            if (!frame.matches()) {
                continue;
            }
            String source = frame.group(1);
            String function = frame.group(4) != null ? frame.group(4)
                    : frame.group(5) != null ? "function <" + frame.group(5) + ">"
                    : frame.group(3).equals("in main chunk") ? "main chunk" : "?";
            if (source.equals("[C]")) {
                frames.add(new StackTraceElement("lua", function, null, -2));
            } else {
                int number = frame.group(2) != null ? Integer.parseInt(frame.group(2)) : -1;
                frames.add(new StackTraceElement("lua", function, source, number));
            }
        }
        return frames;
    }
}
