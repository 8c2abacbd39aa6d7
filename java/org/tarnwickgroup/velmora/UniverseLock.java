package org.tarnwickgroup.velmora;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.ArrayDeque;
import java.util.Map;
import java.util.WeakHashMap;
import java.util.concurrent.locks.AbstractQueuedSynchronizer;

/**
 * The lock of one Lua universe: a main state and all its coroutine threads. Whichever Java
 * thread runs Lua code or calls a native on the universe holds it; it is reentrant.
 *
 * <p>While Lua waits for Java work (a callback), the thread that runs the callback
 * <em>suspends</em> its hold: the lock is free for other threads, and taken back before the state
 * is touched again. A thread that takes the lock while others are suspended runs on a Lua thread
 * of its own (a guest coroutine) whenever it goes through the main state's handle, so the stacks
 * of the suspended threads stay exactly as they left them. The handle of the main state names
 * whichever Lua thread its holder runs on: the lock restores it for each holder.
 *
 * <p>A hold suspended <em>apart</em> is one given up for Java code that runs in the middle of
 * the library's own work on the stack (a class's initialiser, {@code hashCode} while a table is
 * copied, an exception's message): when that code uses the state on the same thread, it runs on
 * a scratch guest, emptied when it is done, so that it can neither wait for the lock nor touch
 * the slots of the frame that is running.
 *
 * <p>A suspension is lazy: the holder only marks the lock "in Java" and leaves everything it
 * holds in place, and takes the lock back with one compare-and-set when no thread came in the
 * meantime. The first thread that takes a lock so marked (another thread, or the holder itself
 * entering again from its Java work) makes the holder's suspension record from what it left,
 * exactly as the holder would have made it, and the holder finds the record when it comes back.
 * Java work that will use the state at once (a Java function) gives the lock up with its record
 * made ({@link #suspendRecorded}): its first entry would make it anyway.
 *
 * <p>The uncontended cost is an owner check for a nested entry, one lock operation for an
 * outermost one, and a volatile write and a compare-and-set for a suspension.
 */
final class UniverseLock {
    /**
     * What a thread held when it suspended its hold for Java work; also, for a suspension apart,
     * the token that says whether {@link #suspendApart} took the lock first.
     */
    static final class Suspension {
        private Thread thread;
        private int depth;
        private long peer;
        private Guest guest;
        private boolean scratch;
        private boolean apart;
        private boolean entered;
        private Suspension next;
    }

    /** The tokens of suspensions apart, one per value of {@code entered}; never filled in. */
    private static final Suspension APART = new Suspension();
    private static final Suspension APART_ENTERED = new Suspension();

    static {
        APART_ENTERED.entered = true;
    }

    /** A coroutine of the state on which a thread runs while the main stack is in use. */
    private static final class Guest {
        final CPtr handle;

        Guest(CPtr handle) {
            this.handle = handle;
        }
    }

    /**
     * A plain exclusive lock that its holder may also leave "in Java": held for whoever comes
     * first, the holder included. The owner and the count of entries are kept beside it.
     */
    private static final class Mutex extends AbstractQueuedSynchronizer {
        private static final int FREE = 0;
        private static final int HELD = 1;
        private static final int IN_JAVA = 2;

        @Override
        protected boolean tryAcquire(int unused) {
            return compareAndSetState(FREE, HELD)
                    || getState() == IN_JAVA && compareAndSetState(IN_JAVA, HELD);
        }

        @Override
        protected boolean tryRelease(int state) {
            setState(state);
            return true;
        }

        void lock() {
            acquire(HELD);
        }

        void unlock() {
            release(FREE);
        }

        /** Leaves the lock to whoever takes it next; threads that wait for it are woken. */
        void leaveInJava() {
            release(IN_JAVA);
        }

        /** Takes back a lock left in Java if no thread took it meanwhile. */
        boolean reclaim() {
            // A read first: a compare-and-set that fails costs as much as one that succeeds.
            return getState() == IN_JAVA && compareAndSetState(IN_JAVA, HELD);
        }
    }

    private final Mutex mutex = new Mutex();
    private final LuaState main;
    private final CPtr mainHandle;
    /** The address of the main thread, which the handle names while no thread is suspended. */
    private final long mainPeer;

    /**
     * The holder and its count of entries; written by the holder only. While {@link #leftInJava}
     * the thread named is not the holder but the one that left the lock in Java.
     */
    private Thread owner;
    private int depth;
    /** The guest of the holder's outermost entry, if it needed one. */
    private Guest guest;
    /** Whether that guest is scratch: emptied and pooled when the holder is done with it. */
    private boolean scratch;
    /**
     * Whether {@link #owner} left the lock in Java, with its depth, guest and Lua thread still in
     * the fields above; and whether its suspension is apart. Written before the mutex is left and
     * read by whoever takes it next. A flag rather than a move of the holder to another field:
     * the suspension of every method call then stores no reference, whose store the collector's
     * write barrier would make cost a fence.
     */
    private boolean leftInJava;
    private boolean inJavaApart;

    /**
     * {@link #leftInJava} read with acquire and cleared with release, in this order against
     * {@link #owner}: a thread that takes the lock left in Java clears the owner before the
     * flag, and the holder that left it, running its Java work meanwhile, reads the flag before
     * the owner, so that it never finds itself named with the flag cleared.
     */
    private static final VarHandle LEFT_IN_JAVA;

    static {
        try {
            LEFT_IN_JAVA = MethodHandles.lookup()
                    .findVarHandle(UniverseLock.class, "leftInJava", boolean.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** Whether the thread holds the lock, not having left it in Java. */
    private boolean heldBy(Thread thread) {
        return !(boolean) LEFT_IN_JAVA.getAcquire(this) && owner == thread;
    }

    /** Threads suspended in Java work, and a pool of spent records; both under the mutex. */
    private Suspension suspended;
    private Suspension spare;
    private final ArrayDeque<Guest> idleGuests = new ArrayDeque<>();
    /** Guests that threads left values on, by thread; a thread that ends frees its entry. */
    private final Map<Thread, Guest> keptGuests = new WeakHashMap<>();

    UniverseLock(LuaState main, CPtr mainHandle) {
        this.main = main;
        this.mainHandle = mainHandle;
        this.mainPeer = mainHandle.getPeer();
    }

    /** True when the calling thread holds the lock. */
    boolean isHeldByCurrentThread() {
        return heldBy(Thread.currentThread());
    }

    /**
     * The threads that use the universe now, read without the mutex (for a debugger's list): the
     * holder, the threads suspended in Java work, the threads waiting for the lock.
     */
    java.util.List<Thread> threads() {
        java.util.LinkedHashSet<Thread> threads = new java.util.LinkedHashSet<>();
        Thread holder = owner;
        if (holder != null) {
            threads.add(holder);
        }
        int bound = 1000;
        for (Suspension s = suspended; s != null && bound-- > 0; s = s.next) {
            Thread thread = s.thread;
            if (thread != null) {
                threads.add(thread);
            }
        }
        threads.addAll(mutex.getQueuedThreads());
        return new java.util.ArrayList<>(threads);
    }

    /** The address of the main thread. */
    long mainThreadPeer() {
        return mainPeer;
    }

    /** The holder of the lock, read without the mutex. */
    Thread holder() {
        return (boolean) LEFT_IN_JAVA.getAcquire(this) ? null : owner;
    }

    /** True while some thread waits in Java work called from Lua code of this universe. */
    boolean hasSuspendedThreads() {
        return suspended != null || leftInJava;
    }

    void enter() {
        Thread me = Thread.currentThread();
        if (heldBy(me)) {
            depth++;
            return;
        }
        mutex.lock();
        if (leftInJava) {
            recordInJava();
        }
        owner = me;
        depth = 1;
        if (suspended != null || !keptGuests.isEmpty()) {
            try {
                placeNewHolder(me);
            } catch (RuntimeException | Error e) {
                owner = null;
                depth = 0;
                mutex.unlock();
                throw e;
            }
        }
    }

    void exit() {
        if (--depth > 0) {
            return;
        }
        if (guest != null) {
            releaseGuest();
        }
        owner = null;
        mutex.unlock();
    }

    /**
     * Gives the lock up while the holder does Java work for Lua, whatever its count of entries,
     * and answers true; answers false, doing nothing, when the calling thread does not hold it
     * (inside a Java function it is given up already). The holder's later entries, until {@link
     * #resume}, find its Lua thread again.
     */
    boolean suspendIfHeld() {
        if (!heldBy(Thread.currentThread())) {
            return false;
        }
        suspend(false);
        return true;
    }

    /**
     * {@link #suspendIfHeld} for Java work that will use the state (a Java function, whose
     * results are pushed on it): the lock is given up with the holder's record made at once,
     * since the work's first entry would make it anyway.
     */
    void suspendRecorded() {
        leaveHold(false);
        recordInJava();
        mutex.unlock();
    }

    /**
     * Gives the lock up for Java code that runs in the middle of the library's own work on the
     * stack: the thread's own uses of the state meanwhile run on a scratch guest. A thread that
     * gave its hold up already (inside a Java function) takes the lock first, so that the code
     * runs apart all the same.
     */
    Suspension suspendApart() {
        boolean entered = !heldBy(Thread.currentThread());
        if (entered) {
            enter();
        }
        suspend(true);
        return entered ? APART_ENTERED : APART;
    }

    /** Takes the lock back after {@link #suspendApart}, as the thread held it before. */
    void resumeApart(Suspension suspension) {
        resume();
        if (suspension.entered) {
            exit();
        }
    }

    /**
     * {@link #suspendIfHeld}, or, when {@code apart}, with the thread's later entries kept off
     * the stack it suspended on. The lock is only left in Java: what the holder had stays in the
     * fields until a thread takes the lock and records it.
     */
    private void suspend(boolean apart) {
        leaveHold(apart);
        mutex.leaveInJava();
    }

    /** Marks the holder's hold as left for Java work, still in the fields, the mutex held. */
    private void leaveHold(boolean apart) {
        if (!heldBy(Thread.currentThread())) {
            throw new IllegalStateException("the Lua state's lock is not held by this thread");
        }
        // The record that a thread coming in makes for this one, made here so that a thread
        // taking the lock cannot fail to make it.
        if (spare == null) {
            spare = new Suspension();
        }
        leftInJava = true;
        inJavaApart = apart;
    }

    /**
     * Takes the lock back after {@link #suspendIfHeld} or a suspension apart, with everything
     * the holder had: as it left it when no thread came in, else from its record, which is the
     * latest of this thread's (its suspensions end in the reverse order of their start).
     */
    void resume() {
        Thread me = Thread.currentThread();
        boolean reclaimed = mutex.reclaim();
        if (reclaimed && leftInJava && owner == me) {
            leftInJava = false;
            return;
        }
        resumeFromRecord(me, reclaimed);
    }

    /** Takes the lock back after {@link #suspendRecorded}. */
    void resumeRecorded() {
        resumeFromRecord(Thread.currentThread(), false);
    }

    /**
     * {@link #resume} after another thread came in meanwhile and made this thread's record;
     * the lock may be left in Java by yet another holder now (then a reclaim took it from that
     * one).
     */
    private void resumeFromRecord(Thread me, boolean locked) {
        if (!locked) {
            mutex.lock();
        }
        if (leftInJava) {
            recordInJava();
        }
        Suspension previous = null;
        Suspension record = suspended;
        while (record.thread != me) {
            previous = record;
            record = record.next;
        }
        if (previous == null) {
            suspended = record.next;
        } else {
            previous.next = record.next;
        }
        owner = me;
        depth = record.depth;
        guest = record.guest;
        scratch = record.scratch;
        if (mainHandle.getPeer() != record.peer) {
            mainHandle.setPeer(record.peer);
        }
        record.thread = null;
        record.guest = null;
        record.next = spare;
        spare = record;
    }

    /**
     * Makes the suspension record of the holder that left the lock in Java from what it left,
     * for the thread that has just taken the mutex.
     */
    private void recordInJava() {
        Suspension record = spare;
        spare = record.next;
        record.thread = owner;
        record.depth = depth;
        record.peer = mainHandle.getPeer();
        record.guest = guest;
        record.scratch = scratch;
        record.apart = inJavaApart;
        record.next = suspended;
        suspended = record;
        owner = null;
        LEFT_IN_JAVA.setRelease(this, false);
        guest = null;
        scratch = false;
        depth = 0;
    }

    /** Forgets the guests of a state that is being closed; the close frees them. */
    void forgetGuests() {
        idleGuests.clear();
        keptGuests.clear();
    }

    /**
     * A thread that takes the lock while others wait in Java: a suspended thread touching the
     * state again finds its own Lua thread; any other runs on a guest coroutine.
     */
    private void placeNewHolder(Thread me) {
        boolean apart = false;
        for (Suspension s = suspended; s != null; s = s.next) {
            if (s.thread == me) {
                if (!s.apart) {
                    mainHandle.setPeer(s.peer);
                    return;
                }
                apart = true;
                break;
            }
        }
        if (main.isClosed()) {
            return;
        }
        // A finaliser run by a close waits in Java: the state is being freed, and a newcomer
        // would run on it, or be suspended in it when its memory goes.
        if (main.isClosing()) {
            throw new IllegalStateException("the Lua state is closed");
        }
        Guest kept = apart ? null : keptGuests.get(me);
        if (kept != null) {
            guest = kept;
            mainHandle.setPeer(kept.handle.getPeer());
            return;
        }
        if (suspended == null) {
            return;
        }
        Guest next = idleGuests.poll();
        if (next == null) {
            next = new Guest(main.newGuestThread());
        }
        guest = next;
        scratch = apart;
        mainHandle.setPeer(next.handle.getPeer());
    }

    /**
     * Ends the holder's use of its guest. A guest that still holds values stays the thread's,
     * so that the thread's next call finds what its last one left (the results of a chunk, say);
     * an empty one goes back to the pool.
     */
    private void releaseGuest() {
        Guest spent = guest;
        boolean wasScratch = scratch;
        guest = null;
        scratch = false;
        mainHandle.setPeer(mainPeer);
        if (main.isClosed()) {
            return;
        }
        if (wasScratch) {
            main.clearGuest(spent.handle);
            idleGuests.push(spent);
        } else if (main.guestTop(spent.handle) > 0) {
            keptGuests.put(owner, spent);
        } else {
            keptGuests.remove(owner);
            idleGuests.push(spent);
        }
    }
}
