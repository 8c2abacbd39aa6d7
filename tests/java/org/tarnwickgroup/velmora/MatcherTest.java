package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The sandbox's own matcher against the interpreter's: each call gives the same results, or
 * fails with the same message, in a sandbox as in a default state.
 */
class MatcherTest {
    private static LuaState interpreter;
    private static LuaState sandbox;

    /** Shows every result of a protected call, and gmatch's iterations, as one line. */
    private static final String SHOW = ""
            + "local function show(...) local t = {} for i = 1, select('#', ...) do"
            + " local v = select(i, ...) t[i] = type(v) == 'string' and string.format('%q', v) or tostring(v) end"
            + " return table.concat(t, ',') end"
            + " local function all(...) local t = {} for a, b, c in ... do"
            + " t[#t + 1] = show(a, b, c) end return table.concat(t, ';') end";

    @BeforeAll
    static void openStates() {
        interpreter = LuaStateFactory.newLuaState();
        interpreter.openLibs();
        sandbox = LuaStateFactory.newLuaState(LuaOptions.builder().build());
    }

    @AfterAll
    static void closeStates() {
        interpreter.close();
        sandbox.close();
    }

    private static String run(LuaState state, String call) {
        return SandboxTest.outcome(state, SHOW + " return show(pcall(function() return " + call + " end))");
    }

    @ParameterizedTest
    @ValueSource(strings = {
        "string.find('hello world', 'o w')", "string.find('hello', 'l+')", "string.find('hello', 'xyz')",
        "string.find('hello', '')", "string.find('hello', '', 10)", "string.find('hello', '', 6)",
        "string.find('hello', 'l', -2)", "string.find('hello', 'h', -100)", "string.find('hello', 'l', 4)",
        "string.find('a.b', '.', 1, true)", "string.find('a+b', '+', 1, true)", "string.find('a+b', 'a+b')",
        "string.find('abc', '^b')", "string.find('abc', '^a')", "string.find('abc', 'c$')", "string.find('a$c', '$c')",
        "string.find('abc', '(b)(c)')", "string.find('abc', '()b()')", "string.find('', '^$')",
        "string.find('a\\0b', '%z')", "string.find('a\\0b', 'b', 1, true)", "string.find('a\\0b', '\\0b')",
        "string.match('key = value', '(%w+)%s*=%s*(%w+)')", "string.match('  trim  ', '^%s*(.-)%s*$')",
        "string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')", "string.match('abc', '((a)(b))')",
        "string.match('hello', '.-l')", "string.match('hello', '.*l')", "string.match('hello', 'l?lo')",
        "string.match('aaa', 'a-b')", "string.match('aaab', 'a-b')", "string.match('ab', 'a*?')",
        "string.match('[x]', '%[(.)%]')", "string.match('f(a(b)c)d', '%b()')", "string.match('((', '%b()')",
        "string.match('THE (quick) fox', '%f[%a]%a+')", "string.match('x THE y', '%f[%u]%u+%f[%U]')",
        "string.match('abcabc', '(abc)%1')", "string.match('abab', '(a)(b)%2')", "string.match('aXb', '[%u]')",
        "string.match('a-z', '[a%-z]+')", "string.match('a]b', '[]]')", "string.match('abc', '[^a]+')",
        "string.match('x5y', '[0-9]')", "string.match('hello', '[a-f-z]+')", "string.match('tab\\tx', '%c')",
        "string.match('a,b', '%p')", "string.match('ABC def', '%l+')", "string.match('0x1F', '%x+', 3)",
        "string.match('abc', '()', 2)", "string.match('abc', '', 10)", "string.match('abc', 'b', -1)",
        "string.match('hello', '%W')", "string.match('a b', '%S+$')", "string.match('caf\\233', '%a+')",
        "string.match('x', '[%a-]')", "string.match('-', '[%a-]')", "string.match('b', '[a-]')",
        "string.match('abc', '%')", "string.match('abc', '[a')", "string.match('abc', '[a%')",
        "string.match('abc', '(a')", "string.match('abc', 'a)')", "string.match('abc', '%1')",
        "string.match('abc', '(a)%2')", "string.match('abc', '%b')", "string.match('abc', '%ba')",
        "string.match('abc', '%f')", "string.match('abc', '%fa')", "string.match('a', ('(a)'):rep(33))",
        "string.match('abc', '(()')", "string.match('abc', '^(a)(b)()$')", "string.match(123, '2')",
        "string.match('abc', 2)", "string.match(nil, 'a')", "string.find('abc', nil)",
        "string.gsub('hello world', 'o', '0')", "string.gsub('hello world', 'o', '0', 1)",
        "string.gsub('hello', '', '-')", "string.gsub('abc', '%w', '%0%0')", "string.gsub('abc', '(%w)', '%1.')",
        "string.gsub('abc', 'b', '%%')", "string.gsub('abc', 'b', '%')", "string.gsub('abc', 'b', '%2')",
        "string.gsub('abc', '(b)', '%2')", "string.gsub('abc', 'b', '%x')", "string.gsub('abc', '^a', 'A')",
        "string.gsub('aaa', '^a', 'A')", "string.gsub('abc', '%w', {a = 1, b = true})",
        "string.gsub('abc', '%w', {a = {}})", "string.gsub('abc', '%w', function(c) return c:upper() end)",
        "string.gsub('abc', '%w', function() return false end)", "string.gsub('abc', '()', function(p) return p end)",
        "string.gsub('abc', '(a)(b)', function(x, y) return y .. x end)", "string.gsub('abc', '%w', 5)",
        "string.gsub('abc', '%w')", "string.gsub('abc', '%w', '-', 0)", "string.gsub('abc', '%w', '-', -1)",
        "string.gsub('a b c', '%s*', '_')", "string.gsub('abc', '.-', '#')", "string.gsub('', '', 'x')",
        "string.gsub('x = 1, y = 2', '(%w+) = (%w+)', '%2 = %1')", "string.gsub('abc', '[', '')",
        "all(string.gmatch('one two three', '%a+'))", "all(string.gmatch('k=v, a=b', '(%w+)=(%w+)'))",
        "all(string.gmatch('abc', ''))", "all(string.gmatch('abc', '()'))", "all(string.gmatch('^a^a', '^a'))",
        "all(string.gmatch('a1b2', '%a(%d)'))", "all(string.gmatch('aaa', 'a-'))", "all(string.gmatch('', '.'))",
        "all(string.gmatch('abc', '(a'))", "all(string.gmatch(12321, '2'))",
        "('hello'):find('l')", "('x'):rep(3):gsub('x', 'y')", "('%d'):format(3):match('%d')",
    })
    void sameResultsAsTheInterpreter(String call) {
        String expected = run(interpreter, call);
        assertNotEquals("", expected);
        assertEquals(expected, run(sandbox, call), call);
    }
}
