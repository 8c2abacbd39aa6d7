package org.tarnwickgroup.velmora;

/** A public class for scripts to use: fields, overloads, a constructor that throws, a library. */
public class InteropSample {
    public static final String NAME = "sampler";
    public static int created;

    public int count;
    public String label = "sample";

    public InteropSample(int count) {
        this.count = count;
        created++;
    }

    public InteropSample(String label) {
        if (label.isEmpty()) {
            throw new IllegalArgumentException("a sample needs a label");
        }
        this.label = label;
        created++;
    }

    /** Overloads that nil fits equally well. */
    public String pick(String text) {
        return "String " + text;
    }

    public String pick(Integer number) {
        return "Integer " + number;
    }

    /** Overloads where the value of a number decides whether it fits. */
    public String narrow(byte value) {
        return "byte " + value;
    }

    public String narrow(String text) {
        return "String " + text;
    }

    public String describe(Object value) {
        return value == null ? "null" : value.getClass().getSimpleName() + " " + value;
    }

    public static String join(String separator, Object... parts) {
        StringBuilder joined = new StringBuilder();
        for (Object part : parts) {
            joined.append(joined.length() == 0 ? "" : separator).append(part);
        }
        return joined.toString();
    }

    public void fail() {
        throw new IllegalStateException("sample failure");
    }

    /** A library in the manner of a Lua C module: pushes its values and answers their count. */
    public static int open(LuaState L) {
        L.pushString("opened");
        L.pushNumber(2);
        return 2;
    }

    /** A library whose result is pushed for it. */
    public static String version(LuaState L) {
        return "1.0";
    }
}
