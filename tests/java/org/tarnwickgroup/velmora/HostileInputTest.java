package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Hostile scripts: overflows of both stacks, memory bombs, deep nesting, errors that refuse to
 * be printed, finalisers that raise or resurrect, tampered proxy metatables, and wrong arguments
 * to every function of the velmora module. Each ends in a clear error, and the state and the
 * Java VM go on.
 */
class HostileInputTest extends ModuleFixture {
    /**
     * Runs the chunk under pcall and gives "ok" and its first result, or the error: its text
     * when it is a string, else its type.
     */
    private String outcome(String chunk) {
        return result("local ok, e = pcall(function() " + chunk + " end)"
                + " return (ok and 'ok ' or '') .. (type(e) == 'string' and e or type(e))");
    }

    private void assertUsable() {
        assertEquals("10000", result("local t = {} for i = 1, 1e4 do t[i] = {i} end return #t"));
        assertEquals("3", result("return velmora.bindClass('java.lang.Math'):max(2, 3)"));
    }

    // ------------------------------------------------------------------------------------------
    // Overflows of the Lua stack and of the native stack: in a child VM each, for a miss crashes.

    /**
     * Runs the chunk given as the argument (chunk name "t") under pcall in a state with the module, where
     * callBack(f) calls f from a Java function; prints the error's length and text, then
     * "usable" when the state still works.
     */
    public static final class Overflow {
        public static void main(String[] args) {
            LuaState L = LuaStateFactory.newLuaState();
            L.openLibs();
            L.pushJavaFunction(() -> {
                L.pushValue(2);
                L.call(0, 0);
                return 0;
            });
            L.setGlobal("callBack");
            L.LloadBuffer(("local ok, e = pcall(function() " + args[0] + " end) e = tostring(e)"
                    + " return #e .. ' ' .. e:gsub('^t:%d+: ', '')").getBytes(UTF_8), "=t");
            L.call(0, 1);
            System.out.println(L.toString(-1));
            L.setTop(0);
            System.out.println(L.LdoString("local t = {} for i = 1, 1e4 do t[i] = {i} end"
                    + " return velmora.bindClass('java.lang.Math'):max(#t, 1)") == 0
                    && L.toInteger(-1) == 10000 ? "usable" : "broken");
            L.close();
        }
    }

    /**
     * The last column but one is LuaJIT's message where it differs: its pcall and metamethods
     * take no native stack, so those recursions fill the Lua stack instead; its string.format
     * runs __tostring for "%s", which Lua 5.1's refuses a table for.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        Lua recursion               | 64   | stack overflow   |                | local function f() return 1 + f() end f()
        pcall recursion             | 64   | C stack overflow | stack overflow | local function f() local ok, e = pcall(f) error(e, 0) end f()
        __index recursion           | 64   | C stack overflow | stack overflow | local t t = setmetatable({}, {__index = function(_, k) return t[k] end}) return t.x
        __tostring recursion        | 64   | C stack overflow |                | local t t = setmetatable({}, {__tostring = function() return tostring(t) end}) return tostring(t)
        print through __tostring    | 64   | C stack overflow |                | local function f() return print(setmetatable({}, {__tostring = f})) end f()
        string.format through __tostring | 128 | bad argument #2 to 'format' (string expected, got table) | C stack overflow | local t t = setmetatable({}, {__tostring = function() return string.format('%s', t) end}) return string.format('%s', t)
        require through its loaders | 64   | C stack overflow |                | setmetatable(package.preload, {__index = function(_, name) return function() return require(name .. 'x') end end}) require('m')
        gsub replacement recursion  | 64   | C stack overflow |                | local function f() return (string.gsub('a', 'a', f)) end f()
        table.sort recursion        | 64   | C stack overflow |                | local function f() table.sort({3, 2, 1}, function(a, b) f() return a < b end) end f()
        through a Java function     | 64   | C stack overflow |                | local function f() callBack(f) end f()
        through a Java method       | 64   | C stack overflow |                | local s s = velmora.createProxy('java.util.function.Supplier', {get = function() return s:get() end}) s:get()
        Lua recursion in a proxy    | 64   | stack overflow   |                | local s = velmora.createProxy('java.util.function.Supplier', {get = function() local function f() return 1 + f() end return f() end}) s:get()
        through Java's Thread.run   | 64   | C stack overflow |                | local r r = velmora.createProxy('java.lang.Runnable', {run = function() velmora.newInstance('java.lang.Thread', r):run() end}) r:run()
        coroutine.wrap recursion    | 1200 | C stack overflow |                | local function f() coroutine.wrap(f)() end f()
        coroutine.resume recursion  | 64   | C stack overflow |                | local function f() local ok, e = coroutine.resume(coroutine.create(f)) error(e, 0) end f()
        """)
    void stackOverflowsEndWithAShortMessage(String what, int longest, String message, String luaJitMessage,
            String chunk, @TempDir Path directory) throws Exception {
        ChildVm.Outcome outcome = ChildVm.run(directory, 120, List.of(), Overflow.class, chunk);
        assertFalse(outcome.hung(), outcome::output);
        assertFalse(outcome.warnedAboutJni(), outcome::output);
        assertEquals(0, outcome.exit(), outcome::output);
        String[] lines = outcome.output().split("\n");
        assertEquals("usable", lines[lines.length - 1], outcome::output);
        int length = Integer.parseInt(lines[0].substring(0, lines[0].indexOf(' ')));
        assertTrue(length <= longest, outcome::output);
        String wanted = Interpreter.isLuaJit() && luaJitMessage != null ? luaJitMessage : message;
        assertTrue(lines[0].endsWith(" " + wanted), outcome::output);
    }

    // ------------------------------------------------------------------------------------------
    // Memory bombs, deep nesting, errors that cannot be printed.

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        rep count beyond int        | return tostring(#string.rep('x', 2^31))                              | ok 0
        rep count of 2^53           | return tostring(#string.rep('xy', 2^53))                             | ok 0
        rep count of infinity       | return tostring(#string.rep('xy', 1/0))                              | ok 0
        rep count not a number      | return (string.rep('x', 'many'))                            | bad argument #2 to 'rep' (number expected, got string)
        rep of 64 MiB               | return tostring(#string.rep('x', 2^26))                              | ok 67108864
        constructors 10000 deep     | return select(2, loadstring('return ' .. string.rep('{', 10000) .. string.rep('}', 10000))) | chunk has too many syntax levels
        parentheses 10000 deep      | return select(2, loadstring('return ' .. string.rep('(', 10000) .. '1' .. string.rep(')', 10000))) | chunk has too many syntax levels
        functions 10000 deep        | return select(2, loadstring(string.rep('return function() ', 10000) .. string.rep(' end', 10000))) | chunk has too many syntax levels
        table 100000 deep at run time | local t = {} for i = 1, 1e5 do t = {t} end local s = tostring(t) t = nil collectgarbage() return s:match('^table') | ok table
        error with a table          | error({})                                                   | table
        error with nil              | error(nil)                                                  | nil
        error with a function       | error(print)                                                | function
        raising __tostring          | error(setmetatable({}, {__tostring = function() error('again', 0) end})) | table
        """)
    void bombsAndOddErrorsEndCleanly(String what, String chunk, String expected) {
        String outcome = outcome(chunk);
        assertTrue(outcome.endsWith(expected), outcome);
        assertUsable();
        // Strings left in the stack above its top go in one collection each, a few at most.
        // LuaJIT halves the buffer that made a long string at each collection instead.
        int collections = Interpreter.isLuaJit() ? 8 : 4;
        assertTrue(Double.parseDouble(result("for i = 1, " + collections + " do collectgarbage() end"
                + " return collectgarbage('count')")) < 1024, "what the chunk made was collected");
    }

    @Test
    void anErrorThatCannotBePrintedReachesJavaWithTheInterpretersWords() {
        assertEquals(0, L.LloadString("error(setmetatable({}, {__tostring = function() error('again') end}))"));
        LuaException e = assertThrows(LuaException.class, () -> L.call(0, 0));
        assertEquals("(error object is not a string)", e.getMessage());
        assertUsable();
    }

    // ------------------------------------------------------------------------------------------
    // Finalisers that raise or resurrect, finalisers called by hand, tampered metatables.

    @Test
    void aFinaliserThatRaisesDuringANativeCallIsALuaExceptionAndTheStateGoesOn() {
        assertEquals(0, L.LdoString("for i = 1, 10 do getmetatable(newproxy(true)).__gc = function() error('in gc ' .. i, 0) end end"));
        LuaException e = assertThrows(LuaException.class, () -> L.gc(LuaState.LUA_GCCOLLECT, 0));
        assertTrue(e.getMessage().startsWith("in gc "), e.getMessage());
        L.setTop(0);
        // The others raise later, during whatever native call collects them: each a LuaException.
        for (int i = 0; i < 10; i++) {
            try {
                L.gc(LuaState.LUA_GCCOLLECT, 0);
            } catch (LuaException again) {
                assertTrue(again.getMessage().startsWith("in gc "), again.getMessage());
            }
        }
        L.setTop(0);
        assertUsable();
    }

    /** Loads, or runs, a chunk returning the string "chunk N" through the named method. */
    private int loadOrRun(String method, int n, Path directory) throws IOException {
        String chunk = "return 'chunk " + n + "'";
        Path file = directory.resolve("chunk.lua");
        return switch (method) {
            case "LloadString" -> L.LloadString(chunk);
            case "LloadBuffer" -> L.LloadBuffer(chunk.getBytes(UTF_8), "=chunk");
            case "LloadFile" -> L.LloadFile(Files.writeString(file, chunk).toString());
            case "LdoString" -> L.LdoString(chunk);
            case "LdoFile" -> L.LdoFile(Files.writeString(file, chunk).toString());
            default -> throw new IllegalArgumentException(method);
        };
    }

    @ParameterizedTest
    @ValueSource(strings = {"LloadString", "LloadBuffer", "LloadFile", "LdoString", "LdoFile"})
    void aFinaliserThatRaisesWhileAChunkLoadsIsTheStatusOfTheLoad(String method, @TempDir Path directory)
            throws IOException {
        // A short pause keeps the collector stepping at nearly every allocation, loads included.
        assertEquals(0, L.LdoString("collectgarbage('setpause', 10) for i = 1, 50 do"
                + " getmetatable(newproxy(true)).__gc = function() error('in gc', 0) end end"));
        int raised = 0;
        for (int i = 0; i < 5000 && raised < 50; i++) {
            int status = loadOrRun(method, i, directory);
            if (status != 0) {
                assertEquals("in gc", L.toString(-1));
                raised++;
            }
            L.setTop(0);
        }
        assertTrue(raised > 0, "no finaliser raised while chunks loaded");
        assertEquals(0, L.LdoString("collectgarbage('setpause', 200) repeat until pcall(collectgarbage)"));
        assertUsable();
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        proxy kept by its replaced __gc       | getmetatable(obj).__gc = function(o) saved = o end                               | ok held
        proxy kept by another finaliser       | do local o = obj getmetatable(newproxy(true)).__gc = function() saved = o end end | Java object has been released
        proxy kept by a finaliser, gc by hand | do local o, gc = obj, getmetatable(obj).__gc getmetatable(newproxy(true)).__gc = function() gc(o) saved = o end end | Java object has been released
        """)
    void aResurrectedProxyReachesItsObjectOrIsReleased(String what, String chunk, String expected) {
        L.pushJavaObject(new StringBuilder("held"));
        L.setGlobal("obj");
        assertEquals(0, L.LdoString(chunk + " obj = nil collectgarbage() collectgarbage()"));
        // New proxies take the memory that other proxies left: none of them is reached.
        assertEquals(0, L.LdoString("for i = 1, 1000 do velmora.newInstance('java.lang.StringBuilder', 'other') end collectgarbage()"));
        assertEquals(expected, outcome("return saved:toString()"));
        assertEquals(0, L.LdoString("saved = nil collectgarbage() collectgarbage()"));
        assertUsable();
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        __gc on the proxy, twice         | gc(obj) gc(obj) return obj:toString()                          | Java object has been released
        __gc on the proxy, then tostring | gc(obj) return tostring(obj):match('^userdata')                | ok userdata
        __gc on nothing                  | gc() return obj:toString()                                     | ok held
        __gc on other values             | gc(1) gc({}) gc(newproxy(false)) gc(io.stdout) gc(velmora) return obj:toString() | ok held
        __gc on another proxy            | local other = velmora.newInstance('java.lang.StringBuilder', 'x') gc(other) return obj:toString() .. tostring(pcall(function() return other:toString() end)) | ok heldfalse
        class __gc on the object         | getmetatable(velmora.bindClass('java.lang.Math')).__gc(obj) return obj:toString() | Java object has been released
        released proxy to a method       | local o = velmora.newInstance('java.util.ArrayList') gc(obj) return o:add(obj)      | Java object has been released
        released proxy to velmora.new    | gc(obj) return velmora.new(obj)                                 | Java object has been released
        """)
    void finalisersCalledByHand(String what, String chunk, String expected) {
        L.pushJavaObject(new StringBuilder("held"));
        L.setGlobal("obj");
        assertEquals(0, L.LdoString("gc = getmetatable(obj).__gc"));
        assertTrue(outcome(chunk).endsWith(expected), outcome(chunk));
        assertEquals(0, L.LdoString("obj = nil collectgarbage() collectgarbage()"));
        assertUsable();
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        setmetatable on a proxy            | setmetatable(obj, {})                                                        | bad argument #1 to 'setmetatable' (table expected, got userdata)
        metatable taken away               | debug.setmetatable(obj, nil) return obj:toString()                           | attempt to index global 'obj' (a userdata value)
        metatable of another proxy         | debug.setmetatable(obj, getmetatable(velmora.newInstance('java.util.ArrayList'))) return obj:toString() | ok held
        metatable of a class proxy         | debug.setmetatable(obj, getmetatable(velmora.bindClass('java.lang.Math'))) return obj:abs(-1) | Not a valid java class.
        marker removed                     | getmetatable(obj).__IsJavaObject = nil return obj:toString()                  | Not a valid Java Object.
        __index replaced                   | getmetatable(obj).__index = function() return function() return 'mine' end end return obj:toString() | ok mine
        environment replaced               | debug.setfenv(obj, {}) return obj:toString()                                  | ok held
        newproxy dressed as a proxy        | local u = newproxy(true) for k, v in pairs(getmetatable(obj)) do getmetatable(u)[k] = v end return u:toString() | Not a valid Java Object.
        dressed newproxy to velmora.new    | local u = newproxy(true) for k, v in pairs(getmetatable(obj)) do getmetatable(u)[k] = v end return velmora.new(u) | Argument not a valid Java Class.
        dressed newproxy as an argument    | local u = newproxy(true) for k, v in pairs(getmetatable(obj)) do getmetatable(u)[k] = v end return obj:append(u):toString():match('^heldu') | ok heldu
        __index on a dressed newproxy      | local u = newproxy(false) return getmetatable(obj).__index(u, 'toString')      | Not a valid Java Object.
        __index without a key              | return getmetatable(obj).__index(obj)                                          | Invalid Function call.
        class __index on the object        | return getmetatable(velmora.bindClass('java.lang.Math')).__index(obj, 'abs')    | Not a valid java class.
        """)
    void tamperedMetatablesEndInClearErrors(String what, String chunk, String expected) {
        L.pushJavaObject(new StringBuilder("held"));
        L.setGlobal("obj");
        assertTrue(outcome(chunk).endsWith(expected), outcome(chunk));
        assertEquals(0, L.LdoString("obj = nil collectgarbage() collectgarbage()"));
        assertUsable();
    }

    // A member learnt by the state is found without Java, and the method closure reads its proxy
    // again when called: whatever the lookup or the arguments changed is seen there.
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        marker removed after a lookup      | obj:append('') getmetatable(obj).__IsJavaObject = nil return obj:append('x')  | Not a valid Java Object.
        class marker set to false          | M:max(1, 2) getmetatable(M).__IsJavaObject = false return tostring(M:max(1, 2)) | ok 2
        marker removed by an argument      | obj:append('') return obj:append(rawset(getmetatable(obj), '__IsJavaObject', nil) and 'x') | Not a valid OO function call.
        class marker removed by an argument | M:max(1, 2) return M:max(1, rawset(getmetatable(M), '__IsJavaObject', nil) and 2) | Not a valid OO function call.
        __index removed by an argument     | obj:append('') return obj:append(rawset(getmetatable(obj), '__index', nil) and 'x') | Not a OO function call.
        marker removed after the metatable grew | local mt = getmetatable(obj) obj:append('') for i = 1, 64 do rawset(mt, 'k' .. i, i) end obj:append('') mt.__IsJavaObject = nil return obj:append('x') | Not a valid Java Object.
        __index removed by an argument after growth | local mt = getmetatable(obj) obj:append('') for i = 1, 64 do rawset(mt, 'k' .. i, i) end obj:append('') return obj:append(rawset(mt, '__index', nil) and 'x') | Not a OO function call.
        marker removed and set again by an argument | obj:append('') return obj:append(rawset(rawset(getmetatable(obj), '__IsJavaObject', nil), '__IsJavaObject', true) and 'x'):toString() | ok heldx
        metatable taken by an argument     | obj:append('') return obj:append(debug.setmetatable(obj, nil) and 'x')        | Not a valid OO function call.
        function's metatable by an argument | obj:append('') return obj:append(debug.setmetatable(obj, getmetatable(fn)) and 'x') | Not a OO function call.
        released by an argument            | local gc = getmetatable(obj).__gc obj:append('') return obj:append(gc(obj) or 'x') | Java object has been released
        other metatable by an argument     | local o = velmora.newInstance('java.lang.StringBuilder') obj:append('') return obj:append(debug.setmetatable(obj, getmetatable(o)) and 'x'):toString() | ok heldx
        noted name rewritten               | local mt = getmetatable(obj) obj:append('') mt.__FunctionCalled = 'length' local _ = obj.append return mt.__FunctionCalled | ok append
        kept closure replaced              | obj:append('') for _, t in pairs(debug.getregistry()) do if type(t) == 'table' then for k, v in pairs(t) do if v == obj.append then t[k] = function() return 'forged' end end end end end return obj:append('y'):toString() | ok heldy
        closure called on a class          | local f = obj.append obj:append('') return f(M, 'x')                           | java.lang.Math has no public static method append
        closure called on nothing          | local f = obj.append obj:append('') return f(nil, 'x')                         | Not a valid OO function call.
        """)
    void changesBetweenTheLookupAndTheCallAreSeen(String what, String chunk, String expected) {
        L.pushJavaObject(new StringBuilder("held"));
        L.setGlobal("obj");
        L.pushJavaFunction(() -> 0);
        L.setGlobal("fn");
        assertEquals(0, L.LdoString("M = velmora.bindClass('java.lang.Math')"));
        assertTrue(outcome(chunk).endsWith(expected), outcome(chunk));
        assertEquals(0, L.LdoString("obj, fn, M = nil collectgarbage() collectgarbage()"));
        assertUsable();
    }

    // ------------------------------------------------------------------------------------------
    // Wrong arguments to every function of the module.

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        bindClass()                        | velmora.bindClass()                                   | Error. Function javaBindClass received 0 arguments, expected 1.
        bindClass(nil)                     | velmora.bindClass(nil)                                | Invalid parameter type. String expected.
        bindClass(table)                   | velmora.bindClass({})                                 | Invalid parameter type. String expected.
        bindClass(proxy)                   | velmora.bindClass(velmora.bindClass('java.lang.Math')) | Invalid parameter type. String expected.
        bindClass(unknown)                 | velmora.bindClass('no.such.Class')                    | no.such.Class
        bindClass(two)                     | velmora.bindClass('java.lang.Math', 1)                | Error. Function javaBindClass received 2 arguments, expected 1.
        new()                              | velmora.new()                                         | Error. Invalid number of parameters.
        new(string)                        | velmora.new('java.lang.Object')                       | Argument not a valid Java Class.
        new(object)                        | velmora.new(velmora.newInstance('java.util.ArrayList')) | Argument not a valid Java Class.
        new(interface)                     | velmora.new(velmora.bindClass('java.lang.Runnable'))  | cannot construct java.lang.Runnable: it is an interface
        new(no constructor)                | velmora.new(velmora.bindClass('java.lang.Math'))      | cannot construct java.lang.Math: it has no public constructor
        new(wrong argument)                | velmora.new(velmora.bindClass('java.lang.Integer'), {}) | java.lang.Integer
        newInstance()                      | velmora.newInstance()                                 | Invalid parameter type. String expected as first parameter.
        newInstance(table)                 | velmora.newInstance({})                               | Invalid parameter type. String expected as first parameter.
        newInstance(unknown)               | velmora.newInstance('no.such.Class')                  | no class named no.such.Class
        newInstance(abstract)              | velmora.newInstance('java.util.AbstractList')         | java.util.AbstractList
        newInstance(throwing constructor)  | velmora.newInstance('org.tarnwickgroup.velmora.InteropSample', '') | a sample needs a label
        loadLib()                          | velmora.loadLib()                                     | Error. Invalid number of parameters.
        loadLib(one)                       | velmora.loadLib('java.lang.Math')                     | Error. Invalid number of parameters.
        loadLib(table)                     | velmora.loadLib('java.lang.Math', {})                 | Invalid parameter. Strings expected.
        loadLib(no such method)            | velmora.loadLib('java.lang.Math', 'abs')              | cannot load java.lang.Math.abs: there is no public static method abs(LuaState)
        loadLib(unknown class)             | velmora.loadLib('no.such.Class', 'open')              | no.such.Class
        createProxy()                      | velmora.createProxy()                                 | Error. Function createProxy expects 2 arguments.
        createProxy(name)                  | velmora.createProxy('java.lang.Runnable')             | Error. Function createProxy expects 2 arguments.
        createProxy(name, number)          | velmora.createProxy('java.lang.Runnable', 1)          | Invalid Argument types. Expected (string, table).
        createProxy(class)                 | velmora.createProxy('java.lang.Math', {})             | cannot create a proxy for java.lang.Math: it is not an interface
        createProxy(unknown)               | velmora.createProxy('no.such.Type', {})               | no.such.Type
        createProxy(empty name)            | velmora.createProxy('java.lang.Runnable,', {})        | cannot create a proxy for "java.lang.Runnable,": an interface name is empty
        createProxy, run missing           | velmora.createProxy('java.lang.Runnable', {}):run()   | the Lua table implementing java.lang.Runnable has no function run
        """)
    void wrongArgumentsToTheModuleEndInClearErrors(String what, String call, String expected) {
        String outcome = outcome(call);
        assertTrue(outcome.contains(expected), outcome);
        assertTrue(outcome.length() < 200, outcome);
        assertUsable();
    }
}
