/**
 * Velmora: Java and Lua 5.1 joined in both directions. The packages exported here are the API;
 * everything else in the jar is internal. The native library is loaded by this module's code:
 * grant it native access with {@code --enable-native-access=org.tarnwickgroup.velmora} (on the
 * class path, {@code ALL-UNNAMED}; the jar's manifest grants that for {@code java -jar}).
 */
module org.tarnwickgroup.velmora {
    requires transitive java.scripting;
    // JLine's classes are compiled against as the jars of Debian's libjline3-java; velmora.jar
    // carries them as packages of this module.
    requires static jline3.terminal;
    requires static jline3.reader;
    // The debugger's JSON library: Debian's Gson relocated into org.tarnwickgroup.velmora.debug.json,
    // compiled against as its jar; velmora.jar carries its classes as a package of this module.
    requires static velmora.gson;
    // JLine logs through java.util.logging.
    requires java.logging;

    exports org.tarnwickgroup.velmora;
    exports org.tarnwickgroup.velmora.script;
    exports org.tarnwickgroup.velmora.debug;

    provides javax.script.ScriptEngineFactory with org.tarnwickgroup.velmora.script.LuaScriptEngineFactory;
}
