package org.tarnwickgroup.velmora;

/**
 * The message handler of the library's own calls into Lua ({@link LuaObject#call}, interface
 * proxies): at an error it adds {@code debug.traceback}'s traceback to a string message, when
 * the state has the debug library; without it, the message passes unchanged.
 */
final class Tracebacks {
    private Tracebacks() {}

    /** Pushes the handler. */
    static native void _pushHandler(CPtr ptr);
}
