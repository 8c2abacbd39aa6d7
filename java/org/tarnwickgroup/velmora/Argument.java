package org.tarnwickgroup.velmora;


/**
 * One Lua value read from the stack for a Java call: what kind of value it is, where it stands
 * and, for the kinds that Java takes directly, its value.
 */
final class Argument {
    /** The kinds of Lua value that convert differently. */
    enum Kind {
        NIL,
        BOOLEAN,
        /** An integer-valued number within the range of {@code int}. */
        INT,
        /** An integer-valued number beyond {@code int} but within {@code long}. */
        LONG,
        /** Any other number: fractional, infinite, NaN or beyond {@code long}. */
        NUMBER,
        /** A string of exactly one Java character, which also fits a {@code char}. */
        CHAR,
        STRING,
        /** A table whose length is not 0, or an empty table: one that may be a sequence. */
        SEQUENCE,
        /** Any other table. */
        TABLE,
        FUNCTION,
        /** A proxy of a Java object other than null. */
        JAVA,
        /** A userdata that is no proxy, a light userdata or a thread. */
        OTHER
    }

    private static final String[] LUA_TYPE_NAMES = {
        "no value", "nil", "boolean", "userdata", "number", "string", "table", "function",
        "userdata", "thread"
    };

    final Kind kind;
    /** The absolute stack index of the value. */
    final int slot;
    /** Double, Boolean, String or the Java object; null for the other kinds. */
    final Object value;
    private final int luaType;

    private Argument(Kind kind, int slot, Object value, int luaType) {
        this.kind = kind;
        this.slot = slot;
        this.value = value;
        this.luaType = luaType;
    }

    /** Reads the value at an absolute stack index. */
    static Argument read(LuaState L, int slot) {
        int type = L.type(slot);
        switch (type) {
            case LuaState.LUA_TNONE:
            case LuaState.LUA_TNIL:
                return new Argument(Kind.NIL, slot, null, type);
            case LuaState.LUA_TBOOLEAN:
                return new Argument(Kind.BOOLEAN, slot, L.toBoolean(slot) != 0, type);
            case LuaState.LUA_TNUMBER:
                double number = L.toNumber(slot);
                return new Argument(numberKind(number), slot, number, type);
            case LuaState.LUA_TSTRING:
                String string = L.toString(slot);
                Kind kind = string.length() == 1 ? Kind.CHAR : Kind.STRING;
                return new Argument(kind, slot, string, type);
            case LuaState.LUA_TTABLE:
                return new Argument(mayBeSequence(L, slot) ? Kind.SEQUENCE : Kind.TABLE,
                        slot, null, type);
            case LuaState.LUA_TFUNCTION:
                return new Argument(Kind.FUNCTION, slot, null, type);
            case LuaState.LUA_TUSERDATA:
                if (L.isObject(slot)) {
                    Object object = L.getObjectFromUserdata(slot);
                    return new Argument(object == null ? Kind.NIL : Kind.JAVA, slot, object, type);
                }
                return new Argument(Kind.OTHER, slot, null, type);
            default:
                return new Argument(Kind.OTHER, slot, null, type);
        }
    }

    /**
     * A nil, boolean, number or string that came through the call block (null, Boolean, a
     * natural number or String), as {@link #read} would have read it; it stands in no slot.
     */
    static Argument passed(Object value) {
        if (value == null) {
            return new Argument(Kind.NIL, 0, null, LuaState.LUA_TNIL);
        }
        if (value instanceof Boolean) {
            return new Argument(Kind.BOOLEAN, 0, value, LuaState.LUA_TBOOLEAN);
        }
        if (value instanceof String) {
            String string = (String) value;
            return new Argument(string.length() == 1 ? Kind.CHAR : Kind.STRING, 0, string,
                    LuaState.LUA_TSTRING);
        }
        double number = ((Number) value).doubleValue();
        return new Argument(numberKind(number), 0, number, LuaState.LUA_TNUMBER);
    }

    /** Reads the values from stack index {@code first} up to the top. */
    static Argument[] readFrom(LuaState L, int first) {
        int count = Math.max(0, L.getTop() - first + 1);
        Argument[] arguments = new Argument[count];
        for (int i = 0; i < count; i++) {
            arguments[i] = read(L, first + i);
        }
        return arguments;
    }

    /** True for a table with a length, or without any key. */
    private static boolean mayBeSequence(LuaState L, int slot) {
        if (L.objlen(slot) > 0) {
            return true;
        }
        L.pushNil();
        if (L.next(slot) == 0) {
            return true;
        }
        L.pop(2);
        return false;
    }

    /**
     * Which of byte (1), short (2) and char (4) an int-sized number also fits, summed: that
     * decides whether a narrow parameter takes it.
     */
    static int intRange(double number) {
        return (number == (byte) number ? 1 : 0) | (number == (short) number ? 2 : 0)
                | (number == (char) number ? 4 : 0);
    }

    /** {@link #intRange(double)} of an int, without converting it from a double thrice. */
    static int intRange(int number) {
        return (number == (byte) number ? 1 : 0) | (number == (short) number ? 2 : 0)
                | (number == (char) number ? 4 : 0);
    }

    /** INT, LONG or NUMBER, by the value of the number. */
    static Kind numberKind(double number) {
        if (number != Math.rint(number) || Double.isInfinite(number)) {
            return Kind.NUMBER;
        }
        if (number >= Integer.MIN_VALUE && number <= Integer.MAX_VALUE) {
            return Kind.INT;
        }
        // 2^63 itself is the first double beyond long.
        return number >= -0x1p63 && number < 0x1p63 ? Kind.LONG : Kind.NUMBER;
    }

    double number() {
        return (Double) value;
    }

    String string() {
        return (String) value;
    }

    /** How error messages name the value: its Lua type, or the class of a Java object. */
    String describe() {
        switch (kind) {
            case JAVA:
                return value.getClass().getName();
            case NUMBER:
                return number() == Math.rint(number()) ? "number" : "non-integer number";
            default:
                return LUA_TYPE_NAMES[luaType + 1];
        }
    }
}
