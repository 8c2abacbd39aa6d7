package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The velmora command under a real terminal (tmux): line editing, history, Ctrl-C, Ctrl-D. */
class TerminalTest {
    @TempDir
    Path dir;

    /**
     * The first line typed: it turns LuaJIT's compiler off, as compiled code runs no hooks, and
     * prints "ready" (in Lua 5.1 too).
     */
    private static final String READY = "=jit and jit.off() or 'ready'";

    /**
     * Waits for the first prompt and has one line run: keys typed while the line editor starts
     * may be echoed twice, so the tests type their lines after it has answered.
     */
    private static void ready(Tmux tmux) {
        tmux.waitForStill("the first prompt", screen -> screen.endsWith(">"));
        tmux.line(READY);
        tmux.waitForEnd("ready\n>");
    }

    private static String lastLine(String screen) {
        return screen.substring(screen.lastIndexOf('\n') + 1);
    }

    /** The screen from the answer to {@link #READY} on: the banner and the start-up left out by their content. */
    private static String afterReady(String screen) {
        String answer = "> " + READY + "\nready\n";
        int at = screen.indexOf(answer);
        assertTrue(at >= 0, screen);
        return screen.substring(at + answer.length() - "ready\n".length());
    }

    /**
     * Waits until the text is the last line on the screen, as the running chunk prints it: the
     * echo of the line typed may end with the same text before the chunk has begun.
     */
    private static void waitForOutput(Tmux tmux, String text) {
        tmux.waitFor("'" + text + "' on a line of its own", now -> lastLine(now).equals(text));
    }

    /** Sends Ctrl-C at the prompt and waits for the fresh prompt that answers it. */
    private static void ctrlCAtThePrompt(Tmux tmux) {
        String before = tmux.screen();
        tmux.keys(false, "C-c");
        tmux.waitForStill("a fresh prompt", now -> !now.equals(before) && lastLine(now).equals(">"));
    }

    @Test
    void editsLinesAndKeepsTheirHistoryAcrossSessions() throws IOException {
        Path history = dir.resolve("history");
        Map<String, String> env = Map.of("VELMORA_HISTORY", history.toString());
        try (Tmux tmux = Tmux.start(dir, env, Tmux.velmora())) {
            ready(tmux);
            tmux.line("x = 6 * 7");
            tmux.waitForEnd("> x = 6 * 7\n>");
            // Cursor movement: two steps left, then insert; Ctrl-A goes to the start of the line.
            tmux.keys(true, "print('ab')");
            tmux.keys(false, "Left", "Left");
            tmux.keys(true, "c");
            tmux.keys(false, "Enter");
            tmux.waitForEnd("> print('abc')\nabc\n>");
            tmux.keys(true, "x");
            tmux.keys(false, "C-a");
            tmux.keys(true, "=");
            tmux.keys(false, "Enter");
            tmux.waitForEnd("> =x\n42\n>");
            // Up recalls the line before the last one; Down goes back towards the empty line.
            tmux.keys(false, "Up", "Up");
            tmux.waitForEnd("> print('abc')");
            tmux.keys(false, "Down", "Enter");
            tmux.waitForEnd("> =x\n42\n>");
            tmux.keys(false, "C-d");
            assertEquals(0, tmux.waitForExit(), tmux.screen());
        }
        String saved = Files.readString(history);
        assertTrue(saved.contains("x = 6 * 7") && saved.contains("print('abc')"), saved);

        // A new session finds the history of the last one.
        Files.createDirectories(dir.resolve("second"));
        try (Tmux tmux = Tmux.start(dir.resolve("second"), env, Tmux.velmora())) {
            ready(tmux);
            tmux.keys(false, "Up", "Up", "Up");
            tmux.waitForEnd("> print('abc')");
            tmux.keys(false, "Enter");
            tmux.waitForEnd("abc\n>");
            tmux.keys(false, "C-d");
            assertEquals(0, tmux.waitForExit(), tmux.screen());
        }
    }

    @Test
    void noHistoryOptionWritesNone() {
        Path history = dir.resolve("history");
        try (Tmux tmux = Tmux.start(dir, Map.of("VELMORA_HISTORY", history.toString()),
                Tmux.velmora("--no-history"))) {
            ready(tmux);
            tmux.line("=1 + 1");
            tmux.waitForEnd("2\n>");
            tmux.keys(false, "C-d");
            assertEquals(0, tmux.waitForExit(), tmux.screen());
        }
        assertFalse(Files.exists(history));
    }

    @Test
    void ctrlCInterruptsTheRunningChunkAndClearsThePrompt() {
        try (Tmux tmux = Tmux.start(dir, Map.of("VELMORA_HISTORY", ""), Tmux.velmora())) {
            ready(tmux);
            tmux.line("n = 0");
            tmux.waitForEnd("> n = 0\n>");
            tmux.line("print('spinning') while true do n = n + 1 end");
            waitForOutput(tmux, "spinning");
            tmux.keys(false, "C-c");
            String screen = tmux.waitForEnd("[C]: ?\n>");
            assertTrue(screen.contains("spinning\n^Cinterrupted!\nstack traceback:\n"
                    + (Interpreter.isLuaJit() ? "" : "        stdin:1: in main chunk\n        [C]: ?\n>")), screen);
            // The state lived on: the loop's count is there.
            tmux.line("=n > 0");
            tmux.waitForEnd("true\n>");
            // A Ctrl-C inside a function called by the chunk, and pcall catching it.
            tmux.line("print(pcall(function() print('again') while true do end end))");
            waitForOutput(tmux, "again");
            tmux.keys(false, "C-c");
            tmux.waitFor("pcall's false and the message", now -> now.matches("(?s).*\nagain\n\\^Cfalse +interrupted!\n>"));
            // At the prompt Ctrl-C drops the line typed (and the chunk begun) and ends nothing.
            tmux.line("print('not',");
            tmux.waitForEnd(">>");
            // Each key waits for the line editor to have taken the one before it.
            tmux.keys(true, "'run')");
            tmux.waitForEnd(">> 'run')");
            ctrlCAtThePrompt(tmux);
            ctrlCAtThePrompt(tmux);
            tmux.line("=7");
            screen = tmux.waitForEnd("7\n>");
            assertFalse(screen.contains("not\trun") || screen.contains("not     run"), screen);
            tmux.keys(false, "C-d");
            assertEquals(0, tmux.waitForExit(), tmux.screen());
        }
    }

    @Test
    void ctrlCEndsAScriptWithStatusOne() throws IOException {
        Path script = dir.resolve("spin.lua");
        Files.writeString(script, "if jit then jit.off() end print('spinning')\n"
                + "local function spin() while true do end end\nspin()\n");
        try (Tmux tmux = Tmux.start(dir, Map.of(), Tmux.velmora(script.toString()))) {
            waitForOutput(tmux, "spinning");
            tmux.keys(false, "C-c");
            assertEquals(1, tmux.waitForExit(), tmux.screen());
            String screen = tmux.screen();
            assertTrue(screen.contains("velmora: " + script + ":3: interrupted!\nstack traceback:\n"), screen);
        }
    }

    @Test
    void aSecondCtrlCEndsAConsoleWaitingInJava() {
        try (Tmux tmux = Tmux.start(dir, Map.of("VELMORA_HISTORY", ""), Tmux.velmora())) {
            ready(tmux);
            // Bound first, so that the sleep begins at once after the print.
            tmux.line("local T = velmora.bindClass('java.lang.Thread') local sleep = T.sleep print('sleeping') sleep(T, 600000)");
            waitForOutput(tmux, "sleeping");
            tmux.keys(false, "C-c");
            tmux.waitForEnd("^C");
            tmux.waitForInterruptsTaken();
            tmux.keys(false, "C-c");
            assertEquals(130, tmux.waitForExit(), tmux.screen());
        }
    }

    @Test
    void sameScreenAsLua51() {
        // The first line only readies the line editor: keys typed as it starts may be echoed
        // twice, so the screens are compared from its answer on.
        List<String> lines = List.of(READY, "x = 1", "=x", "print(x,", "2)", "error('e')", "local t = {} = 1",
                "=nil", "print('spinning') while true do end");
        String[] screens = new String[2];
        for (int i = 0; i < 2; i++) {
            Path folder = dir.resolve("run" + i);
            List<String> command = i == 0 ? List.of("lua5.1") : Tmux.velmora();
            try {
                Files.createDirectories(folder);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
            try (Tmux tmux = Tmux.start(folder, Map.of("VELMORA_HISTORY", ""), command)) {
                String screen = tmux.waitForStill("the first prompt", now -> now.endsWith(">"));
                for (String line : lines.subList(0, lines.size() - 1)) {
                    String before = screen;
                    tmux.line(line);
                    screen = tmux.waitFor("the next prompt", now -> !now.equals(before)
                            && (lastLine(now).equals(">") || lastLine(now).equals(">>")));
                }
                tmux.line(lines.get(lines.size() - 1));
                waitForOutput(tmux, "spinning");
                tmux.keys(false, "C-c");
                screen = tmux.waitForEnd("[C]: ?\n>");
                screens[i] = afterReady(screen);
                tmux.keys(false, "C-d");
                assertEquals(0, tmux.waitForExit(), tmux.screen());
            }
        }
        if (!Interpreter.isLuaJit()) {
            assertEquals(screens[0], screens[1]);
        }
        assertTrue(screens[1].contains("^Cinterrupted!\nstack traceback:"), screens[1]);
    }
}
