package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Scripts using Java through the velmora module, in a state made by the factory. */
class InteropTest extends ModuleFixture {
    private static final String SAMPLE = "org.tarnwickgroup.velmora.InteropSample";

    @BeforeEach
    void prepareState() {
        L.LdoString("Sample = velmora.bindClass('" + SAMPLE + "')"
                + " Math = velmora.bindClass('java.lang.Math')"
                + " String = velmora.bindClass('java.lang.String')"
                + " ArrayList = velmora.bindClass('java.util.ArrayList')");
        assertEquals(0, L.getTop());
    }

    private Object[] run(String chunk) {
        try (LuaObject function = LuaObject.load(L, chunk, "=test")) {
            return function.call();
        }
    }

    /** The script's own pcall of the chunk's body: the error value that the script sees. */
    private Object scriptError(String body) {
        Object[] results = run("return pcall(function() " + body + " end)");
        assertEquals(false, results[0], "the call should fail");
        return results[1];
    }

    @Test
    void scriptsUseMathStringBuilderAndArrayList() {
        Object[] results = run("local sb = velmora.newInstance('java.lang.StringBuilder', 'a')"
                + " local list = velmora.new(ArrayList)"
                + " list:add('x') list:add(2)"
                + " return Math:max(1, 2), sb:append('b'):append(3):append(true):toString(),"
                + " list:size(), list:get(0), list:get(1), list:isEmpty()");
        assertArrayEquals(new Object[] {2, "ab3true", 2, "x", 2, false}, results);
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "String:valueOf(1)                        | 1",
        "String:valueOf(1.5)                      | 1.5",
        "String:valueOf(true)                     | true",
        "String:valueOf({'h', 'i'})               | hi",
        "String:valueOf('c')                      | c",
        "Math:abs(-2147483648)                    | -2147483648",
        "Math:abs(-2147483649)                    | 2147483649",
        "Math:abs(-2.5)                           | 2.5",
        "Math:max(1, 2.5)                         | 2.5",
        "String:format('%s-%d', 'a', 2)           | a-2",
        "Sample:join('+', 1, 'b', true)           | 1+b+true",
        "Sample:join('+')                         | ''",
        "velmora.new(Sample, 1):describe(3)       | Integer 3",
        "velmora.new(Sample, 1):describe(2^40)    | Long 1099511627776",
        "velmora.new(Sample, 1):describe({}) ~= nil | true",
        "velmora.new(Sample, 1):pick('a')         | String a",
        "velmora.bindClass('java.util.Arrays'):asList(1, 2, 3):size() | 3",
        "velmora.bindClass('java.util.Objects'):toString(nil) | null",
        "velmora.bindClass('java.lang.Character'):isDigit(('7'):byte()) | true",
    })
    void overloadsFollowTheArguments(String expression, String expected) {
        assertEquals(expected, run("return tostring(" + expression + ")")[0]);
    }

    @Test
    void aChoiceMadeForOneNumberIsNotReusedForOneThatDoesNotFit() {
        assertArrayEquals(new Object[] {"byte 5", false, "cannot call " + SAMPLE + ".narrow with (number);"
                + " candidates: narrow(String), narrow(byte)"},
                run("local s = velmora.new(Sample, 1) return s:narrow(5), pcall(s.narrow, s, 500)"));
    }

    @Test
    void fieldsOfInstancesAndClasses() {
        Object[] results = run("local s = velmora.new(Sample, 5)"
                + " return s.count, s.label, Sample.NAME, s.NAME, s:getClass().NAME,"
                + " Sample:getSimpleName(), s:getClass():getName(), velmora.new(s:getClass(), 'x').label");
        assertArrayEquals(new Object[] {5, "sample", "sampler", "sampler", "sampler", "InteropSample",
            SAMPLE, "x"}, results);
        int created = InteropSample.created;
        assertEquals(created, run("return Sample.created")[0]);
    }

    @Test
    void exceptionsOfConstructorsAndMethodsReachTheScript() {
        assertEquals("a sample needs a label", scriptError("velmora.new(Sample, '')"));
        assertEquals("sample failure", scriptError("velmora.new(Sample, 1):fail()"));
        assertEquals("For input string: \"x\"",
                scriptError("velmora.bindClass('java.lang.Integer'):parseInt('x')"));
        assertEquals(3, run("return velmora.new(Sample, 3).count")[0], "the state still works");
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "velmora.new(ArrayList):nosuch()"
            + " | java.util.ArrayList has no public method nosuch",
        "Math:max('a', 1)"
            + " | cannot call java.lang.Math.max with (string, number); candidates:"
            + " max(double, double), max(float, float), max(int, int), max(long, long)",
        "velmora.new(ArrayList):get(1.5)"
            + " | cannot call java.util.ArrayList.get with (non-integer number); candidates: get(int)",
        "velmora.new(Sample, 1):pick(nil)"
            + " | cannot call " + SAMPLE + ".pick with (nil): they fit several candidates equally well:"
            + " pick(Integer), pick(String)",
        "velmora.new(Sample, {})"
            + " | cannot construct " + SAMPLE + " with (table); candidates:"
            + " InteropSample(String), InteropSample(int)",
        "String:valueOf({'a', true})"
            + " | java.lang.String.valueOf(char[]): argument 1: element 2 of the table is boolean,"
            + " which does not fit char",
        "velmora.newInstance('no.such.Thing')"
            + " | no class named no.such.Thing",
        "velmora.new(velmora.bindClass('java.lang.Runnable'))"
            + " | cannot construct java.lang.Runnable: it is an interface",
        "velmora.createProxy('java.lang.String', {})"
            + " | cannot create a proxy for java.lang.String: it is not an interface",
        "velmora.createProxy('java.lang.Runnable,', {})"
            + " | cannot create a proxy for \"java.lang.Runnable,\": an interface name is empty",
        "velmora.bindClass('jdk.internal.misc.Unsafe'):getUnsafe()"
            + " | cannot use jdk.internal.misc.Unsafe.getUnsafe: module java.base does not export"
            + " package jdk.internal.misc",
        "velmora.loadLib('" + SAMPLE + "', 'nosuch')"
            + " | cannot load " + SAMPLE + ".nosuch: there is no public static method nosuch(LuaState)",
    })
    void scriptErrorsNameTheClassAndMember(String body, String message) {
        assertEquals(message, scriptError(body));
        assertEquals(2, run("return Math:max(1, 2)")[0], "the state still works");
    }

    @Test
    void hiddenClassesAreUsedThroughTheirPublicInterfaces() {
        Object[] results = run("local list = velmora.new(ArrayList) list:add(4)"
                + " local fixed = velmora.bindClass('java.util.Collections'):unmodifiableList(list)"
                + " return fixed:size(), fixed:get(0), pcall(fixed.add, fixed, 5)");
        assertEquals(List.of(1, 4, false), Arrays.asList(results).subList(0, 3));
    }

    @Test
    void librariesPushTheirValues() {
        assertArrayEquals(new Object[] {"opened", 2, "1.0"},
                run("local a, b = velmora.loadLib('" + SAMPLE + "', 'open')"
                        + " return a, b, velmora.loadLib('" + SAMPLE + "', 'version')"));
    }

    @Test
    void luaTablesImplementInterfacesForJava() throws Exception {
        Object[] results = run("local list = velmora.new(ArrayList)"
                + " list:add(3) list:add(1) list:add(2)"
                + " local descending = velmora.createProxy('java.util.Comparator',"
                + "   {compare = function(a, b) return b - a end})"
                + " local Collections = velmora.bindClass('java.util.Collections')"
                + " Collections:sort(list, descending)"
                + " local order = list:toString()"
                + " Collections:sort(list, descending:reversed())"
                + " runs = 0"
                + " return order, list:toString(),"
                + "   velmora.createProxy('java.lang.Runnable, java.util.concurrent.Callable',"
                + "     {run = function() runs = runs + 1 end, call = function() return runs end}),"
                + "   velmora.createProxy('java.lang.Runnable', {})");
        assertEquals("[3, 2, 1]", results[0]);
        assertEquals("[1, 2, 3]", results[1], "a default method runs as Java defines it");

        Runnable counter = (Runnable) results[2];
        counter.run();
        counter.run();
        assertEquals(2, ((Callable<?>) counter).call());
        assertTrue(counter.equals(counter));
        assertEquals(System.identityHashCode(counter), counter.hashCode());
        assertTrue(counter.toString().startsWith(
                "java.lang.Runnable, java.util.concurrent.Callable implemented by Lua table: "), counter.toString());

        UnsupportedOperationException missing =
                assertThrows(UnsupportedOperationException.class, ((Runnable) results[3])::run);
        assertEquals("the Lua table implementing java.lang.Runnable has no function run", missing.getMessage());
    }

    @Test
    void javaCodeSortsWithALuaComparatorAndSeesItsErrors() {
        @SuppressWarnings("unchecked")
        java.util.Comparator<Object> comparator = (java.util.Comparator<Object>) run(
                "return velmora.createProxy('java.util.Comparator', {compare = function(a, b)"
                        + " if a == b then error('equal elements') end return #a - #b end})")[0];
        List<Object> words = new ArrayList<>(List.of("ccc", "a", "bb"));
        words.sort(comparator);
        assertEquals(List.of("a", "bb", "ccc"), words);

        LuaException failure = assertThrows(LuaException.class, () -> comparator.compare("x", "x"));
        assertEquals("test:1: equal elements", failure.getMessage());
        assertTrue(failure.getLuaTraceback().startsWith("stack traceback:"), failure.getLuaTraceback());
    }

    @Test
    void badResultsOfLuaImplementationsAreReported() {
        @SuppressWarnings("unchecked")
        java.util.Comparator<Object> comparator = (java.util.Comparator<Object>) run(
                "return velmora.createProxy('java.util.Comparator', {compare = function() return 0.5 end})")[0];
        LuaException failure = assertThrows(LuaException.class, () -> comparator.compare(1, 2));
        assertEquals("the Lua function compare implementing java.util.Comparator.compare returned a value"
                + " that does not fit: cannot convert non-integer number to int", failure.getMessage());
    }

    @Test
    void theTableOfAnUnreachableProxyIsReleased() throws InterruptedException {
        run("watched = setmetatable({}, {__mode = 'v'}) watched[1] = {run = function() end}"
                + " velmora.createProxy('java.lang.Runnable', watched[1])");
        boolean released = false;
        for (int i = 0; i < 200 && !released; i++) {
            System.gc();
            Thread.sleep(5);
            released = (Boolean) run("collectgarbage() collectgarbage() return watched[1] == nil")[0];
        }
        assertTrue(released, "the Lua table of the lost proxy is still referenced");
    }

    @Test
    void eachStateAnswersItsOwnCallbacks() {
        int index = L.getStateIndex();
        assertSame(L, LuaStateFactory.getExistingState(index));
        LuaState second = LuaStateFactory.newLuaState();
        int secondIndex = second.getStateIndex();
        try {
            assertNotEquals(index, secondIndex);
            second.openBase();
            L.LdoString("owner = 'first'");
            second.LdoString("owner = 'second'");
            Object[] results = LuaObject.load(second, "local list = velmora.newInstance('java.util.ArrayList')"
                    + " list:add(owner) return list:get(0)", "=second").call();
            assertArrayEquals(new Object[] {"second"}, results);
        } finally {
            second.close();
        }
        assertNull(LuaStateFactory.getExistingState(secondIndex), "a closed state is forgotten");
        assertEquals(2, run("return Math:max(1, 2)")[0]);
    }

    @Test
    void javaFunctionsCheckTheirArgumentsWithLuaMessages() {
        L.pushJavaFunction(() -> {
            L.pushNumber(L.LcheckInteger(2) * 2);
            return 1;
        });
        L.setGlobal("double");
        assertArrayEquals(new Object[] {true, 8, false, "test:1: bad argument #2 to 'double' (number expected, got string)"},
                run("local a, b = pcall(function() return double(4) end)"
                        + " return a, b, pcall(function() local doubled = double('x') return doubled end)"));
    }
}
