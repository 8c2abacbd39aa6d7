package org.tarnwickgroup.velmora.bench.suite;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The floor of Velmora's design: the same cases with the least work that the design does per
 * crossing, in a native library of the suite's own (no Velmora code). A Lua state whose proxies'
 * {@code __index} C function finds members in a table of the class and whose method closures
 * pass numbers through a block of C memory and make one upcall, in which the state's lock is
 * given up around the method; natives that read the state from a handle object, each under the
 * lock. The members are method handles of one shape, as the bridge keeps its choices.
 *
 * <p>The library is the file that the system property {@code velmora.bench.suite.native} names.
 */
final class Floor implements AutoCloseable {
    /** The address of the state, which each native reads, as a handle of the bridge holds it. */
    static final class Handle {
        long peer;
    }

    /** A function implemented in Java, called from Lua; it uses the state through natives. */
    @FunctionalInterface
    interface Function {
        int execute(Floor state);
    }

    private static final int ANSWER_OFFSET = 2 * Double.BYTES;
    private static final String SCRIPT = String.join("\n",
            "local o, f, Math = ...",
            "function loopInc(n) for i = 1, n do o:inc(i) end end",
            "function loopField(n) local v for i = 1, n do v = o.field end return v end",
            "function loopMax(n) for i = 1, n do Math:max(i, 3) end end",
            "function loopFunction(n) for i = 1, n do f(i) end end",
            "function inc(x) return x + 1 end",
            "function check() return o:inc(41) + o.field * 100 + Math:max(2, 3) * 1e4 + f(1) * 1e6 end");
    /** What check() gives when every case reaches Java and answers right. */
    private static final double CHECKED = 42 + 7 * 100 + 3 * 1e4 + 2 * 1e6;
    /** The members that the script's proxies call, in the order of the native library's numbers. */
    private static final MethodHandle[] MEMBERS;
    private static final Function[] FUNCTIONS = {state -> {
        state.pushNumber(state.toNumber(1) + 1);
        return 1;
    }};
    private static final Floor[] STATES = new Floor[64];
    private static int opened;

    static {
        System.load(System.getProperty("velmora.bench.suite.native"));
        init(Handle.class);
        try {
            MethodType shape = MethodType.methodType(double.class, Object.class, double.class, double.class);
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            MethodHandle inc = lookup.findVirtual(Target.class, "inc", MethodType.methodType(int.class, int.class));
            MethodHandle max = lookup.findStatic(Math.class, "max",
                    MethodType.methodType(int.class, int.class, int.class));
            MEMBERS = new MethodHandle[] {
                MethodHandles.explicitCastArguments(
                        MethodHandles.dropArguments(inc, 2, double.class), shape),
                MethodHandles.explicitCastArguments(
                        MethodHandles.dropArguments(max, 0, Object.class), shape)};
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private final Handle handle = new Handle();
    private final ReentrantLock lock = new ReentrantLock();
    private final ByteBuffer block;

    Floor() {
        int index;
        synchronized (STATES) {
            index = opened++;
            STATES[index] = this;
        }
        handle.peer = open(index, new Target(), SCRIPT);
        block = block(handle).order(ByteOrder.nativeOrder());
        double checked = call(reference("check"), 0);
        if (checked != CHECKED) {
            throw new IllegalStateException("the floor's cases answer " + checked + ", not " + CHECKED);
        }
    }

    /** A loop of the script that runs n operations, called as {@link #calls} calls. */
    Ops loop(String name) {
        int loop = reference(name);
        return n -> Sink.keep(call(loop, n));
    }

    /** The least of a plain native called from Java: the handle read and the lock. */
    Ops plainNatives() {
        return n -> {
            int sum = 0;
            for (int i = 0; i < n; i++) {
                sum += getTop();
            }
            Sink.keep(sum);
        };
    }

    /** Java calls the script's inc(x) through five natives each. */
    Ops nativeCalls() {
        return n -> {
            double sum = 0;
            for (int i = 0; i < n; i++) {
                getGlobal("inc");
                pushNumber(i);
                pcall(1, 1);
                sum += toNumber(-1);
                setTop(-2);
            }
            Sink.keep(sum);
        };
    }

    /** {@link #nativeCalls} with the lock held around the loop. */
    Ops lockedNativeCalls() {
        Ops calls = nativeCalls();
        return n -> {
            lock.lock();
            try {
                calls.run(n);
            } finally {
                lock.unlock();
            }
        };
    }

    /** Java calls the script's inc(x) through one native each. */
    Ops oneNativeCalls() {
        int inc = reference("inc");
        return n -> {
            double sum = 0;
            for (int i = 0; i < n; i++) {
                sum += call(inc, i);
            }
            Sink.keep(sum);
        };
    }

    private int reference(String global) {
        lock.lock();
        try {
            return ref(handle, global);
        } finally {
            lock.unlock();
        }
    }

    private double call(int reference, double x) {
        lock.lock();
        try {
            return call(handle, reference, x);
        } finally {
            lock.unlock();
        }
    }

    int getTop() {
        lock.lock();
        try {
            return getTop(handle);
        } finally {
            lock.unlock();
        }
    }

    void setTop(int top) {
        lock.lock();
        try {
            setTop(handle, top);
        } finally {
            lock.unlock();
        }
    }

    void getGlobal(String name) {
        lock.lock();
        try {
            getGlobal(handle, name);
        } finally {
            lock.unlock();
        }
    }

    void pushNumber(double number) {
        lock.lock();
        try {
            pushNumber(handle, number);
        } finally {
            lock.unlock();
        }
    }

    double toNumber(int index) {
        lock.lock();
        try {
            return toNumber(handle, index);
        } finally {
            lock.unlock();
        }
    }

    int pcall(int arguments, int results) {
        lock.lock();
        try {
            return pcall(handle, arguments, results);
        } finally {
            lock.unlock();
        }
    }

    /** Called from the method closures: the lock is given up around the method's own run. */
    static int invokeMember(int state, int member, Object receiver) throws Throwable {
        Floor floor = STATES[state];
        ByteBuffer block = floor.block;
        double a = block.getDouble(0);
        double b = block.getDouble(Double.BYTES);
        double result;
        floor.lock.unlock();
        try {
            result = (double) MEMBERS[member].invokeExact(receiver, a, b);
        } finally {
            floor.lock.lock();
        }
        block.putDouble(ANSWER_OFFSET, result);
        return 1;
    }

    /** Called from a Java function's closure: the lock is given up around the whole function. */
    static int callFunction(int state, int function) {
        Floor floor = STATES[state];
        floor.lock.unlock();
        try {
            return FUNCTIONS[function].execute(floor);
        } finally {
            floor.lock.lock();
        }
    }

    @Override
    public void close() {
        lock.lock();
        try {
            close(handle);
        } finally {
            lock.unlock();
        }
    }

    private static native void init(Class<Handle> handle);

    private static native long open(int index, Target target, String script);

    private static native void close(Handle handle);

    private static native ByteBuffer block(Handle handle);

    private static native int ref(Handle handle, String global);

    private static native double call(Handle handle, int reference, double x);

    private static native int getTop(Handle handle);

    private static native void setTop(Handle handle, int top);

    private static native void getGlobal(Handle handle, String name);

    private static native void pushNumber(Handle handle, double number);

    private static native double toNumber(Handle handle, int index);

    private static native int pcall(Handle handle, int arguments, int results);
}
