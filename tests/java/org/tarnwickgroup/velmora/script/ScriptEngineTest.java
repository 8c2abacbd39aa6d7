package org.tarnwickgroup.velmora.script;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.StringReader;
import java.io.StringWriter;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.function.IntBinaryOperator;
import javax.script.Bindings;
import javax.script.Compilable;
import javax.script.CompiledScript;
import javax.script.Invocable;
import javax.script.ScriptContext;
import javax.script.ScriptEngine;
import javax.script.ScriptEngineFactory;
import javax.script.ScriptEngineManager;
import javax.script.ScriptException;
import javax.script.SimpleBindings;
import javax.script.SimpleScriptContext;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.tarnwickgroup.velmora.LuaObject;

/** The Lua script engine, reached through javax.script as applications reach it. */
class ScriptEngineTest {
    private ScriptEngineManager manager;
    private ScriptEngine engine;

    @BeforeEach
    void discover() {
        manager = new ScriptEngineManager();
        engine = manager.getEngineByName("lua");
    }

    @AfterEach
    void close() {
        ((LuaScriptEngine) engine).close();
    }

    @Test
    void closedEngineRefusesWork() throws ScriptException {
        Object table = engine.eval("return {}");
        close();
        close();
        assertThrows(IllegalStateException.class, () -> engine.eval("return 1"));
        assertThrows(IllegalStateException.class, () -> ((LuaObject) table).getField("x"));
    }

    @Test
    void foundByEveryNameExtensionAndMimeType() {
        for (ScriptEngine found : List.of(manager.getEngineByName("velmora"), manager.getEngineByExtension("lua"),
                manager.getEngineByMimeType("text/x-lua"), manager.getEngineByMimeType("application/x-lua"))) {
            assertInstanceOf(LuaScriptEngine.class, found);
            assertNotSame(engine, found);
        }
    }

    @ParameterizedTest
    @CsvSource(nullValues = "null", value = {
        "javax.script.engine, Velmora",
        "javax.script.language, Lua",
        "javax.script.language_version, 5.1",
        "javax.script.name, lua",
        "THREADING, null",
        "no such key, null",
    })
    void factoryParameters(String key, String value) {
        ScriptEngineFactory factory = engine.getFactory();
        assertEquals(value, factory.getParameter(key));
        assertEquals(factory.getEngineVersion(), factory.getParameter(ScriptEngine.ENGINE_VERSION));
        assertNull(factory.getParameter(null));
    }

    @Test
    void generatedCodeRuns() throws ScriptException {
        ScriptEngineFactory factory = engine.getFactory();
        StringWriter out = new StringWriter();
        engine.getContext().setWriter(out);
        String text = "say \"hi\"\\\n\t\u0001é";
        engine.eval(factory.getProgram(
                "t = {n = 2}", "function t:add(a, b) return self.n + a + b end", factory.getOutputStatement(text)));
        assertEquals(text + "\n", out.toString());
        assertEquals(6, engine.eval("return " + factory.getMethodCallSyntax("t", "add", "1", "3")));
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', nullValues = "null", value = {
        "return 1, 2       | 1",
        "return 'a' .. 'b' | ab",
        "return nil        | null",
        "x = 1             | null",
        "return true       | true",
        "return 2.5        | 2.5",
    })
    void evalReturnsTheFirstResult(String chunk, String expected) throws ScriptException {
        Object result = engine.eval(new StringReader(chunk));
        assertEquals(expected, result == null ? null : result.toString());
    }

    @Test
    void bindingsBothWays() throws ScriptException {
        engine.put("n", 41);
        manager.put("shared", "global");
        manager.put("shadowed", "global");
        engine.put("shadowed", "engine");
        assertEquals("42 global engine", engine.eval("m = n + 1 return m .. ' ' .. shared .. ' ' .. shadowed"));
        assertEquals(42, engine.get("m"));
        engine.getBindings(ScriptContext.ENGINE_SCOPE).remove("shadowed");
        assertEquals("global", engine.eval("return shadowed"));
        assertEquals("changed", engine.eval("shared = 'changed' return shared"));
        assertEquals("global", manager.get("shared"), "assigning shadows a global-scope name");
        engine.eval("m = nil");
        assertFalse(engine.getBindings(ScriptContext.ENGINE_SCOPE).containsKey("m"));
        engine.put("none", null);
        assertEquals(true, engine.eval("return none == nil"));
        assertTrue(engine.getBindings(ScriptContext.ENGINE_SCOPE).containsKey("none"));
    }

    @Test
    void tablesKeepTheirIdentityThroughBindings() throws ScriptException {
        engine.eval("t = {} f = function() return t end");
        Object table = engine.get("t");
        assertInstanceOf(LuaObject.class, table);
        engine.put("u", table);
        assertEquals(true, engine.eval("return u == f() and _G.u == t"));
    }

    @Test
    void eachContextKeepsItsGlobalsAcrossEvalsAndCalls() throws Exception {
        engine.eval("function inc(x) return x + step end step = 1"
                + " function join(...) return table.concat({...}, ',') end");
        Invocable invocable = (Invocable) engine;
        for (int i = 0; i < 3; i++) {
            assertEquals(2, invocable.invokeFunction("inc", 1));
        }
        ScriptContext first = engine.getContext();
        ScriptContext second = new SimpleScriptContext();
        second.setBindings(engine.createBindings(), ScriptContext.ENGINE_SCOPE);
        engine.setContext(second);
        assertNull(engine.eval("return step"));
        engine.eval("step = 10 function inc(x) return x * step end");
        assertEquals(30, invocable.invokeFunction("inc", 3));
        engine.setContext(first);
        assertEquals(4, invocable.invokeFunction("inc", 3));
        engine.put("step", 5);
        assertEquals(8, invocable.invokeFunction("inc", 3), "the bindings are read live");
        assertEquals(10, second.getAttribute("step"));
        engine.put("plain", engine.eval("return {}"));
        assertThrows(NoSuchMethodException.class, () -> invocable.invokeFunction("plain"));
        engine.put("callable", engine.eval("return setmetatable({}, {__call = function(_, x) return -x end})"));
        assertEquals(-2, invocable.invokeFunction("callable", 2));
        assertEquals("a,b", invocable.invokeFunction("join", "a", "b"), "a function of the engine's own");
    }

    @Test
    void ownBindingsDoNotLeak() throws ScriptException {
        Bindings mine = engine.createBindings();
        assertTrue(mine.isEmpty());
        engine.eval("secret = 1", mine);
        assertEquals(1, mine.get("secret"));
        assertNull(engine.eval("return secret"));
        assertEquals(2, engine.eval("secret = secret + 1 return secret", mine));
    }

    @Test
    void extraScopeIsSearched() throws ScriptException {
        int extra = 150;
        Bindings scope = new SimpleBindings();
        scope.put("deep", "found");
        SimpleScriptContext context = new SimpleScriptContext() {
            @Override
            public List<Integer> getScopes() {
                return List.of(ENGINE_SCOPE, extra, GLOBAL_SCOPE);
            }

            @Override
            public Bindings getBindings(int s) {
                return s == extra ? scope : super.getBindings(s);
            }

            @Override
            public int getAttributesScope(String name) {
                return scope.containsKey(name) && !engineScope.containsKey(name) ? extra : super.getAttributesScope(name);
            }

            @Override
            public Object getAttribute(String name, int s) {
                return s == extra ? scope.get(name) : super.getAttribute(name, s);
            }
        };
        assertEquals("found", engine.eval("return deep", context));
    }

    @Test
    void streamsGoToTheContext() throws ScriptException {
        ScriptContext context = new SimpleScriptContext();
        StringWriter out = new StringWriter();
        StringWriter err = new StringWriter();
        context.setWriter(out);
        context.setErrorWriter(err);
        context.setReader(new StringReader("first line\nsecond\nrest"));
        engine.eval(String.join("\n",
                "print('π', 1, nil, true)",
                "io.write('a', 2, '\\n'):write('b')",
                "io.stdout:write('c\\n')",
                "io.stderr:write('oops ', 3)",
                "local line = io.read()",
                "local two, rest = io.stdin:read(3, '*a')",
                "print(line, two, rest, io.read())"), context);
        assertEquals("π\t1\tnil\ttrue\na2\nbc\nfirst line\tsec\tond\nrest\tnil\n", out.toString());
        assertEquals("oops 3", err.toString());
    }

    @ParameterizedTest
    @CsvSource(nullValues = "null", value = {
        "null, 'x = 1\ny = = 2', <eval>, 2",
        "chunk.lua, 'x = 1\ny = = 2', chunk.lua, 2",
        "chunk.lua, 'local a = 1\n\nerror(\"boom\")', chunk.lua, 3",
        "chunk.lua, 'error(\"no position\", 0)', chunk.lua, -1",
        "chunk.lua, 'error({})', chunk.lua, -1",
        "chunk.lua, 'local t = nil\nreturn t.x', chunk.lua, 2",
        "a/very/long/path/that/lua/shortens/in/its/messages/to/sixty/characters.lua, 'error(\"x\")', "
            + "a/very/long/path/that/lua/shortens/in/its/messages/to/sixty/characters.lua, 1",
    })
    void errorsCarryFileAndLine(String fileName, String chunk, String expectedFile, int line) {
        if (fileName != null) {
            engine.put(ScriptEngine.FILENAME, fileName);
        }
        ScriptException e = assertThrows(ScriptException.class, () -> engine.eval(chunk));
        assertEquals(expectedFile, e.getFileName());
        assertEquals(line, e.getLineNumber());
        assertFalse(e.getMessage().isEmpty());
    }

    @Test
    void javaExceptionStaysInTheCauseChain() {
        ScriptException e = assertThrows(ScriptException.class,
                () -> engine.eval("velmora.bindClass('java.lang.Integer'):parseInt('not a number')"));
        Throwable cause = e;
        while (cause != null && !(cause instanceof NumberFormatException)) {
            cause = cause.getCause();
        }
        assertInstanceOf(NumberFormatException.class, cause, () -> "cause chain of " + e);
    }

    @Test
    void invocable() throws Exception {
        Invocable invocable = (Invocable) engine;
        engine.eval("function add(a, b) return a + b end "
                + "counter = {n = 10} function counter:add(k) self.n = self.n + k return self.n end");
        assertEquals(5, invocable.invokeFunction("add", 2, 3));
        Object counter = engine.get("counter");
        assertEquals(15, invocable.invokeMethod(counter, "add", 5));
        assertThrows(NoSuchMethodException.class, () -> invocable.invokeFunction("missing"));
        assertThrows(NoSuchMethodException.class, () -> invocable.invokeMethod(counter, "missing"));
        assertThrows(NullPointerException.class, () -> invocable.invokeFunction(null));
        assertThrows(IllegalArgumentException.class, () -> invocable.invokeMethod(null, "add"));
        assertThrows(IllegalArgumentException.class, () -> invocable.invokeMethod("text", "add"));
        ScriptEngine other = manager.getEngineByName("lua");
        other.eval("t = {}");
        assertThrows(IllegalArgumentException.class, () -> invocable.invokeMethod(other.get("t"), "add"));
        assertThrows(ScriptException.class, () -> invocable.invokeFunction("add", "x", 1));
    }

    /** An interface with an inherited method and a default one. */
    public interface Shape extends Callable<String> {
        double area();

        default String describe() {
            return "area " + area();
        }
    }

    @Test
    void interfaces() throws Exception {
        Invocable invocable = (Invocable) engine;
        engine.eval("function applyAsInt(a, b) return a * b end");
        assertEquals(42, invocable.getInterface(IntBinaryOperator.class).applyAsInt(6, 7));
        engine.eval("square = {side = 3} function square:area() return self.side ^ 2 end");
        assertNull(invocable.getInterface(engine.get("square"), Shape.class), "call() is missing");
        engine.eval("function square:call() return 'called ' .. self.side end");
        Shape shape = invocable.getInterface(engine.get("square"), Shape.class);
        assertEquals("area 9.0", shape.describe());
        assertEquals("called 3", shape.call());
        assertNull(invocable.getInterface(Runnable.class));
        assertThrows(IllegalArgumentException.class, () -> invocable.getInterface(String.class));
    }

    /** Variable arity, of objects and of primitives. */
    public interface Joiner {
        String join(String separator, String... parts);

        int sum(int... numbers);
    }

    @Test
    void variableArityMethodsSpreadTheirArguments() throws Exception {
        Invocable invocable = (Invocable) engine;
        engine.eval("function join(separator, ...) return select('#', ...) .. ':' .. table.concat({...}, separator) end"
                + " function sum(...) local total = 0 for i = 1, select('#', ...) do total = total + select(i, ...) end"
                + " return total end");
        Joiner joiner = invocable.getInterface(Joiner.class);
        assertEquals("3:a-b-c", joiner.join("-", "a", "b", "c"));
        assertEquals("0:", joiner.join("-"));
        assertEquals("6:1,2,3,4,5,6", joiner.join(",", "1", "2", "3", "4", "5", "6"));
        assertEquals(10, joiner.sum(1, 2, 3, 4));
        assertEquals(0, joiner.sum());
        // A null array stays one nil, as there are no elements to spread.
        assertEquals("1:", joiner.join("-", (String[]) null));
    }

    @Test
    void compiled() throws ScriptException {
        Compilable compilable = (Compilable) engine;
        assertThrows(ScriptException.class, () -> compilable.compile("return = 1"));
        CompiledScript script = compilable.compile(new StringReader("count = (count or 0) + 1 return count * factor"));
        assertSame(engine, script.getEngine());
        engine.put("factor", 10);
        assertEquals(10, script.eval());
        assertEquals(20, script.eval());
        Bindings own = engine.createBindings();
        own.put("factor", 3);
        assertEquals(3, script.eval(own));
        assertEquals(1, own.get("count"));
        assertEquals(2, engine.get("count"));
    }

    @Test
    void reentrantEvalUsesItsOwnContext() throws ScriptException {
        engine.put("engine", engine);
        Bindings inner = engine.createBindings();
        inner.put("who", "inner");
        engine.put("inner", inner);
        engine.put("who", "outer");
        assertEquals("inner outer", engine.eval("local r = engine:eval('return who', inner) return r .. ' ' .. who"));
    }

    /** In a class loader of its own, the engine loads the library on first use, not before. */
    @Test
    void missingLibraryGivesScriptException(@TempDir Path dir) throws Exception {
        Path notAFolder = Files.writeString(dir.resolve("file"), "");
        String[] keys = {"velmora.library.path", "velmora.tmpdir"};
        String[] saved = {System.getProperty(keys[0]), System.getProperty(keys[1])};
        URL jar = Path.of(System.getProperty("velmora.test.jar")).toUri().toURL();
        try (URLClassLoader loader = new URLClassLoader(new URL[] {jar}, ClassLoader.getPlatformClassLoader())) {
            System.setProperty(keys[0], "/nonexistent/libvelmora.so");
            System.setProperty(keys[1], notAFolder.toString());
            ScriptEngineFactory factory = (ScriptEngineFactory) loader
                    .loadClass(LuaScriptEngineFactory.class.getName()).getConstructor().newInstance();
            ScriptEngine isolated = factory.getScriptEngine();
            ScriptException e = assertThrows(ScriptException.class, () -> isolated.eval("return 1"));
            assertTrue(e.getMessage().contains("/nonexistent/libvelmora.so") && e.getMessage().contains(notAFolder.toString()),
                    e::getMessage);
            assertInstanceOf(UnsatisfiedLinkError.class, e.getCause());
        } finally {
            for (int i = 0; i < keys.length; i++) {
                if (saved[i] == null) {
                    System.clearProperty(keys[i]);
                } else {
                    System.setProperty(keys[i], saved[i]);
                }
            }
        }
    }

    @Test
    void aScriptCannotTakeTheBindingsOutOfItsGlobals() throws Exception {
        Object refused = engine.eval("return (select(2, pcall(setmetatable, _G, nil)))");
        assertEquals("cannot change a protected metatable", refused);
        assertEquals(false, engine.eval("return getmetatable(_G)"));
        engine.put("zz", 3);
        assertEquals(3, engine.eval("return zz"));
    }
}
