package org.tarnwickgroup.velmora.debug;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.Collections;
import java.util.Map;
import java.util.WeakHashMap;
import org.tarnwickgroup.velmora.LuaDebug;
import org.tarnwickgroup.velmora.LuaState;

/**
 * A Debug Adapter Protocol server for one Lua state: an editor (VS Code, IntelliJ, nvim-dap,
 * Emacs dap-mode) connects to it and debugs the scripts that the state runs, inside the running
 * Java application, with breakpoints, steps, the frames of Lua and of the Java code between
 * them, variables (Java objects too) and evaluation.
 *
 * <p>Nothing listens unless the host asks: {@link #listen(LuaState, int)} opens a socket on the
 * loopback interface only; {@link #serve} speaks over a pair of streams (standard input and
 * output, say). One client at a time; when it disconnects, the next may attach. While no client
 * is attached the state runs as it would without a debugger: no hook is set (on LuaJIT the
 * state runs on the interpreter from the start, since compiled code runs no hooks).
 *
 * <p>An attached client can read and change everything that the state can reach: its globals,
 * the locals of every frame, and the Java objects its scripts hold. In a sandboxed state the
 * debugger shows the fields and elements of a Java object only where the sandbox's access policy
 * lets scripts use its class.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
public final class LuaDebugger implements AutoCloseable {
    private final LuaState state;
    private final ServerSocket socket;
    private final Thread acceptor;
    private final Object sessionLock = new Object();
    private Session session;
    private boolean configured;
    private volatile boolean closed;

    /** The debugger of each state, while it listens. */
    private static final Map<LuaState, LuaDebugger> DEBUGGERS =
            Collections.synchronizedMap(new WeakHashMap<>());

    private LuaDebugger(LuaState state, ServerSocket socket) {
        this.state = state.getMainState();
        this.socket = socket;
        this.acceptor = socket == null ? null : new Thread(this::acceptClients, "velmora-debugger-accept");
        LuaDebug.attach(this.state, new Hook());
        Scripts.install(this.state, this);
        LuaDebug.onClose(this.state, this::stateClosed);
        DEBUGGERS.put(this.state, this);
    }

    /**
     * The debugger that listens for the state (one made by {@link
     * org.tarnwickgroup.velmora.LuaOptions.Builder#debugPort}, say), or null.
     */
    public static LuaDebugger of(LuaState L) {
        return DEBUGGERS.get(L.getMainState());
    }

    /**
     * Listens for a client on the loopback interface at the port (0 for any free port, which
     * {@link #port()} tells). Called by the host with the state idle; a client that attaches
     * later sees scripts that run from then on.
     */
    public static LuaDebugger listen(LuaState L, int port) {
        return listen(L, InetAddress.getLoopbackAddress(), port);
    }

    /** Listens at an address of the host's choice; any other than loopback opens the state to the network. */
    public static LuaDebugger listen(LuaState L, InetAddress address, int port) {
        ServerSocket server;
        try {
            server = new ServerSocket();
            server.bind(new InetSocketAddress(address, port), 1);
        } catch (IOException e) {
            throw new UncheckedIOException("cannot listen for a debugger at " + address + ":" + port, e);
        }
        LuaDebugger debugger = new LuaDebugger(L, server);
        debugger.acceptor.setDaemon(true);
        debugger.acceptor.start();
        return debugger;
    }

    /** Serves one client over the streams (the protocol on standard input and output, say). */
    public static LuaDebugger serve(LuaState L, InputStream in, OutputStream out) {
        LuaDebugger debugger = new LuaDebugger(L, null);
        debugger.startSession(in, out, null);
        return debugger;
    }

    /** The port that the server listens on; -1 for a server on streams. */
    public int port() {
        return socket == null ? -1 : socket.getLocalPort();
    }

    /**
     * Waits until a client has attached and finished its configuration (its breakpoints set), so
     * that a script started next stops at them: what the console's {@code --debug-wait} does.
     */
    public void awaitClient() throws InterruptedException {
        synchronized (sessionLock) {
            while (!configured && !closed) {
                sessionLock.wait();
            }
        }
    }

    /**
     * Lets the client see an error that is about to end a run, with the stack still standing:
     * called from the message handler of the host's protected call (the console's does). The
     * client stops there when it asked to break on uncaught errors.
     */
    public void uncaughtError(String message) {
        Session current = current();
        if (current != null) {
            try (org.tarnwickgroup.velmora.LuaLock held = state.lock()) {
                current.stopForError(message, true);
            }
        }
    }

    /** Tells the client that the script the host ran has ended with the exit code, and ends its session. */
    public void scriptEnded(int exitCode) {
        Session current = current();
        if (current != null) {
            current.scriptEnded(exitCode);
        }
    }

    /** Stops listening, ends the session of an attached client and takes the hook off. */
    @Override
    public void close() {
        closed = true;
        DEBUGGERS.remove(state, this);
        if (socket != null) {
            try {
                socket.close();
            } catch (IOException e) {
                // Closing a listening socket fails only when it is closed already.
            }
        }
        Session current = current();
        if (current != null) {
            current.end(false);
        }
        synchronized (sessionLock) {
            sessionLock.notifyAll();
        }
        if (!state.isClosed()) {
            Scripts.uninstall(state);
            LuaDebug.detach(state);
        }
    }

    LuaState state() {
        return state;
    }

    Session current() {
        synchronized (sessionLock) {
            return session;
        }
    }

    void configurationDone(Session which) {
        synchronized (sessionLock) {
            if (session == which) {
                configured = true;
                sessionLock.notifyAll();
            }
        }
    }

    void sessionEnded(Session which) {
        synchronized (sessionLock) {
            if (session == which) {
                session = null;
                sessionLock.notifyAll();
            }
        }
    }

    private void acceptClients() {
        while (!closed) {
            try {
                Socket client = socket.accept();
                if (current() != null) {
                    client.close();
                    continue;
                }
                startSession(client.getInputStream(), client.getOutputStream(), client);
            } catch (IOException e) {
                if (closed || socket.isClosed()) {
                    return;
                }
            }
        }
    }

    private void startSession(InputStream in, OutputStream out, Socket client) {
        Session started = new Session(this, new DapChannel(in, out), client);
        synchronized (sessionLock) {
            session = started;
        }
        started.start();
    }

    private void stateClosed() {
        closed = true;
        DEBUGGERS.remove(state, this);
        Session current = current();
        if (current != null) {
            current.stateClosed();
        }
        if (socket != null) {
            try {
                socket.close();
            } catch (IOException e) {
                // Closed already.
            }
        }
    }

    /** What the native hook calls: the session of the client attached now, if any. */
    private final class Hook implements LuaDebug.Hook {
        @Override
        public int stop(int reason, int line) {
            Session current = current();
            return current == null ? 0 : current.stop(reason, line);
        }

        @Override
        public int[] breakLines(String source) {
            Session current = current();
            return current == null ? null : current.breakLines(source);
        }
    }
}
