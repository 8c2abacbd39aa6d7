package org.tarnwickgroup.velmora;

import java.util.List;

/**
 * A class for scripts whose members cover the kinds of value that lookups and calls convert:
 * fields of every primitive type and String, methods taking and giving each.
 */
public class KeptPathSample extends KeptPathBase {
    public static int counter;
    public static final double RATE = 0.25;
    public static String motto = "static \u00e9t\u00e9";

    public boolean flag = true;
    public byte small = -7;
    public char letter = 'A';
    public short medium = -30000;
    public int count = 42;
    public long big = (1L << 53) + 1;
    public float part = 0.1f;
    public double ratio = -2.5;
    public String text = "a\u0000b \u00e9 \uD83D\uDE00";
    public String none;
    public Object anything = "through Java";
    /** Hides the base class's field of the same name. */
    public String shadowed = "own";

    public int bump() {
        return ++count;
    }

    public static int tick() {
        return ++counter;
    }

    public int addInt(int a, int b) {
        return a + b;
    }

    public long addLong(long a, long b) {
        return a + b;
    }

    public double half(double value) {
        return value / 2;
    }

    public float toFloat(float value) {
        return value;
    }

    public short toShort(short value) {
        return value;
    }

    public byte toByte(byte value) {
        return value;
    }

    public char toChar(char value) {
        return value;
    }

    public boolean negate(boolean value) {
        return !value;
    }

    public Character boxedChar(Character value) {
        return value;
    }

    public Integer boxedInt(Integer value) {
        return value;
    }

    public String number(Number value) {
        return value == null ? "null" : value.getClass().getSimpleName() + " " + value;
    }

    public String sequence(CharSequence value) {
        return value == null ? "null" : value.getClass().getSimpleName() + " " + value;
    }

    public String describe(Object value) {
        return value == null ? "null" : value.getClass().getSimpleName() + " " + value;
    }

    public String pick(int value) {
        return "int " + value;
    }

    public String pick(long value) {
        return "long " + value;
    }

    public String pick(double value) {
        return "double " + value;
    }

    public String pick(String value) {
        return "String " + value;
    }

    public String pick(char value) {
        return "char " + value;
    }

    public String pick(boolean value) {
        return "boolean " + value;
    }

    public String pick(KeptPathSample value) {
        return "sample " + value.count;
    }

    public String four(String a, String b, String c, String d) {
        return a + b + c + d;
    }

    public String five(int a, int b, int c, int d, int e) {
        return "" + a + b + c + d + e;
    }

    public String list(List<?> values) {
        return values.toString();
    }

    public String join(String separator, Object... parts) {
        StringBuilder joined = new StringBuilder();
        for (Object part : parts) {
            joined.append(joined.length() == 0 ? "" : separator).append(part);
        }
        return joined.toString();
    }

    public void nothing() {}

    public Object nothingAtAll() {
        return null;
    }

    public long bigger() {
        return big + 2;
    }

    public char initial() {
        return letter;
    }

    public float third() {
        return 1f / 3;
    }

    public Boolean maybe() {
        return Boolean.FALSE;
    }

    public Object self() {
        return this;
    }

    public int fail(int code) {
        throw new IllegalStateException("failed with " + code);
    }

    public int failNow() {
        throw new IllegalStateException("failed at once");
    }

    public String spread(Object... parts) {
        return parts.length + " spread";
    }

    public String either() {
        return "none";
    }

    public String either(String... parts) {
        return parts.length + " spread";
    }
}
