package org.tarnwickgroup.velmora;

import java.io.PrintStream;
import java.io.Writer;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.LinkedHashSet;
import java.util.Objects;
import java.util.Set;

/**
 * What a sandboxed state made by {@link LuaStateFactory#newLuaState(LuaOptions)} may do: its
 * memory and instruction limits, the libraries it opens beyond the safe ones, and the Java
 * classes its scripts may reach. Made by a {@link Builder}; immutable.
 *
 * <p>A sandboxed state opens the base library (without {@code dofile}, {@code loadfile}, {@code
 * newproxy} and the {@code collectgarbage} options that stop the collector or set it to
 * extremes), coroutine, string, table and math; it refuses precompiled chunks from scripts. It
 * has the {@code velmora} module only when some class or package is allowed; the Java functions
 * that the host pushes work in any sandbox.
 */
public final class LuaOptions {
    /** The libraries that a sandbox opens only on request. */
    public enum Library {
        IO(Wire.LIBRARY_IO), OS(Wire.LIBRARY_OS), PACKAGE(Wire.LIBRARY_PACKAGE),
        DEBUG(Wire.LIBRARY_DEBUG);

        final int bit;

        Library(int bit) {
            this.bit = bit;
        }
    }

    /** The memory limit of a sandbox unless the builder sets another: 64 MiB. */
    public static final long DEFAULT_MEMORY_LIMIT = 64L << 20;

    private final long memoryLimit;
    private final long instructionLimit;
    private final int debugPort;
    private final Set<Library> libraries;
    private final AccessPolicy accessPolicy;
    private final PrintStream outputStream;
    private final Writer outputWriter;

    private LuaOptions(Builder builder) {
        outputStream = builder.outputStream;
        outputWriter = builder.outputWriter;
        memoryLimit = builder.memoryLimit;
        instructionLimit = builder.instructionLimit;
        debugPort = builder.debugPort;
        libraries = Collections.unmodifiableSet(EnumSet.copyOf(builder.libraries));
        accessPolicy = AccessPolicy.of(builder.allowedClasses, builder.allowedPackages,
                builder.deniedClasses, builder.deniedPackages);
    }

    public static Builder builder() {
        return new Builder();
    }

    /** The bytes of Lua memory the state may use; 0 for no limit. */
    public long memoryLimit() {
        return memoryLimit;
    }

    /** The VM instructions (and pattern-matching steps) a run may take; 0 for no limit. */
    public long instructionLimit() {
        return instructionLimit;
    }

    /**
     * The loopback port on which a debugger listens for the state (0 for any free port), or -1
     * for none; see {@link org.tarnwickgroup.velmora.debug.LuaDebugger#of(LuaState)}.
     */
    public int debugPort() {
        return debugPort;
    }

    /** The libraries opened beyond the safe ones. */
    public Set<Library> libraries() {
        return libraries;
    }

    /**
     * The policy of the state's access to Java. One that allows nothing leaves the state without
     * the {@code velmora} module, and refuses every use of the Java objects that the host pushes.
     */
    public AccessPolicy accessPolicy() {
        return accessPolicy;
    }

    /**
     * Sends the state's standard output where the options say; a state whose options name no
     * output writes to C's standard output, as Lua does.
     */
    void installOutput(LuaState L) {
        if (outputStream != null) {
            StandardOutput.install(L, outputStream);
        } else if (outputWriter != null) {
            StandardOutput.install(L, outputWriter);
        }
    }

    int libraryBits() {
        int bits = 0;
        for (Library library : libraries) {
            bits |= library.bit;
        }
        return bits;
    }

    /** Builds {@link LuaOptions}; starts from the defaults of a sandbox. */
    public static final class Builder {
        private long memoryLimit = DEFAULT_MEMORY_LIMIT;
        private long instructionLimit;
        private int debugPort = -1;
        private final Set<Library> libraries = EnumSet.noneOf(Library.class);
        private final Set<String> allowedClasses = new LinkedHashSet<>();
        private final Set<String> allowedPackages = new LinkedHashSet<>();
        private final Set<String> deniedClasses = new LinkedHashSet<>();
        private final Set<String> deniedPackages = new LinkedHashSet<>();
        private PrintStream outputStream;
        private Writer outputWriter;

        private Builder() {}

        /**
         * Sends the state's standard output to the stream: {@code print}, {@code io.write},
         * {@code io.stdout:write} and {@code io.output():write} (while no other file is the
         * default output) write to it, each write flushed, so that they keep their order with
         * the host's own writes to it ({@code System.out} included). Without this option they
         * go to C's standard output, as in Lua.
         */
        public Builder output(PrintStream out) {
            outputStream = Objects.requireNonNull(out, "out");
            outputWriter = null;
            return this;
        }

        /** As {@link #output(PrintStream)}, to a writer, flushed after each write. */
        public Builder output(Writer out) {
            outputWriter = Objects.requireNonNull(out, "out");
            outputStream = null;
            return this;
        }

        /** The bytes of Lua memory the state may use; 0 for no limit. */
        public Builder memoryLimit(long bytes) {
            memoryLimit = notNegative(bytes, "memory limit");
            return this;
        }

        /**
         * The budget: the VM instructions, with the counted work of library calls, that scripts
         * may spend from one {@link LuaLimits#rearm} to the next, whatever the number of runs
         * between (rearm before each run to give each run the whole budget); 0 for no limit.
         */
        public Builder instructionLimit(long count) {
            instructionLimit = notNegative(count, "instruction limit");
            return this;
        }

        /**
         * Lets a Debug Adapter Protocol client attach to the state on this loopback port (0 for
         * any free port; {@link org.tarnwickgroup.velmora.debug.LuaDebugger#of(LuaState)} gives
         * the debugger and its port). Off unless set. A client can read and change all the state
         * reaches; it sees Java objects under the sandbox's access policy.
         */
        public Builder debugPort(int port) {
            if (port < 0 || port > 65535) {
                throw new IllegalArgumentException("debug port out of range: " + port);
            }
            debugPort = port;
            return this;
        }

        /** Opens these libraries too. */
        public Builder open(Library... requested) {
            libraries.addAll(Arrays.asList(requested));
            return this;
        }

        /**
         * Lets scripts use these classes, by binary name ({@code java.util.Map$Entry}); this is
         * also how a class of the reflective doors (see {@link AccessPolicy}) is opened.
         */
        public Builder allowClasses(String... names) {
            allowedClasses.addAll(Arrays.asList(names));
            return this;
        }

        /**
         * Lets scripts use the preset {@link AccessPolicy#COMMON_CLASSES}: collections, {@code
         * Math}, {@code StringBuilder}, numbers, time and text formatting, none of which reaches
         * files, processes, threads, class loading or the network.
         */
        public Builder allowCommonClasses() {
            allowedClasses.addAll(AccessPolicy.COMMON_CLASSES);
            return this;
        }

        /**
         * Lets scripts use the classes of these packages (not of their subpackages), except those
         * that reach files, processes, threads, class loading or the network (see {@link
         * AccessPolicy}) unless {@link #allowClasses} names them.
         */
        public Builder allowPackages(String... names) {
            allowedPackages.addAll(Arrays.asList(names));
            return this;
        }

        /** Refuses these classes, whatever the allow-lists say. */
        public Builder denyClasses(String... names) {
            deniedClasses.addAll(Arrays.asList(names));
            return this;
        }

        /** Refuses the classes of these packages, whatever the allow-lists say. */
        public Builder denyPackages(String... names) {
            deniedPackages.addAll(Arrays.asList(names));
            return this;
        }

        public LuaOptions build() {
            return new LuaOptions(this);
        }

        private static long notNegative(long value, String what) {
            if (value < 0) {
                throw new IllegalArgumentException(what + " must not be negative: " + value);
            }
            return value;
        }
    }
}
