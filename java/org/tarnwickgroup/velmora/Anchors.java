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
}
