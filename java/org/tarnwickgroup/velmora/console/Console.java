package org.tarnwickgroup.velmora.console;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.regex.Pattern;
import org.jline.utils.Signals;
import org.tarnwickgroup.velmora.BuildInfo;
import org.tarnwickgroup.velmora.LuaLimits;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;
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
 *   --no-history keep no history of the interactive loop
 *   --       stop handling options
 *   -        execute stdin and stop handling options
 * velmora --debug PORT [--debug-wait] [options] [script [args]]
 *            run under a Debug Adapter Protocol server on 127.0.0.1:PORT (0: any free port);
 *            with --debug-wait, wait for the client before the first line
 * </pre>
 *
 * <p>The script receives its arguments as {@code ...} and in the global {@code arg}: the script
 * name at index 0, its arguments from 1, the interpreter's options at negative indices. With no
 * script and no {@code -e} or {@code -v}, a standard input that is a terminal gets the
 * interactive loop and any other standard input runs as a script. The loop prompts with {@code
 * "> "} (and {@code ">> "} while a chunk is incomplete), runs each line, prints what it returns,
 * and takes {@code =expr} for {@code return expr}. On a terminal it edits lines and keeps their
 * history in {@code ~/.velmora_history} (the environment variable {@code VELMORA_HISTORY} names
 * another file, or none when it is empty); on a dumb terminal it reads plain lines. An error is
 * printed to standard error with its Lua traceback, and the exit status is then 1; an error
 * raised by a Java exception names the exception's class after the message.
 *
 * <p>Ctrl-C while Lua code runs raises "interrupted!" at the next instruction, as the
 * stand-alone interpreter does: the loop reports it with its traceback and prompts again, a
 * script ends with status 1. A second Ctrl-C before the first has ended the chunk ends the
 * console (status 130). At the prompt Ctrl-C clears the line.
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
            local G, io, os, debug, type, tostring, tonumber, error, assert, loadstring, pcall =
                _G, io, os, debug, type, tostring, tonumber, error, assert, loadstring, pcall
            local stdin, stdout, stderr = io.stdin, io.stdout, io.stderr
            local exception = velmora.exception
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

            -- The class of the Java exception that raised the error: the error came from a C
            -- function of the bridge (not error or assert), the latest call into Java failed,
            -- and the error is the exception's message.
            local function javaClass(message, raiser)
              if not raiser or raiser.what ~= "C" or raiser.func == error or raiser.func == assert then
                return nil
              end
              local e = exception()
              if e == nil then
                return nil
              end
              local text = e:getMessage()
              if text ~= nil and text == message then
                return e:getClass():getName()
              end
              return nil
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
              local found, class = pcall(javaClass, message, debug.getinfo(2, "Sf"))
              if found and class then
                message = message .. " (" .. class .. ")"
              end
              -- The last frame is the console's own entry from C, as in lua.c's tracebacks.
              return debug.traceback(message, 2) .. "\\n\\t[C]: ?"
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

            -- Reads a line without line editing. Input that is no terminal is echoed after the
            -- prompt, as readline does for it (so lua5.1 -i < file shows each line).
            function h.plainline(echo)
              return function(prompt)
                stdout:write(prompt)
                local line = stdin:read("*l")
                if echo and line then
                  stdout:write(line, "\\n")
                end
                return line
              end
            end

            local function prompt(first)
              local text = G[first and "_PROMPT" or "_PROMPT2"]
              if type(text) == "number" then
                text = tostring(text)
              end
              return type(text) == "string" and text or first and "> " or ">> "
            end

            -- The next chunk typed: a function, or false and the compiler's message, or nil at
            -- the end of the input. A chunk whose error is at its end goes on on the next line.
            -- The reader gives a line, nil at the end of the input, or false for Ctrl-C, which
            -- drops the chunk begun and prompts anew.
            function h.loadline(readline)
              local line
              repeat
                line = readline(prompt(true))
              until line ~= false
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
                local more = readline(prompt(false))
                if more == false then
                  return h.loadline(readline)
                end
                if not more then
                  return nil
                end
                line = line .. "\\n" .. more
              end
            end

            return h
            """;

    /** Where a file name on standard input shows it to be a terminal. */
    private static final Pattern TERMINAL = Pattern.compile("/dev/(pts/\\d+|tty\\w*|console)");

    private final LuaState L;
    private final int helpers;
    private boolean keepHistory = true;

    /** Whether a chunk runs, and whether Ctrl-C asked to interrupt it; under the monitor. */
    private final Object runState = new Object();
    private boolean running;
    private boolean interruptAsked;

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
            LuaStateFactory.loadLibrary();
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
            console.handleInterrupts();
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

    /** Ctrl-C goes to {@link #interruptRequested}; without JLine's classes it keeps its default action. */
    private void handleInterrupts() {
        try {
            Signals.register("INT", this::interruptRequested);
        } catch (LinkageError e) {
            // A class path without JLine: Ctrl-C ends the console, as before.
        }
    }

    /** The line editor on the terminal, or null for plain lines (a dumb terminal, no JLine). */
    private LineEditor lineEditor() {
        try {
            return LineEditor.open(historyFile(), this::interruptRequested);
        } catch (LinkageError e) {
            return null;
        }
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

    /**
     * Ctrl-C, on the thread that handles signals: interrupts the running chunk; a second one
     * before the chunk has ended ends the console, as the signal's default action would.
     */
    private void interruptRequested() {
        synchronized (runState) {
            if (!running) {
                return;
            }
            if (!interruptAsked) {
                interruptAsked = true;
                LuaLimits.interruptChunk(L);
                return;
            }
        }
        System.exit(130);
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
            if (option.equals("--no-history")) {
                keepHistory = false;
                continue;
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
        if (interactive) {
            interactiveLoop();
        } else if (script < 0 && !execute && !version) {
            if (!standardInputIsTerminal()) {
                return runStandardInput();
            }
            printVersion();
            interactiveLoop();
        }
        return true;
    }

    /** True when standard input is a terminal, as isatty(0) tells: the name of its file says so. */
    private static boolean standardInputIsTerminal() {
        try {
            return TERMINAL.matcher(Files.readSymbolicLink(Path.of("/proc/self/fd/0")).toString()).matches();
        } catch (IOException | UnsupportedOperationException e) {
            return false;
        }
    }

    private void printVersion() {
        pushHelper("version");
        L.pushString("Velmora " + BuildInfo.VERSION);
        L.call(1, 0);
    }

    private boolean usage() {
        System.err.print(ConsoleOptions.usage(PROGNAME));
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
            status = loadStandardInput();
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

    /** Standard input that is no terminal, run as a script with no arguments (and no arg). */
    private boolean runStandardInput() {
        int status = loadStandardInput();
        return report(status == 0 ? call(0, 0) : status, PROGNAME);
    }

    /** Loads standard input as the chunk "stdin"; the status, and the chunk or the message on top. */
    private int loadStandardInput() {
        pushHelper("loadstdin");
        L.call(0, 2);
        int status = L.isNil(-2) != 0 ? LuaState.LUA_ERRSYNTAX : 0;
        L.remove(status == 0 ? -1 : -2);
        return status;
    }

    /**
     * The read-run-print loop; errors are reported without the program name, as lua.c does. On a
     * terminal that can edit lines it reads through the line editor, else plain lines.
     */
    private void interactiveLoop() {
        boolean terminal = standardInputIsTerminal();
        try (LineEditor editor = terminal ? lineEditor() : null) {
            if (editor != null) {
                // A fresh terminal may have reset the handler of Ctrl-Z; suspending stays the shell's.
                Signals.registerDefault("TSTP");
            }
            while (true) {
                L.setTop(0);
                pushHelper("loadline");
                if (editor == null) {
                    pushHelper("plainline");
                    L.pushBoolean(!terminal);
                    L.call(1, 1);
                } else {
                    L.pushJavaFunction(() -> {
                        LineEditor.Input input = editor.readLine(L.toString(2));
                        if (input instanceof LineEditor.Line line) {
                            L.pushString(line.text());
                        } else if (input instanceof LineEditor.Interrupt) {
                            L.pushBoolean(false);
                        } else {
                            L.pushNil();
                        }
                        return 1;
                    });
                }
                if (L.pcall(1, 2, 0) != 0 || L.isNil(1) != 0) {
                    if (L.isString(-1) != 0) {
                        System.err.println(PROGNAME + ": " + L.toString(-1));
                    }
                    break;
                }
                runLine();
            }
        }
        L.setTop(0);
        System.out.print("\n");
    }

    /** Runs the chunk that the loop read (or reports why it could not be read) and prints its results. */
    private void runLine() {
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

    /** The history file: VELMORA_HISTORY names it (empty for none), else ~/.velmora_history. */
    private Path historyFile() {
        if (!keepHistory) {
            return null;
        }
        String named = System.getenv("VELMORA_HISTORY");
        if (named != null) {
            return named.isEmpty() ? null : Path.of(named);
        }
        return Path.of(System.getProperty("user.home"), ".velmora_history");
    }

    /** Calls the function below the arguments with the traceback as message handler. */
    private int call(int nargs, int nresults) {
        int base = L.getTop() - nargs;
        pushHelper("traceback");
        L.insert(base);
        synchronized (runState) {
            running = true;
        }
        int status;
        try {
            status = L.pcall(nargs, nresults, base);
        } finally {
            synchronized (runState) {
                running = false;
                if (interruptAsked) {
                    interruptAsked = false;
                    LuaLimits.cancelChunkInterrupt(L);
                }
            }
        }
        L.remove(base);
        return status;
    }

    /** Prints the error value on top, if the status is a failure; true for success. */
    private boolean report(int status, String progname) {
        if (status != 0) {
            if (L.isNil(-1) != 0) {
                L.pop(1);
            } else {
                // The report runs Lua, whose allocations may run a finaliser that raises (one
                // that ended the script may come again): then Java prints the message.
                String fallback = L.type(-1) == LuaState.LUA_TSTRING
                        || L.type(-1) == LuaState.LUA_TNUMBER
                        ? L.toString(-1) : "(error object is not a string)";
                pushHelper("report");
                L.insert(-2);
                if (progname == null) {
                    L.pushNil();
                } else {
                    L.pushString(progname);
                }
                L.insert(-2);
                if (L.pcall(2, 0, 0) != 0) {
                    L.pop(1);
                    System.out.flush();
                    System.err.println((progname == null ? "" : progname + ": ") + fallback);
                    System.err.flush();
                }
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
