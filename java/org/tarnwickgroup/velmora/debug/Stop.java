package org.tarnwickgroup.velmora.debug;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.debug.json.JsonObject;

/**
 * A script thread stopped by the debugger. It holds the state's lock and runs the requests that
 * the session hands it, until the client lets it go on.
 */
final class Stop {
    /** A request's work on the stopped thread; its result is the response's body. */
    interface Work {
        JsonObject run(Stop stop);
    }

    final int id;
    final Thread thread;
    final Inspector inspector;
    private final Session session;
    private final BlockingQueue<Runnable> tasks = new LinkedBlockingQueue<>();
    private boolean resumed;
    private int step;
    /** Set when the client ended the session asking to end the script too. */
    volatile boolean terminate;

    Stop(Session session, int id, Thread thread, LuaState L, int firstLevel) {
        this.session = session;
        this.id = id;
        this.thread = thread;
        this.inspector = new Inspector(session, this, L, firstLevel);
    }

    /** Runs the requests until the client resumes; gives the step to arm, or 0. */
    int serve() {
        while (true) {
            Runnable task;
            try {
                task = tasks.take();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return 0;
            }
            task.run();
            synchronized (this) {
                if (resumed && tasks.isEmpty()) {
                    return step;
                }
            }
        }
    }

    /** Hands the request to the stopped thread, or fails it once the thread has been let go. */
    void answer(JsonObject request, Work work) {
        synchronized (this) {
            if (!resumed) {
                tasks.add(() -> {
                    try {
                        session.channel().respond(request, work.run(this));
                    } catch (RuntimeException e) {
                        session.channel().fail(request, e.getMessage() == null ? e.toString() : e.getMessage());
                    }
                });
                return;
            }
        }
        session.channel().fail(request, "thread " + id + " is running");
    }

    void resume(int stepMode) {
        synchronized (this) {
            if (resumed) {
                return;
            }
            resumed = true;
            step = stepMode;
            tasks.add(() -> { });
        }
    }

    void end(boolean terminateScript) {
        terminate = terminateScript;
        resume(0);
    }
}
