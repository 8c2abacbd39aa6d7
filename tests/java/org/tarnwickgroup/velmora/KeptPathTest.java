package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Lookups and calls made again and again: after Java has answered the first, the bridge answers
 * what cannot change itself (which names are fields, how a field is read) and passes simple
 * arguments with the call. Every repetition must give what the first one gave.
 */
class KeptPathTest extends ModuleFixture {
    private static final String SAMPLE = KeptPathSample.class.getName();

    @BeforeEach
    void prepareState() {
        assertEquals(0, L.LdoString("Sample = velmora.bindClass('" + SAMPLE + "')"
                + " Math = velmora.bindClass('java.lang.Math')"
                + " s = Sample() other = Sample()"), () -> L.toString(-1));
    }

    /** The texts of three evaluations of the expression, the first of which asks Java. */
    private String thrice(String expression) {
        return result("local r = {} for i = 1, 3 do r[i] = tostring(" + expression + ") end"
                + " return table.concat(r, '|')");
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        s.flag                                   | true
        s.small                                  | -7
        s.letter                                 | 65
        s.medium                                 | -30000
        s.count                                  | 42
        other.count                              | 42
        s.big                                    | 9.007199254741e+15
        s.part                                   | 0.10000000149012
        s.ratio                                  | -2.5
        #s.text .. ' ' .. s.text:byte(2) .. ' ' .. s.text:byte(8) | 11 0 240
        s.none                                   | nil
        s.anything                               | through Java
        s.shadowed                               | own
        Sample.RATE                              | 0.25
        Sample.motto                             | static été
        s.RATE                                   | 0.25
        s:getClass().RATE                        | 0.25
        s:addInt(2, 3)                           | 5
        s:addLong(2^40, 1)                       | 1099511627777
        s:half(3)                                | 1.5
        s:toFloat(0.1)                           | 0.10000000149012
        s:toShort(-5)                            | -5
        s:toByte(127)                            | 127
        s:toChar(66)                             | 66
        s:toChar('x')                            | 120
        s:negate(false)                          | true
        s:boxedChar('q')                         | 113
        s:boxedInt(7)                            | 7
        s:boxedInt(nil)                          | nil
        s:number(7)                              | Integer 7
        s:number(2^40)                           | Long 1099511627776
        s:number(0.5)                            | Double 0.5
        s:sequence('abc')                        | String abc
        #s:sequence('\\240\\159\\152\\128')      | 11
        s:describe(true)                         | Boolean true
        s:describe(nil)                          | null
        s:describe(Sample)                       | Class class org.tarnwickgroup.velmora.KeptPathSample
        s:pick(1)                                | int 1
        s:pick(2^40)                             | long 1099511627776
        s:pick(1.5)                              | double 1.5
        s:pick('x')                              | String x
        s:pick('xy')                             | String xy
        s:pick(true)                             | boolean true
        s:pick(other)                            | sample 42
        s:four('a', 'b', 'c', 'd')               | abcd
        #s:four('a\\0', 'b', 'c', 'd')           | 5
        s:five(1, 2, 3, 4, 5)                    | 12345
        s:list({1, 2})                           | [1, 2]
        s:join('-', 1, 2)                        | 1-2
        select('#', s:nothing())                 | 0
        s:nothingAtAll()                         | nil
        s:bigger()                               | 9.007199254741e+15
        s:initial()                              | 65
        s:third()                                | 0.33333334326744
        s:maybe()                                | false
        s:self() == s                            | true
        s:spread()                               | 0 spread
        s:either()                               | none
        s:either('a')                            | 1 spread
        Sample:tick() - Sample:tick()            | -1
        Math:max(3, 7)                           | 7
        Math:max(2.5, 1)                         | 2.5
        Math:abs(-2^40)                          | 1099511627776
        """)
    void repeatedLookupsAndCallsAgreeWithTheFirst(String expression, String expected) {
        assertEquals(expected + "|" + expected + "|" + expected, thrice(expression));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        s:fail(3)          | failed with 3
        s:failNow()        | failed at once
        s:addInt('x', 1)   | cannot call org.tarnwickgroup.velmora.KeptPathSample.addInt with (string, number); candidates: addInt(int, int)
        s:toByte(300)      | cannot call org.tarnwickgroup.velmora.KeptPathSample.toByte with (number); candidates: toByte(byte)
        s:nosuch(1)        | org.tarnwickgroup.velmora.KeptPathSample has no public method nosuch
        Sample.nosuch      | Name is not a static field or function.
        Sample:nosuch()    | Name is not a static field or function.
        """)
    void repeatedFailuresAgreeWithTheFirst(String expression, String expected) {
        assertEquals(expected + "|" + expected + "|" + expected,
                thrice("select(2, pcall(function() return " + expression + " end))"));
    }

    @Test
    void statesOnOtherThreadsCallingOneMethodWithOtherKindsEachGetTheirChoice()
            throws InterruptedException {
        // Each state runs through the kinds in a phase of its own, so that at any time the
        // states' latest choices differ, and every call of each changes its kind.
        String chunk = "local offset = ... local s = velmora.bindClass('" + SAMPLE + "')()"
                + " local values = {1, 'xy', 1.5, true, 2^40, 'x', s}"
                + " local expected = {'int 1', 'String xy', 'double 1.5', 'boolean true',"
                + " 'long 1099511627776', 'String x', 'sample 42'}"
                + " local wrong = 0"
                + " for i = 1, 3000 do local k = (i + offset) % #values + 1"
                + " if s:pick(values[k]) ~= expected[k] then wrong = wrong + 1 end end"
                + " return wrong";
        int threads = 4;
        String[] outcomes = new String[threads];
        Thread[] running = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            int phase = t;
            running[t] = new Thread(() -> {
                try (LuaState state = LuaStateFactory.newLuaState()) {
                    if (state.LloadString(chunk) != 0) {
                        outcomes[phase] = state.toString(-1);
                        return;
                    }
                    state.pushNumber(phase * 2);
                    state.pcall(1, 1, 0);
                    outcomes[phase] = state.toString(-1);
                }
            });
            running[t].start();
        }
        for (Thread thread : running) {
            thread.join();
        }
        assertEquals("[0, 0, 0, 0]", java.util.Arrays.toString(outcomes));
    }

    @Test
    void whileAKeptMethodRunsTheLockIsFreeForOtherThreadsAndForItsOwn() {
        LockProbe.watched = L;
        try {
            assertEquals(0, L.LdoString("probe = velmora.bindClass('" + LockProbe.class.getName()
                    + "')()"), () -> L.toString(-1));
            String seen = "1 free true taken 2 free";
            assertEquals(seen + "|" + seen + "|" + seen, thrice("probe:lockSeen(1)"));
            assertEquals(java.util.List.of(), LuaDebug.threads(L));
        } finally {
            LockProbe.watched = null;
        }
    }

    @Test
    void methodsThatAreNoLongerKeptAreFoundAgainByTheirName() {
        String calls = "s:addInt(2, 3) .. ' ' .. s:pick(other) .. ' ' .. s:four('a', 'b', 'c', 'd')"
                + " .. ' ' .. s:pick(1.5)";
        String expected = "5 sample 42 abcd double 1.5";
        String thrice = expected + "|" + expected + "|" + expected;
        assertEquals(thrice, thrice(calls));
        // The collector may drop the kept methods at any time: the next calls find them again,
        // with the arguments passed to the first of them.
        for (int round = 0; round < 2; round++) {
            int cleared = 0;
            for (int member = 1; member < 4096; member++) {
                StateRuntime.KeptMethods kept = L.runtime().keptMethods(member);
                if (kept != null && kept.get() != null) {
                    kept.clear();
                    cleared++;
                }
            }
            // The plain protocol passes no arguments with the call and keeps no methods.
            assertEquals(Wire.PLAIN_PROTOCOL ? 0 : 3, cleared);
            assertEquals(thrice, thrice(calls));
        }
    }

    @Test
    void membersNumberedBeyondWhatAKeptCallCarriesAreStillCalledRight() {
        // Each class learns up to 1024 names, and every name called once takes a number: 34
        // classes with 1000 missing methods each use up the numbers that a kept call carries.
        String[] classes = {"java.lang.Object", "java.lang.StringBuilder", "java.lang.StringBuffer",
            "java.util.ArrayList", "java.util.LinkedList", "java.util.HashMap", "java.util.TreeMap",
            "java.util.HashSet", "java.util.TreeSet", "java.util.LinkedHashMap",
            "java.util.LinkedHashSet", "java.util.ArrayDeque", "java.util.Vector", "java.util.Stack",
            "java.util.Hashtable", "java.util.IdentityHashMap", "java.util.WeakHashMap",
            "java.util.PriorityQueue", "java.util.BitSet", "java.util.Random", "java.util.Date",
            "java.util.Properties", "java.util.concurrent.ConcurrentHashMap",
            "java.util.concurrent.ConcurrentLinkedQueue",
            "java.util.concurrent.ConcurrentLinkedDeque",
            "java.util.concurrent.CopyOnWriteArrayList",
            "java.util.concurrent.CopyOnWriteArraySet",
            "java.util.concurrent.LinkedBlockingQueue",
            "java.util.concurrent.LinkedBlockingDeque",
            "java.util.concurrent.ConcurrentSkipListMap",
            "java.util.concurrent.ConcurrentSkipListSet",
            "java.util.concurrent.atomic.AtomicInteger", "java.util.concurrent.atomic.AtomicLong",
            "java.util.concurrent.atomic.AtomicBoolean"};
        assertEquals(34000, classes.length * 1000);
        assertEquals("34000", result("local failed = 0"
                + " for _, name in ipairs({'" + String.join("', '", classes) + "'}) do"
                + "   local o = velmora.newInstance(name)"
                + "   for i = 1, 1000 do"
                + "     if not pcall(function() return o['missing' .. i](o, i) end) then"
                + "       failed = failed + 1 end end end"
                + " return failed"));
        String calls = "s:half(3) .. ' ' .. s:pick(other) .. ' ' .. s:pick(1.5) .. ' '"
                + " .. s:four('a', 'b', 'c', 'd') .. ' ' .. s:pick(1.5)";
        String expected = "1.5 sample 42 double 1.5 abcd double 1.5";
        assertEquals(expected + "|" + expected + "|" + expected, thrice(calls));
        if (!Wire.PLAIN_PROTOCOL) {
            // The methods of these members are kept, under numbers that no kept call carries.
            int keptBeyond = 0;
            for (int member = Wire.MOST_KEPT_CALL_MEMBER + 1; member < 40000; member++) {
                StateRuntime.KeptMethods kept = L.runtime().keptMethods(member);
                if (kept != null && kept.get() != null) {
                    keptBeyond++;
                }
            }
            assertEquals(3, keptBeyond);
        }
    }

    @Test
    void fieldsAreReadAfreshEachTime() {
        assertEquals("43 43|44 44|45 45", thrice("s:bump() .. ' ' .. s.count"));
        assertEquals("45 42", result("return s.count .. ' ' .. other.count"));
        assertEquals("46|47|48", thrice("(function() s.count = s.count + 1 return s.count end)()"));
        assertEquals("1|1|1", thrice("(function() local a = Sample.counter Sample:tick()"
                + " return Sample.counter - a end)()"));
        L.pushJavaObject(new KeptPathSample());
        L.setGlobal("fresh");
        assertEquals("42|42|42", thrice("fresh.count"));
    }

    @Test
    void aLookupThatJavaNeedNotAnswerStillForgetsTheLastException() {
        assertEquals("true", result("pcall(function() s:fail(1) end)"
                + " return tostring(velmora.exception() ~= nil)"));
        assertEquals("nil", result("local _ = s.count return tostring(velmora.exception())"));
        assertEquals("true", result("pcall(function() s:fail(1) end) local _ = s.addInt"
                + " return tostring(velmora.exception() == nil)"));
        assertEquals("true", result("pcall(function() s:fail(1) end) local _ = Sample.RATE"
                + " return tostring(velmora.exception() == nil)"));
    }

    @Test
    void whatOneStateLearntNeitherOpensNorClosesAnotherStatesPolicy() {
        assertEquals("class java.lang.StringBuilder",
                result("local b = velmora.newInstance('java.lang.StringBuilder')"
                        + " b:getClass() return tostring(b:getClass())"));
        try (LuaState sandbox = LuaStateFactory.newLuaState(
                LuaOptions.builder().allowClasses("java.lang.StringBuilder").build())) {
            String denied = "error: access to class java.lang.Class is denied";
            String chunk = "local b = velmora.newInstance('java.lang.StringBuilder') local r = {}"
                    + " for i = 1, 3 do r[i] = select(2, pcall(function() return b:getClass() end)) end"
                    + " b:append('x') r[4] = b:length() return table.concat(r, '|')";
            assertEquals("access to class java.lang.Class is denied|".repeat(3) + "1",
                    SandboxTest.outcome(sandbox, chunk));
            assertEquals(denied, SandboxTest.outcome(sandbox,
                    "return velmora.newInstance('java.lang.StringBuilder'):getClass()"));
        }
    }
}
