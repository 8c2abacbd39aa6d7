package org.tarnwickgroup.velmora.bench.suite;

/** The interface that a Lua table, or a JavaScript object, implements for Java. */
public interface Incrementer {
    int inc(int x);
}
