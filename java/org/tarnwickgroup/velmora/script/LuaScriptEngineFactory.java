package org.tarnwickgroup.velmora.script;

import java.util.List;
import javax.script.ScriptEngine;
import javax.script.ScriptEngineFactory;
import org.tarnwickgroup.velmora.BuildInfo;

/**
 * The factory of the Lua script engine, registered for {@code javax.script} discovery: names
 * {@code lua} and {@code velmora}, extension {@code lua}, MIME types {@code text/x-lua} and
 * {@code application/x-lua}.
 *
 * <p>Making the factory or reading its properties never touches the native library; the first
 * use of an engine loads it.
 */
public final class LuaScriptEngineFactory implements ScriptEngineFactory {
    private static final List<String> NAMES = List.of("lua", "velmora");
    private static final List<String> EXTENSIONS = List.of("lua");
    private static final List<String> MIME_TYPES = List.of("text/x-lua", "application/x-lua");

    /** Makes the factory; {@link javax.script.ScriptEngineManager} calls it. */
    public LuaScriptEngineFactory() {}

    @Override
    public String getEngineName() {
        return "Velmora";
    }

    @Override
    public String getEngineVersion() {
        return BuildInfo.VERSION;
    }

    @Override
    public List<String> getExtensions() {
        return EXTENSIONS;
    }

    @Override
    public List<String> getMimeTypes() {
        return MIME_TYPES;
    }

    @Override
    public List<String> getNames() {
        return NAMES;
    }

    @Override
    public String getLanguageName() {
        return "Lua";
    }

    @Override
    public String getLanguageVersion() {
        return "5.1";
    }

    /**
     * The standard keys' values; {@code THREADING} is null, for each engine has one Lua state
     * that one thread uses at a time. Any other key gives null.
     */
    @Override
    public Object getParameter(String key) {
        if (key == null) {
            return null;
        }
        switch (key) {
            case ScriptEngine.ENGINE:
                return getEngineName();
            case ScriptEngine.ENGINE_VERSION:
                return getEngineVersion();
            case ScriptEngine.LANGUAGE:
                return getLanguageName();
            case ScriptEngine.LANGUAGE_VERSION:
                return getLanguageVersion();
            case ScriptEngine.NAME:
                return NAMES.get(0);
            default:
                return null;
        }
    }

    /** A method call in Lua's colon form, which passes the object as {@code self}: {@code obj:m(a, b)}. */
    @Override
    public String getMethodCallSyntax(String obj, String m, String... args) {
        return obj + ":" + m + "(" + String.join(", ", args) + ")";
    }

    /** A {@code print} of the text as a quoted Lua string. */
    @Override
    public String getOutputStatement(String toDisplay) {
        StringBuilder quoted = new StringBuilder("print(\"");
        for (char c : toDisplay.toCharArray()) {
            switch (c) {
                case '"':
                    quoted.append("\\\"");
                    break;
                case '\\':
                    quoted.append("\\\\");
                    break;
                case '\n':
                    quoted.append("\\n");
                    break;
                case '\r':
                    quoted.append("\\r");
                    break;
                case '\t':
                    quoted.append("\\t");
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        quoted.append(String.format("\\%03d", (int) c));
                    } else {
                        quoted.append(c);
                    }
            }
        }
        return quoted.append("\")").toString();
    }

    /** The statements, one a line. */
    @Override
    public String getProgram(String... statements) {
        return String.join("\n", statements) + "\n";
    }

    @Override
    public ScriptEngine getScriptEngine() {
        return new LuaScriptEngine(this);
    }
}
