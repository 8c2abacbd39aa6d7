package org.tarnwickgroup.velmora.bench;

/** An empty native method: the cost of a JNI call that does nothing. */
final class Baseline {
    private Baseline() {}

    static void load(String path) {
        System.load(path);
    }

    static native void nothing();
}
