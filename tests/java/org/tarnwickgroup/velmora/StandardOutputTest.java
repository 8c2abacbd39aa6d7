package org.tarnwickgroup.velmora;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.io.StringWriter;
import java.io.Writer;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Lua's standard output sent to a Java stream, in order with the host's own writes to it. */
class StandardOutputTest {
    @TempDir
    Path dir;

    private static void run(LuaState L, String chunk) {
        assertEquals(0, L.LdoString(chunk), () -> L.toString(-1));
    }

    @Test
    void everyWriterOfAFullStateKeepsItsOrderWithJava() {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        PrintStream out = new PrintStream(bytes, false, UTF_8);
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            LuaStateFactory.redirectOutput(L, out);
            L.pushJavaObject(out);
            L.setGlobal("out");
            run(L, String.join("\n",
                    "print('lua 1', 2, nil, true)",
                    "out:print('java 2 ')",
                    "io.write('a', 1.5, 'é') out:print('b') io.stdout:write('c') out:print('d')",
                    "io.output():write('e') print(io.write('f'), io.type(io.stdout), tostring(io.stdout))",
                    "print(io.stdout:flush(), io.stdout:setvbuf('no'), io.stdout:close())"));
        }
        assertEquals("lua 1\t2\tnil\ttrue\njava 2 a1.5ébcdeftrue\tfile\tfile (stdout)\ntrue\ttrue\tnil\tcannot close standard file\n",
                bytes.toString(UTF_8));
    }

    @Test
    void anotherDefaultOutputTakesIoWriteUntilStdoutIsBack() throws IOException {
        StringWriter out = new StringWriter();
        Path file = dir.resolve("out.txt");
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            LuaStateFactory.redirectOutput(L, out);
            L.pushString(file.toString());
            L.setGlobal("name");
            run(L, "io.write('before ') io.output(name) io.write('to the file') io.output():close()"
                    + " io.output(io.stdout) io.write('after') print()");
        }
        assertEquals("before after\n", out.toString());
        assertEquals("to the file", Files.readString(file));
    }

    @Test
    void aSandboxWritesWhereItsOptionsSay() {
        StringWriter out = new StringWriter();
        LuaOptions options = LuaOptions.builder().output(out).open(LuaOptions.Library.IO).build();
        try (LuaState L = LuaStateFactory.newLuaState(options)) {
            run(L, "print('sandboxed', 1) io.write('x', 2) io.stdout:write('\\n')");
            // Arguments are checked as Lua's own io.write checks them.
            assertEquals(1, L.LdoString("io.write({})"));
            assertEquals("[string \"io.write({})\"]:1: bad argument #1 to 'write' (string expected, got table)",
                    L.toString(-1));
        }
        assertEquals("sandboxed\t1\nx2\n", out.toString());

        StringWriter printOnly = new StringWriter();
        try (LuaState L = LuaStateFactory.newLuaState(LuaOptions.builder().output(printOnly).build())) {
            run(L, "print(io)");
        }
        assertEquals("nil\n", printOnly.toString());
    }

    @Test
    void aFailingStreamIsALuaError() {
        Writer broken = new Writer() {
            @Override
            public void write(char[] text, int offset, int length) throws IOException {
                throw new IOException("disk full");
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            LuaStateFactory.redirectOutput(L, broken);
            run(L, "ok, message = pcall(print, 'x')");
            L.getGlobal("message");
            assertEquals("cannot write: disk full", L.toString(-1));
        }
        assertThrows(NullPointerException.class, () -> LuaOptions.builder().output((Writer) null));
    }
}
