package org.tarnwickgroup.velmora;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

/**
 * Method calls from Lua whose arguments came with the call ({@link VelmoraAPI#invokeMember}):
 * up to four, each nil, a boolean, a number, a string or a Java object, so that no native call
 * reads them from the stack and nothing is allocated for them.
 *
 * <p>The first call of a method with arguments of some kinds goes the ordinary way, reading
 * the stack, choosing the overload and reporting any misfit; that choice is then kept as an
 * {@link Invoker}, a method handle of one shape for every method ({@code (Object target, double
 * n1..n4, Object o1..o4)}) that converts each argument as {@link Conversions#convert} would. The
 * next calls with arguments of the same kinds (and Java objects of the same classes) go straight
 * to it.
 */
final class KeptInvokers {
    static final int MOST_ARGUMENTS = Wire.MOST_PASSED_VALUES;

    // The codes of a signature, four bits an argument above three bits of count: what overload
    // choice depends on, but for the class of a Java object. 0 stands for a value that cannot
    // be passed.
    private static final int CODE_NIL = 1;
    private static final int CODE_BOOLEAN = 2;
    private static final int CODE_INT = 3; // plus the int range of Argument.intRange, 0 to 7
    private static final int CODE_LONG = 11;
    private static final int CODE_NUMBER = 12;
    private static final int CODE_CHAR = 13;
    private static final int CODE_STRING = 14;
    private static final int CODE_JAVA = 15;

    // A signature is Java's own key, never crossing to C: the count in its low bits, then a
    // code an argument.
    private static final int SIGNATURE_COUNT_BITS = 3;
    private static final int SIGNATURE_CODE_BITS = 4;
    /** The signature of arguments that cannot be passed, or too many: no entry has it. */
    static final int NO_SIGNATURE = -1;

    private static int withCode(int signature, int i, int code) {
        return signature | code << (SIGNATURE_COUNT_BITS + SIGNATURE_CODE_BITS * i);
    }

    private static int codeAt(int signature, int i) {
        return (signature >>> (SIGNATURE_COUNT_BITS + SIGNATURE_CODE_BITS * i))
                & ((1 << SIGNATURE_CODE_BITS) - 1);
    }

    private static final MethodType NUMBER_SHAPE = MethodType.methodType(double.class,
            Object.class, double.class, double.class, double.class, double.class, Object.class,
            Object.class, Object.class, Object.class);
    private static final MethodType OBJECT_SHAPE = NUMBER_SHAPE.changeReturnType(Object.class);

    private static final MethodHandles.Lookup LOOKUP = MethodHandles.lookup();
    private static final MethodHandle TRUTH;
    private static final MethodHandle BOXED_TRUTH;
    private static final MethodHandle FIRST_CHAR;
    private static final MethodHandle BOXED_NUMBER;
    private static final MethodHandle TRUTH_AS_NUMBER;

    static {
        try {
            TRUTH = LOOKUP.findStatic(KeptInvokers.class, "truth",
                    MethodType.methodType(boolean.class, double.class));
            BOXED_TRUTH = LOOKUP.findStatic(KeptInvokers.class, "boxedTruth",
                    MethodType.methodType(Boolean.class, double.class));
            FIRST_CHAR = LOOKUP.findStatic(KeptInvokers.class, "firstChar",
                    MethodType.methodType(char.class, Object.class));
            BOXED_NUMBER = LOOKUP.findStatic(Conversions.class, "convertNumber",
                    MethodType.methodType(Object.class, double.class, Argument.Kind.class,
                            Class.class));
            TRUTH_AS_NUMBER = LOOKUP.findStatic(KeptInvokers.class, "truthAsNumber",
                    MethodType.methodType(double.class, boolean.class));
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private KeptInvokers() {}

    /**
     * What a kept choice answers ({@link VelmoraAPI#invokeMember}): nothing for a void method,
     * a number or a boolean through the call block for a primitive result, else {@link
     * #ANSWERS_VALUE}, for a result converted as {@link Conversions#push} would.
     */
    private static final int ANSWERS_NOTHING = 0;
    private static final int ANSWERS_VALUE = 1;

    /** The kept choice of a method for one signature, ready to be called. */
    static final class Invoker {
        private final MethodHandle handle;
        /** ANSWERS_NOTHING, Wire.ANSWERED_NUMBER, Wire.ANSWERED_BOOLEAN or ANSWERS_VALUE. */
        private final int answer;

        private Invoker(MethodHandle handle, int answer) {
            this.handle = handle;
            this.answer = answer;
        }

        /** Calls the method and answers as {@link VelmoraAPI#invokeMember} does. */
        int call(LuaState L, StateRuntime runtime, Object target, double n1, double n2,
                double n3, double n4, Object o1, Object o2, Object o3, Object o4)
                throws Throwable {
            if (answer == ANSWERS_VALUE) {
                return answer(L, Invocation.runObject(
                        runtime, handle, target, n1, n2, n3, n4, o1, o2, o3, o4));
            }
            double number = Invocation.runNumber(
                    runtime, handle, target, n1, n2, n3, n4, o1, o2, o3, o4);
            if (answer != ANSWERS_NOTHING) {
                runtime.answerNumber(number);
            }
            return answer;
        }
    }

    /** A signature with its kept choice; a null invoker when the choice cannot be kept so. */
    static final class Entry {
        private final int signature;
        private final Class<?> class1;
        private final Class<?> class2;
        private final Class<?> class3;
        private final Class<?> class4;
        /** Whether some argument is a Java object, whose class must be the kept one. */
        private final boolean hasClasses;
        final Invoker invoker;

        Entry(int signature, Class<?>[] classes, Invoker invoker) {
            this.signature = signature;
            this.class1 = classes[0];
            this.class2 = classes[1];
            this.class3 = classes[2];
            this.class4 = classes[3];
            this.hasClasses = class1 != null || class2 != null || class3 != null || class4 != null;
            this.invoker = invoker;
        }

        boolean matches(int signature, Object o1, Object o2, Object o3, Object o4) {
            return this.signature == signature && (!hasClasses || sameClass(class1, o1)
                    && sameClass(class2, o2) && sameClass(class3, o3) && sameClass(class4, o4));
        }

        /** True for the entry of arguments of the signature and the classes. */
        boolean keeps(int signature, Class<?>[] classes) {
            return this.signature == signature && class1 == classes[0] && class2 == classes[1]
                    && class3 == classes[2] && class4 == classes[3];
        }

        private static boolean sameClass(Class<?> kept, Object value) {
            return kept == null || value != null && value.getClass() == kept;
        }
    }

    /** The signature of passed arguments, or {@link #NO_SIGNATURE} when there are too many. */
    static int signature(int shape, double n1, double n2, double n3, double n4, Object o1,
            Object o2, Object o3, Object o4) {
        int count = Wire.countOf(shape);
        if (count > MOST_ARGUMENTS) {
            return NO_SIGNATURE;
        }
        int signature = count;
        if (count > 0) {
            signature = withCode(signature, 0, passedCode(Wire.kindOf(shape, 0), n1, o1));
        }
        if (count > 1) {
            signature = withCode(signature, 1, passedCode(Wire.kindOf(shape, 1), n2, o2));
        }
        if (count > 2) {
            signature = withCode(signature, 2, passedCode(Wire.kindOf(shape, 2), n3, o3));
        }
        if (count > 3) {
            signature = withCode(signature, 3, passedCode(Wire.kindOf(shape, 3), n4, o4));
        }
        return signature;
    }

    /** The code of a passed argument of the kind (see {@link Wire}). */
    private static int passedCode(int kind, double number, Object object) {
        switch (kind) {
            case Wire.KIND_NIL:
                return CODE_NIL;
            case Wire.KIND_BOOLEAN:
                return CODE_BOOLEAN;
            case Wire.KIND_NUMBER:
                return numberCode(number);
            case Wire.KIND_STRING:
                return ((String) object).length() == 1 ? CODE_CHAR : CODE_STRING;
            default:
                return CODE_JAVA;
        }
    }

    /**
     * The code of a number, as {@link #code} gives it for the number's kind: a number equal to
     * its int is of kind INT (NaN and the infinities are not), and its int range is that of the
     * int.
     */
    private static int numberCode(double number) {
        int whole = (int) number;
        if (whole == number) {
            return CODE_INT + Argument.intRange(whole);
        }
        return code(Argument.numberKind(number), number);
    }

    /**
     * The signature of arguments read from the stack, or {@link #NO_SIGNATURE} when they cannot
     * be passed.
     */
    static int signature(Argument[] arguments) {
        if (arguments.length > MOST_ARGUMENTS) {
            return NO_SIGNATURE;
        }
        int signature = arguments.length;
        for (int i = 0; i < arguments.length; i++) {
            Argument argument = arguments[i];
            boolean number = argument.kind == Argument.Kind.INT
                    || argument.kind == Argument.Kind.LONG || argument.kind == Argument.Kind.NUMBER;
            int code = code(argument.kind, number ? argument.number() : 0);
            if (code == 0) {
                return NO_SIGNATURE;
            }
            signature = withCode(signature, i, code);
        }
        return signature;
    }

    /** The code of an argument of the kind, of that number for the numeric kinds; 0 for none. */
    private static int code(Argument.Kind kind, double number) {
        switch (kind) {
            case NIL:
                return CODE_NIL;
            case BOOLEAN:
                return CODE_BOOLEAN;
            case INT:
                return CODE_INT + Argument.intRange(number);
            case LONG:
                return CODE_LONG;
            case NUMBER:
                return CODE_NUMBER;
            case CHAR:
                return CODE_CHAR;
            case STRING:
                return CODE_STRING;
            case JAVA:
                return CODE_JAVA;
            default:
                return 0;
        }
    }

    /** The classes of the Java objects among the arguments, null for the other positions. */
    static Class<?>[] classes(Argument[] arguments) {
        Class<?>[] classes = new Class<?>[MOST_ARGUMENTS];
        for (int i = 0; i < arguments.length; i++) {
            if (arguments[i].kind == Argument.Kind.JAVA) {
                classes[i] = arguments[i].value.getClass();
            }
        }
        return classes;
    }

    /**
     * The invoker of the method for arguments of the signature and classes, or null when some
     * argument needs the stack to be converted (a {@code LuaObject} parameter, say).
     */
    static Invoker invoker(Method method, int signature, Class<?>[] classes) {
        try {
            MethodHandle handle = LOOKUP.unreflect(method);
            if (Modifier.isStatic(method.getModifiers())) {
                handle = MethodHandles.dropArguments(handle, 0, Object.class);
            } else {
                handle = handle.asType(handle.type().changeParameterType(0, Object.class));
            }
            Class<?>[] parameters = method.getParameterTypes();
            int[] order = new int[1 + parameters.length];
            for (int i = 0; i < parameters.length; i++) {
                MethodHandle converter =
                        converter(codeAt(signature, i), parameters[i], classes[i]);
                if (converter == null) {
                    return null;
                }
                handle = MethodHandles.filterArguments(handle, 1 + i, converter);
                boolean number = converter.type().parameterType(0) == double.class;
                order[1 + i] = number ? 1 + i : 1 + MOST_ARGUMENTS + i;
            }
            Class<?> returned = method.getReturnType();
            int answer;
            if (returned == void.class) {
                answer = ANSWERS_NOTHING;
            } else if (returned == boolean.class) {
                answer = Wire.ANSWERED_BOOLEAN;
                handle = MethodHandles.filterReturnValue(handle, TRUTH_AS_NUMBER);
            } else if (returned.isPrimitive()) {
                answer = Wire.ANSWERED_NUMBER;
            } else {
                answer = ANSWERS_VALUE;
            }
            MethodType shape = answer == ANSWERS_VALUE ? OBJECT_SHAPE : NUMBER_SHAPE;
            handle = handle.asType(handle.type().changeReturnType(shape.returnType()));
            return new Invoker(MethodHandles.permuteArguments(handle, shape, order), answer);
        } catch (IllegalAccessException | RuntimeException e) {
            return null;
        }
    }

    /**
     * A handle that turns a passed argument of the code into the parameter's value: from a
     * double for booleans and numbers, from an Object for the rest; null when the stack is
     * needed.
     */
    private static MethodHandle converter(int code, Class<?> parameter, Class<?> javaClass) {
        if (parameter == LuaObject.class) {
            return null;
        }
        MethodType fromNumber = MethodType.methodType(parameter, double.class);
        MethodType fromObject = MethodType.methodType(parameter, Object.class);
        MethodHandle asIs = MethodHandles.identity(Object.class);
        switch (code) {
            case CODE_NIL:
            case CODE_STRING:
                return parameter.isPrimitive() ? null : asIs.asType(fromObject);
            case CODE_BOOLEAN:
                return parameter == boolean.class ? TRUTH
                        : parameter.isPrimitive() ? null : BOXED_TRUTH.asType(fromNumber);
            case CODE_CHAR:
                if (parameter == char.class || parameter == Character.class) {
                    return FIRST_CHAR.asType(fromObject);
                }
                return parameter.isPrimitive() ? null : asIs.asType(fromObject);
            case CODE_JAVA:
                if (parameter.isAssignableFrom(javaClass)) {
                    return asIs.asType(fromObject);
                }
                return parameter.isPrimitive() && Conversions.WRAPPERS.get(parameter) == javaClass
                        ? asIs.asType(fromObject) : null;
            case CODE_LONG:
            case CODE_NUMBER:
            default:
                if (code < CODE_INT || code > CODE_NUMBER) {
                    return null;
                }
                if (parameter == boolean.class) {
                    return null;
                }
                if (parameter.isPrimitive()) {
                    return MethodHandles.explicitCastArguments(
                            MethodHandles.identity(double.class), fromNumber);
                }
                Argument.Kind kind = code == CODE_LONG ? Argument.Kind.LONG
                        : code == CODE_NUMBER ? Argument.Kind.NUMBER : Argument.Kind.INT;
                return MethodHandles.insertArguments(BOXED_NUMBER, 1, kind, parameter)
                        .asType(fromNumber);
        }
    }

    /** Answers with a method's result as {@link Conversions#push} would push it. */
    private static int answer(LuaState L, Object value) {
        if (value == null) {
            return Wire.ANSWERED_NIL;
        }
        if (value instanceof Boolean) {
            L.runtime().answerNumber((Boolean) value ? 1 : 0);
            return Wire.ANSWERED_BOOLEAN;
        }
        if (Conversions.isPushedAsNumber(value)) {
            L.runtime().answerNumber(((Number) value).doubleValue());
            return Wire.ANSWERED_NUMBER;
        }
        if (value instanceof Character) {
            L.runtime().answerNumber((Character) value);
            return Wire.ANSWERED_NUMBER;
        }
        Conversions.push(L, value);
        return 1;
    }

    private static boolean truth(double value) {
        return value != 0;
    }

    private static Boolean boxedTruth(double value) {
        return value != 0;
    }

    private static char firstChar(Object string) {
        return ((String) string).charAt(0);
    }

    private static double truthAsNumber(boolean value) {
        return value ? 1 : 0;
    }
}
