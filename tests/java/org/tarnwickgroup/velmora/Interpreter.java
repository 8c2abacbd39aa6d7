package org.tarnwickgroup.velmora;

/**
 * Which interpreter the native library was built against: the C++ build of Lua 5.1 (the
 * reference) or LuaJIT ({@code -DVELMORA_LUAJIT=ON}). A test of behaviour that only the
 * reference interpreter has (its exact messages, its bytecode, its memory accounting, the
 * library guards that patch behaviour of its internals) carries
 * {@code @DisabledIf(value = Interpreter.LUAJIT, disabledReason = "...")}, or an assumption on
 * {@link #isLuaJit()} where only some of its cases differ.
 */
final class Interpreter {
    /** The condition of {@code @DisabledIf} that holds on LuaJIT. */
    static final String LUAJIT = "org.tarnwickgroup.velmora.Interpreter#isLuaJit";

    private static final boolean LUA_JIT = detect();

    private Interpreter() {}

    /** The condition of {@code @EnabledIf} that holds with the Lua compiled into the library. */
    static final String BUNDLED = "org.tarnwickgroup.velmora.Interpreter#isBundledLua";

    /**
     * Whether the library carries the Lua 5.1 compiled in from the tree's patched source (the
     * build says so), rather than linking the system's Lua or LuaJIT: only it reports the
     * interpreter's work on long operands to sandboxes.
     */
    static boolean isBundledLua() {
        return "TRUE".equalsIgnoreCase(System.getProperty("velmora.test.bundledLua"));
    }

    /** Whether the library runs LuaJIT, seen by the {@code jit} module that its openLibs opens. */
    static boolean isLuaJit() {
        return LUA_JIT;
    }

    private static boolean detect() {
        try (LuaState L = LuaState.open()) {
            L.openLibs();
            L.getGlobal("jit");
            return L.isTable(-1) != 0;
        }
    }
}
