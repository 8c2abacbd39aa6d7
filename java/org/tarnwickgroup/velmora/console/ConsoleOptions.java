package org.tarnwickgroup.velmora.console;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.tarnwickgroup.velmora.BuildInfo;

/**
 * The options of the {@code velmora} command, in one table: the usage message and the manual
 * page ({@code velmora.1}, written at build time by {@link #main}) are made from it.
 */
final class ConsoleOptions {
    /** An option: its flag, the name of its argument (null for none), what it does. */
    record Option(String flag, String argument, String description) {}

    /** The stand-alone interpreter's options, in its order, then the console's own. */
    static final List<Option> OPTIONS = List.of(
            new Option("-e", "stat", "execute string 'stat'"),
            new Option("-l", "name", "require library 'name'"),
            new Option("-i", null, "enter interactive mode after executing 'script'"),
            new Option("-v", null, "show version information"),
            new Option("--no-history", null, "keep no history of the interactive loop"),
            new Option("--", null, "stop handling options"),
            new Option("-", null, "execute stdin and stop handling options"));

    private ConsoleOptions() {}

    /** The usage message, as the stand-alone interpreter prints it. */
    static String usage(String progname) {
        StringBuilder text = new StringBuilder("usage: " + progname + " [options] [script [args]].\n"
                + "Available options are:\n");
        for (Option option : OPTIONS) {
            String flag = option.argument() == null ? option.flag() : option.flag() + " " + option.argument();
            text.append("  ").append(String.format("%-8s", flag)).append(" ").append(option.description())
                    .append('\n');
        }
        return text.toString();
    }

    /** The manual page in troff's man macros. */
    static String manPage() {
        StringBuilder page = new StringBuilder();
        page.append(".TH VELMORA 1 \"\" \"Velmora ").append(BuildInfo.VERSION).append("\" \"User Commands\"\n")
                .append(".SH NAME\nvelmora \\- Lua 5.1 interpreter with the velmora module, which reaches Java\n")
                .append(".SH SYNOPSIS\n.B velmora\n[\n.I options\n]\n[\n.I script\n[\n.I args\n]\n]\n")
                .append(".SH DESCRIPTION\n")
                .append(".B velmora\nis the stand-alone Lua 5.1 interpreter, run on the Java VM with the global\n")
                .append("table \\fBvelmora\\fP open: scripts bind Java classes (\\fBvelmora.bindClass\\fP), make\n")
                .append("objects and call their methods. It takes the options of \\fBlua5.1\\fP(1).\n")
                .append(".PP\nThe script receives its arguments as \\fB...\\fP and in the global table \\fBarg\\fP:\n")
                .append("the script's name at index 0, its arguments from 1, the interpreter's options at\n")
                .append("negative indices. A script named \\fB-\\fP is read from standard input.\n")
                .append(".PP\nWith no script and no \\fB\\-e\\fP or \\fB\\-v\\fP, a standard input that is a terminal\n")
                .append("gets the interactive loop, any other standard input runs as a script. The loop\n")
                .append("prompts with \\fB>\\fP, continues an incomplete chunk after \\fB>>\\fP, prints what a\n")
                .append("chunk returns, and takes \\fB=\\fP\\fIexpr\\fP for \\fBreturn\\fP \\fIexpr\\fP. On a terminal\n")
                .append("it edits lines (arrows, Home, End, Ctrl-A, Ctrl-E, Ctrl-R) and keeps a history.\n")
                .append("Ctrl-C interrupts the running chunk with the error \"interrupted!\" and its traceback;\n")
                .append("at the prompt it clears the line. Ctrl-D on an empty line ends the loop.\n")
                .append(".SH OPTIONS\n");
        for (Option option : OPTIONS) {
            page.append(".TP\n.B ").append(option.flag().replace("-", "\\-"));
            if (option.argument() != null) {
                page.append(" \\fI").append(option.argument()).append("\\fP");
            }
            page.append('\n').append(option.description().replace("'", "\\(aq")).append('\n');
        }
        page.append(".SH ENVIRONMENT\n")
                .append(".TP\n.B LUA_INIT\nA chunk run before the options, or \\fB@\\fP\\fIfile\\fP to run a file.\n")
                .append(".TP\n.BR LUA_PATH \", \" LUA_CPATH\nThe search paths of \\fBrequire\\fP for Lua and C modules.\n")
                .append(".TP\n.B VELMORA_HISTORY\nThe history file of the interactive loop; empty for none.\n")
                .append(".TP\n.B JAVA\nThe \\fBjava\\fP command that runs the console.\n")
                .append(".SH FILES\n.TP\n.I ~/.velmora_history\nThe history of the interactive loop.\n")
                .append(".SH EXIT STATUS\n0 when everything ran, 1 after an error (reported on standard\n")
                .append("error as \\fBvelmora:\\fP \\fImessage\\fP with a Lua traceback), or the status given to\n")
                .append("\\fBos.exit\\fP.\n")
                .append(".SH SEE ALSO\n\\fBlua5.1\\fP(1); the API reference in \\fI/usr/share/doc/velmora/api\\fP.\n");
        return page.toString();
    }

    /**
     * Writes the manual page into the file named by the argument.
     *
     * @param args the file to write
     * @throws IOException when the file cannot be written
     */
    public static void main(String[] args) throws IOException {
        if (args.length != 1) {
            PrintStream err = System.err;
            err.println("usage: ConsoleOptions FILE");
            System.exit(2);
        }
        Files.writeString(Path.of(args[0]), manPage(), StandardCharsets.UTF_8);
    }
}
