package org.tarnwickgroup.velmora.bench.suite;

/** The Java object that scripts call: one public method, one public field. */
public final class Target {
    public int field = 7;

    public int inc(int x) {
        return x + 1;
    }
}
