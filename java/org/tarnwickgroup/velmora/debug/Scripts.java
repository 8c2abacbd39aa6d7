package org.tarnwickgroup.velmora.debug;

import java.util.Map;
import java.util.WeakHashMap;
import org.tarnwickgroup.velmora.LuaDebug;
import org.tarnwickgroup.velmora.LuaException;
import org.tarnwickgroup.velmora.LuaLock;
import org.tarnwickgroup.velmora.LuaState;

/**
 * The Lua side of the debugger in a state: {@code print} also sends its text to the client,
 * {@code pcall} and {@code xpcall} let the debugger see an error where it is raised (with the
 * stack still standing) before their handler, and the scope in which evaluations run. Kept in
 * the registry; {@link #uninstall} puts back the functions that scripts have not replaced.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
final class Scripts {
    private static final String INSTALL = String.join("\n",
            "local send, onError, makePcall = ...",
            "local print, pcall, xpcall, select, tostring, setmetatable =",
            "  print, pcall, xpcall, select, tostring, setmetatable",
            "local h = {print = print, pcall = pcall, xpcall = xpcall,",
            "  running = coroutine and coroutine.running}",
            "if print then",
            "  h.wrappedPrint = function(...)",
            "    local text = ''",
            "    for i = 1, select('#', ...) do",
            "      text = text .. (i > 1 and '\\t' or '') .. tostring((select(i, ...)))",
            "    end",
            "    send(text .. '\\n')",
            "    return print(...)",
            "  end",
            "  _G.print = h.wrappedPrint",
            "end",
            "local function caught(e) onError(e, false) return e end",
            "h.uncaught = function(e) onError(e, true) return e end",
            "if pcall and xpcall then",
            "  h.wrappedPcall = makePcall(caught)",
            "  h.wrappedXpcall = function(f, handler)",
            "    return xpcall(f, function(e) onError(e, false) return handler(e) end)",
            "  end",
            "  _G.pcall, _G.xpcall = h.wrappedPcall, h.wrappedXpcall",
            "end",
            "h.scope = function(names, values, fenv, changed)",
            "  return setmetatable({}, {",
            "    __index = function(_, k) if names[k] then return values[k] end return fenv[k] end,",
            "    __newindex = function(_, k, v)",
            "      if names[k] then values[k] = v; changed[k] = true else fenv[k] = v end",
            "    end})",
            "end",
            "return h");

    private static final String UNINSTALL = String.join("\n",
            "local h = ...",
            "if h.wrappedPrint and print == h.wrappedPrint then _G.print = h.print end",
            "if h.wrappedPcall and pcall == h.wrappedPcall then _G.pcall = h.pcall end",
            "if h.wrappedXpcall and xpcall == h.wrappedXpcall then _G.xpcall = h.xpcall end");

    /** The chunk name of the helpers, whose frames a stop at an error leaves out. */
    static final String CHUNK_NAME = "=(debugger)";

    /** The registry reference of each state's helpers. */
    private static final Map<LuaState, Integer> HELPERS = new WeakHashMap<>();

    private Scripts() {}

    static void install(LuaState L, LuaDebugger debugger) {
        try (LuaLock held = L.lock()) {
            int top = L.getTop();
            if (L.LloadBuffer(INSTALL.getBytes(java.nio.charset.StandardCharsets.UTF_8), CHUNK_NAME) != 0) {
                String message = L.toString(-1);
                L.setTop(top);
                throw new IllegalStateException("cannot ready the state for a debugger: " + message);
            }
            L.pushJavaFunction(() -> {
                Session session = debugger.current();
                if (session != null) {
                    session.output(L.toString(2), "stdout");
                }
                return 0;
            });
            L.pushJavaFunction(() -> {
                Session session = debugger.current();
                if (session != null) {
                    boolean uncaught = L.toBoolean(3) != 0;
                    String message = L.isString(2) != 0 ? L.toString(2) : L.typeName(L.type(2));
                    try (LuaLock stopped = L.lock()) {
                        session.stopForError(message, uncaught);
                    }
                }
                return 0;
            });
            LuaDebug.pushProtectedCallMaker(L);
            if (L.pcall(3, 1, 0) != 0) {
                String message = L.toString(-1);
                L.setTop(top);
                throw new IllegalStateException("cannot ready the state for a debugger: " + message);
            }
            int reference = L.Lref(LuaState.LUA_REGISTRYINDEX);
            synchronized (HELPERS) {
                HELPERS.put(L.getMainState(), reference);
            }
        }
    }

    static void uninstall(LuaState L) {
        Integer reference;
        synchronized (HELPERS) {
            reference = HELPERS.remove(L.getMainState());
        }
        if (reference == null) {
            return;
        }
        try (LuaLock held = L.lock()) {
            int top = L.getTop();
            try {
                if (L.LloadString(UNINSTALL) == 0) {
                    L.rawGetI(LuaState.LUA_REGISTRYINDEX, reference);
                    L.pcall(1, 0, 0);
                }
            } catch (LuaException e) {
                // The functions stay wrapped; they only forward to the ones they wrap.
            }
            L.setTop(top);
            L.LunRef(LuaState.LUA_REGISTRYINDEX, reference);
        }
    }

    /** Pushes the helper of the name; false (nothing pushed) when the state has none. */
    static boolean push(LuaState L, String name) {
        Integer reference;
        synchronized (HELPERS) {
            reference = HELPERS.get(L.getMainState());
        }
        if (reference == null) {
            return false;
        }
        L.rawGetI(LuaState.LUA_REGISTRYINDEX, reference);
        L.getField(-1, name);
        L.remove(-2);
        if (L.isNil(-1) != 0) {
            L.pop(1);
            return false;
        }
        return true;
    }
}
