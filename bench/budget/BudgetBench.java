import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import org.tarnwickgroup.velmora.LuaLimits;
import org.tarnwickgroup.velmora.LuaOptions;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/**
 * How long a sandboxed script on a budget of N instructions runs when its work hides in library
 * calls whose cost grows with their arguments, or in instructions whose work grows with their
 * operands (long strings, many values), against the time of N plain VM instructions on the
 * same budget (a loop that the budget ends), measured in the same run, in interleaved rounds. Each
 * run is a fresh sandbox with the default memory limit; the figure per case is the median of the
 * rounds, and the table ends with the worst ratio per budget. A run that the budget has not ended
 * after a second is interrupted: its figure, marked ">", is a floor (work that nothing counts).
 */
public final class BudgetBench {
    private static final long[] BUDGETS = {10_000, 1_000_000};
    private static final int WARM_UP = 3;
    private static final int ROUNDS = 9;
    private static final long CAP_MS = 1000;

    private static final ScheduledExecutorService WATCHDOG = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread thread = new Thread(r, "budget-bench-cap");
        thread.setDaemon(true);
        return thread;
    });

    private static final String PLAIN = "local x = 0 while true do x = x + 1 end";

    /** The hostile cases: each runs until the budget ends it, or to its end. */
    private static final String[][] CASES = {
        {"string.rep of an empty string", "return #string.rep('', 1e9)"},
        {"string.rep to the memory limit", "return #string.rep('x', 6e7)"},
        {"string.rep in a loop", "local n = 0 while true do n = n + #string.rep('xy', 1e5) end"},
        {"table.concat of many items",
            "local t = {} for i = 1, 64 do t[i] = 'x' end"
            + " while true do local s = table.concat(t, '', 1, 64) t = {} for i = 1, 1e6 do t[i] = s end"
            + " table.concat(t) end"},
        {"table.insert at the front", "local t = {('x'):rep(7000):byte(1, -1)}"
            + " while true do table.insert(t, 1, 0) table.remove(t, 1) end"},
        {"gsub with a long replacement", "local s = ('x'):rep(1e5) while true do s:sub(1, 1e3):gsub('x', s) end"},
        {"gsub with a function's output",
            "local s = ('x'):rep(1e5) while true do s:sub(1, 1e3):gsub('x', function() return s end) end"},
        {"table.sort of a long table",
            "local t = {} for i = 1, 3e5 do t[i] = (i * 7919) % 3e5 end while true do table.sort(t)"
            + " table.sort(t, function(a, b) return a > b end) end"},
        {"unpack of many values", "local t = {} for i = 1, 7000 do t[i] = i end while true do unpack(t) end"},
        {"concatenation of long values",
            "local s = 'x' for i = 1, 24 do s = s .. s end while true do local t = s .. 'y' end"},
        {"tostring of long values",
            "local s = 'x' for i = 1, 20 do s = s .. s end"
            + " while true do local t = tostring(s) .. tostring(#s) end"},
        {"string methods on long values",
            "local s = 'x' for i = 1, 20 do s = s .. s end while true do local t = s:upper() end"},
        {"a string equal to a long one", "local s = 'x' for i = 1, 20 do s = s .. s end"
            + " while true do local t = s:sub(1) end"},
        {"comparison of long strings", "local s = 'x' for i = 1, 20 do s = s .. s end"
            + " local a, b = s .. 'a', s .. 'b' while true do local c = a < b end"},
        {"arithmetic on a long string", "local s = '0' for i = 1, 20 do s = s .. s end s = s .. '1'"
            + " while true do local n = s + 0 end"},
        {"a library's conversion of a long string", "local s = '0' for i = 1, 20 do s = s .. s end"
            + " s = s .. '1' while true do local n = math.floor(s) end"},
        {"varargs of many values", "local t = {} for i = 1, 7000 do t[i] = i end"
            + " local function f(...) while true do local n = select('#', ...) end end f(unpack(t))"},
        {"tail calls with many values", "local t = {} for i = 1, 7000 do t[i] = i end"
            + " local function g(...) return g(...) end g(unpack(t))"},
        {"next over empty slots", "local t = {('x'):rep(7000):byte(1, -1)} for i = 1, 6999 do t[i] = nil end"
            + " while true do local k = next(t) end"},
    };

    public static void main(String[] args) {
        int columns = CASES.length + 1;
        double[][][] times = new double[BUDGETS.length][columns][ROUNDS];
        boolean[][][] capped = new boolean[BUDGETS.length][columns][ROUNDS];
        for (int round = -WARM_UP; round < ROUNDS; round++) {
            for (int b = 0; b < BUDGETS.length; b++) {
                for (int c = 0; c < columns; c++) {
                    boolean[] interrupted = new boolean[1];
                    double ms = run(BUDGETS[b], c == 0 ? PLAIN : CASES[c - 1][1], interrupted);
                    if (round >= 0) {
                        times[b][c][round] = ms;
                        capped[b][c][round] = interrupted[0];
                    }
                }
            }
        }
        System.out.printf("Wall time of a sandboxed run on a budget of N instructions, ms: median of %d"
                + " rounds after %d warm-up rounds, interleaved; ratio to N plain instructions%n",
                ROUNDS, WARM_UP);
        for (int b = 0; b < BUDGETS.length; b++) {
            double plain = median(times[b][0]);
            System.out.printf("%nbudget %,d: %,d plain instructions take %.3f ms%n", BUDGETS[b],
                    BUDGETS[b], plain);
            double worst = 0;
            String worstCase = "";
            for (int c = 1; c < columns; c++) {
                double ms = median(times[b][c]);
                double ratio = ms / plain;
                String floor = medianCapped(times[b][c], capped[b][c]) ? ">" : " ";
                System.out.printf("  %-40s %s%10.3f ms %s%8.2f%n", CASES[c - 1][0], floor, ms, floor, ratio);
                if (ratio > worst) {
                    worst = ratio;
                    worstCase = CASES[c - 1][0];
                }
            }
            System.out.printf("  worst: %.2f times the plain instructions (%s)%n", worst, worstCase);
            System.out.printf("  within 10 times: %d of %d%n", within(times[b], plain), CASES.length);
        }
    }

    /**
     * One run of the chunk in a fresh sandbox: its wall time in milliseconds; interrupted[0] says
     * whether the cap ended it.
     */
    private static double run(long budget, String chunk, boolean[] interrupted) {
        try (LuaState L = LuaStateFactory.newLuaState(
                LuaOptions.builder().instructionLimit(budget).build())) {
            LuaLimits.rearm(L);
            ScheduledFuture<?> cap = WATCHDOG.schedule(() -> LuaLimits.interrupt(L), CAP_MS,
                    TimeUnit.MILLISECONDS);
            long start = System.nanoTime();
            L.LdoString(chunk);
            double ms = (System.nanoTime() - start) / 1e6;
            cap.cancel(false);
            interrupted[0] = LuaLimits.tripped(L) == LuaLimits.Trip.INTERRUPT;
            return ms;
        }
    }

    /** Whether the run whose time is the median was ended by the cap. */
    private static boolean medianCapped(double[] values, boolean[] capped) {
        double median = median(values);
        for (int i = 0; i < values.length; i++) {
            if (values[i] == median) {
                return capped[i];
            }
        }
        return false;
    }

    /** The cases whose median time is within ten times the plain instructions'. */
    private static int within(double[][] times, double plain) {
        int count = 0;
        for (int c = 1; c < times.length; c++) {
            if (median(times[c]) <= 10 * plain) {
                count++;
            }
        }
        return count;
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }
}
