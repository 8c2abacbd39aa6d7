package org.tarnwickgroup.velmora;

import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * What scripts do with Java: read fields, call methods, construct objects, load Java libraries
 * and implement interfaces. Each operation reads its Lua arguments from the stack of the state
 * (slot 1 holds the proxy or name that the call is about, the arguments follow from slot 2),
 * pushes its results and returns their number; a failure is thrown with a message that names the
 * class and member.
 *
 * <p>A {@code Class} object offers the static members of its class first and then the public
 * methods of {@code java.lang.Class}, so a class reached as an object works as a bound class does.
 */
final class JavaAccess {
    private JavaAccess() {}

    /** Pushes the value of a public field; 0, pushing nothing, when the name is no field. */
    public static int readField(LuaState L, Object object, String name) throws Throwable {
        requireObject(object, name);
        AccessPolicy.checkMember(L, object, name, false);
        Field field = object instanceof Class
                ? ClassMembers.of((Class<?>) object).staticField(name)
                : ClassMembers.of(object.getClass()).field(name);
        if (field == null) {
            return Wire.NOT_A_FIELD;
        }
        Conversions.push(L, Invocation.read(L, () -> field.get(object)));
        offerField(L, field);
        return 1;
    }

    /**
     * The code by which the native side reads a field of the type itself, without calling
     * Java, or {@link Wire#FIELD_VIA_JAVA} for a type whose values Java converts.
     */
    static int fieldTypeCode(Class<?> type) {
        return FIELD_TYPES.getOrDefault(type, Wire.FIELD_VIA_JAVA);
    }

    private static final Map<Class<?>, Integer> FIELD_TYPES = Map.of(
            boolean.class, Wire.FIELD_BOOLEAN, byte.class, Wire.FIELD_BYTE,
            char.class, Wire.FIELD_CHAR, short.class, Wire.FIELD_SHORT, int.class, Wire.FIELD_INT,
            long.class, Wire.FIELD_LONG, float.class, Wire.FIELD_FLOAT,
            double.class, Wire.FIELD_DOUBLE, String.class, Wire.FIELD_STRING);

    /**
     * Lets the native side read the field itself from now on, when it can: whether a name of a
     * class is a field, and which, does not change while the class lives, and the state's
     * access policy does not change either.
     */
    private static void offerField(LuaState L, Field field) {
        int type = fieldTypeCode(field.getType());
        if (type != Wire.FIELD_VIA_JAVA && !Wire.PLAIN_PROTOCOL) {
            L.runtime().offerField(field, type,
                    Modifier.isStatic(field.getModifiers()) ? field.getDeclaringClass() : null);
        }
    }

    /** Calls a public method with the arguments from slot 2 and pushes its result, if any. */
    public static int callMethod(LuaState L, Object object, String name) throws Throwable {
        return methodsOf(L, object, name).invoke(L, object, Argument.readFrom(L, 2));
    }

    /**
     * The public methods of the name that a script may call on the object. What it finds, or
     * refuses, depends only on the state's access policy, the object's class (or the class
     * itself, for a {@code Class}) and the name.
     */
    static Overloads methodsOf(LuaState L, Object object, String name) {
        requireObject(object, name);
        AccessPolicy.checkMember(L, object, name, true);
        Overloads overloads;
        if (object instanceof Class) {
            overloads = ClassMembers.of((Class<?>) object).staticMethods(name);
            if (overloads == null) {
                overloads = ClassMembers.of(Class.class).methods(name);
            }
        } else {
            overloads = ClassMembers.of(object.getClass()).methods(name);
        }
        if (overloads == null) {
            throw new IllegalArgumentException(noMethod(object, name));
        }
        return overloads;
    }

    /**
     * Looks a name up on a bound class: pushes a public static field and answers 1, answers 2
     * for a method (a static one, or one of {@code java.lang.Class}), 0 for neither.
     */
    public static int classIndex(LuaState L, Class<?> type, String name) throws Throwable {
        AccessPolicy.checkMember(L, type, name, false);
        ClassMembers members = ClassMembers.of(type);
        if (members.hidden() != null) {
            throw new IllegalArgumentException(
                    "cannot use " + type.getName() + "." + name + ": " + members.hidden());
        }
        Field field = members.staticField(name);
        if (field != null) {
            Conversions.push(L, Invocation.read(L, () -> field.get(null)));
            offerField(L, field);
            return 1;
        }
        if (members.staticMethods(name) != null
                || ClassMembers.of(Class.class).methods(name) != null) {
            return Wire.A_METHOD;
        }
        return Wire.NOT_A_FIELD;
    }

    /** Constructs an object of the class from the arguments in slot 2 on and pushes it. */
    public static int construct(LuaState L, Class<?> type) throws Throwable {
        AccessPolicy.checkClass(L, type);
        ClassMembers members = ClassMembers.of(type);
        Overloads constructors = members.constructors();
        if (constructors == null) {
            String reason = members.hidden() != null ? members.hidden()
                    : type.isInterface() ? "it is an interface"
                    : Modifier.isAbstract(type.getModifiers()) ? "it is abstract"
                    : "it has no public constructor";
            throw new IllegalArgumentException(
                    "cannot construct " + type.getName() + ": " + reason);
        }
        return constructors.invoke(L, null, Argument.readFrom(L, 2));
    }

    /**
     * The class of the name, loaded by the class loader of this library, as the scripting
     * module's {@code bindClass} finds classes. It is initialised at its first use, after the
     * access checks.
     */
    public static Class<?> findClass(String name) {
        try {
            return Class.forName(name, false, JavaAccess.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new IllegalArgumentException("no class named " + name, e);
        }
    }

    /**
     * Calls {@code className.methodName(LuaState)}, a public static method, with the state. A
     * method declared {@code int} answers how many values it pushed, as a Lua C function does; a
     * void one gives no value; any other result is pushed.
     */
    public static int loadLibrary(LuaState L, String className, String methodName)
            throws Throwable {
        Class<?> type = findClass(className);
        AccessPolicy.checkClass(L, type);
        String hidden = ClassMembers.of(type).hidden();
        Method method;
        try {
            method = type.getMethod(methodName, LuaState.class);
        } catch (NoSuchMethodException e) {
            method = null;
        }
        if (hidden != null || method == null || !Modifier.isStatic(method.getModifiers())) {
            throw new IllegalArgumentException("cannot load " + className + "." + methodName
                    + ": " + (hidden != null ? hidden : "there is no public static method "
                    + methodName + "(LuaState)"));
        }
        int top = L.getTop();
        Method library = method;
        Object result = Invocation.run(L, () -> library.invoke(null, L));
        if (method.getReturnType() == void.class) {
            return 0;
        }
        if (method.getReturnType() == int.class) {
            int count = (Integer) result;
            int pushed = L.getTop() - top;
            if (count < 0 || count > pushed) {
                throw new IllegalStateException(className + "." + methodName + " answered " + count
                        + " results but pushed " + pushed);
            }
            return count;
        }
        Conversions.push(L, result);
        return 1;
    }

    /**
     * Pushes a Java proxy implementing the comma-separated interfaces by the functions of the Lua
     * table in slot 2, or by the Lua function there when each interface is functional.
     */
    public static int createProxy(LuaState L, String interfaceNames) {
        boolean byFunction = L.type(2) == LuaState.LUA_TFUNCTION;
        List<Class<?>> interfaces = new ArrayList<>();
        for (String name : interfaceNames.split(",", -1)) {
            String trimmed = name.trim();
            if (trimmed.isEmpty()) {
                throw new IllegalArgumentException("cannot create a proxy for \""
                        + interfaceNames + "\": an interface name is empty");
            }
            Class<?> type = findClass(trimmed);
            AccessPolicy.checkClass(L, type);
            if (!type.isInterface()) {
                throw new IllegalArgumentException(
                        "cannot create a proxy for " + trimmed + ": it is not an interface");
            }
            if (byFunction && !Functional.isFunctional(type)) {
                throw new IllegalArgumentException("cannot create a proxy for " + trimmed
                        + " from a function: it is not a functional interface");
            }
            interfaces.add(type);
        }
        LuaObject table = LuaObject.fromStack(L, 2);
        try {
            L.pushJavaObject(table.createProxy(interfaces.toArray(new Class<?>[0])));
        } catch (RuntimeException e) {
            table.close();
            throw e;
        }
        return 1;
    }

    private static void requireObject(Object object, String name) {
        if (object == null) {
            throw new IllegalArgumentException("cannot use " + name + " of a proxy of null");
        }
    }

    private static String noMethod(Object object, String name) {
        if (object instanceof Class) {
            return ((Class<?>) object).getName() + " has no public static method " + name;
        }
        Class<?> type = object.getClass();
        String hidden = ClassMembers.of(type).hidden();
        return type.getName() + " has no public method " + name + (hidden == null ? ""
                : " (" + hidden + ", so only the methods of its public supertypes are reachable)");
    }
}
