package org.tarnwickgroup.velmora;

/**
 * Runs a Lua script file with the standard libraries open and the {@code velmora} module
 * installed: {@code java -cp velmora.jar org.tarnwickgroup.velmora.LuaRunner script.lua [args]}.
 *
 * <p>As with the stand-alone interpreter, the global {@code arg} holds the script name at index 0
 * and the arguments from index 1, and the script receives the arguments as {@code ...}. An error
 * is reported with its Lua traceback on standard error, and the exit status is then 1.
 */
public final class LuaRunner {
    private LuaRunner() {}

    public static void main(String[] args) {
        if (args.length == 0) {
            System.err.println("usage: LuaRunner script.lua [arguments...]");
            System.exit(2);
        }
        int status;
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            L.createTable(args.length, 0);
            for (int i = 0; i < args.length; i++) {
                L.pushString(args[i]);
                L.rawSetI(-2, i);
            }
            L.setGlobal("arg");
            L.getGlobal("debug");
            L.getField(-1, "traceback");
            L.remove(-2);
            status = L.LloadFile(args[0]);
            if (status == 0) {
                for (int i = 1; i < args.length; i++) {
                    L.pushString(args[i]);
                }
                status = L.pcall(args.length - 1, 0, 1);
            }
            if (status != 0) {
                System.err.println("velmora: " + L.toString(-1));
            }
        }
        System.exit(status == 0 ? 0 : 1);
    }
}
