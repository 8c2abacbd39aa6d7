package org.tarnwickgroup.velmora;

import java.lang.ref.Cleaner;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;

/**
 * The bridge's runtime for one main state, beside its {@link LuaState}, which is the API: the
 * state's index among the states that callbacks find, the policy of its scripts' access to Java,
 * its sandbox limits, the call block through which simple values travel between C and Java, the
 * failure of the latest callback, the references of held values to release, the callers of
 * interface proxies, and the suspension of the lock around Java work.
 *
 * <p>A state that the program drops without closing it can be collected: its {@link Release},
 * which holds neither the state nor this runtime, then closes the native state, freeing its
 * memory and the Java objects its proxies held. A state that nothing reaches runs no Lua code and
 * holds no lock, so that close needs none.
 */
final class StateRuntime {
    private static final Cleaner CLEANER = Cleaner.create();

    private final LuaState main;
    /** The main state's lock, which the callbacks give up around Java work. */
    private final UniverseLock lock;
    private final Release release;

    /** The policy of the state's access to Java; null for none. Set once, at registration. */
    private volatile AccessPolicy policy;

    /**
     * Registry references of Lua values whose Java holders the garbage collector found
     * unreachable. Any thread may add to it; only a thread that uses the state releases them.
     */
    private final Queue<Integer> collectedReferences = new ConcurrentLinkedQueue<>();
    /**
     * Set after a reference is queued, cleared before the queue is emptied: every callback reads
     * this one field, instead of the queue's head and its node.
     */
    private volatile boolean referencesQueued;

    /** The exception of the Java callback that failed last, until a LuaException takes it. */
    private Throwable callbackFailure;

    /**
     * The state's call block: the numbers passed to a callback from Lua, then its answer (a view
     * of C memory, used only while a callback runs, when the state lives); and the strings and
     * objects passed.
     */
    private ByteBuffer callBlock;
    private Object[] passedObjects;
    /** See {@link #keptMethods}: by the native side's numbers of members. */
    private KeptMethods[] keptMethods = new KeptMethods[16];

    /** The maker of interface proxies' callers and their missing-function marker, once made. */
    private LuaObject proxyCallerMaker;
    private LuaObject missingFunction;

    /** The runtime of a new main state; it closes the native state if the state is dropped. */
    StateRuntime(LuaState main, CPtr handle) {
        this.main = main;
        this.lock = main.universeLock();
        this.release = new Release(handle);
        CLEANER.register(main, release);
    }

    /**
     * The release of a main state's native state: by {@link LuaState#close()}, or by the
     * cleaner once the state is unreachable. It also keeps the sandbox limits, which are freed
     * once it is gone, after the native state.
     */
    static final class Release implements Runnable {
        private final CPtr handle;
        private volatile int stateIndex = -1;
        private LuaLimits.Limits limits;
        private boolean nativeClosed;

        private Release(CPtr handle) {
            this.handle = handle;
        }

        /** Closes the native state now, once; a close that the native side refuses leaves it open. */
        void close() {
            synchronized (this) {
                if (nativeClosed) {
                    return;
                }
                LuaState.closeNative(handle);
                nativeClosed = true;
            }
            LuaStateFactory.forget(stateIndex, this);
        }

        /** The cleaning action of a state dropped open. */
        @Override
        public void run() {
            close();
        }
    }

    Release release() {
        return release;
    }

    int stateIndex() {
        return release.stateIndex;
    }

    void register(int index, AccessPolicy accessPolicy) {
        policy = accessPolicy;
        release.stateIndex = index;
    }

    AccessPolicy policy() {
        return policy;
    }

    /** The sandbox limits, made by {@code make} on first use. */
    LuaLimits.Limits limits(java.util.function.Supplier<LuaLimits.Limits> make) {
        synchronized (release) {
            if (release.limits == null) {
                release.limits = make.get();
            }
            return release.limits;
        }
    }

    /** The limits if some were made, else null. */
    LuaLimits.Limits limitsIfAny() {
        synchronized (release) {
            return release.limits;
        }
    }

    // ------------------------------------------------------------------------------------------
    // Lua values held from Java and failures of Java callbacks

    /** Queues a held value's reference for release by the next thread that uses the state. */
    void releaseLater(int reference) {
        collectedReferences.add(reference);
        referencesQueued = true;
    }

    /** Releases the queued references; called by the thread that uses the state. */
    void releaseCollectedReferences() {
        if (referencesQueued) {
            releaseQueuedReferences();
        }
    }

    private void releaseQueuedReferences() {
        referencesQueued = false;
        try {
            Integer reference;
            while ((reference = collectedReferences.poll()) != null) {
                if (!main.isClosed()) {
                    Anchors._release(main.handle(), reference);
                }
            }
        } catch (RuntimeException | Error e) {
            // What is left is released by the next use.
            referencesQueued = true;
            throw e;
        }
    }

    /** Java work that Lua waits for; it answers with the number of results it pushed. */
    @FunctionalInterface
    interface Callback {
        int answer(LuaState L) throws Throwable;
    }

    /**
     * The one way in which Java answers a call from Lua: a failure is kept for the
     * LuaException that the Lua error it becomes may turn into. Each callback forgets the
     * failure of the one before, which a script may have caught. The state's lock is given up
     * around the Java work that does not touch the state: a method's own run, a Java
     * function's whole run (its calls on the state take the lock back as any caller's do).
     */
    int answerCallback(Callback callback) {
        beginCallback();
        try {
            return callback.answer(main);
        } catch (Throwable failure) {
            throw failCallback(failure);
        }
    }

    /** The main state of this runtime. */
    LuaState state() {
        return main;
    }

    /** What every callback does first: the failure of the one before is forgotten. */
    void beginCallback() {
        // Written only when set: a write on every call would contend with the other states'
        // threads over whatever shares the memory.
        if (callbackFailure != null) {
            callbackFailure = null;
        }
        releaseCollectedReferences();
    }

    /** Keeps the failure of a callback and rethrows it unchanged. */
    RuntimeException failCallback(Throwable failure) {
        callbackFailure = failure;
        throw sneaky(failure);
    }

    /** Rethrows any throwable unchanged; the native library turns it into a Lua error. */
    @SuppressWarnings("unchecked")
    private static <T extends Throwable> RuntimeException sneaky(Throwable failure) throws T {
        throw (T) failure;
    }

    /** The exception of the last failed callback, which is forgotten. */
    Throwable takeCallbackFailure() {
        Throwable failure = callbackFailure;
        callbackFailure = null;
        return failure;
    }

    // ------------------------------------------------------------------------------------------
    // The call block

    /** Binds the state's call block, which the native side has made. */
    void bindCallBlock(ByteBuffer block, Object[] objects) {
        callBlock = block;
        passedObjects = objects;
    }

    /**
     * Hands the native side the one number with which a callback answers, through the call
     * block; only while the callback runs, on the thread that holds the lock.
     */
    void answerNumber(double number) {
        callBlock.putDouble(Wire.ANSWER_OFFSET, number);
    }

    /** The number passed as argument {@code i} (from 0) of the callback that runs now. */
    double passedNumber(int i) {
        return callBlock.getDouble(Wire.numberOffset(i));
    }

    /**
     * The methods of a member kept for this state: weakly, as their class holds them, so that a
     * class that the state no longer uses can be unloaded; with the slot of the kept choice that
     * the state's latest call with passed arguments took ({@link Overloads#latestInvoker}), the
     * state's own, so that states that call the same methods on other threads do not write one
     * shared field on every call. Under the lock.
     */
    static final class KeptMethods extends WeakReference<Overloads> {
        int latestPassed;

        KeptMethods(Overloads methods) {
            super(methods);
        }
    }

    /**
     * The methods kept under the native side's number of a member ({@link
     * VelmoraAPI#invokeMember}), or null when none are; 0 numbers no member. Under the lock.
     */
    KeptMethods keptMethods(int member) {
        KeptMethods[] kept = keptMethods;
        if (member <= 0 || member >= kept.length) {
            return null;
        }
        return kept[member];
    }

    /**
     * Keeps the methods under the member's number, and gives what is kept; null for no member.
     * Under the lock.
     */
    KeptMethods keepMethods(int member, Overloads methods) {
        if (member <= 0) {
            return null;
        }
        if (member >= keptMethods.length) {
            keptMethods = Arrays.copyOf(keptMethods, Math.max(member + 1, 2 * keptMethods.length));
        }
        KeptMethods kept = new KeptMethods(methods);
        keptMethods[member] = kept;
        return kept;
    }

    /** The string or Java object passed as argument {@code i}, which is taken out. */
    Object takePassedObject(int i) {
        Object[] objects = passedObjects;
        Object value = objects[i];
        if (value != null) {
            objects[i] = null;
        }
        return value;
    }

    /**
     * Passes the values to the next call through the call block, when each is one that {@link
     * Conversions#push} pushes as nil, a boolean, a number or a string, and there are at most
     * four; gives their shape (see {@link Wire}), or -1 when they cannot be passed so. Under the
     * lock.
     */
    int passValues(Object[] values) {
        main.handle();
        if (Wire.PLAIN_PROTOCOL || values.length > Wire.MOST_PASSED_VALUES || callBlock == null) {
            return -1;
        }
        int shape = Wire.shapeOf(values.length);
        for (int i = 0; i < values.length; i++) {
            Object value = values[i];
            int kind;
            if (value == null) {
                kind = Wire.KIND_NIL;
            } else if (value instanceof String) {
                kind = Wire.KIND_STRING;
                passedObjects[i] = value;
            } else if (value instanceof Boolean) {
                kind = Wire.KIND_BOOLEAN;
                callBlock.putDouble(Wire.numberOffset(i), (Boolean) value ? 1 : 0);
            } else if (Conversions.isPushedAsNumber(value)) {
                kind = Wire.KIND_NUMBER;
                callBlock.putDouble(Wire.numberOffset(i), ((Number) value).doubleValue());
            } else if (value instanceof Character) {
                kind = Wire.KIND_NUMBER;
                callBlock.putDouble(Wire.numberOffset(i), (Character) value);
            } else {
                java.util.Arrays.fill(passedObjects, null);
                return -1;
            }
            shape = Wire.withKind(shape, i, kind);
        }
        return shape;
    }

    /** The values of a shape that a call left in the call block, as Java sees them. */
    Object[] passedResults(int shape) {
        Object[] results = new Object[Wire.countOf(shape)];
        for (int i = 0; i < results.length; i++) {
            switch (Wire.kindOf(shape, i)) {
                case Wire.KIND_BOOLEAN:
                    results[i] = passedNumber(i) != 0;
                    break;
                case Wire.KIND_NUMBER:
                    results[i] = Conversions.naturalNumber(passedNumber(i));
                    break;
                case Wire.KIND_STRING:
                    results[i] = takePassedObject(i);
                    break;
                default:
                    break;
            }
        }
        return results;
    }

    /**
     * Returns with the answer of the callback that reads a field, of one of the types that the
     * native side can read itself, the way to read it (see {@link Wire#FIELD_OFFER_OFFSET}):
     * {@code type} is the code of {@link JavaAccess#fieldTypeCode}, {@code holder} the
     * declaring class of a static field, else null. Only while the callback runs, on the thread
     * that holds the lock, as its last act.
     */
    void offerField(java.lang.reflect.Field field, int type, Class<?> holder) {
        if (callBlock == null) {
            return;
        }
        passedObjects[0] = field;
        passedObjects[1] = holder;
        callBlock.putInt(Wire.FIELD_OFFER_OFFSET, type);
    }

    // ------------------------------------------------------------------------------------------
    // Interface proxies

    /**
     * Makes the callers of the functions that implement interface methods: a caller looks the
     * table's function up at each call, as {@code t[name]} in a script does, and answers the
     * missing-function marker when it is not a function; it tail-calls the function, so that
     * tracebacks show the function itself.
     */
    private static final String PROXY_CALLER = String.join("\n",
            "local missing, isFunction = ...",
            "return function(t, name)",
            "  return function(...)",
            "    local f = t[name]",
            "    if not isFunction(f) then return missing end",
            "    return f(...)",
            "  end",
            "end");

    /** A caller of the table's function of the name, for an interface proxy; under the lock. */
    LuaObject proxyMethodCaller(LuaObject table, String name) {
        if (proxyCallerMaker == null) {
            main.newTable();
            LuaObject missing = LuaObject.fromStack(main, -1);
            main.pop(1);
            main.pushFunctionTest();
            LuaObject isFunction = LuaObject.fromStack(main, -1);
            main.pop(1);
            try (LuaObject chunk = LuaObject.load(main, PROXY_CALLER, "=velmora.proxy");
                    isFunction) {
                proxyCallerMaker = (LuaObject) chunk.call(missing, isFunction)[0];
            }
            missingFunction = missing;
        }
        return (LuaObject) proxyCallerMaker.call(table, name)[0];
    }

    /** The marker of a caller that found no function, or null before the first caller. */
    LuaObject missingFunction() {
        return missingFunction;
    }

    // ------------------------------------------------------------------------------------------
    // The lock around Java work

    /**
     * Gives the state's lock up for Java work called from Lua that does not touch the state
     * (a method's own run), so that other threads may use the state meanwhile; {@link
     * #resumeLock} takes it back before anything touches the state again. For the library's
     * own callbacks.
     *
     * @return whether the lock was given up, to hand to {@link #resumeLock}
     */
    boolean suspendLock() {
        // Inside a Java function the lock is given up already.
        return lock.suspendIfHeld();
    }

    /**
     * {@link #suspendLock} for Java code that runs in the middle of the library's work on the
     * stack: the thread's own uses of the state meanwhile run apart from the running frame.
     */
    Object suspendLockApart() {
        return lock.suspendApart();
    }

    /** Takes the lock back after {@link #suspendLockApart}. */
    void resumeLockApart(Object suspension) {
        lock.resumeApart((UniverseLock.Suspension) suspension);
    }

    /** Takes the lock back after {@link #suspendLock}. */
    void resumeLock(boolean suspended) {
        if (suspended) {
            lock.resume();
        }
    }
}
