package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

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

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', textBlock = """
        Lua recursion               | 64   | stack overflow   | local function f() return 1 + f() end f()
        pcall recursion             | 64   | C stack overflow | local function f() local ok, e = pcall(f) error(e, 0) end f()
        __index recursion           | 64   | C stack overflow | local t t = setmetatable({}, {__index = function(_, k) return t[k] end}) return t.x
        __tostring recursion        | 64   | C stack overflow | local t t = setmetatable({}, {__tostring = function() return tostring(t) end}) return tostring(t)
        gsub replacement recursion  | 64   | C stack overflow | local function f() return (string.gsub('a', 'a', f)) end f()
        table.sort recursion        | 64   | C stack overflow | local function f() table.sort({3, 2, 1}, function(a, b) f() return a < b end) end f()
        through a Java function     | 64   | C stack overflow | local function f() callBack(f) end f()
        through a Java method       | 64   | C stack overflow | local s s = velmora.createProxy('java.util.function.Supplier', {get = function() return s:get() end}) s:get()
        through Java's Thread.run   | 64   | C stack overflow | local r r = velmora.createProxy('java.lang.Runnable', {run = function() velmora.newInstance('java.lang.Thread', r):run() end}) r:run()
        coroutine.wrap recursion    | 1200 | C stack overflow | local function f() coroutine.wrap(f)() end f()
        """)
    void stackOverflowsEndWithAShortMessage(String what, int longest, String message, String chunk,
            @TempDir Path directory) throws Exception {
        ChildVm.Outcome outcome = ChildVm.run(directory, 120, List.of(), Overflow.class, chunk);
        assertFalse(outcome.hung(), outcome::output);
        assertFalse(outcome.warnedAboutJni(), outcome::output);
        assertEquals(0, outcome.exit(), outcome::output);
        String[] lines = outcome.output().split("\n");
        assertEquals("usable", lines[lines.length - 1], outcome::output);
        int length = Integer.parseInt(lines[0].substring(0, lines[0].indexOf(' ')));
        assertTrue(length <= longest, outcome::output);
        assertTrue(lines[0].endsWith(" " + message), outcome::output);
    }

    // ------------------------------------------------------------------------------------------
    // Memory bombs, deep nesting, errors that cannot be printed.

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        rep count beyond int        | return tostring(#string.rep('x', 2^31))                              | ok 0
        rep count of 2^53           | return tostring(#string.rep('xy', 2^53))                             | ok 0
        rep count of infinity       | return tostring(#string.rep('xy', 1/0))                              | ok 0
        rep count not a number      | return string.rep('x', 'many')                              | bad argument #2 to 'rep' (number expected, got string)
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
        assertTrue(Double.parseDouble(result("for i = 1, 4 do collectgarbage() end return collectgarbage('count')")) < 1024,
                "what the chunk made was collected");
    }

    @Test
    void anErrorThatCannotBePrintedReachesJavaWithTheInterpretersWords() {
        assertEquals(0, L.LloadString("error(setmetatable({}, {__tostring = function() error('again') end}))"));
        LuaException e = assertThrows(LuaException.class, () -> L.call(0, 0));
        assertEquals("(error object is not a string)", e.getMessage());
        assertUsable();
    }
}
