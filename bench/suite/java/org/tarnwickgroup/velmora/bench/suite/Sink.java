package org.tarnwickgroup.velmora.bench.suite;

import javax.script.Invocable;
import javax.script.ScriptException;

/** Keeps results in a static field, so that no measured call can be optimised away. */
final class Sink {
    private static double sink;

    private Sink() {}

    static void keep(double value) {
        sink += value;
    }

    /** invokeFunction("inc", i) on the engine, n times. */
    static Ops invocations(Invocable engine) {
        return n -> {
            try {
                double sum = 0;
                for (int i = 0; i < n; i++) {
                    sum += ((Number) engine.invokeFunction("inc", i)).doubleValue();
                }
                keep(sum);
            } catch (ScriptException | NoSuchMethodException e) {
                throw new IllegalStateException(e);
            }
        };
    }
}
