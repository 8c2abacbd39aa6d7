package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Within an allowed package, the policy refuses the classes and members that reach files,
 * processes, threads, class loading and the network unless the host names them; the preset of
 * common classes gives scripts what they usually need and nothing of those.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
class PolicyPowersTest {
    private LuaState L;

    @AfterEach
    void closeState() {
        if (L != null) {
            L.close();
        }
    }

    private String outcome(LuaOptions.Builder options, String chunk) {
        L = LuaStateFactory.newLuaState(options.build());
        try (LuaLock held = L.lock()) {
            int status = L.LdoString(chunk);
            String text = (status == 0 ? "ok " : "") + L.toString(-1);
            L.setTop(0);
            return text;
        }
    }

    private static String quoted(Path path) {
        return "'" + path.toString().replace("\\", "\\\\").replace("'", "\\'") + "'";
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "java.util.Formatter | return velmora.bindClass('java.util.Formatter')(%s)",
        "java.util.Formatter with a charset | return velmora.bindClass('java.util.Formatter')(%s, 'UTF-8')",
        "java.io.PrintStream | return velmora.bindClass('java.io.PrintStream')(%s)",
        "java.io.PrintWriter | return velmora.bindClass('java.io.PrintWriter')(%s)",
    })
    void constructorsTakingAFileNameAreRefused(String name, String chunk, @TempDir Path directory)
            throws Exception {
        Path file = directory.resolve("written");
        String text = outcome(LuaOptions.builder().allowPackages("java.util", "java.io"),
                chunk.formatted(quoted(file)));
        assertTrue(text.contains("is denied"), text);
        assertFalse(Files.exists(file), "the file was made");
    }

    @Test
    void aClassNamedByTheHostKeepsThoseMembers(@TempDir Path directory) {
        Path file = directory.resolve("written");
        assertEquals("ok made", outcome(LuaOptions.builder().allowClasses("java.util.Formatter"),
                "local f = velmora.bindClass('java.util.Formatter')(" + quoted(file) + ")"
                        + " f:close() return 'made'"));
        assertTrue(Files.exists(file));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "java.util | java.util.Timer | velmora.newInstance('java.util.Timer')",
        "java.util | java.util.TimerTask | velmora.bindClass('java.util.TimerTask')",
        "java.util | java.util.ServiceLoader | velmora.bindClass('java.util.ServiceLoader')",
        "java.util.concurrent | java.util.concurrent.Executors | velmora.bindClass('java.util.concurrent.Executors')",
        "java.util.concurrent | java.util.concurrent.ThreadPoolExecutor | velmora.bindClass('java.util.concurrent.ThreadPoolExecutor')",
        "java.util.concurrent | java.util.concurrent.ForkJoinPool | velmora.bindClass('java.util.concurrent.ForkJoinPool')",
        "java.util.concurrent | java.util.concurrent.CompletableFuture | velmora.bindClass('java.util.concurrent.CompletableFuture')",
        "java.util.prefs | java.util.prefs.Preferences | velmora.bindClass('java.util.prefs.Preferences')",
        "java.util.logging | java.util.logging.FileHandler | velmora.bindClass('java.util.logging.FileHandler')",
        "java.util.logging | java.util.logging.LogManager | velmora.bindClass('java.util.logging.LogManager')",
        "java.io | java.io.File | velmora.newInstance('java.io.File', '/')",
        "java.io | java.io.FileOutputStream | velmora.bindClass('java.io.FileOutputStream')",
        "java.net | java.net.Socket | velmora.bindClass('java.net.Socket')",
        "java.net | java.net.URL | velmora.bindClass('java.net.URL')",
        "java.nio.file | java.nio.file.Files | velmora.bindClass('java.nio.file.Files')",
    })
    void classesThatReachOutsideAreRefusedWithinAnAllowedPackage(String allowed, String refused,
            String chunk) {
        assertEquals("access to class " + refused + " is denied",
                outcome(LuaOptions.builder().allowPackages(allowed), "return " + chunk));
    }

    @Test
    void theRestOfAnAllowedPackageStaysUsable() {
        assertEquals("ok 1 2 x=3 [b, a]", outcome(LuaOptions.builder().allowPackages("java.util"),
                """
                local s = velmora.newInstance('java.util.Scanner', '1 2')
                local f = velmora.newInstance('java.util.Formatter')
                local list = velmora.newInstance('java.util.ArrayList')
                list:add('b') list:add('a')
                return s:nextInt() .. ' ' .. s:nextInt() .. ' ' .. f:format('x=%d', 3):toString()
                    .. ' ' .. list:toString()"""));
    }

    @Test
    void aMemberTakingAPathIsRefusedUnlessItsClassIsNamed(@TempDir Path directory) throws Exception {
        Path file = Files.writeString(directory.resolve("secret"), "42");
        LuaOptions.Builder options = LuaOptions.builder().allowPackages("java.util")
                .allowClasses("java.nio.file.Path");
        L = LuaStateFactory.newLuaState(options.build());
        L.pushJavaObject(file);
        L.setGlobal("path");
        try (LuaLock held = L.lock()) {
            assertEquals(1, L.LdoString("return velmora.newInstance('java.util.Scanner', path):nextInt()"));
            assertTrue(L.toString(-1).startsWith("access to constructor java.util.Scanner(java.nio.file.Path)"
                    + " is denied"), L.toString(-1));
        }
    }

    @Test
    void thePresetAdmitsWhatScriptsUsuallyNeed() {
        assertEquals("ok 7 ab 2020-01-02 3.14 [1, 2] 5 PT1H",
                outcome(LuaOptions.builder().allowCommonClasses(), """
                local Math = velmora.bindClass('java.lang.Math')
                local sb = velmora.newInstance('java.lang.StringBuilder')
                sb:append('a'):append('b')
                local LocalDate = velmora.bindClass('java.time.LocalDate')
                local fmt = velmora.newInstance('java.text.DecimalFormat', '0.00')
                local list = velmora.newInstance('java.util.ArrayList')
                list:add(1) list:add(2)
                local map = velmora.newInstance('java.util.HashMap')
                map:put('k', 5)
                local Duration = velmora.bindClass('java.time.Duration')
                return Math:max(3, 7) .. ' ' .. sb:toString() .. ' ' .. LocalDate:of(2020, 1, 1):plusDays(1):toString()
                    .. ' ' .. fmt:format(3.14159) .. ' ' .. list:toString() .. ' ' .. map:get('k')
                    .. ' ' .. Duration:ofMinutes(60):toString()"""));
    }

    @ParameterizedTest
    @CsvSource({"java.util.Timer", "java.util.Formatter", "java.io.File", "java.lang.Thread",
        "java.util.concurrent.Executors", "java.util.ServiceLoader"})
    void thePresetRefusesWhatReachesOutside(String refused) {
        assertEquals("access to class " + refused + " is denied", outcome(
                LuaOptions.builder().allowCommonClasses(), "return velmora.bindClass('" + refused + "')"));
    }
}
