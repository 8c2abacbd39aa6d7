package org.tarnwickgroup.velmora;

import java.lang.ref.Cleaner;

/**
 * A Lua 5.1 state, or one of its coroutine threads, driven from Java.
 *
 * <p>Each public method performs one operation of the Lua API on the stack of this state, named
 * after the Lua call it makes ({@code getTop}, {@code pushString}, {@code pcall}, {@code
 * LcheckInteger}, ...). Stack indices follow the Lua API: positive from the bottom, negative from
 * the top, or a pseudo-index such as {@link #LUA_REGISTRYINDEX}.
 *
 * <p>Results come as the Lua API gives them: a truth value is an {@code int}, 1 or 0, as in C
 * ({@code isNil}, {@code toBoolean}, {@code equal}, {@code next}, {@code getMetaTable}, {@code
 * LnewMetatable}, ...), and so are counts, lengths, type codes, status codes and references. Going
 * in, {@link #pushBoolean(boolean)} takes a Java {@code boolean}.
 *
 * <p>Any thread may use a state: one lock per state and its threads ({@link #lock()}) keeps two
 * Java threads from touching it at once, and is given up while Lua waits for Java work, so that
 * other threads may run Lua meanwhile. States made by {@link LuaStateFactory} have the
 * {@code velmora} module installed, so scripts can reach Java.
 *
 * <table>
 *   <caption>Which exception comes from which condition</caption>
 *   <tr><th>condition</th><th>exception</th></tr>
 *   <tr><td>a Lua error raised by the operation (a metamethod, an argument check, {@code
 *       error}, a finaliser run by a collection step, memory)</td><td>{@link LuaException} with
 *       the Lua message; the state stays usable</td></tr>
 *   <tr><td>a stack index that names no slot, a count beyond the stack, an unknown type code,
 *       a negative size, a value that is not a table where the operation needs one</td><td>{@link
 *       IllegalArgumentException}</td></tr>
 *   <tr><td>a byte-array length outside the array</td><td>{@link
 *       IndexOutOfBoundsException}</td></tr>
 *   <tr><td>the state has been closed, or is closing and a Java object is to be pushed, or is
 *       closing and another thread calls in while a finaliser waits in Java; closing
 *       while Lua code of the state runs</td><td>{@link IllegalStateException}</td></tr>
 *   <tr><td>a null string or array</td><td>{@link NullPointerException}</td></tr>
 *   <tr><td>no Lua state can be created</td><td>{@link OutOfMemoryError}</td></tr>
 * </table>
 */
public class LuaState implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    // Pseudo-indices and counts.
    public static final int LUA_REGISTRYINDEX = -10000;
    public static final int LUA_ENVIRONINDEX = -10001;
    public static final int LUA_GLOBALSINDEX = -10002;
    public static final int LUA_MULTRET = -1;
    public static final int LUA_MINSTACK = 20;

    // Type codes.
    public static final int LUA_TNONE = -1;
    public static final int LUA_TNIL = 0;
    public static final int LUA_TBOOLEAN = 1;
    public static final int LUA_TLIGHTUSERDATA = 2;
    public static final int LUA_TNUMBER = 3;
    public static final int LUA_TSTRING = 4;
    public static final int LUA_TTABLE = 5;
    public static final int LUA_TFUNCTION = 6;
    public static final int LUA_TUSERDATA = 7;
    public static final int LUA_TTHREAD = 8;

    // Status codes.
    public static final int LUA_OK = 0;
    public static final int LUA_YIELD = 1;
    public static final int LUA_ERRRUN = 2;
    public static final int LUA_ERRSYNTAX = 3;
    public static final int LUA_ERRMEM = 4;
    public static final int LUA_ERRERR = 5;
    public static final int LUA_ERRFILE = 6;

    // Collector options.
    public static final int LUA_GCSTOP = 0;
    public static final int LUA_GCRESTART = 1;
    public static final int LUA_GCCOLLECT = 2;
    public static final int LUA_GCCOUNT = 3;
    public static final int LUA_GCCOUNTB = 4;
    public static final int LUA_GCSTEP = 5;
    public static final int LUA_GCSETPAUSE = 6;
    public static final int LUA_GCSETSTEPMUL = 7;

    // References.
    public static final int LUA_NOREF = -2;
    public static final int LUA_REFNIL = -1;

    /** The handle of this state or thread. */
    private final CPtr handle;

    /** The state that owns this thread; {@code this} for a main state. */
    private final LuaState main;

    /** The lock of the main state and all its threads; null on a thread's own object. */
    private final UniverseLock universeLock;

    /** What Java keeps for the main state; null on a thread's own object. */
    private final StateRuntime runtime;

    private volatile boolean closed;

    /** True while the finalisers of a close run. */
    private volatile boolean closing;


    /** Opens a new Lua state with no library open; the caller must {@link #close()} it. */
    public static LuaState open() {
        CPtr handle = _open();
        if (handle == null) {
            throw new OutOfMemoryError("cannot allocate a handle for a new Lua state");
        }
        return new LuaState(handle, null);
    }

    LuaState(CPtr handle, LuaState main) {
        this.handle = handle;
        this.main = main == null ? this : main;
        this.universeLock = main == null ? new UniverseLock(this, handle) : null;
        this.runtime = main == null ? new StateRuntime(this, handle) : null;
        if (main == null) {
            // The native library gives the lock up around the Java code it calls itself, and
            // passes the runtime to the calls of kept methods.
            _bindJava(handle, universeLock, runtime);
        }
    }

    /** What Java keeps for the main state of this state or thread. */
    final StateRuntime runtime() {
        return main.runtime;
    }

    /** Closes the native state of a main handle; see {@link StateRuntime}. */
    static void closeNative(CPtr handle) {
        _close(handle);
    }

    /** The handle, after checking that the state is still open. */
    final CPtr handle() {
        if (main.closed) {
            throw new IllegalStateException("the Lua state is closed");
        }
        return handle;
    }

    /**
     * Takes the lock of this state and all its threads, waiting for it when another Java thread
     * holds it, and returns the held lock, released by {@link LuaLock#close()}.
     */
    public LuaLock lock() {
        lockState();
        return new LuaLock(main);
    }

    final void lockState() {
        main.universeLock.enter();
    }

    final void unlockState() {
        main.universeLock.exit();
    }

    /** The lock of the universe of this state. */
    final UniverseLock universeLock() {
        return main.universeLock;
    }

    /** A new coroutine for a thread that must not use the main stack, anchored until close. */
    final CPtr newGuestThread() {
        CPtr thread = _newthread(handle);
        Anchors._anchor(handle);
        return thread;
    }

    final int guestTop(CPtr thread) {
        return _getTop(thread);
    }

    final void clearGuest(CPtr thread) {
        _setTop(thread, 0);
    }

    /** The main state of this state or thread. */
    public LuaState getMainState() {
        return main;
    }

    /** True for a coroutine thread made by {@link #newThread()} or found by {@link #toThread}. */
    public boolean isThread() {
        return main != this;
    }

    /** True once the state has been closed. */
    public boolean isClosed() {
        return main.closed;
    }

    /** True while the finalisers of a close run. */
    final boolean isClosing() {
        return main.closing;
    }

    final int getStateIndex() {
        return main.runtime.stateIndex();
    }

    /** The address of the state; 0 names none. For diagnostics only. */
    long getCPtrPeer() {
        return handle.getPeer();
    }

    private static <T> T notNull(T value, String what) {
        if (value == null) {
            throw new NullPointerException(what + " must not be null");
        }
        return value;
    }

    // ------------------------------------------------------------------------------------------
    // State handles, threads and closing

    /**
     * Pushes a new coroutine thread of this state ({@code lua_newthread}) and returns it. The
     * thread lives at least as long as Java uses the returned object.
     */
    public LuaState newThread() {
        lockState();
        try {
            CPtr thread = _newthread(handle());
            return thread == null ? null : anchored(thread, -1);
        } finally {
            unlockState();
        }
    }

    /**
     * The thread at the given index ({@code lua_tothread}), or null when the value there is not a
     * thread. The thread lives at least as long as Java uses the returned object.
     */
    public LuaState toThread(int index) {
        lockState();
        try {
            CPtr thread = _toThread(handle(), index);
            return thread == null || thread.isNull() ? null : anchored(thread, index);
        } finally {
            unlockState();
        }
    }

    /** Keeps the threads of Java's thread handles alive by registry references. */
    private static final class ThreadAnchors {
        static final Cleaner CLEANER = Cleaner.create();
    }

    /**
     * A LuaState for the thread at the index of this stack, which a registry reference keeps
     * from being collected (freed, it would leave the handle naming freed memory) until the
     * handle object is unreachable. The handle is what every native receives, so it stays
     * reachable while any call on the thread runs, however short-lived the LuaState.
     */
    private LuaState anchored(CPtr thread, int index) {
        LuaState owner = main;
        owner.runtime().releaseCollectedReferences();
        pushValue(index);
        int reference = anchor();
        ThreadAnchors.CLEANER.register(thread, () -> owner.runtime().releaseLater(reference));
        return new LuaState(thread, owner);
    }

    /**
     * Pops {@code n} values from this thread's stack and pushes them onto {@code to}, a thread of
     * the same state ({@code lua_xmove}).
     */
    public void xmove(LuaState to, int n) {
        lockState();
        try {
            notNull(to, "target thread");
            if (to.main != main) {
                throw new IllegalArgumentException("xmove needs two threads of one state");
            }
            _xmove(handle(), to.handle(), n);
        } finally {
            unlockState();
        }
    }

    /**
     * Closes the whole state ({@code lua_close}), also when called on one of its threads. The
     * finalisers of live values run, and Java objects held by proxies are released. Closing twice
     * does nothing; a state cannot be closed while Lua code runs on it.
     */
    @Override
    public void close() {
        main.closeState();
    }

    private void closeState() {
        lockState();
        try {
            if (closed) {
                return;
            }
            if (universeLock.hasSuspendedThreads()) {
                throw new IllegalStateException(
                        "cannot close a Lua state while Lua code runs on it");
            }
            closing = true;
            try {
                LuaDebug.closing(this);
                runtime.release().close();
            } finally {
                closing = false;
            }
            closed = true;
            universeLock.forgetGuests();
        } finally {
            unlockState();
        }
    }

    /**
     * The handle, after checking that a proxy made now would be finalised: one made by a
     * finaliser that the close runs would never be, and would keep its Java object forever.
     */
    private CPtr handleForProxy() {
        if (main.closing) {
            throw new IllegalStateException("the Lua state is closing and takes no more Java objects");
        }
        return handle();
    }

    // ------------------------------------------------------------------------------------------
    // Chunks, calls and libraries

    /**
     * Compiles a chunk from a string ({@code luaL_loadstring}) and pushes it, or pushes the error
     * message; nothing runs.
     *
     * @return 0, {@link #LUA_ERRSYNTAX} or {@link #LUA_ERRMEM}
     */
    public int LloadString(String chunk) {
        lockState();
        try {
            return _LloadString(handle(), notNull(chunk, "chunk"));
        } finally {
            unlockState();
        }
    }

    /**
     * Compiles the first {@code size} bytes of a buffer, source text or a precompiled chunk
     * ({@code luaL_loadbuffer}), and pushes the chunk or the error message.
     *
     * @param name the chunk name that error messages and debug information show; a name with
     *     U+0000, which Lua cannot take, throws an {@link IllegalArgumentException}
     * @return 0, {@link #LUA_ERRSYNTAX} or {@link #LUA_ERRMEM}
     */
    public int LloadBuffer(byte[] buffer, long size, String name) {
        lockState();
        try {
            LuaDebug.loading(this, name, buffer, (int) Math.min(size, Integer.MAX_VALUE));
            return _LloadBuffer(handle(), notNull(buffer, "buffer"), size, notNull(name, "name"));
        } finally {
            unlockState();
        }
    }

    /** {@link #LloadBuffer(byte[], long, String)} of the whole buffer. */
    public int LloadBuffer(byte[] buffer, String name) {
        return LloadBuffer(buffer, notNull(buffer, "buffer").length, name);
    }

    /**
     * Compiles a file ({@code luaL_loadfile}) and pushes the chunk or the error message. A file
     * name with U+0000, which no file can have, throws an {@link IllegalArgumentException}.
     *
     * @return 0, {@link #LUA_ERRSYNTAX}, {@link #LUA_ERRMEM} or {@link #LUA_ERRFILE}
     */
    public int LloadFile(String fileName) {
        lockState();
        try {
            return _LloadFile(handle(), notNull(fileName, "file name"));
        } finally {
            unlockState();
        }
    }

    /**
     * Compiles and runs a chunk ({@code luaL_dostring}). On success its results stay on the
     * stack; on failure the error message does.
     *
     * @return 0 on success, 1 on any failure
     */
    public int LdoString(String chunk) {
        lockState();
        try {
            return _LdoString(handle(), notNull(chunk, "chunk"));
        } finally {
            unlockState();
        }
    }

    /**
     * Compiles and runs a file ({@code luaL_dofile}), leaving its results or the error message.
     *
     * @return 0 on success, 1 on any failure
     */
    public int LdoFile(String fileName) {
        lockState();
        try {
            return _LdoFile(handle(), notNull(fileName, "file name"));
        } finally {
            unlockState();
        }
    }

    /**
     * Calls the function below the {@code nargs} topmost values in protected mode ({@code
     * lua_pcall}). Afterwards the results, or the error value, stand where the function stood.
     *
     * @param nresults the number of results wanted, or {@link #LUA_MULTRET}
     * @param errfunc the stack index of a message handler, or 0 for none; a stack slot, not a
     *     pseudo-index
     * @return 0, {@link #LUA_ERRRUN}, {@link #LUA_ERRMEM} or {@link #LUA_ERRERR}
     */
    public int pcall(int nargs, int nresults, int errfunc) {
        lockState();
        try {
            return _pcall(handle(), nargs, nresults, errfunc);
        } finally {
            unlockState();
        }
    }

    /**
     * Calls the function below the {@code nargs} topmost values ({@code lua_call}); its results
     * stand where the function stood.
     *
     * @throws LuaException when the call raises an error; the function and its arguments are gone
     *     from the stack, as after a failed {@link #pcall}
     */
    public void call(int nargs, int nresults) {
        lockState();
        try {
            _call(handle(), nargs, nresults);
        } finally {
            unlockState();
        }
    }

    /** Opens every standard library ({@code luaL_openlibs}). */
    public void openLibs() {
        lockState();
        try {
            _openLibs(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the base library, with the coroutine library. */
    public void openBase() {
        lockState();
        try {
            _openBase(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the package library ({@code require} and module loading). */
    public void openPackage() {
        lockState();
        try {
            _openPackage(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the table library. */
    public void openTable() {
        lockState();
        try {
            _openTable(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the io library. */
    public void openIo() {
        lockState();
        try {
            _openIo(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the os library. */
    public void openOs() {
        lockState();
        try {
            _openOs(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the string library. */
    public void openString() {
        lockState();
        try {
            _openString(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the math library. */
    public void openMath() {
        lockState();
        try {
            _openMath(handle());
        } finally {
            unlockState();
        }
    }

    /** Opens the debug library. */
    public void openDebug() {
        lockState();
        try {
            _openDebug(handle());
        } finally {
            unlockState();
        }
    }

    // ------------------------------------------------------------------------------------------
    // Stack and values

    /** The index of the top element ({@code lua_gettop}); 0 for an empty stack. */
    public int getTop() {
        lockState();
        try {
            return _getTop(handle());
        } finally {
            unlockState();
        }
    }

    /** Sets the top ({@code lua_settop}): drops values above it or fills up with nil. */
    public void setTop(int index) {
        lockState();
        try {
            _setTop(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Pops {@code n} values ({@code lua_pop}). */
    public void pop(int n) {
        lockState();
        try {
            _pop(handle(), n);
        } finally {
            unlockState();
        }
    }

    /** Pushes a copy of the value at the index ({@code lua_pushvalue}). */
    public void pushValue(int index) {
        lockState();
        try {
            _pushValue(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Removes the value at the index, shifting the values above it down ({@code lua_remove}). */
    public void remove(int index) {
        lockState();
        try {
            _remove(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Moves the top value to the index, shifting the values above it up ({@code lua_insert}). */
    public void insert(int index) {
        lockState();
        try {
            _insert(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Pops the top value into the slot at the index ({@code lua_replace}). */
    public void replace(int index) {
        lockState();
        try {
            _replace(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Assures room for {@code extra} more values ({@code lua_checkstack}); 0 if impossible. */
    public int checkStack(int extra) {
        lockState();
        try {
            return _checkStack(handle(), extra);
        } finally {
            unlockState();
        }
    }

    /** Pushes nil ({@code lua_pushnil}). */
    public void pushNil() {
        lockState();
        try {
            _pushNil(handle());
        } finally {
            unlockState();
        }
    }

    /** Pushes a number ({@code lua_pushnumber}). */
    public void pushNumber(double number) {
        lockState();
        try {
            _pushNumber(handle(), number);
        } finally {
            unlockState();
        }
    }

    /** Pushes a boolean ({@code lua_pushboolean}). */
    public void pushBoolean(boolean value) {
        lockState();
        try {
            _pushBoolean(handle(), value ? 1 : 0);
        } finally {
            unlockState();
        }
    }

    /**
     * Pushes a string: the UTF-8 bytes of {@code string}, a zero byte for U+0000 and the
     * three-byte encoding for an unpaired surrogate ({@code lua_pushlstring}).
     */
    public void pushString(String string) {
        lockState();
        try {
            _pushString(handle(), notNull(string, "string"));
        } finally {
            unlockState();
        }
    }

    /** Pushes the first {@code length} bytes of the array as a string ({@code lua_pushlstring}). */
    public void pushString(byte[] bytes, int length) {
        lockState();
        try {
            _pushString(handle(), notNull(bytes, "bytes"), length);
        } finally {
            unlockState();
        }
    }

    /** Pushes all bytes of the array as a string ({@code lua_pushlstring}). */
    public void pushString(byte[] bytes) {
        pushString(bytes, notNull(bytes, "bytes").length);
    }

    /** The type code of the value at the index ({@code lua_type}); {@link #LUA_TNONE} for none. */
    public int type(int index) {
        lockState();
        try {
            return _type(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** The name of a type code ({@code lua_typename}), such as "nil" or "no value". */
    public String typeName(int type) {
        lockState();
        try {
            return _typeName(handle(), type);
        } finally {
            unlockState();
        }
    }

    /** 1 when the index holds no value or nil, else 0 ({@code lua_isnoneornil}). */
    public int isNoneOrNil(int index) {
        lockState();
        try {
            return _isNoneOrNil(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 when the index holds no value, else 0 ({@code lua_isnone}). */
    public int isNone(int index) {
        lockState();
        try {
            return _isNone(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 when the value at the index is nil, else 0 ({@code lua_isnil}). */
    public int isNil(int index) {
        lockState();
        try {
            return _isNil(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 when the value at the index is a boolean, else 0 ({@code lua_isboolean}). */
    public int isBoolean(int index) {
        lockState();
        try {
            return _isBoolean(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 when the value at the index is a table, else 0 ({@code lua_istable}). */
    public int isTable(int index) {
        lockState();
        try {
            return _isTable(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 when the value at the index is a function, Lua or C, else 0 ({@code lua_isfunction}). */
    public int isFunction(int index) {
        lockState();
        try {
            return _isFunction(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 for a number or a string convertible to one, else 0 ({@code lua_isnumber}). */
    public int isNumber(int index) {
        lockState();
        try {
            return _isNumber(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 for a string or a number, else 0 ({@code lua_isstring}). */
    public int isString(int index) {
        lockState();
        try {
            return _isString(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 for a full or light userdata, else 0 ({@code lua_isuserdata}). */
    public int isUserdata(int index) {
        lockState();
        try {
            return _isUserdata(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 for a function implemented in C, such as a library function, else 0. */
    public int isCFunction(int index) {
        lockState();
        try {
            return _isCFunction(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** The value at the index as a number ({@code lua_tonumber}); 0 when not convertible. */
    public double toNumber(int index) {
        lockState();
        try {
            return _toNumber(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** The value at the index as an integer ({@code lua_tointeger}); 0 when not convertible. */
    public int toInteger(int index) {
        lockState();
        try {
            return _toInteger(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** The truth of the value at the index ({@code lua_toboolean}): 0 for nil, false, none. */
    public int toBoolean(int index) {
        lockState();
        try {
            return _toBoolean(handle(), index);
        } finally {
            unlockState();
        }
    }

    /**
     * The string at the index, or a number's string form, which then replaces the number in its
     * slot ({@code lua_tolstring}); null for any other value. Every byte counts: zero bytes
     * become U+0000, bytes that are not UTF-8 U+FFFD. A string of more than {@code
     * Integer.MAX_VALUE} bytes throws a {@link LuaException}.
     */
    public String toString(int index) {
        lockState();
        try {
            return _toString(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** The length of a string, table or userdata at the index ({@code lua_objlen}). */
    public int objlen(int index) {
        lockState();
        try {
            return _objlen(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** The length of the string at the index ({@code lua_strlen}); the same as {@link #objlen}. */
    public int strlen(int index) {
        lockState();
        try {
            return _strlen(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** 1 when Lua's {@code ==} holds, with {@code __eq}, else 0 ({@code lua_equal}). */
    public int equal(int index1, int index2) {
        lockState();
        try {
            return _equal(handle(), index1, index2);
        } finally {
            unlockState();
        }
    }

    /** 1 when two values are primitively equal (no metamethods), else 0 ({@code lua_rawequal}). */
    public int rawequal(int index1, int index2) {
        lockState();
        try {
            return _rawequal(handle(), index1, index2);
        } finally {
            unlockState();
        }
    }

    /** 1 when Lua's {@code <} holds, with {@code __lt}, else 0 ({@code lua_lessthan}). */
    public int lessthan(int index1, int index2) {
        lockState();
        try {
            return _lessthan(handle(), index1, index2);
        } finally {
            unlockState();
        }
    }

    /** Pushes a new empty table ({@code lua_newtable}). */
    public void newTable() {
        lockState();
        try {
            _newTable(handle());
        } finally {
            unlockState();
        }
    }

    /** Pushes a new table with room for {@code narr} array and {@code nrec} other entries. */
    public void createTable(int narr, int nrec) {
        lockState();
        try {
            _createTable(handle(), narr, nrec);
        } finally {
            unlockState();
        }
    }

    /** Pops a key and pushes {@code t[key]} for the value t at the index ({@code lua_gettable}). */
    public void getTable(int index) {
        lockState();
        try {
            _getTable(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Pops a value and a key below it and does {@code t[key] = value} ({@code lua_settable}). */
    public void setTable(int index) {
        lockState();
        try {
            _setTable(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** {@link #getTable} on the table at the index without metamethods ({@code lua_rawget}). */
    public void rawGet(int index) {
        lockState();
        try {
            _rawGet(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** {@link #setTable} on the table at the index without metamethods ({@code lua_rawset}). */
    public void rawSet(int index) {
        lockState();
        try {
            _rawSet(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Pushes {@code t[n]} of the table at the index, without metamethods ({@code lua_rawgeti}). */
    public void rawGetI(int index, int n) {
        lockState();
        try {
            _rawGetI(handle(), index, n);
        } finally {
            unlockState();
        }
    }

    /** Pops a value into {@code t[n]} of the table at the index, without metamethods. */
    public void rawSetI(int index, int n) {
        lockState();
        try {
            _rawSetI(handle(), index, n);
        } finally {
            unlockState();
        }
    }

    /** Pushes {@code t[key]} for the value t at the index ({@code lua_getfield}). */
    public void getField(int index, String key) {
        lockState();
        try {
            _getField(handle(), index, notNull(key, "key"));
        } finally {
            unlockState();
        }
    }

    /** Pops a value into {@code t[key]} for the value t at the index ({@code lua_setfield}). */
    public void setField(int index, String key) {
        lockState();
        try {
            _setField(handle(), index, notNull(key, "key"));
        } finally {
            unlockState();
        }
    }

    /** Pushes the global variable {@code name} ({@code lua_getglobal}). */
    public void getGlobal(String name) {
        lockState();
        try {
            _getGlobal(handle(), notNull(name, "name"));
        } finally {
            unlockState();
        }
    }

    /** Pops a value into the global variable {@code name} ({@code lua_setglobal}). */
    public void setGlobal(String name) {
        lockState();
        try {
            _setGlobal(handle(), notNull(name, "name"));
        } finally {
            unlockState();
        }
    }

    /**
     * Pops a key and pushes the next key and its value of the table at the index ({@code
     * lua_next}); start with nil. Gives 1, or 0 with nothing pushed at the end.
     */
    public int next(int index) {
        lockState();
        try {
            return _next(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Pops {@code n} values and pushes them joined by Lua's {@code ..} ({@code lua_concat}). */
    public void concat(int n) {
        lockState();
        try {
            _concat(handle(), n);
        } finally {
            unlockState();
        }
    }

    /** Pushes the metatable of the value at the index and gives 1, or gives 0 when it has none. */
    public int getMetaTable(int index) {
        lockState();
        try {
            return _getMetaTable(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Pops a table or nil and makes it the metatable of the value at the index; gives 1. */
    public int setMetaTable(int index) {
        lockState();
        try {
            return _setMetaTable(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Pushes the environment of the value at the index, or nil ({@code lua_getfenv}). */
    public void getFEnv(int index) {
        lockState();
        try {
            _getFEnv(handle(), index);
        } finally {
            unlockState();
        }
    }

    /**
     * Pops a table and makes it the environment of the function, thread or userdata at the index
     * ({@code lua_setfenv}); 1, or 0 with the table still popped for any other value.
     */
    public int setFEnv(int index) {
        lockState();
        try {
            return _setFEnv(handle(), index);
        } finally {
            unlockState();
        }
    }

    /**
     * Pops the top value and raises it as an error ({@code lua_error}): this method always throws
     * a {@link LuaException} with the value's text as message. Thrown from {@link
     * JavaFunction#execute()}, it becomes the Lua error of the call.
     */
    public void error() {
        lockState();
        try {
            _error(handle());
        } finally {
            unlockState();
        }
    }

    /** The status of this thread ({@code lua_status}): 0, {@link #LUA_YIELD} or an error code. */
    public int status() {
        lockState();
        try {
            return _status(handle());
        } finally {
            unlockState();
        }
    }

    /**
     * Starts or resumes this coroutine thread with the {@code nargs} topmost values as arguments
     * ({@code lua_resume}); to start it, its function stands below them. Errors inside it are not
     * thrown: the status tells, and the error value is left on this thread's stack.
     *
     * @return 0 when it finished, {@link #LUA_YIELD} when it yielded, or an error code
     * @throws IllegalArgumentException for the main thread, which is no coroutine
     */
    public int resume(int nargs) {
        lockState();
        try {
            return _resume(handle(), nargs);
        } finally {
            unlockState();
        }
    }

    /**
     * Yields the running coroutine with the {@code nresults} topmost values ({@code lua_yield}).
     * Only a {@link JavaFunction} called from Lua code running in a coroutine may yield, and it
     * must return this method's result from {@link JavaFunction#execute()} at once, touching the
     * stack no more: {@code return L.yield(n);}. The yield is refused, with a {@link LuaException}
     * and nothing changed, on the main thread ("attempt to yield from outside a coroutine"), and
     * when a metamethod, {@code pcall}, another C function, a generic {@code for} iterator call
     * or a call from Java ({@link #pcall}, {@link #call}, {@link #LdoString}) lies between the
     * Java function and the coroutine's body, when the Java function is the body itself, and
     * while a debug hook is set ("attempt to yield across metamethod/C-call boundary").
     */
    public int yield(int nresults) {
        lockState();
        try {
            return _yield(handle(), nresults);
        } finally {
            unlockState();
        }
    }

    /**
     * Controls the collector ({@code lua_gc}) with one of the {@code LUA_GC*} options; a finaliser
     * that raises during a collection gives a {@link LuaException}.
     */
    public int gc(int what, int data) {
        lockState();
        try {
            return _gc(handle(), what, data);
        } finally {
            unlockState();
        }
    }

    /** The memory in use by the state, in whole kilobytes ({@code lua_gc} with LUA_GCCOUNT). */
    public int getGcCount() {
        lockState();
        try {
            return _getGcCount(handle());
        } finally {
            unlockState();
        }
    }

    // ------------------------------------------------------------------------------------------
    // Auxiliary library
    //
    // The checks and argument errors throw a LuaException with the auxiliary library's exact
    // message ("bad argument #2 to 'f' (number expected, got nil)"); thrown from a JavaFunction,
    // it reaches the Lua caller as that error.

    /** Checks that there is an argument at {@code narg}, nil included ({@code luaL_checkany}). */
    public void LcheckAny(int narg) {
        lockState();
        try {
            _LcheckAny(handle(), narg);
        } finally {
            unlockState();
        }
    }

    /** Checks the type code of the argument at {@code narg} ({@code luaL_checktype}). */
    public void LcheckType(int narg, int type) {
        lockState();
        try {
            _LcheckType(handle(), narg, type);
        } finally {
            unlockState();
        }
    }

    /** The number or numeric string at {@code narg} as an integer ({@code luaL_checkinteger}). */
    public int LcheckInteger(int narg) {
        lockState();
        try {
            return _LcheckInteger(handle(), narg);
        } finally {
            unlockState();
        }
    }

    /** {@link #LcheckInteger}, or {@code defaultValue} when the argument is absent or nil. */
    public int LoptInteger(int narg, int defaultValue) {
        lockState();
        try {
            return _LoptInteger(handle(), narg, defaultValue);
        } finally {
            unlockState();
        }
    }

    /** The number or numeric string at {@code narg} as a number ({@code luaL_checknumber}). */
    public double LcheckNumber(int narg) {
        lockState();
        try {
            return _LcheckNumber(handle(), narg);
        } finally {
            unlockState();
        }
    }

    /** {@link #LcheckNumber}, or {@code defaultValue} when the argument is absent or nil. */
    public double LoptNumber(int narg, double defaultValue) {
        lockState();
        try {
            return _LoptNumber(handle(), narg, defaultValue);
        } finally {
            unlockState();
        }
    }

    /**
     * The string at {@code narg}, or a number's string form, which then replaces the number in its
     * slot ({@code luaL_checkstring}).
     */
    public String LcheckString(int narg) {
        lockState();
        try {
            return _LcheckString(handle(), narg);
        } finally {
            unlockState();
        }
    }

    /**
     * {@link #LcheckString}, or {@code defaultValue} when the argument is absent or nil; the
     * default may be null, as in C.
     */
    public String LoptString(int narg, String defaultValue) {
        lockState();
        try {
            return _LoptString(handle(), narg, defaultValue);
        } finally {
            unlockState();
        }
    }

    /**
     * Grows the stack by {@code extra} slots or fails with "stack overflow (message)" ({@code
     * luaL_checkstack}).
     */
    public void LcheckStack(int extra, String message) {
        lockState();
        try {
            _LcheckStack(handle(), extra, notNull(message, "message"));
        } finally {
            unlockState();
        }
    }

    /**
     * Raises the bad-argument error for {@code narg} with {@code extraMessage} ({@code
     * luaL_argerror}); always throws, so {@code return L.LargError(...)} reads as in C.
     */
    public int LargError(int narg, String extraMessage) {
        lockState();
        try {
            return _LargError(handle(), narg, notNull(extraMessage, "extra message"));
        } finally {
            unlockState();
        }
    }

    /**
     * Raises "bad argument ... (typeName expected, got actual)" for {@code narg} ({@code
     * luaL_typerror}); always throws.
     */
    public int Ltyperror(int narg, String typeName) {
        lockState();
        try {
            return _Ltyperror(handle(), narg, notNull(typeName, "type name"));
        } finally {
            unlockState();
        }
    }

    /**
     * Pushes the registry's metatable named {@code name}, made empty if new ({@code
     * luaL_newmetatable}); 1 when it was made now, else 0.
     */
    public int LnewMetatable(String name) {
        lockState();
        try {
            return _LnewMetatable(handle(), notNull(name, "name"));
        } finally {
            unlockState();
        }
    }

    /** Pushes the registry's metatable named {@code name}, or nil ({@code luaL_getmetatable}). */
    public void LgetMetatable(String name) {
        lockState();
        try {
            _LgetMetatable(handle(), notNull(name, "name"));
        } finally {
            unlockState();
        }
    }

    /**
     * Pushes field {@code event} of the metatable of the value at {@code obj} and gives 1, or gives
     * 0 with nothing pushed when there is none ({@code luaL_getmetafield}).
     */
    public int LgetMetaField(int obj, String event) {
        lockState();
        try {
            return _LgetMetaField(handle(), obj, notNull(event, "event"));
        } finally {
            unlockState();
        }
    }

    /**
     * Calls metamethod {@code event} of the value at {@code obj} with the value and pushes its
     * result, giving 1; 0 with nothing pushed when there is no such metamethod ({@code
     * luaL_callmeta}).
     */
    public int LcallMeta(int obj, String event) {
        lockState();
        try {
            return _LcallMeta(handle(), obj, notNull(event, "event"));
        } finally {
            unlockState();
        }
    }

    /**
     * Pops the top value into the table at {@code table} under a new integer key and returns it
     * ({@code luaL_ref}); {@link #LUA_REFNIL} for nil.
     */
    public int Lref(int table) {
        lockState();
        try {
            return _Lref(handle(), table);
        } finally {
            unlockState();
        }
    }

    /** Frees reference {@code ref} of the table at {@code table} for reuse ({@code luaL_unref}). */
    public void LunRef(int table, int ref) {
        lockState();
        try {
            _LunRef(handle(), table, ref);
        } finally {
            unlockState();
        }
    }

    /** The length of the value at the index ({@code luaL_getn}); the same as {@link #objlen}. */
    public int LgetN(int index) {
        lockState();
        try {
            return _LgetN(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** Does nothing, as {@code luaL_setn} in Lua 5.1. */
    public void LsetN(int index, int n) {
        lockState();
        try {
            _LsetN(handle(), index, n);
        } finally {
            unlockState();
        }
    }

    /**
     * {@code s} with every occurrence of the plain text {@code pattern} replaced by {@code
     * replacement} ({@code luaL_gsub}); the result is also pushed. An empty pattern leaves {@code
     * s} unchanged.
     */
    public String Lgsub(String s, String pattern, String replacement) {
        lockState();
        try {
            return _Lgsub(handle(), notNull(s, "s"), notNull(pattern, "pattern"),
                    notNull(replacement, "replacement"));
        } finally {
            unlockState();
        }
    }

    /**
     * Finds or creates the dotted path {@code fname} ("a.b.c") of tables from the table at the
     * index and pushes the last one ({@code luaL_findtable}); returns null, or, with nothing
     * pushed, the rest of the path from the first component that holds a non-table value.
     */
    public String LfindTable(int index, String fname, int szhint) {
        lockState();
        try {
            return _LfindTable(handle(), index, notNull(fname, "fname"), szhint);
        } finally {
            unlockState();
        }
    }

    /**
     * Pushes "chunk:line: " of the function running at call {@code level} (1 is the caller of the
     * running function), or the empty string when unknown ({@code luaL_where}).
     */
    public void Lwhere(int level) {
        lockState();
        try {
            _Lwhere(handle(), level);
        } finally {
            unlockState();
        }
    }

    // ------------------------------------------------------------------------------------------
    // Java values in Lua

    /** True when the value at the index is a proxy of a Java object, class or function. */
    public boolean isObject(int index) {
        lockState();
        try {
            return _isObject(handle(), index);
        } finally {
            unlockState();
        }
    }

    /** True when the value at the index is a proxy whose Java object is a {@link JavaFunction}. */
    public boolean isJavaFunction(int index) {
        lockState();
        try {
            return _isJavaFunction(handle(), index);
        } finally {
            unlockState();
        }
    }

    /**
     * The Java object held by the proxy at the index (null for a proxy of null).
     *
     * @throws LuaException when the value there is no proxy of a Java object
     */
    public Object getObjectFromUserdata(int index) {
        lockState();
        try {
            try {
                Object object = _getObjectFromUserdata(handle(), index);
                return object instanceof UnlockingFunction
                        ? ((UnlockingFunction) object).function : object;
            } catch (RuntimeException e) {
                throw e;
            } catch (Exception e) {
                throw new LuaException(e.getMessage());
            }
        } finally {
            unlockState();
        }
    }

    /**
     * Pushes a proxy of a Java object: scripts read its public fields and call its public methods
     * ({@code obj.field}, {@code obj:method(...)}).
     */
    public void pushJavaObject(Object object) {
        lockState();
        try {
            _pushJavaObject(handleForProxy(), object);
        } finally {
            unlockState();
        }
    }

    /** Pushes a Java function that scripts can call like any function. */
    public void pushJavaFunction(JavaFunction function) {
        lockState();
        try {
            JavaFunction pushed = function instanceof UnlockingFunction
                    ? function : new UnlockingFunction(main, notNull(function, "function"));
            _pushJavaFunction(handleForProxy(), pushed);
        } finally {
            unlockState();
        }
    }

    /**
     * Pushes a Java value converted for Lua: null as nil, numbers and characters as numbers,
     * booleans, strings, a {@link LuaObject} as the value it refers to, a {@link JavaFunction} as
     * a function, every other object as a proxy.
     */
    public void pushObjectValue(Object value) {
        org.tarnwickgroup.velmora.Conversions.push(this, value);
    }

    /**
     * The value at the index converted for Java: nil as null, booleans, numbers as {@link Double}
     * (or {@link Integer}/{@link Long} when integral), strings, proxies as their Java objects, and
     * tables, functions, userdata and threads as a {@link LuaObject}.
     */
    public Object toJavaObject(int index) {
        return org.tarnwickgroup.velmora.Conversions.toJava(this, index);
    }

    /**
     * The form in which a Java function lives in Lua: it gives the state's lock up while the
     * function runs, so the function may wait for other threads that use the state; its own
     * calls on the state take the lock back as any caller's do.
     */
    static final class UnlockingFunction implements JavaFunction, StateRuntime.Callback {
        private final LuaState main;
        final JavaFunction function;

        UnlockingFunction(LuaState main, JavaFunction function) {
            this.main = main;
            this.function = function;
        }

        /**
         * How the native library runs the Java function that a proxy holds: a static method,
         * which the library finds once, instead of the interface method, which the VM would look
         * up in the object's class at every call.
         */
        static int call(JavaFunction function) {
            return function.execute();
        }

        @Override
        public int execute() {
            return main.runtime().answerCallback(this);
        }

        @Override
        public int answer(LuaState L) {
            UniverseLock lock = main.universeLock;
            lock.suspendRecorded();
            try {
                return function.execute();
            } finally {
                lock.resumeRecorded();
            }
        }
    }

    /**
     * A handle to the global {@code name} ({@code lua_getglobal}, metamethods of the globals
     * table included).
     *
     * @throws LuaException when Lua raises an error while reading it
     */
    public LuaObject getGlobalObject(String name) {
        notNull(name, "global name");
        lockState();
        try {
            int top = getTop();
            try {
                getGlobal(name);
                return LuaObject.fromStack(this, -1);
            } finally {
                setTop(top);
            }
        } finally {
            unlockState();
        }
    }

    /** Installs the {@code velmora} module under the given state index. */
    final void openVelmora(int index) {
        lockState();
        try {
            velmora_open(handle(), index);
            bindCallBlock();
        } finally {
            unlockState();
        }
    }

    // ------------------------------------------------------------------------------------------
    // Lua values held from Java and the call block (the rest of the bridge's runtime is the
    // state's StateRuntime)

    /** Pops the top value into the table of values that Java holds; gives its reference. */
    final int anchor() {
        lockState();
        try {
            return Anchors._anchor(handle());
        } finally {
            unlockState();
        }
    }

    /** Pushes the message handler that adds a traceback to an error's message. */
    final void pushTracebackHandler() {
        lockState();
        try {
            Tracebacks._pushHandler(handle());
        } finally {
            unlockState();
        }
    }

    /** Pushes a value that Java holds. */
    final void pushAnchored(int reference) {
        lockState();
        try {
            Anchors._pushAnchored(handle(), reference);
        } finally {
            unlockState();
        }
    }

    /** Calls a held value with passed values: {@link Anchors#_call}. */
    final int callAnchored(int reference, int shape) {
        lockState();
        try {
            return Anchors._call(handle(), reference, shape);
        } finally {
            unlockState();
        }
    }

    /** Whether the value at the index is the marker of a caller that found no function. */
    final boolean isMissingFunction(int index) {
        LuaObject missing = main.runtime.missingFunction();
        if (missing == null) {
            return false;
        }
        int slot = index > 0 ? index : getTop() + index + 1;
        missing.push(this);
        try {
            return rawequal(slot, -1) != 0;
        } finally {
            pop(1);
        }
    }

    /** Pushes a function that answers whether its one argument is a function. */
    final void pushFunctionTest() {
        lockState();
        try {
            Anchors._pushFunctionTest(handle());
        } finally {
            unlockState();
        }
    }

    /** Binds the state's call block, through which calls from Lua pass simple arguments. */
    private void bindCallBlock() {
        Object[] objects = new Object[Wire.MOST_PASSED_VALUES];
        runtime.bindCallBlock(
                _bindCallBlock(handle, objects).order(java.nio.ByteOrder.nativeOrder()), objects);
    }

    // ------------------------------------------------------------------------------------------
    // Native methods, each named after the Lua call it makes.

    // State handles, threads and closing.
    private static native CPtr _open();
    private static native void _bindJava(CPtr ptr, Object lock, Object runtime);
    private static native CPtr _newthread(CPtr ptr);
    private static native CPtr _toThread(CPtr ptr, int index);
    private static native void _xmove(CPtr from, CPtr to, int n);
    private static native void _close(CPtr ptr);

    // Chunks, calls and libraries.
    private static native int _LloadString(CPtr ptr, String chunk);
    private static native int _LloadBuffer(CPtr ptr, byte[] buffer, long size, String name);
    private static native int _LloadFile(CPtr ptr, String fileName);
    private static native int _LdoString(CPtr ptr, String chunk);
    private static native int _LdoFile(CPtr ptr, String fileName);
    private static native int _pcall(CPtr ptr, int nargs, int nresults, int errfunc);
    private static native void _call(CPtr ptr, int nargs, int nresults);
    private static native void _openLibs(CPtr ptr);
    private static native void _openBase(CPtr ptr);
    private static native void _openPackage(CPtr ptr);
    private static native void _openTable(CPtr ptr);
    private static native void _openIo(CPtr ptr);
    private static native void _openOs(CPtr ptr);
    private static native void _openString(CPtr ptr);
    private static native void _openMath(CPtr ptr);
    private static native void _openDebug(CPtr ptr);

    // Stack slots.
    private static native int _getTop(CPtr ptr);
    private static native void _setTop(CPtr ptr, int index);
    private static native void _pop(CPtr ptr, int n);
    private static native void _pushValue(CPtr ptr, int index);
    private static native void _remove(CPtr ptr, int index);
    private static native void _insert(CPtr ptr, int index);
    private static native void _replace(CPtr ptr, int index);
    private static native int _checkStack(CPtr ptr, int extra);

    // Pushing values.
    private static native void _pushNil(CPtr ptr);
    private static native void _pushNumber(CPtr ptr, double number);
    private static native void _pushBoolean(CPtr ptr, int bool);
    private static native void _pushString(CPtr ptr, String string);
    private static native void _pushString(CPtr ptr, byte[] bytes, int length);

    // Type tests.
    private static native int _type(CPtr ptr, int index);
    private static native String _typeName(CPtr ptr, int type);
    private static native int _isNoneOrNil(CPtr ptr, int index);
    private static native int _isNone(CPtr ptr, int index);
    private static native int _isNil(CPtr ptr, int index);
    private static native int _isBoolean(CPtr ptr, int index);
    private static native int _isTable(CPtr ptr, int index);
    private static native int _isFunction(CPtr ptr, int index);
    private static native int _isNumber(CPtr ptr, int index);
    private static native int _isString(CPtr ptr, int index);
    private static native int _isUserdata(CPtr ptr, int index);
    private static native int _isCFunction(CPtr ptr, int index);

    // Reading values.
    private static native double _toNumber(CPtr ptr, int index);
    private static native int _toInteger(CPtr ptr, int index);
    private static native int _toBoolean(CPtr ptr, int index);
    private static native String _toString(CPtr ptr, int index);
    private static native int _objlen(CPtr ptr, int index);
    private static native int _strlen(CPtr ptr, int index);

    // Comparing.
    private static native int _equal(CPtr ptr, int index1, int index2);
    private static native int _rawequal(CPtr ptr, int index1, int index2);
    private static native int _lessthan(CPtr ptr, int index1, int index2);

    // Tables, fields and globals.
    private static native void _newTable(CPtr ptr);
    private static native void _createTable(CPtr ptr, int narr, int nrec);
    private static native void _getTable(CPtr ptr, int index);
    private static native void _setTable(CPtr ptr, int index);
    private static native void _rawGet(CPtr ptr, int index);
    private static native void _rawSet(CPtr ptr, int index);
    private static native void _rawGetI(CPtr ptr, int index, int n);
    private static native void _rawSetI(CPtr ptr, int index, int n);
    private static native void _getField(CPtr ptr, int index, String key);
    private static native void _setField(CPtr ptr, int index, String key);
    private static native void _getGlobal(CPtr ptr, String name);
    private static native void _setGlobal(CPtr ptr, String name);
    private static native int _next(CPtr ptr, int index);
    private static native void _concat(CPtr ptr, int n);

    // Metatables and environments.
    private static native int _getMetaTable(CPtr ptr, int index);
    private static native int _setMetaTable(CPtr ptr, int index);
    private static native void _getFEnv(CPtr ptr, int index);
    private static native int _setFEnv(CPtr ptr, int index);

    // Errors, coroutines and the collector.
    private static native void _error(CPtr ptr);
    private static native int _status(CPtr ptr);
    private static native int _resume(CPtr ptr, int nargs);
    private static native int _yield(CPtr ptr, int nresults);
    private static native int _gc(CPtr ptr, int what, int data);
    private static native int _getGcCount(CPtr ptr);

    // Auxiliary library: argument checks and errors.
    private static native void _LcheckAny(CPtr ptr, int narg);
    private static native void _LcheckType(CPtr ptr, int narg, int type);
    private static native int _LcheckInteger(CPtr ptr, int narg);
    private static native int _LoptInteger(CPtr ptr, int narg, int defaultValue);
    private static native double _LcheckNumber(CPtr ptr, int narg);
    private static native double _LoptNumber(CPtr ptr, int narg, double defaultValue);
    private static native String _LcheckString(CPtr ptr, int narg);
    private static native String _LoptString(CPtr ptr, int narg, String defaultValue);
    private static native void _LcheckStack(CPtr ptr, int extra, String message);
    private static native int _LargError(CPtr ptr, int narg, String extraMessage);
    private static native int _Ltyperror(CPtr ptr, int narg, String typeName);

    // Auxiliary library: metatables, references, sizes, strings and places.
    private static native int _LnewMetatable(CPtr ptr, String name);
    private static native void _LgetMetatable(CPtr ptr, String name);
    private static native int _LgetMetaField(CPtr ptr, int obj, String event);
    private static native int _LcallMeta(CPtr ptr, int obj, String event);
    private static native int _Lref(CPtr ptr, int table);
    private static native void _LunRef(CPtr ptr, int table, int ref);
    private static native int _LgetN(CPtr ptr, int index);
    private static native void _LsetN(CPtr ptr, int index, int n);
    private static native String _Lgsub(CPtr ptr, String s, String pattern, String replacement);
    private static native String _LfindTable(CPtr ptr, int index, String fname, int szhint);
    private static native void _Lwhere(CPtr ptr, int level);

    // Java object proxies.
    private static native boolean _isObject(CPtr ptr, int index);
    private static native boolean _isJavaFunction(CPtr ptr, int index);
    private static native Object _getObjectFromUserdata(CPtr ptr, int index) throws Exception;
    private static native void _pushJavaObject(CPtr ptr, Object object);
    private static native java.nio.ByteBuffer _bindCallBlock(CPtr ptr, Object[] objects);
    private static native void _pushJavaFunction(CPtr ptr, Object function);

    // Module installation.
    private static native void velmora_open(CPtr ptr, int stateIndex);
}
