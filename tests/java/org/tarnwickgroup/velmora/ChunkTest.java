package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class ChunkTest extends LuaFixture {
    @ParameterizedTest
    @CsvSource({
        "'return 1 + 1', 0, " + LuaState.LUA_TFUNCTION,
        "'return 1 +', 3, " + LuaState.LUA_TSTRING,
        "'x = = 2', 3, " + LuaState.LUA_TSTRING,
    })
    void loadStringPushesChunkOrMessageAndRunsNothing(String chunk, int status, int type) {
        assertEquals(status, L.LloadString("ran = true " + chunk));
        assertEquals(1, L.getTop());
        assertEquals(type, L.type(1));
        L.getGlobal("ran");
        assertTrue(L.isNil(-1) != 0, "loading runs nothing");
    }

    @Test
    void doStringKeepsResultsOrOneMessage() {
        assertEquals(0, L.LdoString("return 'a', 2"));
        assertEquals(2, L.getTop());
        assertEquals("a", L.toString(1));
        assertEquals(2.0, L.toNumber(2));
        assertEquals(1, L.LdoString("error('boom', 0)"));
        assertEquals(3, L.getTop());
        assertEquals("boom", L.toString(-1));
        assertEquals(1, L.LdoString("return +"));
        assertEquals(4, L.getTop());
        assertEquals(0, L.LdoString("return 1"), "the state keeps working");
    }

    @Test
    void missingFileGivesFileStatus(@TempDir Path dir) {
        String missing = dir.resolve("missing.lua").toString();
        assertEquals(LuaState.LUA_ERRFILE, L.LloadFile(missing));
        assertTrue(L.toString(-1).startsWith("cannot open " + missing));
        assertEquals(1, L.LdoFile(missing));
        assertEquals(2, L.getTop());
    }

    @Test
    void filesLoadAndRun(@TempDir Path dir) throws Exception {
        Path script = dir.resolve("script.lua");
        Files.writeString(script, "local a, b = ... return 40 + 2");
        assertEquals(0, L.LloadFile(script.toString()));
        assertEquals(LuaState.LUA_TFUNCTION, L.type(-1));
        L.pop(1);
        assertEquals(0, L.LdoFile(script.toString()));
        assertEquals(42, L.toInteger(-1));
    }

    @Test
    void bufferPrefixLoadsOnlyThatPrefix() {
        byte[] text = "return 7 this is not Lua".getBytes(StandardCharsets.US_ASCII);
        assertEquals(0, L.LloadBuffer(text, 8, "prefix"));
        assertEquals(0, L.pcall(0, 1, 0));
        assertEquals(7, L.toInteger(-1));
        assertEquals(LuaState.LUA_ERRSYNTAX, L.LloadBuffer(text, "whole"));
        assertTrue(L.toString(-1).startsWith("[string \"whole\"]:1:"), L.toString(-1));
        assertThrows(IndexOutOfBoundsException.class, () -> L.LloadBuffer(text, text.length + 1, "x"));
        assertThrows(IndexOutOfBoundsException.class, () -> L.LloadBuffer(text, -1, "x"));
    }

    @Test
    void precompiledChunkLoadsFromBytes(@TempDir Path dir) throws Exception {
        Path dump = dir.resolve("chunk.luac");
        String write = "local f = assert(io.open([[" + dump + "]], 'wb'))"
                + " f:write(string.dump(function(x) return x * 3 end)) f:close()";
        assertEquals(0, L.LdoString(write), () -> L.toString(-1));
        byte[] bytes = Files.readAllBytes(dump);
        assertEquals(0x1B, bytes[0], "a binary chunk starts with ESC");
        assertEquals(0, L.LloadBuffer(bytes, "=dumped"));
        L.pushNumber(5);
        assertEquals(0, L.pcall(1, 1, 0));
        assertEquals(15, L.toInteger(-1));
    }

    @Test
    void nulCharacterReachesLuaAsAZeroByte() {
        assertEquals(0, L.LdoString("s = 'a\u0000b' -- comment with \u0000"));
        assertEquals(0, L.LdoString("return #s, s:byte(2), s"));
        assertEquals(3, L.toInteger(1));
        assertEquals(0, L.toInteger(2));
        assertEquals("a\u0000b", L.toString(3));
    }

    @Test
    void pcallReportsStatusAndKeepsResults() {
        assertEquals(0, L.LloadString("error({code = 7})"));
        assertEquals(LuaState.LUA_ERRRUN, L.pcall(0, 0, 0));
        assertEquals(1, L.getTop());
        assertEquals(LuaState.LUA_TTABLE, L.type(1));
        L.pop(1);
        assertEquals(0, L.LloadString("return 1, 2, 3"));
        assertEquals(0, L.pcall(0, LuaState.LUA_MULTRET, 0));
        assertEquals(3, L.getTop());
        L.setTop(0);
        assertEquals(0, L.LdoString("return debug.traceback"));
        assertEquals(0, L.LloadString("error('deep')"));
        assertEquals(LuaState.LUA_ERRRUN, L.pcall(0, 0, 1));
        assertTrue(L.toString(-1).contains("stack traceback:"), "the message handler ran");
        assertThrows(IllegalArgumentException.class, () -> L.pcall(5, 0, 0));
    }

    @Test
    void callThatRaisesBecomesLuaExceptionAndLosesNothingElse() {
        L.pushString("below");
        assertEquals(0, L.LloadBuffer("return function(a, b) error('bad ' .. a .. b) end".getBytes(StandardCharsets.UTF_8), "=fn"));
        L.call(0, 1);
        L.pushString("x");
        L.pushNumber(1);
        LuaException e = assertThrows(LuaException.class, () -> L.call(2, 1));
        assertEquals("fn:1: bad x1", e.getMessage());
        assertEquals(LuaState.LUA_ERRRUN, e.getStatus());
        assertEquals(1, L.getTop(), "the function and its arguments are gone");
        assertEquals("below", L.toString(1));
        assertEquals(0, L.LdoString("return function(...) return select('#', ...), ... end"));
        L.pushNumber(4);
        L.call(1, LuaState.LUA_MULTRET);
        assertEquals(3, L.getTop());
        assertEquals(1, L.toInteger(2));
        assertEquals(4, L.toInteger(3));
    }

    @Test
    void singleOpenersKeepTheStackAndOpenTheirLibrary() {
        try (LuaState bare = LuaState.open()) {
            bare.pushString("marker");
            String[][] libraries = {
                {"base", "coroutine"}, {"package", "package"}, {"table", "table"}, {"io", "io"},
                {"os", "os"}, {"string", "string"}, {"math", "math"}, {"debug", "debug"},
            };
            for (String[] library : libraries) {
                switch (library[0]) {
                    case "base": bare.openBase(); break;
                    case "package": bare.openPackage(); break;
                    case "table": bare.openTable(); break;
                    case "io": bare.openIo(); break;
                    case "os": bare.openOs(); break;
                    case "string": bare.openString(); break;
                    case "math": bare.openMath(); break;
                    default: bare.openDebug(); break;
                }
                assertEquals(1, bare.getTop(), library[0]);
                bare.getGlobal(library[1]);
                assertEquals(LuaState.LUA_TTABLE, bare.type(-1), library[1]);
                bare.pop(1);
            }
            assertEquals(0, bare.LdoString("assert(print and require and string.format)"));
        }
    }

    @Test
    void nullArgumentsAreRefused() {
        assertThrows(NullPointerException.class, () -> L.LdoString(null));
        assertThrows(NullPointerException.class, () -> L.LloadBuffer(null, "x"));
        assertThrows(NullPointerException.class, () -> L.LloadFile(null));
    }
}
