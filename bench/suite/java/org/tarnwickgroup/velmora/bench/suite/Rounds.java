package org.tarnwickgroup.velmora.bench.suite;

import com.sun.management.ThreadMXBean;
import java.lang.management.ManagementFactory;
import java.util.Arrays;
import java.util.List;

/**
 * Measures rows of implementations in interleaved rounds: each round measures every
 * implementation of every row once, so that a change in the machine's load spreads over all of
 * them. Warm-up rounds come first and are not counted.
 */
final class Rounds {
    /** What one sample measures of {@code n} operations. */
    enum Measure {
        /** Nanoseconds per operation. */
        TIME,
        /** Bytes of Java heap the calling thread allocates per operation. */
        HEAP
    }

    private static final ThreadMXBean THREADS = (ThreadMXBean) ManagementFactory.getThreadMXBean();

    private final int ops;
    private final int warmUp;
    private final int rounds;

    Rounds(int ops, int warmUp, int rounds) {
        this.ops = ops;
        this.warmUp = warmUp;
        this.rounds = rounds;
    }

    int ops() {
        return ops;
    }

    int warmUp() {
        return warmUp;
    }

    int rounds() {
        return rounds;
    }

    /**
     * The sorted samples of each implementation of each row, per operation; null where a row has
     * no such implementation (a null {@link Ops}).
     */
    double[][][] measure(List<Ops[]> rows, Measure measure) {
        for (int i = 0; i < warmUp; i++) {
            for (Ops[] row : rows) {
                for (Ops impl : row) {
                    if (impl != null) {
                        impl.run(ops);
                    }
                }
            }
        }
        double[][][] samples = new double[rows.size()][][];
        for (int r = 0; r < rows.size(); r++) {
            samples[r] = new double[rows.get(r).length][];
            for (int i = 0; i < rows.get(r).length; i++) {
                samples[r][i] = rows.get(r)[i] == null ? null : new double[rounds];
            }
        }
        for (int round = 0; round < rounds; round++) {
            for (int r = 0; r < rows.size(); r++) {
                Ops[] row = rows.get(r);
                for (int i = 0; i < row.length; i++) {
                    if (row[i] != null) {
                        samples[r][i][round] = sample(row[i], measure);
                    }
                }
            }
        }
        for (double[][] row : samples) {
            for (double[] impl : row) {
                if (impl != null) {
                    Arrays.sort(impl);
                }
            }
        }
        return samples;
    }

    private double sample(Ops impl, Measure measure) {
        if (measure == Measure.HEAP) {
            long before = THREADS.getCurrentThreadAllocatedBytes();
            impl.run(ops);
            return (double) (THREADS.getCurrentThreadAllocatedBytes() - before) / ops;
        }
        long start = System.nanoTime();
        impl.run(ops);
        return (double) (System.nanoTime() - start) / ops;
    }

    static double median(double[] sorted) {
        return sorted[sorted.length / 2];
    }
}
