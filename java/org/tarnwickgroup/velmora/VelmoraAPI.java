package org.tarnwickgroup.velmora;


/**
 * The Java side of every call that Lua makes into Java through the {@code velmora} module and
 * the proxies of Java objects and classes.
 *
 * <p>The native library calls these methods by name. Each receives first the index under which
 * {@link LuaStateFactory} knows the calling state; while it runs, that state's stack holds the
 * arguments of the Lua call (slot 1 is the proxy or the first argument). It pushes its results
 * onto that stack and returns their number. Whatever it throws becomes a Lua error carrying the
 * exception's message; the exception itself is kept as the cause of the {@link LuaException}
 * that the error may become when it reaches Java through {@link LuaObject#call}.
 */
final class VelmoraAPI {
    private VelmoraAPI() {}

    /** Pushes the value of the public field {@code name} of {@code object}; 0 when it is none. */
    static int checkField(int stateIndex, Object object, String name) throws Throwable {
        return answer(stateIndex, L -> JavaAccess.readField(L, object, name));
    }

    /** Calls the public method {@code name} of {@code object} with the arguments from slot 2. */
    static int objectIndex(int stateIndex, Object object, String name) throws Throwable {
        return answer(stateIndex, L -> JavaAccess.callMethod(L, object, name));
    }

    /**
     * {@link #objectIndex} with the arguments of the call passed along, so that they need not be
     * read from the stack, where they stand as well: {@code shape} holds their count and the kind of
     * each, as {@link Wire} encodes them. A boolean (as 0 or 1) or number comes in the state's call block, a string
     * or object in its array of passed objects. Answers the number of values it pushed, or, for
     * one number, boolean or nil that it did not push, {@link Wire#ANSWERED_NUMBER} or
     * {@link Wire#ANSWERED_BOOLEAN} (with the number, or 0 or 1, in the call block) or
     * {@link Wire#ANSWERED_NIL}.
     *
     * <p>{@code member} is the native side's number of the member of the object's class under
     * this name, or 0 for none: the methods found for it once are kept under that number, so that
     * the next calls need not look them up.
     */
    static int invokeMember(int stateIndex, Object object, String name, int shape, int member)
            throws Throwable {
        LuaState L = LuaStateFactory.getState(stateIndex);
        StateRuntime runtime = L.runtime();
        runtime.beginCallback();
        try {
            StateRuntime.KeptMethods kept = runtime.keptMethods(member);
            return invokePassed(L, runtime, kept, kept == null ? null : kept.get(), object, name,
                    shape, member);
        } catch (Throwable failure) {
            throw runtime.failCallback(failure);
        }
    }

    /**
     * {@link #invokeMember} for a member whose methods this state has kept, found by the
     * member's number alone, for the state of the runtime (null when that is gone). {@code call}
     * holds the shape and the member's number ({@link Wire#keptCallShape}, {@link
     * Wire#keptCallMember}). Answers {@link Wire#KEPT_METHODS_MISSING}, having done nothing and
     * taken none of the passed values, when none are kept under that number: the native side
     * then calls {@link #invokeMember} with the name.
     */
    static int invokeKept(StateRuntime runtime, Object object, int call) throws Throwable {
        int member = Wire.keptCallMember(call);
        StateRuntime.KeptMethods kept = runtime == null ? null : runtime.keptMethods(member);
        Overloads methods = kept == null ? null : kept.get();
        if (methods == null) {
            return Wire.KEPT_METHODS_MISSING;
        }
        runtime.beginCallback();
        try {
            return invokePassed(runtime.state(), runtime, kept, methods, object, null,
                    Wire.keptCallShape(call), member);
        } catch (Throwable failure) {
            throw runtime.failCallback(failure);
        }
    }

    /**
     * Calls the methods on the passed arguments that {@code shape} describes: the state's latest
     * kept invoker when it matches their signature, else the overload chosen for them. Without
     * {@code methods}, finds and keeps those of {@code name}, after the arguments are taken, so
     * that a refused or missing method leaves none of them behind for the next call.
     */
    private static int invokePassed(LuaState L, StateRuntime runtime,
            StateRuntime.KeptMethods kept, Overloads methods, Object object, String name,
            int shape, int member) throws Throwable {
        int count = Wire.countOf(shape);
        double n1 = count > 0 ? runtime.passedNumber(0) : 0;
        double n2 = count > 1 ? runtime.passedNumber(1) : 0;
        double n3 = count > 2 ? runtime.passedNumber(2) : 0;
        double n4 = count > 3 ? runtime.passedNumber(3) : 0;
        Object o1 = count > 0 ? runtime.takePassedObject(0) : null;
        Object o2 = count > 1 ? runtime.takePassedObject(1) : null;
        Object o3 = count > 2 ? runtime.takePassedObject(2) : null;
        Object o4 = count > 3 ? runtime.takePassedObject(3) : null;
        if (methods == null) {
            methods = JavaAccess.methodsOf(L, object, name);
            kept = runtime.keepMethods(member, methods);
        }
        int signature = KeptInvokers.signature(shape, n1, n2, n3, n4, o1, o2, o3, o4);
        KeptInvokers.Invoker invoker = methods.latestInvoker(kept, signature, o1, o2, o3, o4);
        if (invoker != null) {
            return invoker.call(L, runtime, object, n1, n2, n3, n4, o1, o2, o3, o4);
        }
        return methods.invokePassed(
                L, runtime, kept, object, signature, n1, n2, n3, n4, o1, o2, o3, o4);
    }

    /** 1 after pushing a static field, 2 for a static method, 0 for neither. */
    static int classIndex(int stateIndex, Class<?> type, String name) throws Throwable {
        return answer(stateIndex, L -> JavaAccess.classIndex(L, type, name));
    }

    /** Constructs an instance of the class named in slot 1 from the arguments in slot 2 on. */
    static int javaNewInstance(int stateIndex, String className) throws Throwable {
        return answer(stateIndex, L -> JavaAccess.construct(L, JavaAccess.findClass(className)));
    }

    /** Constructs an instance of {@code type} from the arguments in slot 2 on. */
    static int javaNew(int stateIndex, Class<?> type) throws Throwable {
        return answer(stateIndex, L -> JavaAccess.construct(L, type));
    }

    /** Calls the public static method {@code methodName(LuaState)} of {@code className}. */
    static int javaLoadLib(int stateIndex, String className, String methodName)
            throws Throwable {
        return answer(stateIndex, L -> JavaAccess.loadLibrary(L, className, methodName));
    }

    /** Pushes a proxy implementing the named interfaces by the functions of the table in slot 2. */
    static int createProxyObject(int stateIndex, String interfaceNames) throws Throwable {
        return answer(stateIndex, L -> JavaAccess.createProxy(L, interfaceNames));
    }

    /**
     * Pushes the element of the array {@code object} at the number on top of the stack (from 1);
     * 0, pushing nothing, when {@code object} is no array.
     */
    static int checkIndex(int stateIndex, Object object) throws Throwable {
        return answer(stateIndex, L -> JavaValues.readElement(L, object));
    }

    /** Assigns the value in slot 3 to the public field {@code name} (a static one of a class). */
    static int setField(int stateIndex, Object object, String name) throws Throwable {
        return answer(stateIndex, L -> JavaValues.writeField(L, object, name));
    }

    /** Assigns the value in slot 3 to the element of the array at the number in slot 2. */
    static int setIndex(int stateIndex, Object object) throws Throwable {
        return answer(stateIndex, L -> JavaValues.writeElement(L, object));
    }

    /** Pushes the text of {@code object}, its {@code toString()}. */
    static int objectToString(int stateIndex, Object object) throws Throwable {
        return answer(stateIndex, L -> JavaValues.pushText(L, object));
    }

    /** Pushes the length of an array or the size of a Collection or Map. */
    static int length(int stateIndex, Object object) throws Throwable {
        return answer(stateIndex, L -> JavaValues.pushLength(L, object));
    }

    /** Pushes the iterator function of {@code velmora.iterate(object)}. */
    static int iterate(int stateIndex, Object object) throws Throwable {
        return answer(stateIndex, L -> JavaValues.pushIterator(L, object));
    }

    /** Pushes whether {@code object} is an instance of the class named or held in slot 2. */
    static int instanceOf(int stateIndex, Object object) throws Throwable {
        return answer(stateIndex, L -> JavaValues.pushInstanceOf(L, object));
    }

    private static int answer(int stateIndex, StateRuntime.Callback callback) {
        return LuaStateFactory.getState(stateIndex).runtime().answerCallback(callback);
    }
}
