package org.tarnwickgroup.velmora;

import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.io.UncheckedIOException;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.Objects;

/**
 * Sends a state's standard output to a Java stream: {@code print}, {@code io.write}, {@code
 * io.stdout} and {@code io.output()} (while no other file is the default output) write to it,
 * each write flushed, so that Lua's and Java's writes to the same stream keep their order.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
final class StandardOutput {
    /** Replaces the writers of the libraries open in the state; takes the Java function that writes. */
    private static final String INSTALL = writersSource() + """
            local write = ...
            local G, type, setmetatable, error = _G, type, setmetatable, error

            G.print = printer(write)

            local io = G.io
            if type(io) ~= "table" then
              return
            end
            local methods = {
              write = function(self, ...) write(text(...)) return true end,
              flush = function() return true end,
              setvbuf = function() return true end,
              close = function() return nil, "cannot close standard file" end,
              read = function() return nil, "Bad file descriptor", 9 end,
              lines = function() error("file is not readable", 2) end,
              seek = function() return nil, "Illegal seek", 29 end,
            }
            local stdout = setmetatable({}, {
              __index = methods,
              __tostring = function() return "file (stdout)" end,
            })
            local output, ioType = io.output, io.type
            local current = stdout
            io.stdout = stdout
            io.output = function(file)
              if file == nil then
                return current
              end
              current = file == stdout and stdout or output(file)
              return current
            end
            io.write = function(...)
              if current == stdout then
                write(text(...))
                return true
              end
              return current:write(...)
            end
            io.type = function(value)
              if value == stdout then
                return "file"
              end
              return ioType(value)
            end
            """;

    private StandardOutput() {}

    /** The Lua that begins every chunk that writes a state's standard output to Java. */
    static String writersSource() {
        try (InputStream in = Objects.requireNonNull(StandardOutput.class.getResourceAsStream("writers.lua"),
                "velmora.jar lacks org/tarnwickgroup/velmora/writers.lua")) {
            return new String(in.readAllBytes(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static void install(LuaState L, PrintStream out) {
        Objects.requireNonNull(out, "out");
        install(L, text -> {
            out.print(text);
            out.flush();
            if (out.checkError()) {
                throw new IOException("the output stream failed");
            }
        });
    }

    static void install(LuaState L, Writer out) {
        Objects.requireNonNull(out, "out");
        install(L, text -> {
            out.write(text);
            out.flush();
        });
    }

    /** One write of text to the Java stream. */
    private interface Sink {
        void write(String text) throws IOException;
    }

    private static void install(LuaState L, Sink sink) {
        try (LuaLock held = L.lock()) {
            int top = L.getTop();
            try {
                if (L.LloadBuffer(INSTALL.getBytes(StandardCharsets.UTF_8), "=velmora.output") != 0) {
                    throw new IllegalStateException(L.toString(-1));
                }
                L.pushJavaFunction(() -> {
                    try {
                        sink.write(L.toString(2));
                    } catch (IOException e) {
                        throw new IllegalStateException("cannot write: " + e.getMessage(), e);
                    }
                    return 0;
                });
                L.call(1, 0);
            } finally {
                L.setTop(top);
            }
        }
    }
}
