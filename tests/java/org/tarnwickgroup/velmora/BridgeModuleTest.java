package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

class BridgeModuleTest extends LuaFixture {
    @BeforeEach
    void openVelmora() {
        L.openVelmora(LuaStateFactory.register(L));
    }

    /** Runs a chunk that returns one value and gives its text. */
    private static String run(LuaState state, String chunk) {
        assertEquals(0, state.LloadBuffer(chunk.getBytes(UTF_8), "=test"), () -> state.toString(-1));
        assertEquals(0, state.pcall(0, 1, 0), () -> state.toString(-1));
        String result = state.toString(-1);
        state.pop(1);
        return result;
    }

    @Test
    void moduleTableDescribesTheSystem() {
        int top = L.getTop();
        L.openVelmora(L.getStateIndex());
        assertEquals(top, L.getTop());
        assertEquals("Velmora|string 1.1|Velmora is a script tool for Java", run(L,
                "return velmora._NAME .. '|' .. type(velmora._VERSION) .. ' ' .. velmora._VERSION"
                + " .. '|' .. velmora._DESCRIPTION"));
        String copyright = run(L, "return velmora._COPYRIGHT");
        assertTrue(copyright.contains("2026") && copyright.contains("The Velmora authors")
                && !copyright.contains("\n"), copyright);
        assertEquals("bindClass createProxy exception instanceOf iterate loadLib new newInstance", run(L,
                "local names = {} for k, v in pairs(velmora) do"
                + " if type(v) == 'function' then names[#names + 1] = k end end"
                + " table.sort(names) return table.concat(names, ' ')"));
    }

    @Test
    void openingAgainReplacesTheIndexAndTheTable() {
        assertEquals("true", run(L, "first = velmora Cls = velmora.bindClass('java.lang.Math') return 'true'"));
        L.openVelmora(3);
        L.openVelmora(4);
        assertEquals("4 true", run(L,
                "return debug.getregistry().VelmoraStateIndex .. ' ' .. tostring(first ~= velmora)"));
        L.openVelmora(L.getStateIndex());
        assertEquals("2", run(L, "return Cls:abs(-2)"), "a class proxy outlives its module table");
        try (LuaState second = LuaStateFactory.newLuaState()) {
            second.openLibs();
            assertEquals(String.valueOf(second.getStateIndex()),
                    run(second, "return debug.getregistry().VelmoraStateIndex"));
            assertEquals("3", run(second, "return velmora.bindClass('java.lang.Math'):max(2, 3)"));
        }
    }

    @Test
    void failedInstallationReachesJavaAndKeepsTheState() {
        assertEquals("locked", run(L, "Cls = velmora.bindClass('java.lang.Math') velmora = nil"
                + " setmetatable(_G, {__newindex = function() error('locked', 0) end}) return 'locked'"));
        int top = L.getTop();
        LuaException e = assertThrows(LuaException.class, () -> L.openVelmora(L.getStateIndex()));
        assertEquals("locked", e.getMessage());
        assertEquals(top, L.getTop());
        assertEquals("3 nil", run(L, "return Cls:max(2, 3) .. ' ' .. tostring(velmora)"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', quoteCharacter = '"', textBlock = """
        velmora.bindClass()                         | test:1: Error. Function javaBindClass received 0 arguments, expected 1.
        velmora.bindClass('a', 'b')                 | test:1: Error. Function javaBindClass received 2 arguments, expected 1.
        velmora.bindClass({})                       | Invalid parameter type. String expected.
        velmora.bindClass(42)                       | 42
        velmora.bindClass('no.such.Type')           | no.such.Type
        velmora.new()                               | Error. Invalid number of parameters.
        velmora.new({})                             | Argument not a valid Java Class.
        velmora.newInstance()                       | Invalid parameter type. String expected as first parameter.
        velmora.loadLib('a')                        | Error. Invalid number of parameters.
        velmora.loadLib('a', {})                    | Invalid parameter. Strings expected.
        velmora.createProxy('a')                    | Error. Function createProxy expects 2 arguments.
        velmora.createProxy('a', 1)                 | Invalid Argument types. Expected (string, table).
        debug.getregistry().VelmoraStateIndex = nil velmora.newInstance() | Invalid parameter type. String expected as first parameter.
        debug.getregistry().VelmoraStateIndex = 0/0 velmora.newInstance('x') | no class named x
        """)
    void moduleFunctionsCheckTheirArguments(String statements, String message) {
        assertEquals(message, run(L, "local ok, e = pcall(function() " + statements + " end)"
                + " assert(not ok, 'no error') return e"));
    }

    @ParameterizedTest
    @ValueSource(strings = {"%d + 0.9", "'%d'"})
    void stateIndexIsReadAsANumberAndTruncated(String stored) {
        String index = String.format(stored, L.getStateIndex());
        assertEquals("2", run(L, "debug.getregistry().VelmoraStateIndex = " + index
                + " return velmora.bindClass('java.lang.Math'):max(1, 2)"));
    }

    @Test
    void objectProxyOfAnObjectIsNoClass() {
        L.pushJavaObject("text");
        L.setGlobal("obj");
        assertEquals("Argument not a valid Java Class.",
                run(L, "return select(2, pcall(velmora.new, obj))"));
    }

    // ------------------------------------------------------------------------------------------
    // Behaviour that needs a fresh process.

    /** Runs in a child VM: "unbound" uses proxies before any state opened the module. */
    public static final class Child {
        public static void main(String[] args) {
            try (LuaState state = LuaState.open()) {
                state.openBase();
                state.pushJavaFunction(() -> 0);
                System.out.println("isJavaFunction " + state.isJavaFunction(-1));
                state.setGlobal("f");
                if (args[0].equals("unbound")) {
                    state.LdoString("return select(2, pcall(f))");
                    System.out.println(state.toString(-1));
                } else {
                    state.openVelmora(7);
                    System.out.println("survived");
                }
            }
        }
    }

    private static Path jarOf(Class<?> cls) throws Exception {
        return Path.of(cls.getProtectionDomain().getCodeSource().getLocation().toURI());
    }

    private static void unpackWithout(Path jar, Path target, String skipped) throws IOException {
        try (ZipInputStream in = new ZipInputStream(Files.newInputStream(jar))) {
            for (ZipEntry entry; (entry = in.getNextEntry()) != null; ) {
                Path file = target.resolve(entry.getName());
                if (entry.isDirectory() || entry.getName().equals(skipped)) {
                    continue;
                }
                Files.createDirectories(file.getParent());
                Files.copy(in, file);
            }
        }
    }

    private record Outcome(int status, String out, String err) {}

    private static Outcome runChild(String classPath, String mode) throws Exception {
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "--enable-native-access=ALL-UNNAMED",
                "-Dvelmora.library.path=" + System.getProperty("velmora.library.path"),
                "-cp", classPath, Child.class.getName(), mode));
        Process process = new ProcessBuilder(command).start();
        process.getOutputStream().close();
        try (InputStream out = process.getInputStream(); InputStream err = process.getErrorStream()) {
            assertTrue(process.waitFor(60, TimeUnit.SECONDS), "the child VM hangs");
            return new Outcome(process.exitValue(), new String(out.readAllBytes(), UTF_8),
                    new String(err.readAllBytes(), UTF_8));
        }
    }

    @Test
    void bridgeBeforeAnyInstallationRefusesCleanly() throws Exception {
        String classPath = jarOf(LuaState.class) + File.pathSeparator + jarOf(Child.class);
        Outcome outcome = runChild(classPath, "unbound");
        assertEquals(new Outcome(0,
                "isJavaFunction false\nJava functions cannot be called before the velmora module is opened.\n",
                ""), outcome);
    }

    @Test
    void missingCallbackClassEndsTheProcess(@TempDir Path classes) throws Exception {
        unpackWithout(jarOf(LuaState.class), classes, "org/tarnwickgroup/velmora/VelmoraAPI.class");
        String classPath = classes + File.pathSeparator + jarOf(Child.class);
        Outcome outcome = runChild(classPath, "fatal");
        assertEquals(new Outcome(1, "isJavaFunction false\n", "Could not find VelmoraAPI class\n"),
                outcome);
    }
}
