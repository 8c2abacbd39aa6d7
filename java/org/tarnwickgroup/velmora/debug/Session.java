package org.tarnwickgroup.velmora.debug;

import java.io.IOException;
import java.net.Socket;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;
import org.tarnwickgroup.velmora.LuaDebug;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.debug.json.JsonArray;
import org.tarnwickgroup.velmora.debug.json.JsonElement;
import org.tarnwickgroup.velmora.debug.json.JsonObject;

/**
 * One client's session: the requests it sends (read on a thread of the session's own) and the
 * stops of the script threads. A stopped thread keeps the state's lock and runs, on itself,
 * every request that reads or changes the state, so the session's thread never touches it.
 */
final class Session {
    /** A line breakpoint with what the client asked of it. */
    static final class Breakpoint {
        final int id;
        final int line;
        final String condition;
        final String hitCondition;
        final String logMessage;
        int hits;

        Breakpoint(int id, int line, String condition, String hitCondition, String logMessage) {
            this.id = id;
            this.line = line;
            this.condition = blankToNull(condition);
            this.hitCondition = blankToNull(hitCondition);
            this.logMessage = blankToNull(logMessage);
        }
    }

    private final LuaDebugger server;
    private final LuaState L;
    private final DapChannel channel;
    private final Socket socket;
    private final Thread reader;

    /** Breakpoints by the key of their source: a normalised path, or "chunk:" and a chunk name. */
    private final Map<String, List<Breakpoint>> breakpoints = new ConcurrentHashMap<>();
    private final AtomicInteger breakpointIds = new AtomicInteger();
    /** Chunks loaded from strings that a stack trace showed, by source reference. */
    private final Map<Integer, String> sourcesByReference = new ConcurrentHashMap<>();
    private final Map<String, Integer> referencesBySource = new ConcurrentHashMap<>();
    private final AtomicInteger sourceReferences = new AtomicInteger();

    private final Map<Thread, Integer> threadIds = new ConcurrentHashMap<>();
    private final AtomicInteger nextThreadId = new AtomicInteger();
    /** The stopped threads by their id. */
    private final Map<Integer, Stop> stops = new ConcurrentHashMap<>();
    /** Variable references of every stop; they last as long as their stop. */
    final Map<Integer, Inspector.Handle> handles = new ConcurrentHashMap<>();
    final AtomicInteger nextHandle = new AtomicInteger();

    private volatile boolean breakOnAllErrors;
    private volatile boolean breakOnUncaughtErrors;
    private volatile boolean pauseOnEntry;
    /** The Java thread whose step is pending; a step of the hook on any other thread is no stop. */
    private volatile Thread stepping;
    private volatile boolean ended;

    Session(LuaDebugger server, DapChannel channel, Socket socket) {
        this.server = server;
        this.L = server.state();
        this.channel = channel;
        this.socket = socket;
        this.reader = new Thread(this::readRequests, "velmora-debugger-session");
        this.reader.setDaemon(true);
    }

    /** Lets the hook run (the state's threads set it at their next event) and reads requests. */
    void start() {
        LuaDebug.activate(L);
        reader.start();
    }

    // ------------------------------------------------------------------------------------------
    // Requests, read on the session's thread

    private void readRequests() {
        try {
            JsonObject message;
            while (!ended && (message = channel.read()) != null) {
                if ("request".equals(text(message, "type"))) {
                    handle(message);
                }
            }
        } catch (IOException | RuntimeException e) {
            // A broken connection or message ends the session as a disconnect does.
        }
        end(false);
    }

    private void handle(JsonObject request) {
        String command = text(request, "command");
        JsonObject arguments = request.has("arguments") && request.get("arguments").isJsonObject()
                ? request.getAsJsonObject("arguments") : new JsonObject();
        try {
            switch (command == null ? "" : command) {
                case "initialize" -> initialize(request);
                case "launch", "attach" -> {
                    pauseOnEntry = bool(arguments, "stopOnEntry");
                    channel.respond(request, null);
                }
                case "setBreakpoints" -> setBreakpoints(request, arguments);
                case "setExceptionBreakpoints" -> setExceptionBreakpoints(request, arguments);
                case "configurationDone" -> {
                    channel.respond(request, null);
                    if (pauseOnEntry) {
                        LuaDebug.pause(L);
                    }
                    server.configurationDone(this);
                }
                case "threads" -> threads(request);
                case "stackTrace" -> onStop(request, number(arguments, "threadId"),
                        stop -> stop.inspector.stackTrace(arguments));
                case "scopes" -> onStop(request, Inspector.frameThread(number(arguments, "frameId")),
                        stop -> stop.inspector.scopes(number(arguments, "frameId")));
                case "variables" -> onHandle(request, number(arguments, "variablesReference"),
                        stop -> stop.inspector.variables(arguments));
                case "setVariable" -> onHandle(request, number(arguments, "variablesReference"),
                        stop -> stop.inspector.setVariable(arguments));
                case "evaluate" -> evaluate(request, arguments);
                case "source" -> source(request, arguments);
                case "continue" -> resume(request, number(arguments, "threadId"), 0);
                case "next" -> resume(request, number(arguments, "threadId"), LuaDebug.STEP_OVER);
                case "stepIn" -> resume(request, number(arguments, "threadId"), LuaDebug.STEP_IN);
                case "stepOut" -> resume(request, number(arguments, "threadId"), LuaDebug.STEP_OUT);
                case "pause" -> {
                    LuaDebug.pause(L);
                    channel.respond(request, null);
                }
                case "disconnect" -> {
                    boolean terminate = bool(arguments, "terminateDebuggee");
                    channel.respond(request, null);
                    end(terminate);
                }
                case "terminate" -> {
                    channel.respond(request, null);
                    end(true);
                }
                default -> channel.fail(request, "unsupported request: " + command);
            }
        } catch (RuntimeException e) {
            channel.fail(request, e.getMessage() == null ? e.toString() : e.getMessage());
        }
    }

    private void initialize(JsonObject request) {
        JsonObject capabilities = new JsonObject();
        for (String capability : new String[] {"supportsConfigurationDoneRequest",
                "supportsConditionalBreakpoints", "supportsHitConditionalBreakpoints",
                "supportsLogPoints", "supportsEvaluateForHovers", "supportsSetVariable",
                "supportsTerminateRequest"}) {
            capabilities.addProperty(capability, true);
        }
        JsonArray filters = new JsonArray();
        filters.add(filter("uncaught", "Uncaught errors", true));
        filters.add(filter("all", "All errors", false));
        capabilities.add("exceptionBreakpointFilters", filters);
        channel.respond(request, capabilities);
        channel.event("initialized", null);
    }

    private static JsonObject filter(String name, String label, boolean byDefault) {
        JsonObject filter = new JsonObject();
        filter.addProperty("filter", name);
        filter.addProperty("label", label);
        filter.addProperty("default", byDefault);
        return filter;
    }

    private void setBreakpoints(JsonObject request, JsonObject arguments) {
        JsonObject source = arguments.has("source") ? arguments.getAsJsonObject("source") : new JsonObject();
        String key = keyOfClientSource(source);
        List<Breakpoint> set = new ArrayList<>();
        JsonArray answered = new JsonArray();
        if (arguments.has("breakpoints")) {
            for (JsonElement element : arguments.getAsJsonArray("breakpoints")) {
                JsonObject asked = element.getAsJsonObject();
                Breakpoint breakpoint = new Breakpoint(breakpointIds.incrementAndGet(),
                        number(asked, "line"), text(asked, "condition"), text(asked, "hitCondition"),
                        text(asked, "logMessage"));
                set.add(breakpoint);
                JsonObject reply = new JsonObject();
                reply.addProperty("id", breakpoint.id);
                reply.addProperty("verified", key != null);
                reply.addProperty("line", breakpoint.line);
                answered.add(reply);
            }
        }
        if (key != null) {
            if (set.isEmpty()) {
                breakpoints.remove(key);
            } else {
                breakpoints.put(key, set);
            }
            LuaDebug.breakpointsChanged(L, !breakpoints.isEmpty());
        }
        JsonObject body = new JsonObject();
        body.add("breakpoints", answered);
        channel.respond(request, body);
    }

    private void setExceptionBreakpoints(JsonObject request, JsonObject arguments) {
        boolean all = false;
        boolean uncaught = false;
        if (arguments.has("filters")) {
            for (JsonElement filter : arguments.getAsJsonArray("filters")) {
                all |= "all".equals(filter.getAsString());
                uncaught |= "uncaught".equals(filter.getAsString());
            }
        }
        breakOnAllErrors = all;
        breakOnUncaughtErrors = uncaught;
        channel.respond(request, null);
    }

    private void threads(JsonObject request) {
        JsonArray threads = new JsonArray();
        List<Thread> users = new ArrayList<>(LuaDebug.threads(L));
        for (Stop stop : stops.values()) {
            if (!users.contains(stop.thread)) {
                users.add(stop.thread);
            }
        }
        Thread holder = LuaDebug.lockHolder(L);
        for (Thread thread : users) {
            int id = threadId(thread);
            String state = stops.containsKey(id) ? "stopped"
                    : thread == holder ? "running" : "waiting for the state";
            JsonObject entry = new JsonObject();
            entry.addProperty("id", id);
            entry.addProperty("name", thread.getName() + " (" + state + ")");
            threads.add(entry);
        }
        JsonObject body = new JsonObject();
        body.add("threads", threads);
        channel.respond(request, body);
    }

    private void evaluate(JsonObject request, JsonObject arguments) {
        if (!arguments.has("frameId")) {
            Stop any = stops.values().stream().findFirst().orElse(null);
            if (any == null) {
                channel.fail(request, "the script is not stopped");
                return;
            }
            onStop(request, any.id, stop -> stop.inspector.evaluate(text(arguments, "expression"), -1));
            return;
        }
        int frameId = number(arguments, "frameId");
        onStop(request, Inspector.frameThread(frameId),
                stop -> stop.inspector.evaluate(text(arguments, "expression"), frameId));
    }

    private void source(JsonObject request, JsonObject arguments) {
        int reference = number(arguments, "sourceReference");
        if (reference == 0 && arguments.has("source")) {
            reference = number(arguments.getAsJsonObject("source"), "sourceReference");
        }
        String luaSource = sourcesByReference.get(reference);
        String text = luaSource == null ? null : textOfChunk(luaSource);
        if (text == null) {
            channel.fail(request, "the text of this chunk is not known");
            return;
        }
        JsonObject body = new JsonObject();
        body.addProperty("content", text);
        channel.respond(request, body);
    }

    /** The text of a chunk loaded from a string: the string itself, or what Java loaded under its name. */
    private String textOfChunk(String luaSource) {
        if (luaSource.startsWith("=") || luaSource.startsWith("@")) {
            return LuaDebug.loadedSource(L, luaSource);
        }
        return luaSource;
    }

    private void resume(JsonObject request, int threadId, int step) {
        Stop stop = stops.get(threadId);
        if (stop == null) {
            channel.fail(request, "thread " + threadId + " is not stopped");
            return;
        }
        JsonObject body = new JsonObject();
        body.addProperty("allThreadsContinued", false);
        channel.respond(request, body);
        stop.resume(step);
    }

    /** Runs the work on the stopped thread and answers with its result. */
    private void onStop(JsonObject request, int threadId, Stop.Work work) {
        Stop stop = stops.get(threadId);
        if (stop == null) {
            channel.fail(request, "thread " + threadId + " is not stopped");
            return;
        }
        stop.answer(request, work);
    }

    private void onHandle(JsonObject request, int reference, Stop.Work work) {
        Inspector.Handle handle = handles.get(reference);
        if (handle == null) {
            channel.fail(request, "no variables under reference " + reference);
            return;
        }
        handle.stop().answer(request, work);
    }

    // ------------------------------------------------------------------------------------------
    // Stops, on the script's threads with the state's lock held

    int stop(int reason, int line) {
        if (ended) {
            return 0;
        }
        Thread me = Thread.currentThread();
        if (reason == LuaDebug.STOP_STEP && stepping != null && stepping != me) {
            return 0;
        }
        String why;
        if (reason == LuaDebug.STOP_BREAKPOINT) {
            LuaDebug.Frame frame = LuaDebug.frame(L, 0);
            Breakpoint breakpoint = frame == null ? null : breakpointAt(frame.source(), line);
            if (breakpoint == null || !shouldBreak(breakpoint)) {
                return 0;
            }
            why = "breakpoint";
        } else {
            why = reason == LuaDebug.STOP_STEP ? "step" : "pause";
            if (reason == LuaDebug.STOP_PAUSE && pauseOnEntry) {
                pauseOnEntry = false;
                why = "entry";
            }
        }
        return stopHere(why, null, 0);
    }

    void stopForError(String message, boolean uncaught) {
        if (ended || !(breakOnAllErrors || (uncaught && breakOnUncaughtErrors))) {
            return;
        }
        // Above the error: the Java function that reports it and the handlers' own frames.
        int level = 0;
        for (LuaDebug.Frame frame; (frame = LuaDebug.frame(L, level)) != null; level++) {
            boolean handler = level == 0 || Scripts.CHUNK_NAME.equals(frame.source())
                    || "=velmora".equals(frame.source());
            if (!handler) {
                break;
            }
        }
        stopHere("exception", message, LuaDebug.frame(L, level) == null ? 0 : level);
    }

    private int stopHere(String reason, String description, int firstLevel) {
        Thread me = Thread.currentThread();
        int id = threadId(me);
        Stop stop = new Stop(this, id, me, L, firstLevel);
        stops.put(id, stop);
        JsonObject body = new JsonObject();
        body.addProperty("reason", reason);
        body.addProperty("threadId", id);
        body.addProperty("allThreadsStopped", false);
        if (description != null) {
            body.addProperty("description", description);
            body.addProperty("text", description);
        }
        channel.event("stopped", body);
        int step;
        try {
            step = stop.serve();
        } finally {
            stops.remove(id);
            stop.inspector.release();
        }
        if (step != 0 && !ended) {
            stepping = me;
            LuaDebug.step(L, step);
        } else {
            stepping = null;
        }
        JsonObject continued = new JsonObject();
        continued.addProperty("threadId", id);
        continued.addProperty("allThreadsContinued", false);
        if (!ended) {
            channel.event("continued", continued);
        }
        return stop.terminate ? 1 : 0;
    }

    private boolean shouldBreak(Breakpoint breakpoint) {
        Inspector inspector = new Inspector(this, null, L, 0);
        try {
            if (breakpoint.condition != null && !inspector.isTrue(breakpoint.condition)) {
                return false;
            }
            breakpoint.hits++;
            if (breakpoint.hitCondition != null && !hitConditionMet(breakpoint.hitCondition, breakpoint.hits)) {
                return false;
            }
            if (breakpoint.logMessage != null) {
                output(inspector.interpolate(breakpoint.logMessage) + "\n", "console");
                return false;
            }
            return true;
        } finally {
            inspector.release();
        }
    }

    /**
     * Whether the count of hits meets the condition: "N" (the Nth hit and every later one), or
     * an operator before the number: "==", "=", ">", ">=", "<", "<=", "%" (every Nth).
     */
    static boolean hitConditionMet(String condition, int hits) {
        String text = condition.trim();
        String operator = text.replaceAll("^([<>=%]*).*$", "$1");
        long n;
        try {
            n = Long.parseLong(text.substring(operator.length()).trim());
        } catch (NumberFormatException e) {
            return true;
        }
        return switch (operator) {
            case "==", "=" -> hits == n;
            case ">" -> hits > n;
            case "<" -> hits < n;
            case "<=" -> hits <= n;
            case "%" -> n > 0 && hits % n == 0;
            default -> hits >= n;
        };
    }

    private Breakpoint breakpointAt(String luaSource, int line) {
        List<Breakpoint> set = breakpoints.get(keyOfLuaSource(luaSource));
        if (set == null) {
            return null;
        }
        for (Breakpoint breakpoint : set) {
            if (breakpoint.line == line) {
                return breakpoint;
            }
        }
        return null;
    }

    int[] breakLines(String luaSource) {
        List<Breakpoint> set = breakpoints.get(keyOfLuaSource(luaSource));
        if (set == null) {
            return null;
        }
        return set.stream().mapToInt(b -> b.line).toArray();
    }

    void output(String text, String category) {
        if (ended || text == null) {
            return;
        }
        JsonObject body = new JsonObject();
        body.addProperty("category", category);
        body.addProperty("output", text);
        channel.event("output", body);
    }

    // ------------------------------------------------------------------------------------------
    // Sources

    /** The key under which breakpoints of a chunk with this Lua source are kept. */
    static String keyOfLuaSource(String luaSource) {
        if (luaSource == null) {
            return "";
        }
        if (luaSource.startsWith("@")) {
            return keyOfPath(luaSource.substring(1));
        }
        return "chunk:" + luaSource;
    }

    private String keyOfClientSource(JsonObject source) {
        int reference = number(source, "sourceReference");
        if (reference > 0) {
            String luaSource = sourcesByReference.get(reference);
            return luaSource == null ? null : keyOfLuaSource(luaSource);
        }
        String path = text(source, "path");
        if (path != null) {
            return keyOfPath(path);
        }
        String name = text(source, "name");
        return name == null ? null : "chunk:" + name;
    }

    private static String keyOfPath(String path) {
        try {
            Path resolved = Paths.get(path).toAbsolutePath().normalize();
            return "file:" + resolved;
        } catch (RuntimeException e) {
            return "file:" + path;
        }
    }

    /** The protocol's source of a chunk. */
    JsonObject sourceOf(LuaDebug.Frame frame) {
        JsonObject source = new JsonObject();
        String luaSource = frame.source();
        if (luaSource != null && luaSource.startsWith("@")) {
            Path path = Paths.get(luaSource.substring(1)).toAbsolutePath().normalize();
            source.addProperty("name", path.getFileName() == null ? luaSource : path.getFileName().toString());
            source.addProperty("path", path.toString());
            return source;
        }
        String name = luaSource != null && luaSource.startsWith("=") ? luaSource.substring(1) : frame.shortSource();
        source.addProperty("name", name);
        if (luaSource != null) {
            int reference = referencesBySource.computeIfAbsent(luaSource, s -> {
                int next = sourceReferences.incrementAndGet();
                sourcesByReference.put(next, s);
                return next;
            });
            source.addProperty("sourceReference", reference);
        }
        return source;
    }

    // ------------------------------------------------------------------------------------------
    // The end

    int threadId(Thread thread) {
        return threadIds.computeIfAbsent(thread, t -> nextThreadId.incrementAndGet());
    }

    /** Ends the session: the stopped threads go on (or end, when asked to terminate). */
    void end(boolean terminate) {
        synchronized (this) {
            if (ended) {
                return;
            }
            ended = true;
        }
        breakpoints.clear();
        if (terminate) {
            LuaDebug.terminate(L);
        }
        for (Stop stop : stops.values()) {
            stop.end(terminate);
        }
        LuaDebug.breakpointsChanged(L, false);
        LuaDebug.deactivate(L);
        stepping = null;
        JsonObject terminated = new JsonObject();
        channel.event("terminated", terminated);
        server.sessionEnded(this);
        closeSocket();
    }

    /** The state is being closed: the script has ended. */
    void stateClosed() {
        JsonObject exited = new JsonObject();
        exited.addProperty("exitCode", 0);
        channel.event("exited", exited);
        end(false);
    }

    /** The script that the console ran has ended. */
    void scriptEnded(int exitCode) {
        JsonObject exited = new JsonObject();
        exited.addProperty("exitCode", exitCode);
        channel.event("exited", exited);
        end(false);
    }

    private void closeSocket() {
        if (socket == null) {
            return;
        }
        try {
            socket.close();
        } catch (IOException e) {
            // Closed already.
        }
    }

    DapChannel channel() {
        return channel;
    }

    // ------------------------------------------------------------------------------------------
    // JSON helpers

    static String text(JsonObject object, String name) {
        JsonElement element = object.get(name);
        return element == null || element.isJsonNull() || !element.isJsonPrimitive() ? null : element.getAsString();
    }

    static int number(JsonObject object, String name) {
        JsonElement element = object.get(name);
        try {
            return element == null || element.isJsonNull() ? 0 : element.getAsInt();
        } catch (RuntimeException e) {
            return 0;
        }
    }

    static boolean bool(JsonObject object, String name) {
        JsonElement element = object.get(name);
        return element != null && element.isJsonPrimitive() && element.getAsBoolean();
    }

    private static String blankToNull(String text) {
        return text == null || text.isBlank() ? null : text;
    }
}
