package org.tarnwickgroup.velmora.console;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.debug.LuaDebugger;

/**
 * The console's debugger flags, which come before the interpreter's own options: {@code --debug
 * PORT} listens for a Debug Adapter Protocol client on the loopback interface (0 for any free
 * port; the port is printed to standard error), and {@code --debug-wait} waits for the client to
 * attach and set its breakpoints before the first line runs.
 */
final class DebugFlags {
    /** The arguments left for the interpreter. */
    final String[] remaining;
    /** The port to listen on, or -1 when the debugger was not asked for. */
    final int port;
    final boolean waitForClient;
    /** A message for a flag that is wrong, or null. */
    final String error;

    private DebugFlags(String[] remaining, int port, boolean waitForClient, String error) {
        this.remaining = remaining;
        this.port = port;
        this.waitForClient = waitForClient;
        this.error = error;
    }

    static DebugFlags parse(String[] args) {
        int port = -1;
        boolean wait = false;
        int i = 0;
        for (; i < args.length; i++) {
            if (args[i].equals("--debug-wait")) {
                wait = true;
            } else if (args[i].equals("--debug")) {
                if (++i == args.length) {
                    return new DebugFlags(args, -1, false, "--debug needs a port");
                }
                try {
                    port = Integer.parseInt(args[i]);
                } catch (NumberFormatException e) {
                    port = -2;
                }
                if (port < 0 || port > 65535) {
                    return new DebugFlags(args, -1, false, "bad port for --debug: " + args[i]);
                }
            } else {
                break;
            }
        }
        if (wait && port < 0) {
            port = 0;
        }
        List<String> rest = new ArrayList<>(Arrays.asList(args).subList(i, args.length));
        return new DebugFlags(rest.toArray(new String[0]), port, wait, null);
    }

    /** Starts the debugger when asked, and waits for its client when asked; null otherwise. */
    LuaDebugger start(LuaState L) throws InterruptedException {
        if (port < 0) {
            return null;
        }
        LuaDebugger debugger = LuaDebugger.listen(L, port);
        System.err.println("velmora: debugger listening on 127.0.0.1:" + debugger.port());
        if (waitForClient) {
            debugger.awaitClient();
        }
        return debugger;
    }
}
