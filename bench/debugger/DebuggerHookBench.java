package org.tarnwickgroup.velmora.bench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;
import org.tarnwickgroup.velmora.debug.LuaDebugger;

/**
 * What the debugger's hook costs: fib(25) and a loop of o:inc(i) in three states of one JVM, in
 * interleaved rounds: one with no debugger, one listening with no client (no hook is set), and
 * one with a client attached that has a breakpoint in a function of the same chunk that never
 * runs (the call hook runs at every call; the line hook only in functions with breakpoints).
 * Prints the median time of each and its ratio to the state with no debugger.
 */
// The listening debugger and the client are held for their scope.
@SuppressWarnings("try")
public final class DebuggerHookBench {
    /** The Java object of the loop. */
    public static final class Counter {
        private long count;

        public long inc(long by) {
            count += by;
            return count;
        }
    }

    private static final String CHUNK = String.join("\n",
            "local function never()",
            "  return 0",
            "end",
            "function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end",
            "function loop(o, n) local s = 0 for i = 1, n do s = o:inc(i) end return s end");

    private static final int ROUNDS = 9;
    private static final int WARMUP = 3;
    private static final int LOOP_CALLS = 200_000;

    private DebuggerHookBench() {}

    public static void main(String[] args) throws Exception {
        String chunkFile = java.nio.file.Files.createTempFile("velmora-bench", ".lua").toString();
        java.nio.file.Files.writeString(java.nio.file.Path.of(chunkFile), CHUNK);
        try (LuaState plain = open(chunkFile); LuaState listening = open(chunkFile);
                LuaState attached = open(chunkFile);
                LuaDebugger idle = LuaDebugger.listen(listening, 0);
                LuaDebugger debugger = LuaDebugger.listen(attached, 0);
                Client client = new Client(debugger.port(), chunkFile)) {
            debugger.awaitClient();
            LuaState[] states = {plain, listening, attached};
            String[] names = {"no debugger", "listening, no client", "client, breakpoint elsewhere"};
            for (String benchCase : new String[] {"fib(25)", "loop of o:inc(i), 200000 calls"}) {
                long[][] times = new long[states.length][ROUNDS];
                for (int round = -WARMUP; round < ROUNDS; round++) {
                    for (int s = 0; s < states.length; s++) {
                        long time = run(states[s], benchCase.startsWith("fib"));
                        if (round >= 0) {
                            times[s][round] = time;
                        }
                    }
                }
                System.out.printf("%s, ms: median of %d interleaved rounds after %d warm-up rounds%n",
                        benchCase, ROUNDS, WARMUP);
                double base = median(times[0]);
                for (int s = 0; s < states.length; s++) {
                    double m = median(times[s]);
                    System.out.printf("  %-32s %8.1f   x %.2f%n", names[s], m / 1e6, m / base);
                }
            }
        } finally {
            java.nio.file.Files.deleteIfExists(java.nio.file.Path.of(chunkFile));
        }
    }

    private static LuaState open(String chunkFile) {
        LuaState L = LuaStateFactory.newLuaState();
        L.openLibs();
        if (L.LdoFile(chunkFile) != 0) {
            throw new IllegalStateException(L.toString(-1));
        }
        L.pushJavaObject(new Counter());
        L.setGlobal("o");
        return L;
    }

    private static long run(LuaState L, boolean fib) {
        long start = System.nanoTime();
        if (fib) {
            L.getGlobal("fib");
            L.pushNumber(25);
            L.call(1, 1);
        } else {
            L.getGlobal("loop");
            L.getGlobal("o");
            L.pushNumber(LOOP_CALLS);
            L.call(2, 1);
        }
        long time = System.nanoTime() - start;
        L.pop(1);
        return time;
    }

    private static double median(long[] values) {
        long[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    /** A minimal client: attaches, sets a breakpoint in never(), and drains what the server sends. */
    private static final class Client implements AutoCloseable {
        private final Socket socket;
        private final Thread drain;
        private int seq;

        Client(int port, String chunkFile) throws IOException {
            socket = new Socket(InetAddress.getLoopbackAddress(), port);
            InputStream in = socket.getInputStream();
            drain = new Thread(() -> {
                byte[] buffer = new byte[8192];
                try {
                    while (in.read(buffer) >= 0) {
                        // The bench needs none of the answers.
                    }
                } catch (IOException e) {
                    // Closed.
                }
            }, "bench-client-drain");
            drain.setDaemon(true);
            drain.start();
            List<String> requests = new ArrayList<>();
            requests.add(request("initialize", "{\"adapterID\":\"velmora\"}"));
            requests.add(request("attach", "{}"));
            requests.add(request("setBreakpoints", "{\"source\":{\"path\":\"" + chunkFile
                    + "\"},\"breakpoints\":[{\"line\":2}]}"));
            requests.add(request("configurationDone", "{}"));
            OutputStream out = socket.getOutputStream();
            for (String request : requests) {
                byte[] body = request.getBytes(StandardCharsets.UTF_8);
                out.write(("Content-Length: " + body.length + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
                out.write(body);
            }
            out.flush();
        }

        private String request(String command, String arguments) {
            return "{\"seq\":" + (++seq) + ",\"type\":\"request\",\"command\":\"" + command
                    + "\",\"arguments\":" + arguments + "}";
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }
}
