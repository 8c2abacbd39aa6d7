package org.tarnwickgroup.velmora;

/**
 * The child VM of {@link ForgedMetatableTest}: a default state whose script gives userdata the
 * metatables that C libraries recognise their own userdata by, and uses them. Before the guard
 * the first case ended the VM in the C library's stdio.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
public final class ForgedMetatableChild {
    private ForgedMetatableChild() {}

    static final String[] CASES = {
        "debug.setmetatable(proxy, getmetatable(io.stdout)) return proxy:seek()",
        "local u = newproxy() debug.setmetatable(u, getmetatable(io.stdout)) return u:seek('set', 10)",
        "local u = newproxy() debug.setmetatable(u, getmetatable(proxy)) return tostring(u)",
        "debug.setmetatable(io.stdout, getmetatable(io.stdout)) return 'own'",
        "local mt = getmetatable(proxy) return debug.setmetatable(proxy, mt) ~= nil and 'kept'",
        "local u = newproxy() return debug.setmetatable(u, {__index = {}}) ~= nil and 'plain'",
    };

    public static void main(String[] args) {
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            L.pushJavaObject(new StringBuilder("a Java object"));
            L.setGlobal("proxy");
            for (String chunk : CASES) {
                try (LuaLock held = L.lock()) {
                    int status = L.LdoString(chunk);
                    System.out.println((status == 0 ? "ok " : "error: ")
                            + L.toString(-1).replaceFirst("^\\[string .*?\\]:1: ", ""));
                    L.setTop(0);
                }
            }
            System.out.println(L.LdoString("return io.stdout:seek() ~= nil or true") == 0 ? "usable" : "broken");
        }
    }
}
