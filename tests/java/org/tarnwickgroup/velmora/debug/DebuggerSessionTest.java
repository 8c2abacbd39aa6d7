package org.tarnwickgroup.velmora.debug;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;
import org.tarnwickgroup.velmora.debug.json.JsonArray;
import org.tarnwickgroup.velmora.debug.json.JsonObject;

/**
 * The debugger's Java side where the client tests cannot see it: no hook while no client is
 * attached, the end of a session when the state closes, the text of a chunk that Java loaded
 * from a string, the framing's limits and the hit conditions.
 */
class DebuggerSessionTest {
    /** A client on the same framing as the server, reading on the test's thread. */
    private static final class Client implements AutoCloseable {
        final Socket socket;
        final DapChannel channel;
        final AtomicInteger seq = new AtomicInteger();

        Client(int port) throws IOException {
            socket = new Socket(InetAddress.getLoopbackAddress(), port);
            // A message that never comes fails the test instead of hanging it.
            socket.setSoTimeout(30_000);
            channel = new DapChannel(socket.getInputStream(), socket.getOutputStream());
        }

        void request(String command, JsonObject arguments) {
            JsonObject request = new JsonObject();
            request.addProperty("type", "request");
            request.addProperty("command", command);
            request.add("arguments", arguments == null ? new JsonObject() : arguments);
            channel.send(request);
        }

        /** Reads messages until the event or the response of the name; null at the end. */
        JsonObject until(String name) throws IOException {
            for (JsonObject message; (message = channel.read()) != null; ) {
                if (name.equals(Session.text(message, "event")) || name.equals(Session.text(message, "command"))
                        && "response".equals(Session.text(message, "type"))) {
                    return message;
                }
            }
            return null;
        }

        void attach(JsonObject attachArguments) throws IOException {
            request("initialize", null);
            until("initialize");
            request("attach", attachArguments);
            until("attach");
            request("configurationDone", null);
            until("configurationDone");
        }

        /** Attaches with line breakpoints in the file set before the configuration ends. */
        void attachWithBreakpoints(java.nio.file.Path file, int... lines) throws IOException {
            request("initialize", null);
            until("initialize");
            request("attach", null);
            until("attach");
            JsonObject breakpoints = new JsonObject();
            JsonObject source = new JsonObject();
            source.addProperty("path", file.toString());
            breakpoints.add("source", source);
            JsonArray list = new JsonArray();
            for (int line : lines) {
                JsonObject breakpoint = new JsonObject();
                breakpoint.addProperty("line", line);
                list.add(breakpoint);
            }
            breakpoints.add("breakpoints", list);
            request("setBreakpoints", breakpoints);
            until("setBreakpoints");
            request("configurationDone", null);
            until("configurationDone");
        }

        /** Waits for the next stop, checks the line of its top frame and continues. */
        void continueFromStopAt(int line) throws IOException {
            JsonObject stopped = until("stopped").getAsJsonObject("body");
            JsonObject thread = new JsonObject();
            thread.addProperty("threadId", Session.number(stopped, "threadId"));
            request("stackTrace", thread);
            JsonObject top = until("stackTrace").getAsJsonObject("body")
                    .getAsJsonArray("stackFrames").get(0).getAsJsonObject();
            assertEquals(line, Session.number(top, "line"));
            request("continue", thread);
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }

    private static boolean hooked(LuaState L) {
        L.LdoString("hooked = debug.gethook() ~= nil");
        L.getGlobal("hooked");
        boolean hooked = L.toBoolean(-1) != 0;
        L.pop(1);
        return hooked;
    }

    @Test
    void noHookWithoutClientAndNoneAfterItLeaves() throws Exception {
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            try (LuaDebugger debugger = LuaDebugger.listen(L, 0)) {
                assertFalse(hooked(L), "listening alone sets no hook");
                try (Client client = new Client(debugger.port())) {
                    client.attach(new JsonObject());
                    debugger.awaitClient();
                    assertTrue(hooked(L), "an attached client's session sets the hook");
                    client.request("disconnect", null);
                    assertNotNull(client.until("terminated"));
                }
                // Each thread takes the hook off at its next event.
                L.LdoString("for i = 1, 3000 do end");
                assertFalse(hooked(L), "the hook goes with the client");
            }
        }
    }

    @Test
    void closingTheStateEndsTheSession() throws Exception {
        LuaState L = LuaStateFactory.newLuaState();
        L.openLibs();
        LuaDebugger debugger = LuaDebugger.listen(L, 0);
        try (Client client = new Client(debugger.port())) {
            client.attach(new JsonObject());
            debugger.awaitClient();
            L.close();
            assertNotNull(client.until("exited"));
            assertNotNull(client.until("terminated"));
            assertNull(client.until("anything"), "the server closes the connection");
        }
        debugger.close();
    }

    @Test
    void sourceOfAChunkLoadedFromAString() throws Exception {
        String text = "local x = 1\nlocal y = x + 1\nreturn y\n";
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            try (LuaDebugger debugger = LuaDebugger.listen(L, 0); Client client = new Client(debugger.port())) {
                JsonObject stopOnEntry = new JsonObject();
                stopOnEntry.addProperty("stopOnEntry", true);
                client.attach(stopOnEntry);
                debugger.awaitClient();
                Thread script = new Thread(() -> {
                    L.LloadBuffer(text.getBytes(StandardCharsets.UTF_8), "=settings");
                    L.call(0, 1);
                    L.pop(1);
                });
                script.start();
                JsonObject stopped = client.until("stopped");
                assertEquals("entry", Session.text(stopped.getAsJsonObject("body"), "reason"));
                // A breakpoint set by the chunk's name, as the stack trace shows it.
                JsonObject byName = new JsonObject();
                JsonObject named = new JsonObject();
                named.addProperty("name", "settings");
                byName.add("source", named);
                JsonArray lines = new JsonArray();
                JsonObject line3 = new JsonObject();
                line3.addProperty("line", 3);
                lines.add(line3);
                byName.add("breakpoints", lines);
                client.request("setBreakpoints", byName);
                client.until("setBreakpoints");
                JsonObject threadId = new JsonObject();
                threadId.addProperty("threadId", Session.number(stopped.getAsJsonObject("body"), "threadId"));
                client.request("stackTrace", threadId);
                JsonArray frames = client.until("stackTrace").getAsJsonObject("body").getAsJsonArray("stackFrames");
                JsonObject source = frames.get(0).getAsJsonObject().getAsJsonObject("source");
                assertEquals("settings", Session.text(source, "name"));
                JsonObject reference = new JsonObject();
                reference.addProperty("sourceReference", Session.number(source, "sourceReference"));
                client.request("source", reference);
                assertEquals(text, Session.text(client.until("source").getAsJsonObject("body"), "content"));
                client.request("continue", threadId);
                JsonObject atBreakpoint = client.until("stopped").getAsJsonObject("body");
                assertEquals("breakpoint", Session.text(atBreakpoint, "reason"));
                client.request("disconnect", null);
                client.until("terminated");
                script.join();
            }
        }
    }

    @Test
    void anOptionOfASandboxListensAndStreamsServeToo() throws Exception {
        try (LuaState L = LuaStateFactory.newLuaState(org.tarnwickgroup.velmora.LuaOptions.builder().debugPort(0).build())) {
            LuaDebugger debugger = LuaDebugger.of(L);
            assertNotNull(debugger);
            assertTrue(debugger.port() > 0);
            try (Client client = new Client(debugger.port())) {
                client.request("initialize", null);
                JsonObject response = client.until("initialize");
                assertTrue(response.get("success").getAsBoolean());
            }
        }
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            java.io.PipedOutputStream toServer = new java.io.PipedOutputStream();
            java.io.PipedInputStream fromServer = new java.io.PipedInputStream(1 << 16);
            DapChannel client = new DapChannel(fromServer, toServer);
            try (LuaDebugger debugger = LuaDebugger.serve(L, new java.io.PipedInputStream(toServer, 1 << 16),
                    new java.io.PipedOutputStream(fromServer))) {
                assertEquals(-1, debugger.port());
                JsonObject request = new JsonObject();
                request.addProperty("type", "request");
                request.addProperty("command", "initialize");
                client.send(request);
                JsonObject response;
                do {
                    response = client.read();
                } while (!"response".equals(Session.text(response, "type")));
                assertEquals("initialize", Session.text(response, "command"));
                assertTrue(response.get("success").getAsBoolean());
            }
        }
    }

    @Test
    void aCoroutineMadeBeforeTheClientStopsAtItsBreakpoint(@org.junit.jupiter.api.io.TempDir java.nio.file.Path dir)
            throws Exception {
        java.nio.file.Path chunk = dir.resolve("co.lua");
        java.nio.file.Files.writeString(chunk, String.join("\n",
                "made = coroutine.create(function()",
                "  local inside = 1",
                "  coroutine.yield(inside)",
                "end)",
                "wrapped = coroutine.wrap(function()",
                "  local alsoInside = 2",
                "  return alsoInside",
                "end)", ""));
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            try (LuaDebugger debugger = LuaDebugger.listen(L, 0)) {
                assertEquals(0, L.LdoFile(chunk.toString()), "the coroutines are made before any client");
                try (Client client = new Client(debugger.port())) {
                    client.attachWithBreakpoints(chunk, 2, 6);
                    debugger.awaitClient();
                    Thread script = new Thread(() -> L.LdoString("coroutine.resume(made) wrapped()"));
                    script.start();
                    client.continueFromStopAt(2);
                    client.continueFromStopAt(6);
                    script.join();
                    client.request("disconnect", null);
                    client.until("terminated");
                }
            }
        }
    }

    /** Frames lost to tail calls have no function: the hook walks past them at every return. */
    @Test
    void breakpointsReachedThroughTailCalls(@org.junit.jupiter.api.io.TempDir java.nio.file.Path dir) throws Exception {
        java.nio.file.Path chunk = dir.resolve("tail.lua");
        java.nio.file.Files.writeString(chunk, String.join("\n",
                "local function leaf(n)",
                "  local x = n + 1",
                "  return x",
                "end",
                "local function middle(n) return leaf(n) end",
                "function run(n) return middle(n) end", ""));
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            try (LuaDebugger debugger = LuaDebugger.listen(L, 0)) {
                assertEquals(0, L.LdoFile(chunk.toString()));
                try (Client client = new Client(debugger.port())) {
                    client.attachWithBreakpoints(chunk, 2);
                    debugger.awaitClient();
                    AtomicInteger result = new AtomicInteger();
                    Thread script = new Thread(() -> {
                        L.LdoString("result = run(5) + run(6)");
                        L.getGlobal("result");
                        result.set(L.toInteger(-1));
                        L.pop(1);
                    });
                    script.start();
                    // Each stop's return runs the return hook, which looks at the frames below.
                    client.continueFromStopAt(2);
                    client.continueFromStopAt(2);
                    script.join(30_000);
                    assertFalse(script.isAlive());
                    assertEquals(13, result.get());
                    client.request("disconnect", null);
                    client.until("terminated");
                }
            }
        }
    }

    @Test
    void framingRefusesWhatIsNoMessage() {
        String[] broken = {"Content-Length: x\r\n\r\n{}", "Content-Length: 999999999\r\n\r\n{}",
            "Content-Length: 10\r\n\r\n{}"};
        for (String input : broken) {
            DapChannel channel = new DapChannel(new java.io.ByteArrayInputStream(input.getBytes(StandardCharsets.US_ASCII)),
                    new java.io.ByteArrayOutputStream());
            try {
                channel.read();
                throw new AssertionError("read " + input);
            } catch (IOException expected) {
                // Refused.
            }
        }
    }

    @Test
    void hitConditions() {
        Object[][] cases = {
            {"3", 2, false}, {"3", 3, true}, {"3", 4, true},
            {"==3", 3, true}, {"==3", 4, false}, {"=3", 3, true},
            {">2", 3, true}, {">2", 2, false}, {">=2", 2, true}, {"<2", 1, true}, {"<2", 2, false},
            {"<=2", 2, true}, {"%2", 4, true}, {"%2", 3, false}, {" % 2 ", 2, true},
        };
        for (Object[] c : cases) {
            assertEquals(c[2], Session.hitConditionMet((String) c[0], (Integer) c[1]), c[0] + " at " + c[1]);
        }
    }
}
