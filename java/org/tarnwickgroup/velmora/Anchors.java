package org.tarnwickgroup.velmora;

/**
 * The natives of the table in which the library keeps the Lua values that Java holds (the
 * values of {@link LuaObject}s, the threads of Java's thread handles). The table hangs in the
 * registry under a key that no integer reference can name, so a caller's {@code LunRef} or
 * {@code rawSetI} on the registry cannot free a value that Java still uses.
 */
final class Anchors {
    private Anchors() {}

    /** Pops the top value into the table and returns its reference. */
    static native int _anchor(CPtr ptr);

    /** Pushes the value of a reference (nil for none). */
    static native void _pushAnchored(CPtr ptr, int reference);

    /** Lets the value of a reference go. */
    static native void _release(CPtr ptr, int reference);

    /** Pushes a function that answers whether its one argument is a function. */
    static native void _pushFunctionTest(CPtr ptr);

    /**
     * Calls the value of a reference with the passed values of the shape (see {@link
     * StateRuntime#passValues}) and a message handler that adds a traceback. Answers the number
     * of results, left on the stack; or, for up to four results that are nil, booleans, numbers
     * or strings, {@link Wire#PASSED_RESULTS} minus their shape, with their values in the call
     * block; or {@link Wire#FAILED} minus the status for an error, whose value is left on the
     * stack; or {@link Wire#NOT_CALLED} with a Java exception pending.
     */
    static native int _call(CPtr ptr, int reference, int shape);

    /**
     * Calls the value of a reference with the first {@code count} (0 to 2) of the numbers and a
     * message handler that adds a traceback, and answers its first result when that is a number.
     * NaN otherwise, or for an error: {@link #_callStatus} then tells which, with the error value
     * or the result that is no number left on the stack. A Java exception may be pending instead.
     */
    static native double _callNumber(CPtr ptr, int reference, int count, double first, double second);

    /** Why the last {@link #_callNumber} answered NaN: one of Wire's codes for it. */
    static native int _callStatus(CPtr ptr);
}
