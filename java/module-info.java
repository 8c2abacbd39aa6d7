/**
 * Velmora: Java and Lua 5.1 joined in both directions. The packages exported here are the API;
 * everything else in the jar is internal. The native library is loaded by this module's code:
 * grant it native access with {@code --enable-native-access=org.tarnwickgroup.velmora} (on the
 * class path, {@code ALL-UNNAMED}; the jar's manifest grants that for {@code java -jar}).
 */
module org.tarnwickgroup.velmora {
    requires transitive java.scripting;

    exports org.tarnwickgroup.velmora;
    exports org.tarnwickgroup.velmora.script;

    provides javax.script.ScriptEngineFactory with org.tarnwickgroup.velmora.script.LuaScriptEngineFactory;
}
