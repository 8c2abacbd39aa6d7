package org.tarnwickgroup.velmora.script;

import java.io.IOException;
import java.io.InputStream;
import java.io.Reader;
import java.io.StringWriter;
import java.io.UncheckedIOException;
import java.io.Writer;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.script.AbstractScriptEngine;
import javax.script.Bindings;
import javax.script.Compilable;
import javax.script.CompiledScript;
import javax.script.Invocable;
import javax.script.ScriptContext;
import javax.script.ScriptEngine;
import javax.script.ScriptEngineFactory;
import javax.script.ScriptException;
import javax.script.SimpleBindings;
import org.tarnwickgroup.velmora.LuaException;
import org.tarnwickgroup.velmora.LuaLock;
import org.tarnwickgroup.velmora.LuaObject;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/**
 * A Lua 5.1 script engine: one Lua state, made on first use with the standard libraries and
 * the {@code velmora} module open, and used by one thread at a time (every method holds the
 * state's lock).
 *
 * <p><b>Globals are the context's bindings.</b> A chunk runs with an environment table of its
 * own for the context it runs in. Reading a global name looks it up in the context's scopes in
 * their order (engine scope first, then global scope and any other), and then among the Lua
 * standard names ({@code print}, {@code string}, {@code velmora}, ...). Assigning a global puts
 * the value into the engine scope, so it shadows a global-scope name of the same name rather than
 * changing it; assigning nil removes the name from the engine scope. The bindings are read and
 * written live, also by Java code that the script calls. Values cross as {@link
 * LuaState#toJavaObject} and {@link LuaState#pushObjectValue} convert them: Lua tables and
 * functions become {@link LuaObject}s, which go back to Lua as the same values. {@code _G} names
 * the chunk's environment. A function keeps the environment, and so the context, of the chunk
 * that defined it.
 *
 * <p><b>Streams.</b> {@code print}, {@code io.write} and {@code io.stdout:write} write to the
 * context's writer, {@code io.stderr:write} to its error writer, each write flushed; {@code
 * io.read}, {@code io.lines()} and {@code io.stdin:read} read its reader with the formats
 * {@code "*l"}, {@code "*a"} and a count of characters.
 *
 * <p><b>Errors.</b> A Lua error becomes a {@link ScriptException} with Lua's message and the
 * file name ({@link ScriptEngine#FILENAME}, else {@code <eval>}) and line number that the message
 * starts with; its cause is the {@link LuaException}, whose own cause is the Java exception that
 * raised the error, if one did.
 *
 * <p>The Lua state lives until {@link #close()}, so that the Lua values and interface proxies
 * that the engine handed out stay usable however long the engine itself is kept.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
public final class LuaScriptEngine extends AbstractScriptEngine
        implements Invocable, Compilable, AutoCloseable {
    private static final String DEFAULT_NAME = "<eval>";
    /** The position that Lua puts before a message: "name:line: ". */
    private static final Pattern POSITION = Pattern.compile("(.*?):(\\d+): ", Pattern.DOTALL);
    private static final Pattern LINE = Pattern.compile("(\\d+): ");

    /** The start that the chunks writing a state's output to Java share: text and printer. */
    private static String writersSource() {
        try (InputStream in = Objects.requireNonNull(LuaScriptEngine.class.getResourceAsStream("/org/tarnwickgroup/velmora/writers.lua"),
                "velmora.jar lacks org/tarnwickgroup/velmora/writers.lua")) {
            return new String(in.readAllBytes(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Makes the environment of a context from the Java functions that reach it. */
    private static final String ENVIRONMENT = writersSource() + """
            local G, setmetatable, rawset, type, tostring, select, error, unpack =
                _G, setmetatable, rawset, type, tostring, select, error, unpack

            return function(lookup, assign, write, ewrite, read)
              local function reads(...)
                local n = select("#", ...)
                if n == 0 then
                  return read("*l")
                end
                local results = {}
                for i = 1, n do
                  results[i] = read((select(i, ...)))
                  if results[i] == nil then
                    return unpack(results, 1, i)
                  end
                end
                return unpack(results, 1, n)
              end

              local function lines()
                return function() return read("*l") end
              end

              local function file(name, methods)
                methods.flush = function(self) return self end
                methods.setvbuf = function() return true end
                methods.close = function() return nil, "cannot close standard file" end
                return setmetatable({}, {
                  __index = methods,
                  __tostring = function() return "file (" .. name .. ")" end,
                })
              end

              local stdout = file("stdout", {write = function(self, ...) write(text(...)) return self end})
              local stderr = file("stderr", {write = function(self, ...) ewrite(text(...)) return self end})
              local stdin = file("stdin", {read = function(self, ...) return reads(...) end, lines = lines})

              local io = setmetatable({
                write = function(...) write(text(...)) return stdout end,
                read = reads,
                lines = function(name, ...)
                  if name == nil then return lines() end
                  return G.io.lines(name, ...)
                end,
                stdout = stdout, stderr = stderr, stdin = stdin,
              }, {__index = G.io})

              local print = printer(write)

              local env = {}
              local own = {print = print, io = io, _G = env}
              -- Protected, so that a script cannot take the bindings out of its globals.
              return setmetatable(env, {
                __metatable = false,
                __index = function(_, name)
                  if type(name) == "string" then
                    local found, value = lookup(name)
                    if found then return value end
                  end
                  local value = own[name]
                  if value ~= nil then return value end
                  return G[name]
                end,
                __newindex = function(t, name, value)
                  if type(name) == "string" then
                    assign(name, value)
                  else
                    rawset(t, name, value)
                  end
                end,
              })
            end
            """;

    /** A function calling a method of an object by name with the object as self. */
    private static final String METHOD = """
            local object, name = ...
            return function(...) return object[name](object, ...) end
            """;

    private final ScriptEngineFactory factory;
    /** The state, set once its helpers are: read without the engine's monitor. */
    private volatile LuaState state;
    private LuaObject environmentMaker;
    private LuaObject methodMaker;
    /**
     * The environment of the context used last, kept while the context is: it reads and writes
     * the context's bindings live, so one table serves every chunk and call in the context.
     * Under the state's lock.
     */
    private ScriptContext environmentContext;
    private LuaObject contextEnvironment;
    private volatile boolean closed;

    /** An engine of a new {@link LuaScriptEngineFactory}. */
    public LuaScriptEngine() {
        this(new LuaScriptEngineFactory());
    }

    LuaScriptEngine(ScriptEngineFactory factory) {
        this.factory = factory;
    }

    @Override
    public ScriptEngineFactory getFactory() {
        return factory;
    }

    @Override
    public Bindings createBindings() {
        return new SimpleBindings();
    }

    @Override
    public Object eval(String script, ScriptContext context) throws ScriptException {
        Objects.requireNonNull(script, "script");
        Objects.requireNonNull(context, "context");
        LuaState L = state();
        try (LuaLock held = L.lock()) {
            String name = chunkName(context);
            try (LuaObject chunk = compileChunk(L, script, name)) {
                return run(L, chunk, context, name);
            }
        }
    }

    @Override
    public Object eval(Reader reader, ScriptContext context) throws ScriptException {
        return eval(readAll(reader), context);
    }

    @Override
    public CompiledScript compile(String script) throws ScriptException {
        Objects.requireNonNull(script, "script");
        LuaState L = state();
        try (LuaLock held = L.lock()) {
            String name = chunkName(context);
            return new Compiled(compileChunk(L, script, name), name);
        }
    }

    @Override
    public CompiledScript compile(Reader script) throws ScriptException {
        return compile(readAll(script));
    }

    /** Calls the function that the name has in the engine's context (bindings, then Lua's). */
    @Override
    public Object invokeFunction(String name, Object... args)
            throws ScriptException, NoSuchMethodException {
        Objects.requireNonNull(name, "name");
        LuaState L = state();
        try (LuaLock held = L.lock()) {
            // A Lua value that a binding holds is what the environment would find under the name.
            Object bound = boundValue(L, name);
            if (bound != null) {
                return callFunction(L, (LuaObject) bound, name, args);
            }
            try (LuaObject function = field(environment(L, context), name)) {
                return callFunction(L, function, name, args);
            }
        }
    }

    private static Object callFunction(LuaState L, LuaObject function, String name, Object[] args)
            throws ScriptException, NoSuchMethodException {
        if (!callable(L, function)) {
            throw new NoSuchMethodException("no Lua function " + name);
        }
        return call(function, args, DEFAULT_NAME);
    }

    /**
     * The Lua value of this engine's state that the context's first scope holding the name
     * binds it to, or null when that is no such value (or no scope holds the name): then the
     * environment looks the name up.
     */
    private Object boundValue(LuaState L, String name) {
        int scope = context.getAttributesScope(name);
        if (scope < 0) {
            return null;
        }
        Object value = context.getAttribute(name, scope);
        return value instanceof LuaObject && ((LuaObject) value).getLuaState() == L.getMainState()
                ? value : null;
    }

    /** Calls the function that the table or userdata holds under the name, passing it as self. */
    @Override
    public Object invokeMethod(Object thiz, String name, Object... args)
            throws ScriptException, NoSuchMethodException {
        Objects.requireNonNull(name, "name");
        LuaState L = state();
        try (LuaLock held = L.lock()) {
            LuaObject object = scriptObject(L, thiz);
            try (LuaObject function = field(object, name)) {
                if (!callable(L, function)) {
                    throw new NoSuchMethodException("no Lua method " + name);
                }
                Object[] arguments = new Object[(args == null ? 0 : args.length) + 1];
                arguments[0] = object;
                if (args != null) {
                    System.arraycopy(args, 0, arguments, 1, args.length);
                }
                return call(function, arguments, DEFAULT_NAME);
            }
        }
    }

    /**
     * The interface implemented by the functions that the engine's context names after its
     * methods, or null when one of its abstract methods, inherited ones included, has none.
     */
    @Override
    public <T> T getInterface(Class<T> type) {
        LuaState L = stateUnchecked();
        try (LuaLock held = L.lock()) {
            return implement(L, type, environment(L, context), null);
        }
    }

    /**
     * The interface implemented by the methods of a Lua table or userdata, called with it as
     * self; null when one of the interface's abstract methods has none.
     */
    @Override
    public <T> T getInterface(Object thiz, Class<T> type) {
        LuaState L = stateUnchecked();
        try (LuaLock held = L.lock()) {
            return implement(L, type, scriptObject(L, thiz), thiz);
        }
    }

    /**
     * Closes the Lua state, waiting for a script that runs to end; the engine and the Lua values
     * it handed out cannot be used afterwards. Closing twice does nothing.
     */
    @Override
    public void close() {
        LuaState L;
        synchronized (this) {
            closed = true;
            L = state;
        }
        if (L != null) {
            try (LuaLock held = L.lock()) {
                L.close();
            }
        }
    }

    // ------------------------------------------------------------------------------------------

    /** The state, made with the engine's helpers on first use. */
    private LuaState state() throws ScriptException {
        LuaState L = state;
        if (L == null) {
            L = open();
        }
        if (closed) {
            throw new IllegalStateException("the script engine is closed");
        }
        return L;
    }

    private synchronized LuaState open() throws ScriptException {
        if (closed) {
            throw new IllegalStateException("the script engine is closed");
        }
        if (state == null) {
            try {
                LuaStateFactory.loadLibrary();
            } catch (UnsatisfiedLinkError e) {
                ScriptException failure = new ScriptException(e.getMessage());
                failure.initCause(e);
                throw failure;
            }
            LuaState L = LuaStateFactory.newLuaState();
            L.openLibs();
            try (LuaObject maker = LuaObject.load(L, ENVIRONMENT, "=velmora.script")) {
                environmentMaker = (LuaObject) maker.call()[0];
            }
            methodMaker = LuaObject.load(L, METHOD, "=velmora.script");
            state = L;
        }
        return state;
    }

    /** {@link #state()} for the methods whose signature has no ScriptException. */
    private LuaState stateUnchecked() {
        try {
            return state();
        } catch (ScriptException e) {
            throw new IllegalStateException(e.getMessage(), e);
        }
    }

    private static String chunkName(ScriptContext context) {
        Object file = context.getAttribute(ScriptEngine.FILENAME);
        return file == null ? DEFAULT_NAME : file.toString();
    }

    private static LuaObject compileChunk(LuaState L, String script, String name) throws ScriptException {
        try {
            return LuaObject.load(L, script, "@" + name);
        } catch (LuaException e) {
            throw failure(e, name);
        }
    }

    /** Runs a chunk in the context's environment, and puts back the one it had. */
    private Object run(LuaState L, LuaObject chunk, ScriptContext context, String name)
            throws ScriptException {
        LuaObject env = environment(L, context);
        try (LuaObject previous = environmentOf(L, chunk)) {
            setEnvironment(L, chunk, env);
            try {
                return call(chunk, null, name);
            } finally {
                setEnvironment(L, chunk, previous);
            }
        }
    }

    private static Object call(LuaObject function, Object[] args, String name) throws ScriptException {
        try {
            Object[] results = function.call(args == null ? new Object[0] : args);
            return results.length == 0 ? null : results[0];
        } catch (LuaException e) {
            throw failure(e, name);
        }
    }

    /** The ScriptException for a Lua error, with the position that the message starts with. */
    private static ScriptException failure(LuaException error, String name) {
        String message = error.getMessage();
        ScriptException failure;
        Matcher line = LINE.matcher(message);
        Matcher position = POSITION.matcher(message);
        if (message.startsWith(name + ":") && line.region(name.length() + 1, message.length()).lookingAt()) {
            failure = new ScriptException(message, name, Integer.parseInt(line.group(1)));
        } else if (position.lookingAt()) {
            String source = position.group(1);
            // Lua shortens a long chunk name to "..." and its end.
            if (source.startsWith("...") && name.endsWith(source.substring(3))) {
                source = name;
            }
            failure = new ScriptException(message, source, Integer.parseInt(position.group(2)));
        } else {
            failure = new ScriptException(message, name, -1);
        }
        failure.initCause(error);
        return failure;
    }

    /** The environment table whose globals are the context's bindings: the kept one, or new. */
    private LuaObject environment(LuaState L, ScriptContext context) {
        if (context == environmentContext) {
            return contextEnvironment;
        }
        LuaObject made = makeEnvironment(L, context);
        if (contextEnvironment != null) {
            contextEnvironment.close();
        }
        environmentContext = context;
        contextEnvironment = made;
        return made;
    }

    /** A new environment table whose globals are the context's bindings. */
    private LuaObject makeEnvironment(LuaState L, ScriptContext context) {
        int top = L.getTop();
        try {
            environmentMaker.push(L);
            L.pushJavaFunction(() -> {
                String name = L.toString(2);
                int scope = context.getAttributesScope(name);
                if (scope < 0) {
                    L.pushBoolean(false);
                    return 1;
                }
                L.pushBoolean(true);
                L.pushObjectValue(context.getAttribute(name, scope));
                return 2;
            });
            L.pushJavaFunction(() -> {
                String name = L.toString(2);
                if (L.isNoneOrNil(3) != 0) {
                    context.removeAttribute(name, ScriptContext.ENGINE_SCOPE);
                } else {
                    context.setAttribute(name, L.toJavaObject(3), ScriptContext.ENGINE_SCOPE);
                }
                return 0;
            });
            L.pushJavaFunction(() -> write(context.getWriter(), L.toString(2)));
            L.pushJavaFunction(() -> write(context.getErrorWriter(), L.toString(2)));
            L.pushJavaFunction(() -> read(L, context.getReader()));
            L.call(5, 1);
            return LuaObject.fromStack(L, -1);
        } finally {
            L.setTop(top);
        }
    }

    private static int write(Writer writer, String text) {
        try {
            writer.write(text);
            writer.flush();
        } catch (IOException e) {
            throw new IllegalStateException("cannot write: " + e.getMessage(), e);
        }
        return 0;
    }

    /** io.read of one format from the context's reader: "*l", "*a" or a count of characters. */
    private static int read(LuaState L, Reader reader) {
        try {
            if (L.isNumber(2) != 0) {
                int count = L.toInteger(2);
                char[] buffer = new char[Math.max(count, 0)];
                int length = 0;
                while (length < count) {
                    int n = reader.read(buffer, length, count - length);
                    if (n < 0) {
                        break;
                    }
                    length += n;
                }
                if (length == 0 && count > 0) {
                    L.pushNil();
                } else {
                    L.pushString(new String(buffer, 0, length));
                }
                return 1;
            }
            String format = L.LoptString(2, "*l");
            if (format.startsWith("*a")) {
                L.pushString(readAll(reader));
            } else if (format.startsWith("*l")) {
                StringBuilder line = new StringBuilder();
                int c;
                while ((c = reader.read()) >= 0 && c != '\n') {
                    line.append((char) c);
                }
                if (c < 0 && line.length() == 0) {
                    L.pushNil();
                } else {
                    L.pushString(line.toString());
                }
            } else {
                throw new IllegalArgumentException("bad argument #1 to 'read' (the script engine reads "
                        + "the formats \"*l\", \"*a\" and counts, not \"" + format + "\")");
            }
            return 1;
        } catch (IOException e) {
            throw new IllegalStateException("cannot read: " + e.getMessage(), e);
        } catch (ScriptException e) {
            throw new IllegalStateException(e.getMessage(), e);
        }
    }

    private static LuaObject environmentOf(LuaState L, LuaObject function) {
        int top = L.getTop();
        try {
            function.push(L);
            L.getFEnv(-1);
            return LuaObject.fromStack(L, -1);
        } finally {
            L.setTop(top);
        }
    }

    private static void setEnvironment(LuaState L, LuaObject function, LuaObject env) {
        int top = L.getTop();
        try {
            function.push(L);
            env.push(L);
            L.setFEnv(-2);
        } finally {
            L.setTop(top);
        }
    }

    /** {@code object[name]}; a Lua error (such as indexing a number) surfaces as a ScriptException. */
    private static LuaObject field(LuaObject object, String name) throws ScriptException {
        try {
            return object.getField(name);
        } catch (LuaException e) {
            throw failure(e, DEFAULT_NAME);
        }
    }

    /** True for a function, or a value whose metatable makes it callable. */
    private static boolean callable(LuaState L, LuaObject value) {
        if (value.isFunction()) {
            return true;
        }
        if (!value.isTable() && !value.isUserdata()) {
            return false;
        }
        int top = L.getTop();
        try {
            value.push(L);
            return L.LgetMetaField(-1, "__call") != 0;
        } finally {
            L.setTop(top);
        }
    }

    /** The Lua table or userdata that a Java caller names as the object of a method call. */
    private static LuaObject scriptObject(LuaState L, Object thiz) {
        if (!(thiz instanceof LuaObject)) {
            throw new IllegalArgumentException("not a Lua object of this engine: " + thiz);
        }
        LuaObject object = (LuaObject) thiz;
        if (object.getLuaState() != L.getMainState()) {
            throw new IllegalArgumentException("the Lua object belongs to another engine");
        }
        if (!object.isTable() && !object.isUserdata()) {
            throw new IllegalArgumentException("not a Lua table or userdata: " + object);
        }
        return object;
    }

    /**
     * A proxy of the interface calling the functions found in the source (an environment, or an
     * object whose methods are called with it as self), or null when one is missing.
     */
    private <T> T implement(LuaState L, Class<T> type, LuaObject source, Object self) {
        if (type == null || !type.isInterface()) {
            throw new IllegalArgumentException("not an interface: " + type);
        }
        List<String> names = new ArrayList<>();
        for (Method method : type.getMethods()) {
            if (Modifier.isAbstract(method.getModifiers()) && !isObjectMethod(method)) {
                names.add(method.getName());
            }
        }
        int top = L.getTop();
        try {
            L.newTable();
            for (String name : names) {
                try (LuaObject function = source.getField(name)) {
                    if (!callable(L, function)) {
                        return null;
                    }
                    if (self == null) {
                        function.push(L);
                    } else {
                        methodMaker.push(L);
                        source.push(L);
                        L.pushString(name);
                        L.call(2, 1);
                    }
                    L.setField(-2, name);
                } catch (LuaException e) {
                    return null;
                }
            }
            return type.cast(LuaObject.fromStack(L, -1).createProxy(type));
        } finally {
            L.setTop(top);
        }
    }

    private static boolean isObjectMethod(Method method) {
        try {
            Object.class.getMethod(method.getName(), method.getParameterTypes());
            return true;
        } catch (NoSuchMethodException e) {
            return false;
        }
    }

    private static String readAll(Reader reader) throws ScriptException {
        Objects.requireNonNull(reader, "reader");
        StringWriter text = new StringWriter();
        try {
            reader.transferTo(text);
        } catch (IOException e) {
            throw new ScriptException(e);
        }
        return text.toString();
    }

    /** A chunk compiled once, run in any context. */
    private final class Compiled extends CompiledScript {
        private final LuaObject chunk;
        private final String name;

        Compiled(LuaObject chunk, String name) {
            this.chunk = chunk;
            this.name = name;
        }

        @Override
        public Object eval(ScriptContext context) throws ScriptException {
            Objects.requireNonNull(context, "context");
            LuaState L = state();
            try (LuaLock held = L.lock()) {
                return run(L, chunk, context, name);
            }
        }

        @Override
        public ScriptEngine getEngine() {
            return LuaScriptEngine.this;
        }
    }
}
