package org.tarnwickgroup.velmora.bench.suite;

/**
 * The ceiling of calls from C into Java: a loop in the suite's native library that calls
 * {@link #increment} with a kept method id, no Velmora code. The library is the file that the
 * system property {@code velmora.bench.suite.native} names.
 */
final class Upcall {
    static {
        System.load(System.getProperty("velmora.bench.suite.native"));
        init();
    }

    private Upcall() {}

    /** The loop as a measured body. */
    static Ops calls() {
        return n -> Sink.keep(loop(n));
    }

    static int increment(int x) {
        return x + 1;
    }

    private static native void init();

    /** Calls {@link #increment} n times from C; gives the sum of the results. */
    private static native long loop(int n);
}
