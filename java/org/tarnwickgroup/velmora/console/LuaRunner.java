package org.tarnwickgroup.velmora.console;

/**
 * The former name of {@link Console}, kept for existing command lines: {@code java -cp
 * velmora.jar org.tarnwickgroup.velmora.LuaRunner script.lua [args]} runs as {@code velmora
 * script.lua [args]} does.
 */
public final class LuaRunner {
    private LuaRunner() {}

    /**
     * Runs {@link Console#main(String[])} with the same arguments.
     *
     * @param args the console's options, script and arguments
     */
    public static void main(String[] args) {
        Console.main(args);
    }
}
