package org.tarnwickgroup.velmora.bench.suite;

/**
 * Another scripting engine of the JVM, in the same JVM as Velmora and Rhino: its loops are
 * named as the Lua script's, and it may lack a case (null).
 */
interface Peer {
    /** A loop of the script that runs n operations: loopInc, loopField, loopMax, loopFunction. */
    Ops loop(String name);

    /** Java calls the script's function inc(x) n times through the engine's embedding API. */
    Ops calls();

    /**
     * The peer of the class name, or null when it was not built or its engine is not on the
     * class path; says which on standard error.
     */
    static Peer load(String name) {
        try {
            return (Peer) Class.forName(Peer.class.getPackageName() + "." + name)
                    .getDeclaredConstructor().newInstance();
        } catch (ClassNotFoundException e) {
            System.err.println(name + ": not built (its engine was not installed when the suite was built)");
        } catch (ReflectiveOperationException | LinkageError e) {
            System.err.println(name + ": not available: " + e);
        }
        return null;
    }
}
