package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Precompiled chunks on every path that loads a chunk, in each kind of state: a default state
 * loads them as the interpreter does, a state told to refuse them and a sandbox refuse them on
 * every path of scripts, and Java loads them everywhere.
 */
class BinaryChunkTest {
    @TempDir
    static Path directory;

    private LuaState L;

    /** Writes the modules: precompiled, precompiled after a '#' line, and source text. */
    @BeforeAll
    static void writeChunks() {
        try (LuaState writer = LuaStateFactory.newLuaState()) {
            writer.openLibs();
            writer.pushString(directory.toString());
            writer.setGlobal("dir");
            assertEquals("written", SandboxTest.outcome(writer, ""
                    + "local function write(name, text) local f = assert(io.open(dir .. '/' .. name .. '.lua', 'wb'))"
                    + " f:write(text) f:close() end"
                    + " local dumped = string.dump(function() return 'bin' end)"
                    + " write('bin', dumped) write('hashbin', '#!/usr/bin/lua\\n' .. dumped)"
                    + " write('text', 'return \\'text\\'') write('hashtext', '#!/usr/bin/lua\\nreturn \\'text\\'')"
                    + " return 'written'"));
        }
    }

    @AfterEach
    void closeState() {
        L.close();
    }

    private LuaState open(String kind) {
        switch (kind) {
            case "default":
                L = LuaStateFactory.newLuaState();
                L.openLibs();
                break;
            case "refusing":
                L = LuaStateFactory.newLuaState();
                L.openLibs();
                LuaLimits.refuseBinaryChunks(L);
                break;
            default:
                L = LuaStateFactory.newLuaState(
                        LuaOptions.builder().open(LuaOptions.Library.PACKAGE).build());
        }
        L.pushString(directory.toString());
        L.setGlobal("dir");
        return L;
    }

    private static final String LOADERS = ""
            + "local function run(f, err) if f then return 'ran ' .. tostring(f()) end return err end"
            + " local paths = {"
            + "   loadstring = function(m) local f = io and io.open(dir .. '/' .. m .. '.lua', 'rb')"
            + "     local text = f and f:read('*a') if f then f:close() end"
            + "     return run(loadstring(text or (m:find('bin') and string.dump(function() return 'bin' end) or 'return \\'text\\''))) end,"
            + "   load = function(m) local text = m:find('bin') and string.dump(function() return 'bin' end) or 'return \\'text\\''"
            + "     return run(load(function() local piece = text text = nil return piece end)) end,"
            + "   loadfile = function(m) if not loadfile then return 'absent' end return run(loadfile(dir .. '/' .. m .. '.lua')) end,"
            + "   dofile = function(m) if not dofile then return 'absent' end"
            + "     local ok, r = pcall(dofile, dir .. '/' .. m .. '.lua') return ok and 'ran ' .. tostring(r) or r end,"
            + "   require = function(m) package.path, package.cpath = dir .. '/?.lua', ''"
            + "     local ok, r = pcall(require, m) return ok and 'ran ' .. tostring(r) or r end,"
            + " }";

    @ParameterizedTest(name = "{0} {1} {2}")
    @CsvSource(delimiter = '|', textBlock = """
        default  | loadstring | bin      | ran bin
        default  | load       | bin      | ran bin
        default  | loadfile   | bin      | ran bin
        default  | loadfile   | hashbin  | ran bin
        default  | dofile     | bin      | ran bin
        default  | require    | bin      | ran bin
        refusing | loadstring | bin      | attempt to load a binary chunk
        refusing | load       | bin      | attempt to load a binary chunk
        refusing | loadfile   | bin      | attempt to load a binary chunk
        refusing | loadfile   | hashbin  | attempt to load a binary chunk
        refusing | dofile     | bin      | attempt to load a binary chunk
        refusing | require    | bin      | error loading module 'bin' from file 'DIR/bin.lua': attempt to load a binary chunk
        refusing | loadfile   | missing  | cannot open DIR/missing.lua: No such file or directory
        refusing | require    | missing  | module 'missing' not found: no field package.preload['missing'] no file 'DIR/missing.lua'
        sandbox  | loadstring | bin      | attempt to load a binary chunk
        sandbox  | load       | bin      | attempt to load a binary chunk
        sandbox  | loadfile   | bin      | absent
        sandbox  | dofile     | bin      | absent
        sandbox  | require    | bin      | error loading module 'bin' from file 'DIR/bin.lua': attempt to load a binary chunk
        default  | loadfile   | hashtext | ran text
        refusing | loadstring | text     | ran text
        refusing | load       | text     | ran text
        refusing | loadfile   | text     | ran text
        refusing | loadfile   | hashtext | ran text
        refusing | dofile     | text     | ran text
        refusing | require    | text     | ran text
        sandbox  | load       | text     | ran text
        sandbox  | require    | text     | ran text
        """)
    void scriptPathsLoadOrRefuse(String kind, String path, String module, String expected) {
        open(kind);
        assumeFalse(Interpreter.isLuaJit() && module.equals("hashbin") && kind.equals("default"),
                "LuaJIT's loadfile reads no precompiled chunk after a first line of '#'");
        String result = SandboxTest.outcome(L, LOADERS + " return paths." + path + "('" + module + "')");
        assertEquals(expected, result.replace(directory.toString(), "DIR").replace("\n\t", " "));
    }

    @ParameterizedTest
    @CsvSource({"default", "refusing", "sandbox"})
    void javaLoadsPrecompiledChunksInEveryState(String kind) throws Exception {
        open(kind);
        byte[] dumped = Files.readAllBytes(directory.resolve("bin.lua"));
        assertEquals(0, L.LloadBuffer(dumped, "=dumped"));
        L.call(0, 1);
        assertEquals("bin", L.toString(-1));
        L.setTop(0);
        assertEquals(0, L.LloadFile(directory.resolve("bin.lua").toString()));
    }
}
