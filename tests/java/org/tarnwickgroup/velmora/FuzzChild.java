package org.tarnwickgroup.velmora;

/**
 * Runs generated programs in this VM, each in a state of its own: {@code FuzzChild first count}
 * runs the programs of seeds first, first + 1, ..., or {@code FuzzChild --print seed} prints
 * one. It prints each seed before its program runs, so that a crash names its program. A
 * program that ends in a Lua error is fine; one that breaks its state, throws anything else or
 * runs longer than the bound ends this VM with status 2 (wrong) or 3 (hang). With {@code
 * -Dvelmora.test.outcomes=true} it also prints each program's outcome (its status and error
 * message, addresses and hash codes masked), which must not depend on the protocol.
 */
public final class FuzzChild {
    static final int WRONG = 2;
    static final int HANG = 3;
    private static final long BOUND_MILLIS = 30_000;
    private static final boolean OUTCOMES = Boolean.getBoolean("velmora.test.outcomes");

    private static volatile long running = -1;
    private static volatile long started;

    private FuzzChild() {}

    public static void main(String[] args) {
        if (args[0].equals("--print")) {
            System.out.print(ScriptGenerator.program(Long.parseLong(args[1])));
            return;
        }
        long first = Long.parseLong(args[0]);
        long count = Long.parseLong(args[1]);
        startWatchdog();
        for (long seed = first; seed < first + count; seed++) {
            System.out.println("program " + seed);
            started = System.nanoTime();
            running = seed;
            run(seed);
            running = -1;
        }
        System.out.println("ran " + count);
    }

    private static void run(long seed) {
        LuaState L = LuaStateFactory.newLuaState();
        try {
            L.openLibs();
            L.pushJavaFunction(() -> {
                L.pushValue(2);
                L.call(0, 1);
                return 1;
            });
            L.setGlobal("callBack");
            // print converts its arguments as the standard one does, but writes nothing.
            L.LdoString("print = function(...) for i = 1, select('#', ...) do tostring((select(i, ...))) end end");
            try {
                int status = L.LdoString(ScriptGenerator.program(seed));
                if (OUTCOMES) {
                    System.out.println("outcome " + seed + ": " + status
                            + (status != 0 ? " " + masked(L.toString(-1)) : ""));
                }
            } catch (LuaException e) {
                // An error that escaped: a finaliser that raised outside any pcall, say.
                if (OUTCOMES) {
                    System.out.println("outcome " + seed + ": escaped " + masked(e.getMessage()));
                }
            }
            L.setTop(0);
            if (L.LdoString("collectgarbage() return #velmora.bindClass('java.lang.Integer'):toString(42)") != 0) {
                // The program's finalisers may raise once more; the state must then work.
                L.setTop(0);
                L.LdoString("repeat until pcall(collectgarbage)");
                L.setTop(0);
                if (L.LdoString("return #velmora.bindClass('java.lang.Integer'):toString(42)") != 0) {
                    fail(seed, "the state is broken: " + L.toString(-1));
                }
            }
            if (L.toInteger(-1) != 2) {
                fail(seed, "wrong result " + L.toString(-1));
            }
        } catch (RuntimeException | Error e) {
            e.printStackTrace(System.out);
            fail(seed, e.toString());
        } finally {
            L.close();
        }
    }

    /** The text with what differs from run to run (addresses, hash codes) masked. */
    static String masked(String text) {
        return text == null ? "null" : text.replaceAll("0x[0-9a-f]+", "0x?").replaceAll("@[0-9a-f]+", "@?");
    }

    private static void fail(long seed, String why) {
        System.out.println("FAIL program " + seed + ": " + why);
        System.out.flush();
        Runtime.getRuntime().halt(WRONG);
    }

    /** Ends the VM when a program runs past the bound (a hang: a program is short by design). */
    private static void startWatchdog() {
        Thread watchdog = new Thread(() -> {
            while (true) {
                long seed = running;
                if (seed >= 0 && System.nanoTime() - started > BOUND_MILLIS * 1_000_000) {
                    System.out.println("HANG program " + seed);
                    System.out.flush();
                    Runtime.getRuntime().halt(HANG);
                }
                try {
                    Thread.sleep(500);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "fuzz watchdog");
        watchdog.setDaemon(true);
        watchdog.start();
    }
}
