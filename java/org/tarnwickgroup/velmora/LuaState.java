package org.tarnwickgroup.velmora;

/**
 * A Lua 5.1 state, or one of its coroutine threads, driven from Java.
 *
 * <p>Each public method performs one operation of the Lua API on the stack of this state, named
 * after the Lua call it makes ({@code getTop}, {@code pushString}, {@code pcall}, {@code
 * LcheckInteger}, ...). Stack indices follow the Lua API: positive from the bottom, negative from
 * the top, or a pseudo-index such as {@link #LUA_REGISTRYINDEX}.
 *
 * <p>A state is used by one thread at a time. States made by {@link LuaStateFactory} have the
 * {@code velmora} module installed, so scripts can reach Java.
 *
 * <table>
 *   <caption>Which exception comes from which condition</caption>
 *   <tr><th>condition</th><th>exception</th></tr>
 *   <tr><td>a Lua error raised by the operation (a metamethod, an argument check, {@code
 *       error}, a finaliser run by a collection step, memory)</td><td>{@link LuaException} with
 *       the Lua message; the state stays usable</td></tr>
 *   <tr><td>a stack index that names no slot, a count beyond the stack</td><td>{@link
 *       IllegalArgumentException}</td></tr>
 *   <tr><td>the state has been closed</td><td>{@link IllegalStateException}</td></tr>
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

    private volatile boolean closed;

    /** The index under which {@link LuaStateFactory} knows the state, or -1. */
    private int stateIndex = -1;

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
    }

    /** The handle, after checking that the state is still open. */
    final CPtr handle() {
        if (main.closed) {
            throw new IllegalStateException("the Lua state is closed");
        }
        return handle;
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

    final int getStateIndex() {
        return main.stateIndex;
    }

    final void setStateIndex(int stateIndex) {
        this.stateIndex = stateIndex;
    }

    /** The address of the state; 0 names none. For diagnostics only. */
    public long getCPtrPeer() {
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
     * thread lives while something in Lua refers to it, such as the stack slot it was pushed to.
     */
    public LuaState newThread() {
        CPtr thread = _newthread(handle());
        return thread == null ? null : new LuaState(thread, main);
    }

    /**
     * The thread at the given index ({@code lua_tothread}), or null when the value there is not a
     * thread.
     */
    public LuaState toThread(int index) {
        CPtr thread = _toThread(handle(), index);
        return thread == null || thread.isNull() ? null : new LuaState(thread, main);
    }

    /**
     * Pops {@code n} values from this thread's stack and pushes them onto {@code to}, a thread of
     * the same state ({@code lua_xmove}).
     */
    public void xmove(LuaState to, int n) {
        notNull(to, "target thread");
        if (to.main != main) {
            throw new IllegalArgumentException("xmove needs two threads of one state");
        }
        _xmove(handle(), to.handle(), n);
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

    private synchronized void closeState() {
        if (closed) {
            return;
        }
        _close(handle);
        closed = true;
        LuaStateFactory.forget(this);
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
        return _LloadString(handle(), notNull(chunk, "chunk"));
    }

    /**
     * Compiles the first {@code size} bytes of a buffer, source text or a precompiled chunk
     * ({@code luaL_loadbuffer}), and pushes the chunk or the error message.
     *
     * @param name the chunk name that error messages and debug information show
     * @return 0, {@link #LUA_ERRSYNTAX} or {@link #LUA_ERRMEM}
     */
    public int LloadBuffer(byte[] buffer, long size, String name) {
        return _LloadBuffer(handle(), notNull(buffer, "buffer"), size, notNull(name, "name"));
    }

    /** {@link #LloadBuffer(byte[], long, String)} of the whole buffer. */
    public int LloadBuffer(byte[] buffer, String name) {
        return LloadBuffer(buffer, notNull(buffer, "buffer").length, name);
    }

    /**
     * Compiles a file ({@code luaL_loadfile}) and pushes the chunk or the error message.
     *
     * @return 0, {@link #LUA_ERRSYNTAX}, {@link #LUA_ERRMEM} or {@link #LUA_ERRFILE}
     */
    public int LloadFile(String fileName) {
        return _LloadFile(handle(), notNull(fileName, "file name"));
    }

    /**
     * Compiles and runs a chunk ({@code luaL_dostring}). On success its results stay on the
     * stack; on failure the error message does.
     *
     * @return 0 on success, 1 on any failure
     */
    public int LdoString(String chunk) {
        return _LdoString(handle(), notNull(chunk, "chunk"));
    }

    /**
     * Compiles and runs a file ({@code luaL_dofile}), leaving its results or the error message.
     *
     * @return 0 on success, 1 on any failure
     */
    public int LdoFile(String fileName) {
        return _LdoFile(handle(), notNull(fileName, "file name"));
    }

    /**
     * Calls the function below the {@code nargs} topmost values in protected mode ({@code
     * lua_pcall}). Afterwards the results, or the error value, stand where the function stood.
     *
     * @param nresults the number of results wanted, or {@link #LUA_MULTRET}
     * @param errfunc the stack index of a message handler, or 0 for none
     * @return 0, {@link #LUA_ERRRUN}, {@link #LUA_ERRMEM} or {@link #LUA_ERRERR}
     */
    public int pcall(int nargs, int nresults, int errfunc) {
        return _pcall(handle(), nargs, nresults, errfunc);
    }

    /**
     * Calls the function below the {@code nargs} topmost values ({@code lua_call}); its results
     * stand where the function stood.
     *
     * @throws LuaException when the call raises an error; the function and its arguments are gone
     *     from the stack, as after a failed {@link #pcall}
     */
    public void call(int nargs, int nresults) {
        _call(handle(), nargs, nresults);
    }

    /** Opens every standard library ({@code luaL_openlibs}). */
    public void openLibs() {
        _openLibs(handle());
    }

    /** Opens the base library, with the coroutine library. */
    public void openBase() {
        _openBase(handle());
    }

    /** Opens the package library ({@code require} and module loading). */
    public void openPackage() {
        _openPackage(handle());
    }

    /** Opens the table library. */
    public void openTable() {
        _openTable(handle());
    }

    /** Opens the io library. */
    public void openIo() {
        _openIo(handle());
    }

    /** Opens the os library. */
    public void openOs() {
        _openOs(handle());
    }

    /** Opens the string library. */
    public void openString() {
        _openString(handle());
    }

    /** Opens the math library. */
    public void openMath() {
        _openMath(handle());
    }

    /** Opens the debug library. */
    public void openDebug() {
        _openDebug(handle());
    }

    // ------------------------------------------------------------------------------------------
    // Stack and values

    // ------------------------------------------------------------------------------------------
    // Auxiliary library

    // ------------------------------------------------------------------------------------------
    // Java values in Lua

    /** True when the value at the index is a proxy of a Java object, class or function. */
    public boolean isObject(int index) {
        return _isObject(handle(), index);
    }

    /** True when the value at the index is a proxy whose Java object is a {@link JavaFunction}. */
    public boolean isJavaFunction(int index) {
        return _isJavaFunction(handle(), index);
    }

    /**
     * The Java object held by the proxy at the index (null for a proxy of null).
     *
     * @throws LuaException when the value there is no proxy of a Java object
     */
    public Object getObjectFromUserdata(int index) {
        try {
            return _getObjectFromUserdata(handle(), index);
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new LuaException(e.getMessage());
        }
    }

    /**
     * Pushes a proxy of a Java object: scripts read its public fields and call its public methods
     * ({@code obj.field}, {@code obj:method(...)}).
     */
    public void pushJavaObject(Object object) {
        _pushJavaObject(handle(), object);
    }

    /** Pushes a Java function that scripts can call like any function. */
    public void pushJavaFunction(JavaFunction function) {
        _pushJavaFunction(handle(), notNull(function, "function"));
    }

    /**
     * Pushes a Java value converted for Lua: null as nil, numbers and characters as numbers,
     * booleans, strings, a {@link LuaObject} as the value it refers to, a {@link JavaFunction} as
     * a function, every other object as a proxy.
     */
    public void pushObjectValue(Object value) {
        org.tarnwickgroup.velmora.interop.Conversions.push(this, value);
    }

    /**
     * The value at the index converted for Java: nil as null, booleans, numbers as {@link Double}
     * (or {@link Integer}/{@link Long} when integral), strings, proxies as their Java objects, and
     * tables, functions, userdata and threads as a {@link LuaObject}.
     */
    public Object toJavaObject(int index) {
        return org.tarnwickgroup.velmora.interop.Conversions.toJava(this, index);
    }

    /** Installs the {@code velmora} module under the given state index. */
    final void openVelmora(int index) {
        velmora_open(handle(), index);
    }

    // ------------------------------------------------------------------------------------------
    // Native methods, each named after the Lua call it makes.

    // State handles, threads and closing.
    private static native CPtr _open();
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
    private static native void _pushJavaFunction(CPtr ptr, Object function);

    // Module installation.
    private static native void velmora_open(CPtr ptr, int stateIndex);
}
