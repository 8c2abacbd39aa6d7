package org.tarnwickgroup.velmora.bench.suite;

/** A measured body: performs an operation {@code n} times. */
@FunctionalInterface
interface Ops {
    void run(int n);
}
