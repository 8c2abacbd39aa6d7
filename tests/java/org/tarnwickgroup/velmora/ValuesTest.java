package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Java objects, arrays, collections and exceptions as Lua values, through scripts. */
class ValuesTest extends ModuleFixture {
    private static final String SAMPLE = "org.tarnwickgroup.velmora.ValueSample";

    @BeforeEach
    void prepareState() {
        assertEquals(0, L.LdoString("Sample = velmora.bindClass('" + SAMPLE + "')"
                + " ArrayList = velmora.bindClass('java.util.ArrayList')"
                + " Collections = velmora.bindClass('java.util.Collections')"
                + " Collectors = velmora.bindClass('java.util.stream.Collectors')"
                + " s = Sample(4)"
                + " function list(...) local l = ArrayList() for _, v in ipairs({...}) do l:add(v) end"
                + "   return l end"
                + " function walk(x) local r = {} for k, v in velmora.iterate(x) do"
                + "   r[#r + 1] = tostring(k) .. '=' .. tostring(v) end return table.concat(r, ',') end"),
                () -> L.toString(-1));
    }

    /** The text of what the body returns. */
    private String value(String body) {
        try (LuaObject function = LuaObject.load(L, "return tostring((function() " + body + " end)())",
                "=test")) {
            return (String) function.call()[0];
        }
    }

    /** The error value that the script's own pcall of the body sees. */
    private Object scriptError(String body) {
        try (LuaObject function = LuaObject.load(L, "return pcall(function() " + body + " end)", "=test")) {
            Object[] results = function.call();
            assertEquals(false, results[0], "the body should fail");
            return results[1];
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        return s                                             | ValueSample 4
        return 'n=' .. s                                     | n=ValueSample 4
        return s .. 1                                        | ValueSample 41
        return 1.5 .. s                                      | 1.5ValueSample 4
        return s .. ' & ' .. Sample(2)                       | ValueSample 4 & ValueSample 2
        return Sample(1) .. Sample(2)                        | ValueSample 1ValueSample 2
        return velmora.bindClass('java.lang.Math')           | class java.lang.Math
        return tostring(Sample:nullText()):match('^' .. Sample:getName() .. '%$%d+@%x+ %(toString returned null%)$') ~= nil | true
        return tostring(Sample:badText()):match('@%x+ %(toString failed: no text%)$') ~= nil | true
        return s == s:self()                                 | true
        return s == s                                        | true
        return s ~= Sample(4)                                | true
        return s.list == s:getList()                         | true
        return list(1) == list(1)                            | false
        return s == 4                                        | false
        return velmora.bindClass('java.lang.Math') == velmora.bindClass('java.lang.Math') | true
        return s:getClass() == Sample and s:getClass() ~= s  | true
        s.count = 5 return s.count                           | 5
        s.label = nil return s.label                         | nil
        Sample.shared = 7 return Sample.shared + s.shared    | 14
        s.things = {s, 'x'} return s.things[1] == s and s.things[2] | x
        s.list = {'a', 'b', 'c'} return s.list               | [a, b, c]
        return s.numbers[1] + s.numbers[3]                   | 4
        return #s.numbers                                    | 3
        s.numbers[3] = 9 s.numbers[1] = 2^31 - 1 return s.numbers[3] .. ' ' .. s.numbers[1] | 9 2147483647
        return s.words[2] .. #s.words                        | b2
        s.words[1] = 'z' return s.words[1]                   | z
        return s.letters[1]                                  | 120
        s.letters[2] = 'q' return s.letters[2]               | 113
        s.things[2] = s return s.things[2] == s and s.things[1] == nil | true
        return #s.list .. ' ' .. #s.map                      | 2 2
        return #list() .. #list(1, 2, 3)                     | 03
        return ArrayList():size()                            | 0
        return ArrayList(10):isEmpty()                       | true
        return Sample(7).count                               | 7
        return velmora.bindClass('java.lang.StringBuilder')('ab'):reverse() | ba
        local l = list() local add, size = l.add, l.size add(l, 'x') add(l, 'y') return size(l) | 2
        local l = s:getList() l:add('r') return s.list     | [p, q, r]
        """)
    void proxiesBehaveLikeLuaValues(String body, String expected) {
        assertEquals(expected, value(body));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        s.constant = 1        | cannot assign number to org.tarnwickgroup.velmora.ValueSample.constant: the field is final
        Sample.FIXED = 'x'    | cannot assign string to org.tarnwickgroup.velmora.ValueSample.FIXED: the field is final
        s.nosuch = 1          | cannot assign number to org.tarnwickgroup.velmora.ValueSample.nosuch: there is no public field nosuch
        Sample.count = 1      | cannot assign number to org.tarnwickgroup.velmora.ValueSample.count: there is no public static field count
        s.count = 'x'         | cannot assign string to org.tarnwickgroup.velmora.ValueSample.count, which holds int
        s.count = 1.5         | cannot assign non-integer number to org.tarnwickgroup.velmora.ValueSample.count, which holds int
        s.label = {}          | cannot assign table to org.tarnwickgroup.velmora.ValueSample.label, which holds java.lang.String
        s.list = {x = 1}      | cannot assign table to org.tarnwickgroup.velmora.ValueSample.list, which holds java.util.List
        s[true] = 1           | cannot assign to a boolean key of a Java object: fields are named by strings, array elements by numbers
        s[1] = 1              | cannot assign to index 1 of org.tarnwickgroup.velmora.ValueSample: it is not an array
        local _ = s.numbers[0]   | index 0 is outside int[] of length 3 (its elements are 1 to 3)
        local _ = s.words[3]     | index 3 is outside java.lang.String[] of length 2 (its elements are 1 to 2)
        local _ = s.numbers[1.5] | index 1.5 is outside int[] of length 3 (its elements are 1 to 3)
        s.numbers[4] = 1      | index 4 is outside int[] of length 3 (its elements are 1 to 3)
        s.numbers[1] = 'x'    | cannot assign string to element 1 of int[], which holds int
        s.words[2] = 2        | cannot assign number to element 2 of java.lang.String[], which holds java.lang.String
        s.letters[1] = 70000  | cannot assign number to element 1 of char[], which holds char
        local _ = #s          | cannot take the length of org.tarnwickgroup.velmora.ValueSample: it is not an array, a Collection or a Map
        local _ = s .. {}     | attempt to concatenate a table value with a Java object
        local _ = nil .. s    | attempt to concatenate a nil value with a Java object
        Sample('x')           | cannot construct org.tarnwickgroup.velmora.ValueSample with (string); candidates: ValueSample(), ValueSample(int)
        velmora.bindClass('java.lang.Runnable')() | cannot construct java.lang.Runnable: it is an interface
        getmetatable(s).__newindex({}, 'x', 1) | Not a valid Java Object.
        getmetatable(s).__tostring(1)          | Not a valid Java Object.
        getmetatable(s).__len('x')             | Not a valid Java Object.
        local f = s.self f(velmora.iterate(s.list)) | Not a OO function call.
        local t = Sample(1) getmetatable(t).__gc(t) local _ = t .. '' | Java object has been released
        local t = Sample(1) getmetatable(t).__gc(t) t.count = 2       | Java object has been released
        local t = Sample(1) getmetatable(t).__gc(t) assert(t == t and t ~= Sample(1)) local _ = #t | Java object has been released
        """)
    void badUseIsALuaErrorNamingWhatWentWrong(String body, String message) {
        assertEquals(message, scriptError(body));
        assertEquals("ValueSample 4", value("return s"), "the state still works");
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        s.numbers                          | 1=1,2=2,3=3
        s.words                            | 1=a,2=b
        s.things                           | 1=nil,2=nil
        list('x', 'y')                     | 1=x,2=y
        list()                             | ""
        list('x', 'y'):iterator()          | 1=x,2=y
        s.map                              | one=1,two=2
        list(3, 1, 2):stream():sorted()    | 1=1,2=2,3=3
        velmora.bindClass('java.util.stream.IntStream'):range(5, 7) | 1=5,2=6
        """)
    void iterateWalksEachKindOfJavaCollection(String collection, String walked) {
        assertEquals(walked, value("return walk(" + collection + ")"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        walk({})       | velmora.iterate expects a Java array, Iterable, Iterator, Map or Stream, got a table value
        walk(s)        | cannot iterate org.tarnwickgroup.velmora.ValueSample: it is not an array, Iterable, Iterator, Map or Stream
        local l = list(1, 2) for _ in velmora.iterate(l) do l:add(3) end | java.util.ConcurrentModificationException
        """)
    void iterateRefusesOtherValues(String body, String message) {
        assertEquals(message, String.valueOf(scriptError(body)));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        local n = 0 velmora.newInstance('java.lang.Thread', function() n = n + 1 end):run() return n | 1
        local l = list(3, 1, 2) Collections:sort(l, function(a, b) return b - a end) return l | [3, 2, 1]
        return list(1, 2, 3):stream():map(function(x) return x * 10 end):collect(Collectors:toList()) | [10, 20, 30]
        return s:run(function() end)                          | LuaObject
        return s:supply(function() return 5 end)              | Supplier 5
        return s:supply('x')                                  | Object
        return s:text('a')                                    | String a
        return s:text(function() return 'b' end)              | Supplier b
        local ran = false velmora.createProxy('java.lang.Runnable', function() ran = true end):run() return ran | true
        return velmora.createProxy('java.util.function.IntBinaryOperator', math.max):applyAsInt(3, 8) | 8
        return s:sizes({1, 2, 3})                             | ArrayList [1, 2, 3]
        return s:sizes({})                                    | ArrayList []
        return s:collect({'x', {'y'}})                        | ArrayList [x, [y]]
        return s:keyed({a = {1, 2}})                          | LinkedHashMap {a=[1, 2]}
        return s:keyed({'x'})                                 | LinkedHashMap {1=x}
        return s:pick({1, 2})                                 | List [1, 2]
        return s:pick({a = true})                             | Map {a=true}
        return s:pick({})                                     | List []
        local t = {} return s:sizes({t, t})                   | ArrayList [[], []]
        """)
    void luaFunctionsAndTablesBecomeWhatJavaExpects(String body, String expected) {
        assertEquals(expected, value(body));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        s:sizes({a = 1})          | cannot call org.tarnwickgroup.velmora.ValueSample.sizes with (table); candidates: sizes(List)
        s:sizes({1, 2, x = 3})    | org.tarnwickgroup.velmora.ValueSample.sizes(List): argument 1: the table is no sequence: its keys are not exactly 1 to 2, so it cannot become a list
        local t = {} t[1] = t s:sizes(t) | org.tarnwickgroup.velmora.ValueSample.sizes(List): argument 1: the table contains itself, so it cannot be copied into Java
        local t = {} t.me = {t} s:keyed(t) | org.tarnwickgroup.velmora.ValueSample.keyed(Map): argument 1: the table contains itself, so it cannot be copied into Java
        s:text(io.stdout)         | cannot call org.tarnwickgroup.velmora.ValueSample.text with (userdata); candidates: text(String), text(Supplier)
        velmora.createProxy('java.util.List', print) | cannot create a proxy for java.util.List from a function: it is not a functional interface
        velmora.createProxy('java.lang.Runnable', 1) | Invalid Argument types. Expected (string, table).
        """)
    void conversionsThatCannotBeMadeAreLuaErrors(String body, String message) {
        assertEquals(message, scriptError(body));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        return velmora.exception()                                                   | nil
        pcall(s.failIo, s) return velmora.exception():getMessage()                   | missing.txt
        return select(2, pcall(s.failIo, s))                                         | missing.txt
        pcall(s.failIo, s) return velmora.exception() == velmora.exception()         | true
        pcall(s.failIo, s) local e = velmora.exception() return velmora.instanceOf(e, 'java.io.IOException') | true
        pcall(s.failIo, s) return velmora.instanceOf(velmora.exception(), velmora.bindClass('java.io.FileNotFoundException')) | true
        pcall(s.failIo, s) return velmora.instanceOf(velmora.exception(), 'java.lang.RuntimeException') | false
        pcall(s.failIo, s) s:self() return velmora.exception()                       | nil
        pcall(function() local _ = s.numbers[9] end) return velmora.exception():getClass():getName() | java.lang.IllegalArgumentException
        pcall(velmora.bindClass, 'no.Such') return velmora.exception():getClass():getName() | java.lang.ClassNotFoundException
        return velmora.instanceOf(s, 'java.lang.Object') and not velmora.instanceOf('x', 'java.lang.String') | true
        return velmora.instanceOf(s.list, velmora.bindClass('java.util.List'))       | true
        """)
    void exceptionsOfFailedJavaCallsCanBeInspected(String body, String expected) {
        assertEquals(expected, value(body));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        velmora.instanceOf(s)              | Error. Function instanceOf expects 2 arguments.
        velmora.instanceOf(s, 'no.Such')   | no class named no.Such
        velmora.instanceOf(s, 5)           | velmora.instanceOf expects a class name or a class as its second argument, got number
        velmora.instanceOf(s, s)           | velmora.instanceOf expects a class name or a class as its second argument, got org.tarnwickgroup.velmora.ValueSample
        """)
    void instanceOfNeedsAClass(String body, String message) {
        assertEquals(message, scriptError(body));
    }
}
