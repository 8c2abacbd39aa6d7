package org.tarnwickgroup.velmora;

import java.lang.annotation.Native;

/**
 * Every code that crosses between the native library and Java, defined here once: {@code javac
 * -h} writes each {@link Native} constant into {@code org_tarnwickgroup_velmora_Wire.h}, which
 * the library's {@code wire.h} includes, so the two sides cannot disagree. The encoders and
 * decoders of a shape live here for Java and in {@code wire.h} for C; no other code spells a
 * code out.
 *
 * <p>It also holds the protocol switch: the system property {@code velmora.protocol}, read once
 * when this class is initialised (the library reads {@link #PLAIN_PROTOCOL} when it binds its
 * references), {@code plain} to make every crossing take the plain way (see {@link
 * #PLAIN_PROTOCOL}), {@code fast} (the default) for the shortcuts.
 */
final class Wire {
    private Wire() {}

    // The shape of passed values: their count in the low bits, then the kind of each value.

    /** The most values that a call passes through the call block, and that it answers so. */
    @Native static final int MOST_PASSED_VALUES = 4;
    /** The bits of a shape that hold the count. */
    @Native static final int SHAPE_COUNT_BITS = 4;
    /** The bits of a shape that hold the kind of one value. */
    @Native static final int SHAPE_KIND_BITS = 3;

    // The kinds of a passed value.
    @Native static final int KIND_NIL = 0;
    @Native static final int KIND_BOOLEAN = 1;
    @Native static final int KIND_NUMBER = 2;
    @Native static final int KIND_STRING = 3;
    @Native static final int KIND_JAVA = 4;

    // The answers of the member callbacks besides a count of pushed values: checkField's and
    // classIndex's for a name that is no field (classIndex: neither a field nor a method), and
    // classIndex's for a method, with nothing pushed.
    @Native static final int NOT_A_FIELD = 0;
    @Native static final int A_METHOD = 2;
    /** checkIndex's answer for an object that is no array, with nothing pushed. */
    @Native static final int NOT_AN_ARRAY = 0;

    /** Where the call block holds the one number of an answer, after the passed numbers. */
    @Native static final int ANSWER_OFFSET = MOST_PASSED_VALUES * Double.BYTES;
    /**
     * Where the call block holds the type of the field (one of the FIELD_ codes) that a field
     * lookup's answer lets the native side read itself from then on; the Field and its holder
     * (the declaring class of a static field, else null) go in slots 0 and 1 of the array of
     * passed objects.
     */
    @Native static final int FIELD_OFFER_OFFSET = ANSWER_OFFSET + Double.BYTES;

    // The answers of VelmoraAPI.invokeMember besides a count of pushed values: the native side
    // pushes the one value, a number or a boolean from the call block's answer, or nil.
    @Native static final int ANSWERED_NUMBER = -2;
    @Native static final int ANSWERED_BOOLEAN = -3;
    @Native static final int ANSWERED_NIL = -4;
    /** VelmoraAPI.invokeKept's answer when no methods are kept under the member's number. */
    @Native static final int KEPT_METHODS_MISSING = -5;
    /**
     * VelmoraAPI.invokeKept takes the shape of its arguments and the member's number in one
     * value: the shape in the bits below this one, the number above. A member numbered beyond
     * {@link #MOST_KEPT_CALL_MEMBER} is called through invokeMember.
     */
    @Native static final int KEPT_CALL_MEMBER_SHIFT = SHAPE_COUNT_BITS
            + MOST_PASSED_VALUES * SHAPE_KIND_BITS;
    /** The highest member number that an invokeKept call carries. */
    @Native static final int MOST_KEPT_CALL_MEMBER = (1 << (31 - KEPT_CALL_MEMBER_SHIFT)) - 1;

    // The answers of Anchors._call besides a count of results left on the stack.
    /** A call that failed: this minus the Lua status of its error, whose value is on the stack. */
    @Native static final int FAILED = -1;
    /** Nothing was called; a Java exception is pending. */
    @Native static final int NOT_CALLED = FAILED;
    /** Results that went to the call block: this minus their shape. */
    @Native static final int PASSED_RESULTS = -16;

    // What Anchors._callStatus tells of a call of Anchors._callNumber that answered NaN: the
    // number NaN itself, or FAILED minus the status of an error (its value on the stack), or a
    // first result that is no number, left on the stack.
    @Native static final int ANSWERED_NAN = 0;
    @Native static final int NOT_A_NUMBER = 1;

    // How the native side reads a field of a type whose values it converts itself; 0 for a
    // field that Java reads and converts.
    @Native static final int FIELD_VIA_JAVA = 0;
    @Native static final int FIELD_BOOLEAN = 1;
    @Native static final int FIELD_BYTE = 2;
    @Native static final int FIELD_CHAR = 3;
    @Native static final int FIELD_SHORT = 4;
    @Native static final int FIELD_INT = 5;
    @Native static final int FIELD_LONG = 6;
    @Native static final int FIELD_FLOAT = 7;
    @Native static final int FIELD_DOUBLE = 8;
    @Native static final int FIELD_STRING = 9;

    // The libraries that a sandbox opens on request, as bits.
    @Native static final int LIBRARY_IO = 1;
    @Native static final int LIBRARY_OS = 2;
    @Native static final int LIBRARY_PACKAGE = 4;
    @Native static final int LIBRARY_DEBUG = 8;

    // Why the run of a sandboxed state was ended.
    @Native static final int TRIP_NONE = 0;
    @Native static final int TRIP_BUDGET = 1;
    @Native static final int TRIP_INTERRUPT = 2;
    @Native static final int TRIP_MEMORY = 3;

    /**
     * Whether the system property {@code velmora.protocol} is {@code plain}: then every method
     * call from Lua makes two callbacks (the field test, then the call), every member read calls
     * Java, and every argument and result crosses on the Lua stack and is converted there, as if
     * the member cache, the passed values and the kept calls did not exist. Tests run in both
     * modes and must agree; benchmarks compare them. Read once; the library mirrors it.
     */
    static final boolean PLAIN_PROTOCOL = readProtocol();

    private static boolean readProtocol() {
        String protocol = System.getProperty("velmora.protocol", "fast");
        switch (protocol) {
            case "plain":
                return true;
            case "fast":
                return false;
            default:
                throw new IllegalArgumentException(
                        "velmora.protocol must be plain or fast, not " + protocol);
        }
    }

    /** A shape of {@code count} values, all nil until {@link #withKind} sets their kinds. */
    static int shapeOf(int count) {
        return count;
    }

    /** The shape with the kind of value {@code i} (from 0) set. */
    static int withKind(int shape, int i, int kind) {
        return shape | kind << (SHAPE_COUNT_BITS + SHAPE_KIND_BITS * i);
    }

    /** The number of values of a shape. */
    static int countOf(int shape) {
        return shape & ((1 << SHAPE_COUNT_BITS) - 1);
    }

    /** The shape of an invokeKept call. */
    static int keptCallShape(int call) {
        return call & ((1 << KEPT_CALL_MEMBER_SHIFT) - 1);
    }

    /** The member number of an invokeKept call. */
    static int keptCallMember(int call) {
        return call >>> KEPT_CALL_MEMBER_SHIFT;
    }

    /** The kind of value {@code i} (from 0) of a shape. */
    static int kindOf(int shape, int i) {
        return (shape >>> (SHAPE_COUNT_BITS + SHAPE_KIND_BITS * i)) & ((1 << SHAPE_KIND_BITS) - 1);
    }

    /**
     * What {@code LuaState._yield} answers and a {@link JavaFunction} returns, so that the
     * library yields its coroutine once the function has returned.
     */
    @Native static final int YIELDING = -1;

    /** The Lua status of an answer of Anchors._call below {@link #FAILED}. */
    static int failedStatus(int answer) {
        return FAILED - answer;
    }

    /** The byte offset of passed number {@code i} in the call block. */
    static int numberOffset(int i) {
        return i * Double.BYTES;
    }
}
