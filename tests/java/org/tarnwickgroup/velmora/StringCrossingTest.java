package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledIf;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Strings cross whole in both directions: zero bytes, supplementary characters, unpaired
 * surrogates and long text, through every native that takes or gives text.
 */
class StringCrossingTest extends LuaFixture {

    /** The bytes of the string at the top, in hex, as Lua sees them. */
    private String luaBytes() {
        L.setGlobal("s");
        return result("return (s:gsub('.', function(c) return ('%02x'):format(c:byte()) end))");
    }

    static Stream<Arguments> javaStrings() {
        return Stream.of(
                Arguments.of("a\0b", "610062"),
                Arguments.of("\0", "00"),
                Arguments.of("", ""),
                Arguments.of("é€", "c3a9e282ac"),
                Arguments.of("\uD83D\uDE00", "f09f9880"),
                Arguments.of("\uD800", "eda080"),
                Arguments.of("x\uDC00y", "78edb08079"),
                Arguments.of("\uDC00\uD800", "edb080eda080"),
                Arguments.of("\uDBFF\uDFFF", "f48fbfbf"));
    }

    @ParameterizedTest
    @MethodSource("javaStrings")
    void javaStringsReachLuaAsUtf8AndComeBackWhole(String text, String hex) {
        L.pushString(text);
        assertEquals(text, L.toString(-1));
        assertEquals(hex.length() / 2, L.strlen(-1));
        assertEquals(hex, luaBytes());
    }

    /** Long text takes the heap; a pair or a lone surrogate may straddle a slice of 512 units. */
    static Stream<String> longJavaStrings() {
        return Stream.of("x".repeat(100_000), "é".repeat(100_000), "\uD83D\uDE00".repeat(50_000),
                "\0".repeat(5000), "x".repeat(511) + "\uD83D\uDE00" + "y", "x".repeat(511) + "\uD800",
                "x".repeat(511) + "\uD800x", "x".repeat(1023) + "\uDBFF\uDFFF");
    }

    @ParameterizedTest
    @MethodSource("longJavaStrings")
    void longJavaStringsRoundTrip(String text) {
        L.pushString(text);
        assertEquals(text, L.toString(-1));
        assertEquals(utf8Length(text), L.strlen(-1));
    }

    /** UTF-8 length with a lone surrogate taking three bytes. */
    private static int utf8Length(String text) {
        int length = 0;
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            boolean pair = Character.isHighSurrogate(c) && i + 1 < text.length()
                    && Character.isLowSurrogate(text.charAt(i + 1));
            length += c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
            i += pair ? 1 : 0;
        }
        return length;
    }

    static Stream<Arguments> luaStrings() {
        return Stream.of(
                Arguments.of("'a\\0b'", "a\0b"),
                Arguments.of("'\\0'", "\0"),
                Arguments.of("'\\240\\159\\152\\128'", "\uD83D\uDE00"),
                Arguments.of("'\\237\\160\\128'", "\uD800"),
                Arguments.of("'\\255'", "\uFFFD"),
                Arguments.of("'a\\255b\\0'", "a\uFFFDb\0"),
                Arguments.of("'\\240\\159\\152'", "\uFFFD\uFFFD\uFFFD"),
                Arguments.of("'\\244\\144\\128\\128'", "\uFFFD"),
                Arguments.of("'\\192\\128'", "\0"),
                Arguments.of("'\\195'", "\uFFFD"),
                Arguments.of("('\\0'):rep(1000)", "\0".repeat(1000)),
                Arguments.of("('a\\255'):rep(1000)", "a\uFFFD".repeat(1000)),
                Arguments.of("('\\240\\159\\152\\128'):rep(1000)", "\uD83D\uDE00".repeat(1000)),
                Arguments.of("('x'):rep(100000)", "x".repeat(100_000)));
    }

    @ParameterizedTest
    @MethodSource("luaStrings")
    void luaStringsReachJavaWhole(String expression, String expected) {
        assertEquals(expected, result("return " + expression));
        assertEquals(0, L.LdoString("return " + expression));
        assertEquals(expected, L.LcheckString(-1));
        assertEquals(expected, L.LoptString(-1, "default"));
        LuaException error = assertThrows(LuaException.class, () -> {
            L.LloadString("error(" + expression + ", 0)");
            L.call(0, 0);
        });
        assertEquals(expected, error.getMessage());
    }

    @Test
    void errorMessagesKeepEverythingAfterAZeroByte() {
        assertEquals(1, L.LdoString("error('before\\0after', 0)"));
        assertEquals("before\0after", L.toString(-1));
        L.setTop(0);
        L.pushString("x\0y");
        assertEquals("bad argument #1 (x\0y)",
                assertThrows(LuaException.class, () -> L.LargError(1, "x\0y")).getMessage());
        assertEquals("bad argument #1 (t\0u expected, got string)",
                assertThrows(LuaException.class, () -> L.Ltyperror(1, "t\0u")).getMessage());
        assertEquals("stack overflow (m\0n)",
                assertThrows(LuaException.class, () -> L.LcheckStack(1 << 30, "m\0n")).getMessage());
        assertEquals(1, L.getTop());
    }

    @Test
    void chunksWithZeroBytesLoadWholeAndKeepTheirNames() {
        assertEquals(0, L.LdoString("return 'a\0b', 2"));
        assertEquals("a\0b", L.toString(1));
        assertEquals(2, L.toInteger(2));
        assertEquals(0, L.LloadString("return #'\0\0\0'"));
        L.call(0, 1);
        assertEquals(3, L.toInteger(-1));
        assertEquals(1, L.LdoString("error('x')"));
        assertEquals("[string \"error('x')\"]:1: x", L.toString(-1));
        assertEquals(LuaState.LUA_ERRSYNTAX, L.LloadString("x = \0"));
        assertEquals("[string \"x = \"]:1: unexpected symbol", L.toString(-1), "the zero byte is read as a token, not as the end");
    }

    static Stream<String> keys() {
        return Stream.of("a\0b", "\0", "", "\uD83D\uDE00", "k".repeat(1000) + "\0");
    }

    @ParameterizedTest
    @MethodSource("keys")
    void fieldAndGlobalKeysKeepZeroBytes(String key) {
        for (String table : List.of("{}", "setmetatable({}, {__index = function() end})")) {
            assertEquals(0, L.LdoString("return " + table));
            L.pushNumber(1);
            L.setField(1, key);
            L.pushNumber(2);
            L.setField(1, key + "z");
            L.getField(1, key);
            assertEquals(1, L.toInteger(-1));
            L.pushValue(1);
            L.setGlobal("t");
            L.pushString(key);
            L.setGlobal("k");
            assertEquals("1 2 2", result("local n = 0 for _ in pairs(t) do n = n + 1 end"
                    + " return t[k] .. ' ' .. t[k .. 'z'] .. ' ' .. n"));
            L.pushNumber(3);
            L.setGlobal(key);
            L.getGlobal(key);
            assertEquals(3, L.toInteger(-1));
            assertEquals("3", result("return _G[k]"));
            L.setTop(0);
        }
    }

    @Test
    void keysReachMetamethodsWhole() {
        assertEquals(0, L.LdoString("seen = {} return setmetatable({}, {"
                + "__index = function(_, key) return key end,"
                + "__newindex = function(_, key, value) seen[#seen + 1] = key end})"));
        L.getField(1, "a\0b");
        assertEquals("a\0b", L.toString(-1));
        L.pushNumber(1);
        L.setField(1, "c\0d");
        assertEquals("c\0d", result("return seen[1]"));
    }

    @Test
    void auxiliaryNativesTakeNamesWhole() {
        assertEquals(1, L.LnewMetatable("m\0x"));
        assertEquals(1, L.LnewMetatable("m"));
        assertEquals(0, L.LnewMetatable("m\0x"));
        L.LgetMetatable("m\0x");
        assertEquals(1, L.rawequal(1, -1));
        L.setTop(0);
        assertEquals(0, L.LdoString("return setmetatable({}, {['__x\\0y'] = function() return 'called' end,"
                + " __x = 'short'})"));
        assertEquals(1, L.LgetMetaField(1, "__x"));
        assertEquals("short", L.toString(-1));
        L.pop(1);
        assertEquals(1, L.LcallMeta(1, "__x\0y"));
        assertEquals("called", L.toString(-1));
        L.setTop(0);
        assertEquals("a--b--\uD83D\uDE00", L.Lgsub("a\0b\0\uD83D\uDE00", "\0", "--"));
        assertEquals("x\0y", L.Lgsub("x\uD83D\uDE00y", "\uD83D\uDE00", "\0"));
        assertEquals("a\0b", L.Lgsub("a\0b", "", "z"));
        L.setTop(0);
        assertNull(L.LfindTable(LuaState.LUA_GLOBALSINDEX, "p\0q.r", 0));
        assertEquals(LuaState.LUA_TTABLE, L.type(-1));
        assertEquals("table nil", result("return type(_G['p\\0q'].r) .. ' ' .. tostring(_G.p)"));
        L.setTop(0);
        L.pushNumber(1);
        L.setGlobal("n");
        assertEquals("n.y\0z", L.LfindTable(LuaState.LUA_GLOBALSINDEX, "n.y\0z", 0));
        assertEquals(0, L.getTop());
    }

    static Stream<Arguments> namesThatCannotHoldAZero() {
        return Stream.of(
                Arguments.of("LloadFile", (Consumer<LuaState>) s -> s.LloadFile("file\0.lua"),
                        "a file name cannot hold a NUL character"),
                Arguments.of("LdoFile", (Consumer<LuaState>) s -> s.LdoFile("file\0.lua"),
                        "a file name cannot hold a NUL character"),
                Arguments.of("LloadBuffer", (Consumer<LuaState>) s -> s.LloadBuffer(new byte[] {'x'}, "n\0m"),
                        "a chunk name cannot hold a NUL character"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("namesThatCannotHoldAZero")
    void namesWithAZeroAreRefused(String name, Consumer<LuaState> operation, String message) {
        L.pushNumber(7);
        assertEquals(message, assertThrows(IllegalArgumentException.class, () -> operation.accept(L)).getMessage());
        assertEquals(1, L.getTop());
    }

    private static final List<String> OUT_OF_MEMORY_OPERATIONS = List.of("pushString(String)",
            "pushString(byte[])", "LloadBuffer bytes", "LloadBuffer name", "LloadString", "LdoString",
            "LloadFile", "LdoFile", "getField", "setField", "getGlobal", "setGlobal", "LnewMetatable",
            "LgetMetatable", "LgetMetaField", "LcallMeta", "Lgsub text", "Lgsub pattern",
            "Lgsub replacement", "LfindTable", "LargError", "Ltyperror",
            "LcheckStack", "toString", "LcheckString", "error message");

    /** Runs in a child VM in which malloc refuses 64 MiB and more. */
    public static final class OutOfMemoryChild {
        private static final String BIG = "x".repeat(70 << 20);
        private static final byte[] BIG_BYTES = new byte[70 << 20];

        private static final Map<String, Consumer<LuaState>> OPERATIONS = new LinkedHashMap<>();

        static {
            OPERATIONS.put("pushString(String)", s -> s.pushString(BIG));
            OPERATIONS.put("pushString(byte[])", s -> s.pushString(BIG_BYTES));
            OPERATIONS.put("LloadBuffer bytes", s -> s.LloadBuffer(BIG_BYTES, "=big"));
            OPERATIONS.put("LloadBuffer name", s -> s.LloadBuffer(new byte[] {'x'}, BIG));
            OPERATIONS.put("LloadString", s -> s.LloadString(BIG));
            OPERATIONS.put("LdoString", s -> s.LdoString(BIG));
            OPERATIONS.put("LloadFile", s -> s.LloadFile(BIG));
            OPERATIONS.put("LdoFile", s -> s.LdoFile(BIG));
            OPERATIONS.put("getField", s -> s.getField(1, BIG));
            OPERATIONS.put("setField", s -> s.setField(1, BIG));
            OPERATIONS.put("getGlobal", s -> s.getGlobal(BIG));
            OPERATIONS.put("setGlobal", s -> s.setGlobal(BIG));
            OPERATIONS.put("LnewMetatable", s -> s.LnewMetatable(BIG));
            OPERATIONS.put("LgetMetatable", s -> s.LgetMetatable(BIG));
            OPERATIONS.put("LgetMetaField", s -> s.LgetMetaField(1, BIG));
            OPERATIONS.put("LcallMeta", s -> s.LcallMeta(1, BIG));
            OPERATIONS.put("Lgsub text", s -> s.Lgsub(BIG, "x", "y"));
            OPERATIONS.put("Lgsub pattern", s -> s.Lgsub("x", BIG, "y"));
            OPERATIONS.put("Lgsub replacement", s -> s.Lgsub("x", "x", BIG));
            OPERATIONS.put("LfindTable", s -> s.LfindTable(1, BIG, 0));
            OPERATIONS.put("LargError", s -> s.LargError(1, BIG));
            OPERATIONS.put("Ltyperror", s -> s.Ltyperror(1, BIG));
            OPERATIONS.put("LcheckStack", s -> s.LcheckStack(1 << 30, BIG));
            OPERATIONS.put("toString", s -> s.toString(2));
            OPERATIONS.put("LcheckString", s -> s.LcheckString(2));
            OPERATIONS.put("error message", s -> {
                s.pushValue(3);
                s.call(0, 0);
            });
        }

        public static void main(String[] args) {
            LuaState state = LuaState.open();
            state.openLibs();
            // A table with a metatable, a string that Java decodes with 80 MB of UTF-16, and a
            // function that raises that string.
            state.LdoString("local s = ('\\255'):rep(40 * 2^20)"
                    + " return setmetatable({}, {}), s, function() error(s, 0) end");
            for (Map.Entry<String, Consumer<LuaState>> operation : OPERATIONS.entrySet()) {
                int top = state.getTop();
                String outcome;
                try {
                    operation.getValue().accept(state);
                    outcome = "no error";
                } catch (OutOfMemoryError e) {
                    outcome = "OutOfMemoryError";
                }
                System.out.println(operation.getKey() + ": " + outcome
                        + (state.getTop() == top ? "" : ", stack " + top + " -> " + state.getTop()));
                state.setTop(3);
            }
            state.pushString("still usable");
            System.out.println(state.toString(-1));
            state.close();
        }
    }

    @Test
    void failedCopiesThrowOutOfMemoryErrorAndLeaveTheStack(@TempDir Path directory) throws Exception {
        String output = ChildVm.run(directory,
                Map.of("LD_PRELOAD", System.getProperty("velmora.test.failmalloc"),
                        "VELMORA_FAIL_MALLOC_FROM", String.valueOf(64 << 20)),
                OutOfMemoryChild.class);
        StringBuilder expected = new StringBuilder();
        for (String operation : OUT_OF_MEMORY_OPERATIONS) {
            expected.append(operation).append(": OutOfMemoryError\n");
        }
        assertEquals(expected + "still usable\nexit 0\n", output);
    }

    /**
     * Runs in a child VM: a Lua string of 2^31 bytes, one more than a Java string can count,
     * through every way by which Lua text reaches Java.
     */
    public static final class TooLongChild {
        public static void main(String[] args) {
            LuaState state = LuaState.open();
            state.openLibs();
            state.LdoString("s = ('x'):rep(2^20) for i = 1, 10 do s = s .. s end collectgarbage() s = s .. s");
            state.getGlobal("s");
            List<Consumer<LuaState>> readers = List.of(s -> s.toString(1), s -> s.LcheckString(1),
                    s -> s.LoptString(1, null), s -> {
                        s.LloadString("error(s, 0)");
                        s.call(0, 0);
                    });
            for (Consumer<LuaState> reader : readers) {
                try {
                    reader.accept(state);
                    System.out.println("no error");
                } catch (LuaException e) {
                    System.out.println(e.getMessage() + ", stack " + state.getTop());
                }
            }
            state.close();
        }
    }

    /** About 5 GB of C heap for the string and its making: only where that much is free. */
    @Test
    @DisabledIf(value = Interpreter.LUAJIT, disabledReason = "LuaJIT makes no string of 2^31 bytes")
    void luaStringsTooLongForJavaAreRefusedWhole(@TempDir Path directory) throws Exception {
        long available = Files.readAllLines(Path.of("/proc/meminfo")).stream()
                .filter(line -> line.startsWith("MemAvailable:"))
                .mapToLong(line -> Long.parseLong(line.replaceAll("\\D", "")) << 10)
                .findFirst().orElse(0);
        assumeTrue(available >= 12L << 30, "needs 12 GiB of free memory");
        String refusal = "string too long for Java (2147483648 bytes), stack 1\n";
        assertEquals(refusal.repeat(4) + "exit 0\n", ChildVm.run(directory, TooLongChild.class));
    }
}
