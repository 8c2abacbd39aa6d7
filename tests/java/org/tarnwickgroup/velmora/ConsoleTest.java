package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.io.TempDir;

/** The velmora command, run as `java -jar velmora.jar`, one Java VM a case, all at once. */
class ConsoleTest {
    private static final String VERSION =
            "Velmora " + BuildInfo.VERSION + "  Lua 5.1  Copyright (C) 1994-2012 Lua.org, PUC-Rio\n";

    @TempDir
    Path dir;

    /** A command line, its input, and the exit status, output and error output expected. */
    private record Case(String name, List<String> args, String input, int status, String out, String err) {}

    private String file(String name, String text) throws IOException {
        Path file = dir.resolve(name);
        Files.writeString(file, text);
        return file.toString();
    }

    @TestFactory
    Stream<DynamicTest> commandLines() throws IOException {
        String args = file("args.lua", "print(...)\nprint(arg[-3], arg[-2], arg[-1], arg[0], arg[1], arg[2], #arg)\n");
        String fail = file("fail.lua", "local function f() error('boom') end\nf()\n");
        String order = file("order.lua", String.join("\n",
                "local out = velmora.bindClass('java.lang.System').out",
                "print('lua 1'); out:println('java 2'); print('lua 3')",
                "io.write('a'); out:print('b'); io.stdout:write('c'); out:print('d'); io.write('\\n')",
                ""));
        String setX = file("set.lua", "x = 5\n");
        file("mod.lua", "loaded = 'mod ' .. ...\n");
        String quote = Pattern.quote(fail);
        List<Case> cases = List.of(
                new Case("-e prints", List.of("-e", "print(velmora._NAME)"), "", 0, "Velmora\n", ""),
                new Case("arg and ...", List.of("-e", "x=1", args, "a", "b"), "", 0,
                        "a\tb\nvelmora\t-e\tx=1\t" + args + "\ta\tb\t2\n", ""),
                new Case("-- ends options", List.of("--", args, "-e"), "", 0,
                        "-e\nnil\tvelmora\t--\t" + args + "\t-e\tnil\t1\n", ""),
                new Case("- runs stdin", List.of("-", "a", "b"), "#!/skipped line\nprint('stdin', ...)\n", 0,
                        "stdin\ta\tb\n", ""),
                new Case("-l requires", List.of("-l", "mod", "-e", "print(loaded)"), "", 0, "mod mod\n", ""),
                new Case("-l fails", List.of("-lnosuch"), "", 1, "", "velmora: module 'nosuch' not found:\n(?s).*"),
                new Case("-v", List.of("-v"), "", 0, "", Pattern.quote(VERSION)),
                new Case("-i after the script", List.of("-i", setX), "=x\n", 0, "> =x\n5\n> \n", Pattern.quote(VERSION)),
                new Case("output order through a pipe", List.of(order), "", 0, "lua 1\njava 2\nlua 3\nabcd\n", ""),
                new Case("error with traceback", List.of(fail), "", 1, "",
                        "velmora: " + quote + ":1: boom\nstack traceback:\n" + (Interpreter.isLuaJit()
                                ? "(?s).*" // LuaJIT names the frames in its own words
                                : "\t\\[C\\]: in function 'error'\n\t" + quote + ":1: in function 'f'\n\t"
                                        + quote + ":2: in main chunk\n\t\\[C\\]: \\?\n")),
                new Case("syntax error", List.of("-e", "x ="), "", 1, "",
                        Pattern.quote("velmora: (command line):1: unexpected symbol near '<eof>'\n")),
                new Case("error object", List.of("-e", "error({})"), "", 1, "",
                        Pattern.quote("velmora: (error object is not a string)\n")),
                new Case("error object with __tostring",
                        List.of("-e", "error(setmetatable({}, {__tostring = function() return 'told' end}))"),
                        "", 1, "", "velmora: told\n"),
                new Case("missing script", List.of(dir.resolve("none.lua").toString()), "", 1, "",
                        "velmora: cannot open " + Pattern.quote(dir.resolve("none.lua") + ": No such file or directory") + "\n"),
                new Case("os.exit", List.of("-e", "io.write('bye') os.exit(3)"), "", 3, "bye", ""),
                new Case("unknown option", List.of("-z"), "", 1, "", "usage: velmora \\[options\\] (?s).*"),
                new Case("-e without a chunk", List.of("-e"), "", 1, "", "usage: velmora (?s).*"),
                new Case("interactive loop", List.of("-i"),
                        "x = 1\n=x+1\nfunction f(a)\n  return a * 2\nend\n=f(21)\nerror('bad')\nx = = 1\nreturn 'still', x\n",
                        0, "> x = 1\n> =x+1\n2\n> function f(a)\n>>   return a * 2\n>> end\n> =f(21)\n42\n"
                                + "> error('bad')\n> x = = 1\n> return 'still', x\nstill\t1\n> \n",
                        Pattern.quote(VERSION) + "stdin:1: bad\nstack traceback:\n" + (Interpreter.isLuaJit()
                                ? "(?s).*" : "\t\\[C\\]: in function 'error'\n\tstdin:1: in main chunk\n\t\\[C\\]: \\?\n")
                                + "stdin:1: unexpected symbol near '='\n"),
                new Case("standard input that is no terminal runs as a script", List.of(),
                        "#!/skipped line\nprint('line 1', arg)\nprint('line 2')\nerror('stop')\nprint('not run')\n", 1,
                        "line 1\tnil\nline 2\n", "velmora: stdin:4: stop\nstack traceback:\n(?s).*"),
                new Case("Java exception named", List.of("-e", "velmora.bindClass('java.lang.Integer'):parseInt('zz')"), "", 1, "",
                        Pattern.quote("velmora: For input string: \"zz\" (java.lang.NumberFormatException)\nstack traceback:\n")
                                + "(?s).*"),
                new Case("missing class named", List.of("-e", "velmora.bindClass('java.util.Arraylist')"), "", 1, "",
                        Pattern.quote("velmora: java.util.Arraylist (java.lang.ClassNotFoundException)\n") + "(?s).*"),
                new Case("Lua error after a failed Java call names no class",
                        List.of("-e", "pcall(velmora.bindClass, 'no.Such') error('no.Such', 0)"), "", 1, "",
                        Pattern.quote("velmora: no.Such\nstack traceback:\n") + "(?s).*"),
                new Case("the console's own option in the usage", List.of("--nonsense"), "", 1, "",
                        "usage: velmora (?s).*\n  --no-history keep no history of the interactive loop\n.*"));
        List<JarVm> runs = new ArrayList<>();
        for (Case c : cases) {
            runs.add(JarVm.start(List.of(), c.args, c.input, Map.of("LUA_PATH", dir + "/?.lua")));
        }
        return cases.stream().map(c -> DynamicTest.dynamicTest(c.name, () -> {
            JarVm.Result result = runs.get(cases.indexOf(c)).finish();
            assertEquals(c.out, result.out(), result::toString);
            assertTrue(Pattern.matches(c.err, result.err()), result::toString);
            assertEquals(c.status, result.status(), result::toString);
        }));
    }
}
