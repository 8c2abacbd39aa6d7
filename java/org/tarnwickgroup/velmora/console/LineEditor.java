package org.tarnwickgroup.velmora.console;

import java.io.IOError;
import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import org.jline.reader.EndOfFileException;
import org.jline.reader.LineReader;
import org.jline.reader.LineReaderBuilder;
import org.jline.reader.ParsedLine;
import org.jline.reader.UserInterruptException;
import org.jline.terminal.Terminal;
import org.jline.terminal.TerminalBuilder;

/**
 * Line editing and history for the interactive loop on a terminal, by JLine: the keys of
 * readline (arrows, Home, End, Ctrl-A, Ctrl-E, Ctrl-K, Ctrl-R, ...), and a history file kept
 * across sessions. Every line goes to Lua as typed: JLine neither expands {@code !} nor asks
 * for more lines itself (the console's loop decides when a chunk is complete).
 */
final class LineEditor implements AutoCloseable {
    /** What {@link #readLine} read: a line, the end of the input, or Ctrl-C. */
    sealed interface Input permits Line, End, Interrupt {}

    record Line(String text) implements Input {}

    record End() implements Input {}

    record Interrupt() implements Input {}

    private final Terminal terminal;
    private final LineReader reader;
    /** Reads in a row that failed, and how many may before the failure counts. */
    private int failures;
    private static final int MOST_FAILURES = 5;

    private LineEditor(Terminal terminal, Path history) {
        this.terminal = terminal;
        LineReaderBuilder builder = LineReaderBuilder.builder()
                .terminal(terminal)
                .appName("velmora")
                .parser((line, cursor, context) -> new WholeLine(line, cursor))
                // A closing bracket goes in at once, as in readline: no jump to its partner.
                .variable(LineReader.BLINK_MATCHING_PAREN, 0);
        if (history != null) {
            builder.variable(LineReader.HISTORY_FILE, history);
        }
        reader = builder.build();
        reader.setOpt(LineReader.Option.DISABLE_EVENT_EXPANSION);
        reader.setOpt(LineReader.Option.HISTORY_IGNORE_DUPS);
        reader.unsetOpt(LineReader.Option.INSERT_TAB);
    }

    /**
     * An editor on the process's terminal, or null when the terminal cannot edit lines (a dumb
     * one, or none that JLine can drive).
     *
     * @param history the history file, or null for a history of this session only
     * @param interrupt what Ctrl-C does while Lua code runs
     */
    static LineEditor open(Path history, Runnable interrupt) {
        String type = System.getenv("TERM");
        if (type == null || type.isEmpty() || type.equals("dumb")) {
            return null;
        }
        Terminal terminal;
        try {
            terminal = TerminalBuilder.builder().system(true).nativeSignals(true)
                    .signalHandler(Terminal.SignalHandler.SIG_IGN).dumb(false).build();
        } catch (IOException | RuntimeException e) {
            return null;
        }
        if (Terminal.TYPE_DUMB.equals(terminal.getType())) {
            closeQuietly(terminal);
            return null;
        }
        terminal.handle(Terminal.Signal.INT, signal -> interrupt.run());
        return new LineEditor(terminal, history);
    }

    /** Reads a line after the prompt; Ctrl-C gives {@link Interrupt}, Ctrl-D on an empty line {@link End}. */
    Input readLine(String prompt) {
        // A Ctrl-C that reached the last read as it ended interrupted this thread: JLine would
        // take the pending interrupt for the end of the input.
        Thread.interrupted();
        try {
            Line line = new Line(reader.readLine(prompt));
            failures = 0;
            return line;
        } catch (UserInterruptException e) {
            failures = 0;
            return new Interrupt();
        } catch (IOError e) {
            // Ctrl-C also reaches the stty that JLine runs to switch the terminal's mode; the
            // next read runs it again. Failures many times in a row are no Ctrl-C.
            if (++failures > MOST_FAILURES) {
                throw e;
            }
            return new Interrupt();
        } catch (EndOfFileException e) {
            // JLine reports a read that Ctrl-C interrupted at a bad moment as the end of input.
            return Thread.interrupted() ? new Interrupt() : new End();
        }
    }

    /** Saves the history and gives the terminal back as it was. */
    @Override
    public void close() {
        try {
            reader.getHistory().save();
        } catch (IOException e) {
            System.err.println("velmora: cannot save the history: " + e.getMessage());
        }
        closeQuietly(terminal);
    }

    private static void closeQuietly(Terminal terminal) {
        try {
            terminal.close();
        } catch (IOException e) {
            // The terminal is left as the process leaves it.
        }
    }

    /** A line as one word: nothing for JLine to complete, quote or continue. */
    private record WholeLine(String line, int cursor) implements ParsedLine {
        @Override
        public String word() {
            return line;
        }

        @Override
        public int wordCursor() {
            return cursor;
        }

        @Override
        public int wordIndex() {
            return 0;
        }

        @Override
        public List<String> words() {
            return List.of(line);
        }
    }
}
