package org.tarnwickgroup.velmora.debug;

import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.tarnwickgroup.velmora.AccessPolicy;
import org.tarnwickgroup.velmora.LuaDebug;
import org.tarnwickgroup.velmora.LuaException;
import org.tarnwickgroup.velmora.LuaLimits;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.debug.json.JsonArray;
import org.tarnwickgroup.velmora.debug.json.JsonObject;

/**
 * Reads and changes the state of a stopped thread for the client: frames, scopes, variables
 * (tables and Java objects expanded when asked, page by page) and evaluations. Runs on the
 * stopped thread, which holds the state's lock; the values it hands out references to are held
 * by registry references until the thread goes on.
 */
final class Inspector {
    /** Instructions an evaluation may run: a watch that loops ends with an error instead. */
    static final long EVALUATION_BUDGET = 1_000_000;
    /** Children shown at most per variables request that names no count. */
    private static final int MOST_CHILDREN = 500;
    private static final int MOST_TEXT = 1000;
    private static final int FRAMES_PER_THREAD = 10_000;

    /** The C functions of Lua's libraries that call Lua: their frames hold no Java code. */
    private static final Set<String> LIBRARY_CALLERS = Set.of("pcall", "xpcall", "resume", "wrap",
            "sort", "gsub", "require", "dofile", "load", "loadstring", "tostring", "print", "foreach",
            "foreachi", "(for generator)");

    enum Kind { LOCALS, UPVALUES, TABLE, JAVA }

    /** What a variables reference stands for. */
    record Handle(Stop stop, Kind kind, int level, int luaReference, Object object) {}

    private final Session session;
    private final Stop stop;
    private final LuaState L;
    private final int firstLevel;
    private final List<Integer> references = new ArrayList<>();
    private final List<Integer> handleIds = new ArrayList<>();
    /** The Java code between the Lua frames, innermost first, as the stop found it. */
    private List<List<StackTraceElement>> javaSegments;

    Inspector(Session session, Stop stop, LuaState L, int firstLevel) {
        this.session = session;
        this.stop = stop;
        this.L = L;
        this.firstLevel = firstLevel;
    }

    static int frameThread(int frameId) {
        return frameId / FRAMES_PER_THREAD;
    }

    private int frameId(int level) {
        return stop.id * FRAMES_PER_THREAD + level;
    }

    private int levelOf(int frameId) {
        return frameId <= 0 ? firstLevel : frameId % FRAMES_PER_THREAD;
    }

    /** Lets go of every value that the client was given a reference to. */
    void release() {
        for (int id : handleIds) {
            session.handles.remove(id);
        }
        handleIds.clear();
        if (!references.isEmpty() && !L.isClosed()) {
            for (int reference : references) {
                L.LunRef(LuaState.LUA_REGISTRYINDEX, reference);
            }
        }
        references.clear();
    }

    // ------------------------------------------------------------------------------------------
    // Frames

    JsonObject stackTrace(JsonObject arguments) {
        int start = Session.number(arguments, "startFrame");
        int count = Session.number(arguments, "levels");
        JsonArray frames = new JsonArray();
        int segment = 0;
        List<List<StackTraceElement>> segments = javaSegments();
        for (int level = firstLevel; level < FRAMES_PER_THREAD; level++) {
            LuaDebug.Frame frame = LuaDebug.frame(L, level);
            if (frame == null) {
                break;
            }
            if (!frame.isC()) {
                JsonObject entry = new JsonObject();
                entry.addProperty("id", frameId(level));
                entry.addProperty("name", frameName(frame));
                entry.add("source", session.sourceOf(frame));
                entry.addProperty("line", Math.max(frame.currentLine(), 0));
                entry.addProperty("column", 1);
                frames.add(entry);
                continue;
            }
            if (frame.name() != null && !LIBRARY_CALLERS.contains(frame.name()) && segment < segments.size()) {
                List<StackTraceElement> java = segments.get(segment++);
                if (java.isEmpty()) {
                    frames.add(label(level, "[Java] " + (frame.name() == null ? "?" : frame.name())));
                }
                for (StackTraceElement element : java) {
                    frames.add(label(level, "[Java] " + element));
                }
            } else {
                frames.add(label(level, "[C] " + (frame.name() == null ? "?" : frame.name())));
            }
        }
        if (isCoroutine()) {
            frames.add(label(FRAMES_PER_THREAD - 1, "[coroutine: frames of the thread that resumed it are not shown]"));
        }
        JsonArray page = new JsonArray();
        int end = count > 0 ? Math.min(frames.size(), start + count) : frames.size();
        for (int i = Math.max(start, 0); i < end; i++) {
            page.add(frames.get(i));
        }
        JsonObject body = new JsonObject();
        body.add("stackFrames", page);
        body.addProperty("totalFrames", frames.size());
        return body;
    }

    private JsonObject label(int level, String name) {
        JsonObject entry = new JsonObject();
        entry.addProperty("id", frameId(level));
        entry.addProperty("name", name);
        entry.addProperty("line", 0);
        entry.addProperty("column", 0);
        entry.addProperty("presentationHint", "label");
        return entry;
    }

    private static String frameName(LuaDebug.Frame frame) {
        if ("main".equals(frame.what())) {
            return "main chunk";
        }
        if (frame.name() != null) {
            return frame.name();
        }
        return "function <" + frame.shortSource() + ":" + frame.lineDefined() + ">";
    }

    private boolean isCoroutine() {
        int top = L.getTop();
        try {
            if (!Scripts.push(L, "running")) {
                return false;
            }
            return L.pcall(0, 1, 0) == 0 && L.isNil(-1) == 0;
        } finally {
            L.setTop(top);
        }
    }

    /**
     * The Java frames between the natives that run Lua code, innermost first: each run of them
     * is Java code that a Lua frame called, and that called Lua again. The library's own frames
     * and reflection are left out.
     */
    private List<List<StackTraceElement>> javaSegments() {
        if (javaSegments != null) {
            return javaSegments;
        }
        javaSegments = new ArrayList<>();
        StackTraceElement[] stack = stop.thread == Thread.currentThread()
                ? new Throwable().getStackTrace() : new StackTraceElement[0];
        List<StackTraceElement> current = null;
        for (StackTraceElement element : stack) {
            if (element.isNativeMethod() && element.getClassName().startsWith("org.tarnwickgroup.velmora.")
                    && element.getMethodName().startsWith("_")) {
                if (current != null) {
                    javaSegments.add(current);
                }
                current = new ArrayList<>();
            } else if (current != null && !isLibraryFrame(element)) {
                current.add(element);
            }
        }
        return javaSegments;
    }

    private static final CodeSource LIBRARY = LuaState.class.getProtectionDomain().getCodeSource();

    private static boolean isLibraryFrame(StackTraceElement element) {
        String name = element.getClassName();
        if (name.startsWith("jdk.internal.") || name.startsWith("java.lang.reflect.")
                || name.startsWith("java.lang.invoke.") || name.startsWith("sun.")) {
            return true;
        }
        if (!name.startsWith("org.tarnwickgroup.velmora.")) {
            return false;
        }
        try {
            Class<?> type = Class.forName(name, false, Inspector.class.getClassLoader());
            CodeSource source = type.getProtectionDomain().getCodeSource();
            return source == null || LIBRARY == null || source.getLocation().equals(LIBRARY.getLocation());
        } catch (ClassNotFoundException | LinkageError | SecurityException e) {
            return true;
        }
    }

    // ------------------------------------------------------------------------------------------
    // Scopes and variables

    JsonObject scopes(int frameId) {
        int level = levelOf(frameId);
        JsonArray scopes = new JsonArray();
        LuaDebug.Frame frame = LuaDebug.frame(L, level);
        if (frame != null && !frame.isC()) {
            scopes.add(scope("Locals", newHandle(Kind.LOCALS, level, 0, null), "locals"));
            scopes.add(scope("Upvalues", newHandle(Kind.UPVALUES, level, 0, null), null));
            int top = L.getTop();
            try {
                if (LuaDebug.pushFunction(L, level)) {
                    L.getFEnv(-1);
                    scopes.add(scope("Globals", newHandle(Kind.TABLE, level, keep(-1), null), null));
                }
            } finally {
                L.setTop(top);
            }
        }
        JsonObject body = new JsonObject();
        body.add("scopes", scopes);
        return body;
    }

    private static JsonObject scope(String name, int reference, String hint) {
        JsonObject scope = new JsonObject();
        scope.addProperty("name", name);
        scope.addProperty("variablesReference", reference);
        scope.addProperty("expensive", false);
        if (hint != null) {
            scope.addProperty("presentationHint", hint);
        }
        return scope;
    }

    JsonObject variables(JsonObject arguments) {
        Handle handle = session.handles.get(Session.number(arguments, "variablesReference"));
        int start = Math.max(Session.number(arguments, "start"), 0);
        int count = Session.number(arguments, "count");
        String filter = Session.text(arguments, "filter");
        JsonArray variables = new JsonArray();
        int top = L.getTop();
        try {
            switch (handle.kind()) {
                case LOCALS -> {
                    for (int n = 1; ; n++) {
                        String name = LuaDebug.getLocal(L, handle.level(), n);
                        if (name == null) {
                            break;
                        }
                        if (!name.startsWith("(")) {
                            variables.add(variable(name, -1));
                        }
                        L.pop(1);
                    }
                }
                case UPVALUES -> {
                    if (LuaDebug.pushFunction(L, handle.level())) {
                        int function = L.getTop();
                        for (int n = 1; ; n++) {
                            String name = LuaDebug.getUpvalue(L, function, n);
                            if (name == null) {
                                break;
                            }
                            variables.add(variable(name, -1));
                            L.pop(1);
                        }
                    }
                }
                case TABLE -> tableChildren(handle, filter, start, count, variables);
                case JAVA -> javaChildren(handle.object(), filter, start, count, variables);
            }
        } finally {
            L.setTop(top);
        }
        JsonObject body = new JsonObject();
        body.add("variables", variables);
        return body;
    }

    private void tableChildren(Handle handle, String filter, int start, int count, JsonArray variables) {
        L.rawGetI(LuaState.LUA_REGISTRYINDEX, handle.luaReference());
        int table = L.getTop();
        int limit = count > 0 ? count : MOST_CHILDREN;
        if ("indexed".equals(filter)) {
            for (int i = start + 1; i <= start + limit; i++) {
                L.rawGetI(table, i);
                variables.add(variable("[" + i + "]", -1));
                L.pop(1);
            }
            return;
        }
        int length = L.objlen(table);
        int seen = 0;
        L.pushNil();
        while (L.next(table) != 0) {
            boolean indexed = L.type(-2) == LuaState.LUA_TNUMBER && isArrayIndex(L.toNumber(-2), length);
            if (!("named".equals(filter) && indexed)) {
                if (seen >= start && variables.size() < limit) {
                    variables.add(variable(keyName(-2), -1));
                }
                seen++;
            }
            L.pop(1);
            if (variables.size() >= limit) {
                L.pop(1);
                break;
            }
        }
    }

    private static boolean isArrayIndex(double key, int length) {
        return key >= 1 && key <= length && key == Math.rint(key);
    }

    private String keyName(int index) {
        int type = L.type(index);
        if (type == LuaState.LUA_TSTRING) {
            return L.toString(index);
        }
        if (type == LuaState.LUA_TNUMBER) {
            return "[" + number(L.toNumber(index)) + "]";
        }
        return "[" + summary(index) + "]";
    }

    /** The protocol's variable for the value at the index, with a reference when it has children. */
    private JsonObject variable(String name, int index) {
        int slot = index < 0 ? L.getTop() + index + 1 : index;
        JsonObject variable = new JsonObject();
        variable.addProperty("name", name);
        variable.addProperty("value", summary(slot));
        variable.addProperty("type", typeOf(slot));
        variable.addProperty("variablesReference", childrenOf(slot, variable));
        return variable;
    }

    private String typeOf(int slot) {
        if (L.isObject(slot)) {
            Object object = L.getObjectFromUserdata(slot);
            return object == null ? "null" : object.getClass().getName();
        }
        return L.typeName(L.type(slot));
    }

    private int childrenOf(int slot, JsonObject variable) {
        int type = L.type(slot);
        if (type == LuaState.LUA_TTABLE) {
            int length = L.objlen(slot);
            if (length > 0) {
                variable.addProperty("indexedVariables", length);
            }
            L.pushValue(slot);
            return newHandle(Kind.TABLE, 0, keep(-1), null);
        }
        if (type == LuaState.LUA_TUSERDATA && L.isObject(slot)) {
            return javaHandle(L.getObjectFromUserdata(slot), variable);
        }
        return 0;
    }

    private int javaHandle(Object object, JsonObject variable) {
        if (object == null || isPlain(object) || refusal(object) != null) {
            return 0;
        }
        if (object.getClass().isArray()) {
            variable.addProperty("indexedVariables", Array.getLength(object));
        } else if (object instanceof List<?> list) {
            variable.addProperty("indexedVariables", list.size());
        }
        return newHandle(Kind.JAVA, 0, 0, object);
    }

    private static boolean isPlain(Object object) {
        return object instanceof String || object instanceof Number || object instanceof Boolean
                || object instanceof Character;
    }

    /** Why the sandbox's policy keeps scripts from the object's class, or null. */
    private String refusal(Object object) {
        AccessPolicy policy = LuaLimits.accessPolicy(L);
        return policy == null ? null : policy.refusal(object.getClass());
    }

    private String summary(int slot) {
        switch (L.type(slot)) {
            case LuaState.LUA_TNIL:
                return "nil";
            case LuaState.LUA_TBOOLEAN:
                return L.toBoolean(slot) != 0 ? "true" : "false";
            case LuaState.LUA_TNUMBER:
                return number(L.toNumber(slot));
            case LuaState.LUA_TSTRING:
                return quote(L.toString(slot));
            case LuaState.LUA_TTABLE:
                return "table (" + L.objlen(slot) + ")";
            case LuaState.LUA_TUSERDATA:
                if (L.isObject(slot)) {
                    Object object = L.getObjectFromUserdata(slot);
                    return javaSummary(object);
                }
                return "userdata";
            case LuaState.LUA_TFUNCTION:
                return L.isJavaFunction(slot) ? "Java function" : L.isCFunction(slot) != 0 ? "C function" : "function";
            default:
                return L.typeName(L.type(slot));
        }
    }

    private String javaSummary(Object object) {
        if (object == null) {
            return "null";
        }
        if (object instanceof String text) {
            return quote(text);
        }
        String refused = refusal(object);
        if (refused != null) {
            return object.getClass().getName() + " (" + refused + ")";
        }
        String text;
        try {
            text = object.getClass().isArray() ? object.getClass().getComponentType().getSimpleName()
                    + "[" + Array.getLength(object) + "]" : String.valueOf(object);
        } catch (RuntimeException e) {
            text = object.getClass().getName() + " (toString failed: " + e + ")";
        }
        return cut(text);
    }

    static String number(double value) {
        if (value == Math.rint(value) && Math.abs(value) < 1e15) {
            return Long.toString((long) value);
        }
        return Double.toString(value);
    }

    private static String quote(String text) {
        if (text == null) {
            return "nil";
        }
        StringBuilder quoted = new StringBuilder("\"");
        for (char c : cut(text).toCharArray()) {
            switch (c) {
                case '"' -> quoted.append("\\\"");
                case '\\' -> quoted.append("\\\\");
                case '\n' -> quoted.append("\\n");
                case '\r' -> quoted.append("\\r");
                case '\t' -> quoted.append("\\t");
                default -> quoted.append(c);
            }
        }
        return quoted.append('"').toString();
    }

    private static String cut(String text) {
        return text.length() > MOST_TEXT ? text.substring(0, MOST_TEXT) + "..." : text;
    }

    // Java objects: public fields, and the elements of arrays, lists and maps.

    private void javaChildren(Object object, String filter, int start, int count, JsonArray variables) {
        int limit = count > 0 ? count : MOST_CHILDREN;
        String refused = refusal(object);
        if (refused != null) {
            variables.add(javaVariable("(denied)", refused));
            return;
        }
        if (object.getClass().isArray()) {
            int length = Array.getLength(object);
            for (int i = start; i < Math.min(length, start + limit); i++) {
                variables.add(javaVariable("[" + (i + 1) + "]", Array.get(object, i)));
            }
            return;
        }
        if (object instanceof List<?> list) {
            for (int i = start; i < Math.min(list.size(), start + limit); i++) {
                variables.add(javaVariable("[" + (i + 1) + "]", list.get(i)));
            }
            if ("indexed".equals(filter)) {
                return;
            }
        } else if (object instanceof Map<?, ?> map) {
            int i = 0;
            Iterator<? extends Map.Entry<?, ?>> entries = map.entrySet().iterator();
            while (entries.hasNext() && variables.size() < limit) {
                Map.Entry<?, ?> entry = entries.next();
                if (i++ >= start) {
                    variables.add(javaVariable("[" + entry.getKey() + "]", entry.getValue()));
                }
            }
        }
        if ("indexed".equals(filter)) {
            return;
        }
        for (Field field : object.getClass().getFields()) {
            if (Modifier.isStatic(field.getModifiers())) {
                continue;
            }
            Object value;
            try {
                value = field.get(object);
            } catch (IllegalAccessException | RuntimeException e) {
                value = "(unreadable: " + e + ")";
            }
            variables.add(javaVariable(field.getName(), value));
        }
    }

    private JsonObject javaVariable(String name, Object value) {
        JsonObject variable = new JsonObject();
        variable.addProperty("name", name);
        variable.addProperty("value", value instanceof Number n ? javaNumber(n) : javaSummary(value));
        variable.addProperty("type", value == null ? "null" : value.getClass().getName());
        variable.addProperty("variablesReference", javaHandle(value, variable));
        return variable;
    }

    private static String javaNumber(Number n) {
        return n instanceof Double || n instanceof Float ? number(n.doubleValue()) : n.toString();
    }

    // ------------------------------------------------------------------------------------------
    // Changing variables

    JsonObject setVariable(JsonObject arguments) {
        Handle handle = session.handles.get(Session.number(arguments, "variablesReference"));
        String name = Session.text(arguments, "name");
        String value = Session.text(arguments, "value");
        int level = handle.kind() == Kind.LOCALS || handle.kind() == Kind.UPVALUES ? handle.level() : firstLevel;
        int top = L.getTop();
        try {
            evaluateToStack(value, level);
            int result = L.getTop();
            JsonObject body = new JsonObject();
            JsonObject shown = variable(name, result);
            body.addProperty("value", shown.get("value").getAsString());
            body.addProperty("type", shown.get("type").getAsString());
            body.addProperty("variablesReference", shown.get("variablesReference").getAsInt());
            switch (handle.kind()) {
                case LOCALS -> {
                    int n = findLocal(level, name);
                    if (n == 0) {
                        throw new IllegalArgumentException("no local " + name);
                    }
                    L.pushValue(result);
                    LuaDebug.setLocal(L, level, n);
                }
                case UPVALUES -> {
                    LuaDebug.pushFunction(L, level);
                    int function = L.getTop();
                    int n = findUpvalue(function, name);
                    if (n == 0) {
                        throw new IllegalArgumentException("no upvalue " + name);
                    }
                    L.pushValue(result);
                    LuaDebug.setUpvalue(L, function, n);
                }
                case TABLE -> {
                    L.rawGetI(LuaState.LUA_REGISTRYINDEX, handle.luaReference());
                    pushKey(name);
                    L.pushValue(result);
                    L.rawSet(-3);
                }
                case JAVA -> setJava(handle.object(), name, L.toJavaObject(result));
            }
            return body;
        } finally {
            L.setTop(top);
        }
    }

    private void pushKey(String name) {
        if (name.startsWith("[") && name.endsWith("]")) {
            String inner = name.substring(1, name.length() - 1);
            try {
                L.pushNumber(Double.parseDouble(inner));
                return;
            } catch (NumberFormatException e) {
                L.pushString(inner);
                return;
            }
        }
        L.pushString(name);
    }

    private void setJava(Object object, String name, Object value) {
        String refused = refusal(object);
        if (refused != null) {
            throw new IllegalArgumentException(refused);
        }
        try {
            if (object.getClass().isArray() && name.startsWith("[")) {
                int index = Integer.parseInt(name.substring(1, name.length() - 1)) - 1;
                Array.set(object, index, convert(value, object.getClass().getComponentType()));
                return;
            }
            Field field = object.getClass().getField(name);
            field.set(object, convert(value, field.getType()));
        } catch (ReflectiveOperationException | RuntimeException e) {
            throw new IllegalArgumentException("cannot set " + name + ": " + e.getMessage(), e);
        }
    }

    private static Object convert(Object value, Class<?> type) {
        if (value instanceof Number n) {
            if (type == int.class || type == Integer.class) {
                return n.intValue();
            }
            if (type == long.class || type == Long.class) {
                return n.longValue();
            }
            if (type == double.class || type == Double.class) {
                return n.doubleValue();
            }
            if (type == float.class || type == Float.class) {
                return n.floatValue();
            }
            if (type == short.class || type == Short.class) {
                return n.shortValue();
            }
            if (type == byte.class || type == Byte.class) {
                return n.byteValue();
            }
        }
        return value;
    }

    private int findLocal(int level, String name) {
        int found = 0;
        for (int n = 1; ; n++) {
            String local = LuaDebug.getLocal(L, level, n);
            if (local == null) {
                return found;
            }
            L.pop(1);
            if (local.equals(name)) {
                found = n;
            }
        }
    }

    private int findUpvalue(int function, String name) {
        for (int n = 1; ; n++) {
            String upvalue = LuaDebug.getUpvalue(L, function, n);
            if (upvalue == null) {
                return 0;
            }
            L.pop(1);
            if (upvalue.equals(name)) {
                return n;
            }
        }
    }

    // ------------------------------------------------------------------------------------------
    // Evaluation

    JsonObject evaluate(String expression, int frameId) {
        int top = L.getTop();
        try {
            evaluateToStack(expression, levelOf(frameId));
            JsonObject shown = variable("result", -1);
            JsonObject body = new JsonObject();
            body.addProperty("result", shown.get("value").getAsString());
            body.addProperty("type", shown.get("type").getAsString());
            body.addProperty("variablesReference", shown.get("variablesReference").getAsInt());
            if (shown.has("indexedVariables")) {
                body.add("indexedVariables", shown.get("indexedVariables"));
            }
            return body;
        } finally {
            L.setTop(top);
        }
    }

    /** Whether the expression, in the scope of the first frame, is true; an error counts as true. */
    boolean isTrue(String expression) {
        int top = L.getTop();
        try {
            evaluateToStack(expression, firstLevel);
            return L.toBoolean(-1) != 0;
        } catch (RuntimeException e) {
            session.output("breakpoint condition " + expression + ": " + e.getMessage() + "\n", "stderr");
            return true;
        } finally {
            L.setTop(top);
        }
    }

    /** A log message with each {expression} replaced by its value. */
    String interpolate(String message) {
        StringBuilder text = new StringBuilder();
        int at = 0;
        while (at < message.length()) {
            int open = message.indexOf('{', at);
            int close = open < 0 ? -1 : message.indexOf('}', open);
            if (open < 0 || close < 0) {
                text.append(message, at, message.length());
                break;
            }
            text.append(message, at, open);
            String expression = message.substring(open + 1, close);
            int top = L.getTop();
            try {
                evaluateToStack(expression, firstLevel);
                text.append(L.type(-1) == LuaState.LUA_TSTRING ? L.toString(-1) : summary(L.getTop()));
            } catch (RuntimeException e) {
                text.append("{").append(e.getMessage()).append("}");
            } finally {
                L.setTop(top);
            }
            at = close + 1;
        }
        return text.toString();
    }

    /**
     * Pushes the value of the expression (or runs it as a statement, pushing nil) in the scope of
     * the frame: its locals and upvalues, then its function's environment. It runs on a coroutine
     * of its own under an instruction budget; assignments to locals and upvalues are written back.
     */
    private void evaluateToStack(String expression, int level) {
        if (expression == null) {
            throw new IllegalArgumentException("no expression");
        }
        int base = L.getTop();
        Map<String, Integer> locals = new HashMap<>();
        Map<String, Integer> upvalues = new HashMap<>();
        L.newTable();
        int names = L.getTop();
        L.newTable();
        int values = L.getTop();
        L.newTable();
        int changed = L.getTop();
        int function = 0;
        if (LuaDebug.pushFunction(L, level)) {
            function = L.getTop();
            for (int n = 1; ; n++) {
                String name = LuaDebug.getUpvalue(L, function, n);
                if (name == null) {
                    break;
                }
                bind(name, names, values);
                upvalues.put(name, n);
            }
            for (int n = 1; ; n++) {
                String name = LuaDebug.getLocal(L, level, n);
                if (name == null) {
                    break;
                }
                if (name.startsWith("(")) {
                    L.pop(1);
                    continue;
                }
                bind(name, names, values);
                locals.put(name, n);
            }
            L.getFEnv(function);
        } else {
            L.pushValue(LuaState.LUA_GLOBALSINDEX);
        }
        int fenv = L.getTop();
        if (!Scripts.push(L, "scope")) {
            throw new IllegalStateException("the state has no debugger helpers");
        }
        L.pushValue(names);
        L.pushValue(values);
        L.pushValue(fenv);
        L.pushValue(changed);
        if (L.pcall(4, 1, 0) != 0) {
            throw new IllegalStateException(L.toString(-1));
        }
        int scope = L.getTop();
        if (L.LloadBuffer(("return " + expression).getBytes(StandardCharsets.UTF_8), "=(evaluate)") != 0) {
            L.pop(1);
            if (L.LloadBuffer(expression.getBytes(StandardCharsets.UTF_8), "=(evaluate)") != 0) {
                String message = L.toString(-1);
                throw new IllegalArgumentException(message);
            }
        }
        int chunk = L.getTop();
        L.pushValue(scope);
        L.setFEnv(chunk);
        LuaState thread = L.newThread();
        LuaDebug.budget(thread, EVALUATION_BUDGET);
        int status;
        try {
            L.pushValue(chunk);
            L.xmove(thread, 1);
            status = thread.resume(0);
        } finally {
            LuaDebug.budget(thread, 0);
        }
        if (status != 0) {
            String message = status == LuaState.LUA_YIELD ? "the expression yielded"
                    : thread.isString(-1) != 0 ? thread.toString(-1) : "error (" + thread.typeName(thread.type(-1)) + ")";
            thread.setTop(0);
            throw new LuaException(message, status);
        }
        if (thread.getTop() == 0) {
            thread.pushNil();
        }
        thread.setTop(1);
        thread.xmove(L, 1);
        int result = L.getTop();
        writeBack(level, function, changed, values, locals, upvalues);
        L.pushValue(result);
        L.replace(base + 1);
        L.setTop(base + 1);
    }

    private void bind(String name, int names, int values) {
        L.setField(values, name);
        L.pushBoolean(true);
        L.setField(names, name);
    }

    private void writeBack(int level, int function, int changed, int values, Map<String, Integer> locals,
            Map<String, Integer> upvalues) {
        L.pushNil();
        while (L.next(changed) != 0) {
            L.pop(1);
            if (L.type(-1) != LuaState.LUA_TSTRING) {
                continue;
            }
            String name = L.toString(-1);
            L.getField(values, name);
            if (locals.containsKey(name)) {
                LuaDebug.setLocal(L, level, locals.get(name));
            } else if (upvalues.containsKey(name) && function != 0) {
                LuaDebug.setUpvalue(L, function, upvalues.get(name));
            } else {
                L.pop(1);
            }
        }
    }

    // ------------------------------------------------------------------------------------------

    /** Keeps the value at the index (and pops it) for as long as the stop lasts. */
    private int keep(int index) {
        L.pushValue(index);
        int reference = L.Lref(LuaState.LUA_REGISTRYINDEX);
        references.add(reference);
        L.pop(1);
        return reference;
    }

    private int newHandle(Kind kind, int level, int luaReference, Object object) {
        int id = session.nextHandle.incrementAndGet();
        session.handles.put(id, new Handle(stop, kind, level, luaReference, object));
        handleIds.add(id);
        return id;
    }
}
