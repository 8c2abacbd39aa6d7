package org.tarnwickgroup.velmora;

import java.lang.ref.Cleaner;
import java.lang.reflect.Array;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.StringJoiner;

/**
 * A Java handle to a Lua value, kept in the registry of its state by a reference.
 *
 * <p>The reference is released by {@link #close()}, or, once the handle is no longer reachable,
 * by the next thread that uses the state through a handle or a call from Lua; never by the
 * garbage collector's thread. Closing the state releases everything.
 *
 * <p>Any Java thread may use a handle, and the interface proxies it makes: each operation holds
 * the state's lock ({@link LuaState#lock()}), reentrantly, so Java code called from Lua may use
 * handles too.
 *
 * <p>Errors of Lua code run through {@link #call} are {@link LuaException}s carrying the Lua
 * traceback ({@link LuaException#getLuaTraceback()}) when the debug library is open.
 *
 * <table>
 *   <caption>Lua values as {@link #call}, {@link #get(String)}, {@link #keys()} and {@link
 *       #toJavaObject()} give them to Java</caption>
 *   <tr><th>Lua value</th><th>Java value</th></tr>
 *   <tr><td>nil</td><td>null</td></tr>
 *   <tr><td>boolean</td><td>{@link Boolean}</td></tr>
 *   <tr><td>integral number</td><td>{@link Integer} when it fits, else {@link Long} when it
 *       fits</td></tr>
 *   <tr><td>other number</td><td>{@link Double}</td></tr>
 *   <tr><td>string</td><td>{@link String}</td></tr>
 *   <tr><td>proxy of a Java object</td><td>the object itself</td></tr>
 *   <tr><td>table, function, other userdata, thread</td><td>a {@code LuaObject}; {@link
 *       #toList()} and {@link #toMap()} copy tables</td></tr>
 * </table>
 *
 * <p>Arguments and values going to Lua ({@link #call}, {@link #set}) convert the other way: null
 * to nil, numbers and {@link Character} to numbers, booleans, strings, a {@code LuaObject} to its
 * value, a {@link JavaFunction} to a function, and any other object to a proxy.
 */
public final class LuaObject implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();
    private static final Object[] NO_VALUES = {};
    private static final String[] TYPE_NAMES = {
        "no value", "nil", "boolean", "userdata", "number", "string", "table", "function",
        "userdata", "thread"
    };

    /** Queues the reference for release; holds nothing that keeps the handle alive. */
    private record Release(LuaState state, int reference) implements Runnable {
        @Override
        public void run() {
            state.runtime().releaseLater(reference);
        }
    }

    /** The main state: its registry holds the value, its lock guards every use. */
    private final LuaState state;
    private final int reference;
    private final int type;
    private final Cleaner.Cleanable release;
    private volatile boolean closed;

    private LuaObject(LuaState state, int reference, int type) {
        this.state = state;
        this.reference = reference;
        this.type = type;
        this.release = CLEANER.register(this, new Release(state, reference));
    }

    /** A handle to the value at the index of the state's (or thread's) stack. */
    public static LuaObject fromStack(LuaState L, int index) {
        LuaState main = L.getMainState();
        main.lockState();
        try {
            main.runtime().releaseCollectedReferences();
            int type = L.type(index);
            L.pushValue(index);
            return new LuaObject(main, L.anchor(), type);
        } finally {
            main.unlockState();
        }
    }

    /**
     * Compiles a chunk of Lua source into a function, without running it.
     *
     * @param chunkName the name that error messages and tracebacks show
     * @throws LuaException with the compiler's message when the chunk does not compile
     */
    public static LuaObject load(LuaState L, String chunk, String chunkName) {
        LuaState main = L.getMainState();
        main.lockState();
        try {
            int status = main.LloadBuffer(chunk.getBytes(StandardCharsets.UTF_8), chunkName);
            try {
                if (status != 0) {
                    throw new LuaException(main.toString(-1), status);
                }
                return fromStack(main, -1);
            } finally {
                main.pop(1);
            }
        } finally {
            main.unlockState();
        }
    }

    /** The state whose value this is. */
    public LuaState getLuaState() {
        return state;
    }

    /** The Lua type of the value, as {@link LuaState#type} gives it. */
    public int type() {
        return type;
    }

    public boolean isNil() {
        return type == LuaState.LUA_TNIL || type == LuaState.LUA_TNONE;
    }

    public boolean isBoolean() {
        return type == LuaState.LUA_TBOOLEAN;
    }

    public boolean isNumber() {
        return type == LuaState.LUA_TNUMBER;
    }

    public boolean isString() {
        return type == LuaState.LUA_TSTRING;
    }

    public boolean isTable() {
        return type == LuaState.LUA_TTABLE;
    }

    public boolean isFunction() {
        return type == LuaState.LUA_TFUNCTION;
    }

    /** True for a full userdata, the proxies of Java objects included. */
    public boolean isUserdata() {
        return type == LuaState.LUA_TUSERDATA;
    }

    public boolean isThread() {
        return type == LuaState.LUA_TTHREAD;
    }

    /** True until {@link #close()}. */
    public boolean isOpen() {
        return !closed;
    }

    /**
     * Pushes the value onto the stack of the state or of one of its threads.
     *
     * @throws IllegalArgumentException when {@code L} belongs to another state
     */
    public void push(LuaState L) {
        if (L.getMainState() != state) {
            throw new IllegalArgumentException("the Lua value belongs to another Lua state");
        }
        state.lockState();
        try {
            checkOpen();
            L.pushAnchored(reference);
        } finally {
            state.unlockState();
        }
    }

    /** The value converted for Java as {@link LuaState#toJavaObject} converts it. */
    public Object toJavaObject() {
        return onValue(L -> Conversions.toJava(L, -1));
    }

    /**
     * {@code value[name]}, metamethods included.
     *
     * @throws LuaException when Lua raises an error, for instance for a value that cannot be
     *     indexed
     */
    public LuaObject getField(String name) {
        return onValue(L -> {
            L.getField(-1, name);
            return fromStack(L, -1);
        });
    }

    /**
     * {@code value[index]}, metamethods included, converted for Java (see the table above).
     *
     * @throws LuaException when Lua raises an error, for instance for a value that cannot be
     *     indexed
     */
    public Object get(int index) {
        return onValue(L -> {
            L.pushNumber(index);
            L.getTable(-2);
            return Conversions.toJava(L, -1);
        });
    }

    /**
     * {@code value[key]}, metamethods included, converted for Java (see the table above); {@link
     * #getField} gives the same value as a handle.
     *
     * @throws LuaException when Lua raises an error, for instance for a value that cannot be
     *     indexed
     */
    public Object get(String key) {
        return onValue(L -> {
            L.getField(-1, key);
            return Conversions.toJava(L, -1);
        });
    }

    /**
     * {@code value[key] = v}, metamethods included, with key and value converted for Lua.
     *
     * @throws LuaException when Lua raises an error, for instance for a nil key
     */
    public void set(Object key, Object value) {
        onValue(L -> {
            Conversions.push(L, key);
            Conversions.push(L, value);
            L.setTable(-3);
            return null;
        });
    }

    /**
     * The length that {@code lua_objlen} gives: of a table as Lua's {@code #} gives it (no
     * metamethod), of a string in bytes, of a full userdata its block size; 0 for most others.
     */
    public int length() {
        return onValue(L -> L.objlen(-1));
    }

    /**
     * The keys of a table, in the order of {@code next}, converted for Java.
     *
     * @throws IllegalStateException when the value is not a table
     */
    public List<Object> keys() {
        return onTable(L -> {
            int table = L.getTop();
            List<Object> keys = new ArrayList<>();
            L.pushNil();
            while (L.next(table) != 0) {
                keys.add(Conversions.toJava(L, table + 1));
                L.pop(1);
            }
            return keys;
        });
    }

    /**
     * A copy of a table whose keys are exactly 1 to n as a list; nested tables are copied too,
     * those with keys 1 to n (or none) as lists, others as maps, and other values convert as
     * the table above says. A table reached twice is copied twice.
     *
     * @throws IllegalArgumentException when the table has other keys, or contains itself (at
     *     any depth)
     * @throws IllegalStateException when the value is not a table
     */
    public List<Object> toList() {
        return onTable(L -> Tables.toList(L, -1));
    }

    /**
     * A copy of a table as a map, in the order of {@code next}; nested tables are copied as
     * {@link #toList()} copies them.
     *
     * @throws IllegalArgumentException when the table contains itself (at any depth)
     * @throws IllegalStateException when the value is not a table
     */
    public Map<Object, Object> toMap() {
        return onTable(L -> Tables.toMap(L, -1));
    }

    /**
     * Calls the value with the arguments converted for Lua ({@link LuaState#pushObjectValue})
     * and returns all its results converted for Java as the table above says.
     *
     * @throws LuaException when the call raises an error: its message, status and traceback
     */
    public Object[] call(Object... args) {
        Object[] arguments = args == null ? NO_VALUES : args;
        state.lockState();
        try {
            checkOpen();
            state.runtime().releaseCollectedReferences();
            int shape = state.runtime().passValues(arguments);
            if (shape >= 0) {
                return callPassing(shape);
            }
            int top = state.getTop();
            try {
                push(state);
                for (Object argument : arguments) {
                    Conversions.push(state, argument);
                }
                int first = callTraced(state, arguments.length);
                Object[] results = new Object[state.getTop() - first + 1];
                for (int i = 0; i < results.length; i++) {
                    results[i] = Conversions.toJava(state, first + i);
                }
                return results;
            } finally {
                state.setTop(top);
            }
        } finally {
            state.unlockState();
        }
    }

    /**
     * Calls the value with one number and returns its first result as a number: {@link #call}
     * for a function of numbers, in one crossing with nothing boxed or allocated. The first
     * result must be a Lua number; any other value is refused (no result counts as nil, a
     * string that looks like a number as a string, a proxy as its Java object).
     *
     * @throws LuaException when the call raises an error: its message, status and traceback, as
     *     {@link #call} gives them; or when the first result is not a number
     * @throws IllegalStateException when this handle or its state has been closed
     */
    public double callNumber(double argument) {
        return callNumbers(1, argument, 0);
    }

    /**
     * {@link #callNumber(double)} with two numbers: calls the value with them and returns its
     * first result as a number.
     *
     * @throws LuaException when the call raises an error, or when the first result is not a
     *     number
     * @throws IllegalStateException when this handle or its state has been closed
     */
    public double callNumber(double first, double second) {
        return callNumbers(2, first, second);
    }

    private double callNumbers(int count, double first, double second) {
        state.lockState();
        try {
            checkOpen();
            StateRuntime runtime = state.runtime();
            runtime.releaseCollectedReferences();
            CPtr handle = state.handle();
            runtime.takeCallbackFailure();
            double result = Anchors._callNumber(handle, reference, count, first, second);
            return result == result ? result : unlessNumber(handle);
        } finally {
            state.unlockState();
        }
    }

    /**
     * What a number call that answered NaN means: the number NaN itself, or an error or a first
     * result that is no number, each left on the stack.
     */
    private double unlessNumber(CPtr handle) {
        int status = Anchors._callStatus(handle);
        if (status == Wire.ANSWERED_NAN) {
            return Double.NaN;
        }
        try {
            if (status != Wire.NOT_A_NUMBER) {
                throw failure(state, Wire.failedStatus(status));
            }
            try {
                return ((Number) Conversions.toJava(state, -1, double.class)).doubleValue();
            } catch (IllegalArgumentException e) {
                throw new LuaException("the first result of the Lua call is not a number: "
                        + e.getMessage());
            }
        } finally {
            state.pop(1);
        }
    }

    /** {@link #call} with arguments passed through the call block: one native call in all. */
    private Object[] callPassing(int shape) {
        int answer = callAnchored(state, this, shape);
        if (answer <= Wire.PASSED_RESULTS) {
            return state.runtime().passedResults(Wire.PASSED_RESULTS - answer);
        }
        int first = state.getTop() - answer + 1;
        try {
            Object[] results = new Object[answer];
            for (int i = 0; i < results.length; i++) {
                results[i] = Conversions.toJava(state, first + i);
            }
            return results;
        } finally {
            state.setTop(first - 1);
        }
    }

    /**
     * A Java proxy implementing the interfaces by the functions of this table: a call of a method
     * calls the table's function of the same name with the method's arguments (no self argument;
     * the trailing array of a variable-arity method spread into one argument per element, as a
     * Lua call passes them) and converts its first result to the method's return type. A method that the table lacks
     * runs its default implementation, if any; {@code equals}, {@code hashCode} and {@code
     * toString} fall back to identity. A function instead of a table implements every abstract
     * method, as suits a functional interface. The value stays referenced while the proxy is
     * reachable.
     *
     * @throws IllegalArgumentException when a class is not an interface, or no class loader
     *     sees them all
     */
    public Object createProxy(Class<?>... interfaces) {
        checkOpen();
        return Proxy.newProxyInstance(
                loaderSeeing(interfaces), interfaces, new Implementation(this, interfaces));
    }

    /** Releases the reference. Later operations throw {@link IllegalStateException}. */
    @Override
    public void close() {
        state.lockState();
        try {
            if (!closed) {
                closed = true;
                release.clean();
                state.runtime().releaseCollectedReferences();
            }
        } finally {
            state.unlockState();
        }
    }

    /** Lua's {@code tostring} of the value, or its type name when that cannot run. */
    @Override
    public String toString() {
        state.lockState();
        try {
            if (closed || state.isClosed()) {
                return TYPE_NAMES[type + 1] + " (released)";
            }
            int top = enter();
            try {
                state.getGlobal("tostring");
                push(state);
                if (state.pcall(1, 1, 0) == 0 && state.type(-1) == LuaState.LUA_TSTRING) {
                    return state.toString(-1);
                }
                return TYPE_NAMES[type + 1];
            } finally {
                state.setTop(top);
            }
        } finally {
            state.unlockState();
        }
    }

    /** Work on the value, pushed on top of the stack of the main state. */
    @FunctionalInterface
    private interface OnValue<T> {
        T apply(LuaState L);
    }

    /**
     * Runs the work with the value pushed, under the lock, and puts the stack back as it was
     * however the work ends.
     */
    private <T> T onValue(OnValue<T> work) {
        state.lockState();
        try {
            int top = enter();
            try {
                push(state);
                return work.apply(state);
            } finally {
                state.setTop(top);
            }
        } finally {
            state.unlockState();
        }
    }

    /** {@link #onValue} for a table; other values are refused. */
    private <T> T onTable(OnValue<T> work) {
        checkOpen();
        if (type != LuaState.LUA_TTABLE) {
            throw new IllegalStateException(
                    "the Lua value is a " + TYPE_NAMES[type + 1] + ", not a table");
        }
        return onValue(work);
    }

    private void checkOpen() {
        if (closed) {
            throw new IllegalStateException("the LuaObject has been closed");
        }
    }

    /** Starts an operation with the state's lock held; returns the stack top to restore. */
    private int enter() {
        checkOpen();
        state.runtime().releaseCollectedReferences();
        return state.getTop();
    }

    /**
     * Calls the function with the passed values of the shape and a traceback handler: an error
     * is thrown as the LuaException for it, with the traceback.
     *
     * @return the count of results left on the stack, or {@link Wire#PASSED_RESULTS} minus
     *     the shape of those in the call block
     */
    private static int callAnchored(LuaState L, LuaObject function, int shape) {
        L.runtime().takeCallbackFailure();
        int answer = L.callAnchored(function.reference, shape);
        if (answer < 0 && answer > Wire.PASSED_RESULTS) {
            try {
                throw failure(L, Wire.failedStatus(answer));
            } finally {
                L.pop(1);
            }
        }
        return answer;
    }

    /**
     * Calls the function below the {@code nargs} topmost values with a message handler that adds
     * {@code debug.traceback}'s traceback, when the state has the debug library.
     *
     * @return the index of the first result; the results run to the top
     * @throws LuaException for an error, with the traceback
     */
    private static int callTraced(LuaState L, int nargs) {
        int function = L.getTop() - nargs;
        L.pushTracebackHandler();
        L.insert(function);
        L.runtime().takeCallbackFailure();
        int status = L.pcall(nargs, LuaState.LUA_MULTRET, function);
        if (status != 0) {
            throw failure(L, status);
        }
        return function + 1;
    }

    /** The LuaException for the error value on top of the stack. */
    private static LuaException failure(LuaState L, int status) {
        int errorType = L.type(-1);
        String text = errorType == LuaState.LUA_TSTRING || errorType == LuaState.LUA_TNUMBER
                ? L.toString(-1)
                : "(error object is a " + L.typeName(errorType) + " value)";
        String message = text;
        String traceback = null;
        int split = text.lastIndexOf("\nstack traceback:\n");
        if (split >= 0) {
            message = text.substring(0, split);
            traceback = text.substring(split + 1);
        }
        LuaException failure = new LuaException(message, status, traceback);
        Throwable cause = L.runtime().takeCallbackFailure();
        if (cause != null && message.equals(
                cause.getMessage() != null ? cause.getMessage() : cause.toString())) {
            failure.initCause(cause);
        }
        return failure;
    }

    /** A class loader that finds every one of the interfaces, preferring their own loaders. */
    private static ClassLoader loaderSeeing(Class<?>[] interfaces) {
        for (Class<?> candidate : interfaces) {
            ClassLoader loader = candidate.getClassLoader();
            if (loader != null && seesAll(loader, interfaces)) {
                return loader;
            }
        }
        ClassLoader own = LuaObject.class.getClassLoader();
        if (seesAll(own, interfaces)) {
            return own;
        }
        throw new IllegalArgumentException("no class loader sees all of the interfaces");
    }

    private static boolean seesAll(ClassLoader loader, Class<?>[] interfaces) {
        for (Class<?> type : interfaces) {
            try {
                if (Class.forName(type.getName(), false, loader) != type) {
                    return false;
                }
            } catch (ClassNotFoundException e) {
                return false;
            }
        }
        return true;
    }

    /** The invocation handler of the proxies that {@link #createProxy} makes. */
    private static final class Implementation implements InvocationHandler {
        private final LuaObject table;
        private final String interfaceNames;
        /** The callers of the table's functions, by method; under the state's lock. */
        private final Map<Method, LuaObject> callers = new HashMap<>();

        Implementation(LuaObject table, Class<?>[] interfaces) {
            this.table = table;
            StringJoiner names = new StringJoiner(", ");
            for (Class<?> type : interfaces) {
                names.add(type.getName());
            }
            this.interfaceNames = names.toString();
        }

        @Override
        public Object invoke(Object proxy, Method method, Object[] args) throws Throwable {
            Object[] arguments = args == null ? NO_VALUES : args;
            LuaState L = table.state;
            // A closed (or closing) state's proxy stays a sound key in Java collections.
            if (method.getDeclaringClass() == Object.class && (L.isClosed() || L.isClosing())) {
                return withoutFunction(proxy, method, arguments);
            }
            L.lockState();
            try {
                table.checkOpen();
                L.runtime().releaseCollectedReferences();
                LuaObject function;
                if (table.isFunction()) {
                    boolean implemented =
                            method.getDeclaringClass() != Object.class && !method.isDefault();
                    function = implemented ? table : null;
                } else {
                    function = callerOf(L, method);
                }
                if (function == null) {
                    return withoutFunction(proxy, method, arguments);
                }
                Object[] luaArguments = method.isVarArgs() ? spread(arguments) : arguments;
                // A LuaObject result needs the value on the stack.
                int shape = method.getReturnType() == LuaObject.class ? -1 : L.runtime().passValues(luaArguments);
                return shape >= 0 ? callPassing(L, function, shape, proxy, method, arguments)
                        : callOnStack(L, function, proxy, method, arguments, luaArguments);
            } finally {
                L.unlockState();
            }
        }

        /**
         * The function that calls the table's function of the method's name, looked up at each
         * call as a script would, or answers the state's missing-function marker.
         */
        private LuaObject callerOf(LuaState L, Method method) {
            LuaObject caller = callers.get(method);
            if (caller == null) {
                caller = L.runtime().proxyMethodCaller(table, method.getName());
                callers.put(method, caller);
            }
            return caller;
        }

        private Object callPassing(LuaState L, LuaObject function, int shape, Object proxy,
                Method method, Object[] arguments) throws Throwable {
            int answer = callAnchored(L, function, shape);
            if (answer <= Wire.PASSED_RESULTS) {
                Object[] results = L.runtime().passedResults(Wire.PASSED_RESULTS - answer);
                return passedResult(results.length == 0 ? null : results[0], method);
            }
            int first = L.getTop() - answer + 1;
            try {
                return stackResult(L, first, proxy, method, arguments);
            } finally {
                L.setTop(first - 1);
            }
        }

        private Object callOnStack(LuaState L, LuaObject function, Object proxy, Method method,
                Object[] arguments, Object[] luaArguments) throws Throwable {
            int top = L.getTop();
            try {
                function.push(L);
                if (L.checkStack(luaArguments.length + 1) == 0) {
                    throw new IllegalArgumentException("too many arguments for a Lua call: " + luaArguments.length);
                }
                for (Object argument : luaArguments) {
                    Conversions.push(L, argument);
                }
                int first = callTraced(L, luaArguments.length);
                return stackResult(L, first, proxy, method, arguments);
            } finally {
                L.setTop(top);
            }
        }

        /**
         * The arguments of a variable-arity method as a Lua call has them: the elements of the
         * trailing array each on its own (a null array stays one nil).
         */
        private static Object[] spread(Object[] arguments) {
            int fixed = arguments.length - 1;
            Object trailing = arguments[fixed];
            if (trailing == null) {
                return arguments;
            }
            int count = Array.getLength(trailing);
            Object[] spread = Arrays.copyOf(arguments, fixed + count);
            for (int i = 0; i < count; i++) {
                spread[fixed + i] = Array.get(trailing, i);
            }
            return spread;
        }

        /** The method's result from the results from {@code first} to the top. */
        private Object stackResult(LuaState L, int first, Object proxy, Method method,
                Object[] arguments) throws Throwable {
            if (L.getTop() >= first && L.isMissingFunction(first)) {
                return withoutFunction(proxy, method, arguments);
            }
            return result(L, first, method);
        }

        private Object withoutFunction(Object proxy, Method method, Object[] arguments)
                throws Throwable {
            if (method.getDeclaringClass() == Object.class) {
                switch (method.getName()) {
                    case "equals":
                        return proxy == arguments[0];
                    case "hashCode":
                        return System.identityHashCode(proxy);
                    default:
                        return interfaceNames + " implemented by Lua " + table;
                }
            }
            if (method.isDefault()) {
                return InvocationHandler.invokeDefault(proxy, method, arguments);
            }
            throw new UnsupportedOperationException("the Lua table implementing " + interfaceNames
                    + " has no function " + method.getName());
        }

        private static Object result(LuaState L, int first, Method method) {
            Class<?> type = method.getReturnType();
            if (type == void.class) {
                return null;
            }
            if (L.getTop() < first) {
                L.pushNil();
            }
            try {
                return Conversions.toJava(L, first, type);
            } catch (IllegalArgumentException e) {
                throw misfit(method, e);
            }
        }

        /** {@link #result} for a first result that came through the call block. */
        private static Object passedResult(Object value, Method method) {
            Class<?> type = method.getReturnType();
            if (type == void.class) {
                return null;
            }
            try {
                return Conversions.toJava(Argument.passed(value), type);
            } catch (IllegalArgumentException e) {
                throw misfit(method, e);
            }
        }

        private static LuaException misfit(Method method, IllegalArgumentException e) {
            return new LuaException("the Lua function " + method.getName() + " implementing "
                    + method.getDeclaringClass().getName() + "." + method.getName()
                    + " returned a value that does not fit: " + e.getMessage());
        }
    }
}
