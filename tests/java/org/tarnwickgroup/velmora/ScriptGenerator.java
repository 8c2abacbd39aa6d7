package org.tarnwickgroup.velmora;

import java.util.Random;

/**
 * Makes a random Lua program from a seed: proxies of a few Java classes, the velmora functions,
 * errors, coroutines, metatables, finalisers and strings, each statement under pcall. Every
 * program is bounded: loops run at most a few dozen times, nesting is shallow, recursion ends
 * at a fixed depth or in a stack overflow that pcall catches, and strings stay small.
 */
final class ScriptGenerator {
    /** What every program starts with: the objects that statements use. */
    static final String PRELUDE = """
            local Math = velmora.bindClass('java.lang.Math')
            local Sample = velmora.bindClass('org.tarnwickgroup.velmora.InteropSample')
            local list = velmora.newInstance('java.util.ArrayList')
            local map = velmora.newInstance('java.util.HashMap')
            local sb = velmora.newInstance('java.lang.StringBuilder', 'fuzz')
            local sample = velmora.newInstance('org.tarnwickgroup.velmora.InteropSample', 3)
            local co = coroutine.create(function(...) coroutine.yield(...) end)
            local u = newproxy(true)
            local t = {1, 2, x = 'y'}
            local function fresh() return velmora.newInstance('java.lang.StringBuilder', 'fresh') end
            """;

    private static final String[] VALUES = {
        "1", "-1", "0", "3", "2^31", "2^53", "-2^63", "0/0", "1/0", "0.5", "'x'", "''", "'a\\0b'", "'12'",
        "true", "false", "nil", "{}", "t", "print", "list", "map", "sb", "Math", "Sample", "sample", "co",
        // The shared builder's text is cut short: appended to the builder itself in a loop, it
        // would double it until memory runs out, a bomb that says nothing of the bridge.
        "u", "fresh()", "string.rep('ab', 50)", "tostring(sb):sub(1, 16)", "velmora", "coroutine.running()",
    };

    private static final String[] CLASSES = {
        "'java.util.ArrayList'", "'java.util.HashMap'", "'java.lang.StringBuilder'", "'java.lang.Math'",
        "'org.tarnwickgroup.velmora.InteropSample'", "'java.lang.Runnable'", "'no.such.Class'", "''",
        "'java.lang.String'", "'java.lang.Integer'", "'int'", "'[Ljava.lang.Object;'",
    };

    private static final String[] INTERFACES = {
        "java.lang.Runnable", "java.util.function.Supplier", "java.util.function.Function",
        "java.util.Comparator", "java.util.function.Consumer", "java.lang.Comparable",
    };

    private static final String[] PATTERNS = {
        "'a'", "'%a+'", "'(%w+)=(%w+)'", "'%'", "'[a'", "'(()'", "'%b()'", "'%f[%w]%w+'", "'.-'", "'^(.*)$'",
    };

    private static final String[] CALLS = {
        "list:add(V)", "list:add(V, V)", "list:get(V)", "list:remove(V)", "list:size()", "list:clear()",
        "list:contains(V)", "list:set(V, V)", "list:toArray()", "list:iterator():hasNext()",
        "map:put(V, V)", "map:get(V)", "map:remove(V)", "map:containsKey(V)", "map:keySet():size()",
        "sb:append(V)", "sb:insert(V, V)", "sb:reverse()", "sb:toString()", "sb:setLength(V)", "sb:charAt(V)",
        "Math:max(V, V)", "Math:abs(V)", "Math:floorDiv(V, V)", "Math:sqrt(V)", "Math.PI", "Math:random()",
        "sample:pick(V)", "sample:narrow(V)", "sample:describe(V)", "Sample:join(V, V, V)", "sample:fail()",
        "sample.count = V", "sample.label = V", "sample.label", "Sample.NAME", "Sample.created", "sample.nothing",
        "sample:nothing()", "V:toString()", "V:hashCode()", "V:equals(V)", "V:getClass():getName()",
        "velmora.bindClass(C)", "velmora.bindClass(V)", "velmora.new(velmora.bindClass(C), V)", "velmora.new(V)",
        "velmora.newInstance(C, V)", "velmora.newInstance(V)", "velmora.loadLib(V, V)",
        "velmora.loadLib('org.tarnwickgroup.velmora.InteropSample', 'open')",
        "velmora.createProxy(V, V)", "velmora.createProxy(C, {})",
        "callBack(F)", "callBack(V)",
    };

    private final Random random;
    private final StringBuilder out = new StringBuilder(PRELUDE);
    private int depth;

    private ScriptGenerator(long seed) {
        random = new Random(seed);
    }

    /** The program of the seed. */
    static String program(long seed) {
        ScriptGenerator generator = new ScriptGenerator(seed);
        int statements = 5 + generator.random.nextInt(25);
        for (int i = 0; i < statements; i++) {
            generator.out.append("pcall(function() ").append(generator.statement()).append(" end)\n");
        }
        return generator.out.toString();
    }

    private String pick(String[] choices) {
        return choices[random.nextInt(choices.length)];
    }

    private int small() {
        return random.nextInt(20);
    }

    private String value() {
        return pick(VALUES);
    }

    /** A call from CALLS with its placeholders filled: V a value, C a class name, F a function. */
    private String call() {
        String template = pick(CALLS);
        StringBuilder filled = new StringBuilder();
        for (char c : template.toCharArray()) {
            switch (c) {
                case 'V' -> filled.append('(').append(value()).append(')');
                case 'C' -> filled.append(pick(CLASSES));
                case 'F' -> filled.append(function());
                default -> filled.append(c);
            }
        }
        String text = filled.toString();
        return text.contains("=") && !text.contains("==") ? text : "local _ = " + text;
    }

    /** A function literal whose body is a statement, raising or yielding now and then. */
    private String function() {
        return switch (random.nextInt(4)) {
            case 0 -> "function(...) error(" + value() + ") end";
            case 1 -> "function(...) coroutine.yield(...) return " + value() + " end";
            default -> "function(...) " + nested() + " return " + value() + " end";
        };
    }

    /** A statement, or a plain call once nesting is deep enough. */
    private String nested() {
        if (depth >= 2) {
            return call();
        }
        depth++;
        try {
            return statement();
        } finally {
            depth--;
        }
    }

    private String statement() {
        return switch (random.nextInt(25)) {
            case 0 -> "for i = 1, " + small() + " do " + nested() + " end";
            case 1 -> "error(" + value() + ")";
            case 2 -> "error(" + value() + ", 0)";
            case 3 -> "error(setmetatable({}, {__tostring = " + function() + "}))";
            case 4 -> "local ok, e = pcall(" + function() + ", " + value() + ") local _ = tostring(e)";
            case 5 -> "local c = coroutine.create(" + function() + ") coroutine.resume(c, " + value()
                    + ") coroutine.resume(c, " + value() + ") local _ = coroutine.status(c)";
            case 6 -> "local w = coroutine.wrap(" + function() + ") w(" + value() + ") w()";
            case 7 -> "local c = coroutine.create(function() list:add(" + value() + ") list:forEach(velmora.createProxy("
                    + "'java.util.function.Consumer', {accept = " + function() + "})) end) coroutine.resume(c) coroutine.resume(c)";
            case 8 -> "local m = setmetatable({}, {__index = " + function() + ", __newindex = " + function()
                    + ", __tostring = " + function() + ", __call = " + function() + "}) local _ = m.x m.y = "
                    + value() + " tostring(m) m(" + value() + ")";
            case 9 -> "getmetatable(newproxy(true)).__gc = " + function() + " collectgarbage()";
            case 10 -> "local o = fresh() getmetatable(o).__gc = " + pick(new String[] {"nil", "print", "error"})
                    + " o = nil collectgarbage()";
            case 11 -> "local o = fresh() getmetatable(o).__gc(o) local _ = o:toString()";
            case 12 -> "debug.setmetatable(newproxy(false), getmetatable(" + pick(new String[] {"list", "Math", "sb"})
                    + ")) local v = " + value() + " debug.setmetatable(v, getmetatable(sb)) local _ = v:toString()";
            case 13 -> "local p = velmora.createProxy('" + pick(INTERFACES) + "', {run = " + function() + ", get = "
                    + function() + ", apply = " + function() + ", compare = " + function() + ", accept = "
                    + function() + ", compareTo = " + function() + "}) local _ = " + pick(new String[] {
                        "p:run()", "p:get()", "p:apply(" + value() + ")", "p:compare(1, 2)", "p:accept(p)",
                        "p:compareTo(p)", "list:sort(p)", "tostring(p)", "p:hashCode()", "p:equals(p)"});
            case 14 -> "local s = string.rep(" + value() + ", " + small() + ") local _ = s:"
                    + pick(new String[] {"find", "match", "gsub", "gmatch"}) + "(" + pick(PATTERNS)
                    + (random.nextBoolean() ? ", " + value() : "") + ")";
            case 15 -> "local _ = string.format(" + pick(new String[] {"'%d'", "'%s %s'", "'%q'", "'%5.2f'", "'%'"})
                    + ", " + value() + ", " + value() + ")";
            case 16 -> "local _ = " + value() + " .. " + value() + " local _ = #" + value();
            case 17 -> "local function f(n) if n > 0 then return f(n - 1) end " + nested() + " end f(" + small() * 10 + ")";
            case 18 -> "local function f() return 1 + f() end f()";
            case 19 -> "collectgarbage(" + pick(new String[] {"", "'step'", "'count'"}) + ")";
            case 20 -> "local _ = callBack(function() " + nested() + " end)";
            case 21 -> "local _ = string.gsub('a' .. " + value() + ", " + pick(PATTERNS) + ", " + function() + ")";
            case 22 -> "local function g() return (string.gsub('a', 'a', g)) end g()";
            case 23 -> "local n, r = 0 r = velmora.createProxy('java.lang.Runnable', {run = function() n = n + 1 "
                    + nested() + " if n < " + small() * 5 + " then r:run() end end}) r:run()";
            default -> call();
        };
    }
}
