package org.tarnwickgroup.velmora.console;

/**
 * A second name of {@link Console}, for command lines that name this class: {@code java -cp
 * velmora.jar org.tarnwickgroup.velmora.console.LuaRunner script.lua [args]} runs as {@code velmora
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
