package org.tarnwickgroup.velmora.console;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import org.tarnwickgroup.velmora.BuildInfo;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;
import org.tarnwickgroup.velmora.NativeLibrary;
import org.tarnwickgroup.velmora.debug.LuaDebugger;

/**
 * The {@code velmora} command, the Main-Class of {@code velmora.jar}: the stand-alone Lua 5.1
 * interpreter with the {@code velmora} module open, taking the same options.
 *
 * <pre>
 * velmora [options] [script [args]]
 *   -e stat  execute string 'stat'
 *   -l name  require library 'name'
 *   -i       enter interactive mode after executing 'script'
 *   -v       show version information
 *   --       stop handling options
 *   -        execute stdin and stop handling options
 * velmora --debug PORT [--debug-wait] [options] [script [args]]
 *            run under a Debug Adapter Protocol server on 127.0.0.1:PORT (0: any free port);
 *            with --debug-wait, wait for the client before the first line
 * </pre>
 *
 * <p>The script receives its arguments as {@code ...} and in the global {@code arg}: the script
 * name at index 0, its arguments from 1, the interpreter's options at negative indices. With no
 * script and no {@code -e} or {@code -v} the interactive loop runs: it prompts with {@code "> "}
 * (and {@code ">> "} while a chunk is incomplete), runs each line, prints what it returns, and
 * takes {@code =expr} for {@code return expr}. An error is printed to standard error with its Lua
 * traceback, and the exit status is then 1.
 *
 * <p>Lua and Java share standard output without reordering it: the console makes C's {@code
 * stdout} and Java's {@link System#out} unbuffered, so each write reaches the file or pipe when
 * it is made. {@code os.exit} ends the Java VM through {@link System#exit}, so that its shutdown
 * work (removing the extracted native library) runs.
 */
public final class Console {
    private static final String PROGNAME = "velmora";

    /** Lua-side helpers; they keep the standard streams from before the script ran. */
    private static final String HELPERS = """
            local G, io, os, debug, type, tostring, tonumber, error, loadstring =
                _G, io, os, debug, type, tostring, tonumber, error, loadstring
            local stdin, stdout, stderr = io.stdin, io.stdout, io.stderr
            local h = {}

            function h.install(exit)
              stdout:setvbuf("no")
              os.exit = function(code)
                local status = code == nil and 0 or tonumber(code)
                if not status then
                  error("bad argument #1 to 'exit' (number expected, got " .. type(code) .. ")", 2)
                end
                exit(status)
              end
            end

            function h.traceback(message)
              if type(message) ~= "string" and type(message) ~= "number" then
                local meta = debug.getmetatable(message)
                if meta and meta.__tostring then
                  return tostring(message)
                end
                return message
              end
              if h.uncaught then h.uncaught(message) end
              return debug.traceback(message, 2)
            end

            function h.report(progname, message)
              if type(message) ~= "string" and type(message) ~= "number" then
                message = "(error object is not a string)"
              end
              stderr:write(progname and progname .. ": " or "", message, "\\n")
            end

            function h.version(release)
              stderr:write(release, "  ", G._VERSION, "  Copyright (C) 1994-2012 Lua.org, PUC-Rio\\n")
            end

            function h.loadstdin()
              local text = stdin:read("*a") or ""
              if text:sub(1, 1) == "#" then
                text = text:gsub("^[^\\n]*", "", 1)
              end
              return loadstring(text, "=stdin")
            end

            local function readline(first)
              local prompt = G[first and "_PROMPT" or "_PROMPT2"]
              stdout:write(type(prompt) == "string" and prompt or first and "> " or ">> ")
              return stdin:read("*l")
            end

            -- The next chunk typed: a function, or false and the compiler's message, or nil at
            -- the end of the input. A chunk whose error is at its end goes on on the next line.
            function h.loadline()
              local line = readline(true)
              if not line then
                return nil
              end
              if line:sub(1, 1) == "=" then
                line = "return " .. line:sub(2)
              end
              while true do
                local chunk, message = loadstring(line, "=stdin")
                if chunk then
                  return chunk
                end
                if not message:find("'<eof>'$") then
                  return false, message
                end
                local more = readline(false)
                if not more then
                  return nil
                end
                line = line .. "\\n" .. more
              end
            end

            return h
            """;

    private final LuaState L;
    private final int helpers;

    private Console(LuaState L) {
        this.L = L;
        if (L.LloadBuffer(HELPERS.getBytes(StandardCharsets.UTF_8), "=velmora") != 0) {
            throw new IllegalStateException(L.toString(-1));
        }
        L.call(0, 1);
        helpers = L.Lref(LuaState.LUA_REGISTRYINDEX);
    }

    /**
     * Runs the command line and ends the Java VM with its exit status.
     *
     * @param args the options, the script and its arguments, as the {@code velmora} command takes
     */
    public static void main(String[] args) {
        Charset charset = Charset.defaultCharset();
        System.setOut(new PrintStream(new FileOutputStream(FileDescriptor.out), true, charset));
        System.setErr(new PrintStream(new FileOutputStream(FileDescriptor.err), true, charset));
        try {
            NativeLibrary.load();
        } catch (UnsatisfiedLinkError e) {
            System.err.println(PROGNAME + ": " + e.getMessage());
            for (Throwable attempt : e.getSuppressed()) {
                System.err.println("  " + attempt);
            }
            System.exit(1);
        }
        DebugFlags debug = DebugFlags.parse(args);
        if (debug.error != null) {
            System.err.println(PROGNAME + ": " + debug.error);
            System.exit(1);
        }
        int status;
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            Console console = new Console(L);
            try (LuaDebugger debugger = debug.start(L)) {
                console.reportUncaughtTo(debugger);
                status = console.run(debug.remaining) ? 0 : 1;
                if (debugger != null) {
                    debugger.scriptEnded(status);
                }
            } catch (InterruptedException e) {
                status = 1;
            }
        }
        System.exit(status);
    }

    /** Lets the debugger see an error that ends a chunk, where it was raised. */
    private void reportUncaughtTo(LuaDebugger debugger) {
        if (debugger == null) {
            return;
        }
        L.rawGetI(LuaState.LUA_REGISTRYINDEX, helpers);
        L.pushJavaFunction(() -> {
            debugger.uncaughtError(L.isString(2) != 0 ? L.toString(2) : L.typeName(L.type(2)));
            return 0;
        });
        L.setField(-2, "uncaught");
        L.pop(1);
    }

    /** The stand-alone interpreter's order: options, then -e and -l, the script, the loop. */
    private boolean run(String[] args) {
        pushHelper("install");
        L.pushJavaFunction(() -> {
            System.exit((int) L.toNumber(2));
            return 0;
        });
        L.call(1, 0);
        int script = -1;
        boolean interactive = false;
        boolean version = false;
        boolean execute = false;
        int i = 0;
        for (; i < args.length; i++) {
            String option = args[i];
            if (!option.startsWith("-") || option.equals("-")) {
                script = i;
                break;
            }
            if (option.equals("--")) {
                script = i + 1 < args.length ? i + 1 : -1;
                break;
            }
            char letter = option.charAt(1);
            if ((letter == 'i' || letter == 'v') && option.length() == 2) {
                interactive |= letter == 'i';
                version = true;
            } else if (letter == 'e' || letter == 'l') {
                execute |= letter == 'e';
                if (option.length() == 2 && ++i == args.length) {
                    return usage();
                }
            } else {
                return usage();
            }
        }
        if (!runInit()) {
            return false;
        }
        if (version) {
            printVersion();
        }
        if (!runOptions(args, script < 0 ? args.length : script)) {
            return false;
        }
        if (script >= 0 && !runScript(args, script)) {
            return false;
        }
        if (interactive || (script < 0 && !execute && !version)) {
            if (!interactive) {
                printVersion();
            }
            interactiveLoop();
        }
        return true;
    }

    private void printVersion() {
        pushHelper("version");
        L.pushString("Velmora " + BuildInfo.VERSION);
        L.call(1, 0);
    }

    private boolean usage() {
        System.err.print("usage: " + PROGNAME + " [options] [script [args]].\n"
                + "Available options are:\n"
                + "  -e stat  execute string 'stat'\n"
                + "  -l name  require library 'name'\n"
                + "  -i       enter interactive mode after executing 'script'\n"
                + "  -v       show version information\n"
                + "  --       stop handling options\n"
                + "  -        execute stdin and stop handling options\n");
        return false;
    }

    /** LUA_INIT holds a chunk, or {@code @file}, run before the options. */
    private boolean runInit() {
        String init = System.getenv("LUA_INIT");
        if (init == null) {
            return true;
        }
        if (init.startsWith("@")) {
            int status = L.LloadFile(init.substring(1));
            return report(status == 0 ? call(0, 0) : status, PROGNAME);
        }
        return runChunk(init, "=LUA_INIT");
    }

    /** Runs the -e and -l options in their order. */
    private boolean runOptions(String[] args, int end) {
        for (int i = 0; i < end; i++) {
            String option = args[i];
            if (!option.startsWith("-e") && !option.startsWith("-l")) {
                continue;
            }
            String value = option.length() > 2 ? option.substring(2) : args[++i];
            boolean ok;
            if (option.startsWith("-e")) {
                ok = runChunk(value, "=(command line)");
            } else {
                L.getGlobal("require");
                L.pushString(value);
                ok = report(call(1, 1), PROGNAME);
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    }

    private boolean runChunk(String chunk, String name) {
        int status = L.LloadBuffer(chunk.getBytes(StandardCharsets.UTF_8), name);
        return report(status == 0 ? call(0, 0) : status, PROGNAME);
    }

    /** Sets {@code arg}, loads the script (or standard input for "-") and calls it. */
    private boolean runScript(String[] args, int script) {
        L.createTable(args.length - script - 1, script + 1);
        L.pushString(PROGNAME);
        L.rawSetI(-2, -script - 1);
        for (int i = 0; i < args.length; i++) {
            L.pushString(args[i]);
            L.rawSetI(-2, i - script);
        }
        L.setGlobal("arg");
        String name = args[script];
        int status;
        if (name.equals("-") && (script == 0 || !args[script - 1].equals("--"))) {
            pushHelper("loadstdin");
            L.call(0, 2);
            status = L.isNil(-2) != 0 ? LuaState.LUA_ERRSYNTAX : 0;
            L.remove(status == 0 ? -1 : -2);
        } else {
            status = L.LloadFile(name);
        }
        if (status != 0) {
            return report(status, PROGNAME);
        }
        int count = args.length - script - 1;
        L.checkStack(count + 1);
        for (int i = script + 1; i < args.length; i++) {
            L.pushString(args[i]);
        }
        return report(call(count, 0), PROGNAME);
    }

    /** The read-run-print loop; errors are reported without the program name, as lua.c does. */
    private void interactiveLoop() {
        while (true) {
            L.setTop(0);
            pushHelper("loadline");
            if (L.pcall(0, 2, 0) != 0 || L.isNil(1) != 0) {
                break;
            }
            int status;
            if (L.isFunction(1) != 0) {
                L.setTop(1);
                status = call(0, LuaState.LUA_MULTRET);
            } else {
                L.remove(1);
                status = LuaState.LUA_ERRSYNTAX;
            }
            report(status, null);
            if (status == 0 && L.getTop() > 0) {
                L.getGlobal("print");
                L.insert(1);
                if (L.pcall(L.getTop() - 1, 0, 0) != 0) {
                    L.pushString("error calling 'print' (" + L.toString(-1) + ")");
                    report(LuaState.LUA_ERRRUN, null);
                }
            }
        }
        L.setTop(0);
        System.out.print("\n");
    }

    /** Calls the function below the arguments with the traceback as message handler. */
    private int call(int nargs, int nresults) {
        int base = L.getTop() - nargs;
        pushHelper("traceback");
        L.insert(base);
        int status = L.pcall(nargs, nresults, base);
        L.remove(base);
        return status;
    }

    /** Prints the error value on top, if the status is a failure; true for success. */
    private boolean report(int status, String progname) {
        if (status != 0) {
            if (L.isNil(-1) != 0) {
                L.pop(1);
            } else {
                pushHelper("report");
                L.insert(-2);
                if (progname == null) {
                    L.pushNil();
                } else {
                    L.pushString(progname);
                }
                L.insert(-2);
                L.call(2, 0);
            }
        }
        return status == 0;
    }

    private void pushHelper(String name) {
        L.rawGetI(LuaState.LUA_REGISTRYINDEX, helpers);
        L.getField(-1, name);
        L.remove(-2);
    }
}
