package org.tarnwickgroup.velmora;

import java.lang.reflect.Array;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Conversions between Lua values and Java objects.
 *
 * <p>Towards Lua: null is nil; the boxed primitive numbers and {@code Character} are numbers;
 * {@code Boolean} is a boolean; {@code String} a string; a {@link LuaObject} the value it holds; a
 * {@link JavaFunction} a function; any other object, a {@code Class} included, an object proxy.
 *
 * <p>Towards Java, for a parameter of a given type, each Lua value has a cost for each type it
 * fits: the lower, the closer the fit. Overload choice compares these costs. A Lua function
 * fits a {@code LuaObject} best, then a functional interface (which it implements), then {@code
 * Object}. A table fits a {@code LuaObject} best; a sequence then an array, a List or
 * Collection, and last a Map; any other table a Map; both {@code Object} last.
 */
final class Conversions {
    /** The cost of a value that does not fit the type. */
    static final int NO_FIT = -1;

    // Targets of a number, best first. An integer prefers the integral types, the others the
    // floating ones; narrowing to short, byte or char comes only after the floating types.
    private static final List<Class<?>> INT_TARGETS = List.of(
            int.class, long.class, double.class, float.class, short.class, byte.class, char.class,
            Integer.class, Long.class, Double.class, Float.class, Short.class, Byte.class,
            Character.class);
    private static final List<Class<?>> LONG_TARGETS = List.of(
            long.class, double.class, float.class, Long.class, Double.class, Float.class);
    private static final List<Class<?>> NUMBER_TARGETS = List.of(
            double.class, float.class, Double.class, Float.class);

    /** The wrapper class of each primitive type. */
    static final Map<Class<?>, Class<?>> WRAPPERS = Map.of(
            boolean.class, Boolean.class, byte.class, Byte.class, short.class, Short.class,
            char.class, Character.class, int.class, Integer.class, long.class, Long.class,
            float.class, Float.class, double.class, Double.class);

    private Conversions() {}

    /**
     * Whether {@link #push} pushes the value as a Lua number from its {@code doubleValue()}: the
     * wrappers of the primitive number types (a Character is pushed as its code instead).
     */
    static boolean isPushedAsNumber(Object value) {
        return value instanceof Integer || value instanceof Double || value instanceof Long
                || value instanceof Float || value instanceof Short || value instanceof Byte;
    }

    /** Pushes a Java value as its Lua counterpart. */
    public static void push(LuaState L, Object value) {
        if (value == null) {
            L.pushNil();
        } else if (value instanceof String) {
            L.pushString((String) value);
        } else if (value instanceof Boolean) {
            L.pushBoolean((Boolean) value);
        } else if (isPushedAsNumber(value)) {
            L.pushNumber(((Number) value).doubleValue());
        } else if (value instanceof Character) {
            L.pushNumber((Character) value);
        } else if (value instanceof LuaObject) {
            ((LuaObject) value).push(L);
        } else if (value instanceof JavaFunction) {
            L.pushJavaFunction((JavaFunction) value);
        } else {
            L.pushJavaObject(value);
        }
    }

    /**
     * The value at the index as Java sees it without a target type: nil as null, a boolean, an
     * integer-valued number as {@code Integer} or {@code Long} when it fits, any other number as
     * {@code Double}, a string, a proxy's Java object, and anything else as a {@link LuaObject}.
     */
    public static Object toJava(LuaState L, int index) {
        return natural(L, Argument.read(L, absolute(L, index)));
    }

    /**
     * The value at the index converted to {@code type} by the rules that Java calls from Lua use.
     *
     * @throws IllegalArgumentException when the value does not fit the type
     */
    public static Object toJava(LuaState L, int index, Class<?> type) {
        return toJava(L, Argument.read(L, absolute(L, index)), type);
    }

    /**
     * {@link #toJava(LuaState, int, Class)} for a nil, boolean, number or string that came
     * through the call block.
     */
    static Object toJava(Argument argument, Class<?> type) {
        return toJava(null, argument, type);
    }

    private static Object toJava(LuaState L, Argument argument, Class<?> type) {
        if (cost(argument, type) == NO_FIT) {
            throw new IllegalArgumentException(
                    "cannot convert " + argument.describe() + " to " + type.getTypeName());
        }
        return convert(L, argument, type);
    }

    private static int absolute(LuaState L, int index) {
        return index < 0 && index > LuaState.LUA_REGISTRYINDEX ? L.getTop() + index + 1 : index;
    }

    /** How well the argument fits a parameter type: 0 is best, {@link #NO_FIT} means not at all. */
    static int cost(Argument argument, Class<?> type) {
        switch (argument.kind) {
            case NIL:
                return type.isPrimitive() ? NO_FIT : 0;
            case BOOLEAN:
                if (type == boolean.class) {
                    return 0;
                }
                return type == Boolean.class ? 1 : reference(type, Boolean.class, 2);
            case INT:
                return numberCost(INT_TARGETS, Integer.class, argument.number(), type);
            case LONG:
                return numberCost(LONG_TARGETS, Long.class, argument.number(), type);
            case NUMBER:
                return numberCost(NUMBER_TARGETS, Double.class, argument.number(), type);
            case CHAR:
                if (type == char.class) {
                    return 2;
                }
                if (type == Character.class) {
                    return 3;
                }
                return type == LuaObject.class ? 4 : stringCost(type);
            case STRING:
                return type == LuaObject.class ? 2 : stringCost(type);
            case SEQUENCE:
            case TABLE:
                return tableCost(argument.kind == Argument.Kind.SEQUENCE, type);
            case FUNCTION:
                if (type == LuaObject.class) {
                    return 0;
                }
                if (type.isAssignableFrom(LuaObject.class)) {
                    return 2;
                }
                return Functional.isFunctional(type) ? 1 : NO_FIT;
            case OTHER:
                return type == LuaObject.class ? 0 : reference(type, LuaObject.class, 2);
            case JAVA:
                if (type.isInstance(argument.value)) {
                    return 0;
                }
                if (type.isPrimitive() && WRAPPERS.get(type).isInstance(argument.value)) {
                    return 1;
                }
                return type == LuaObject.class ? 3 : NO_FIT;
            default:
                throw new AssertionError(argument.kind);
        }
    }

    private static int tableCost(boolean sequence, Class<?> type) {
        if (type == LuaObject.class) {
            return 0;
        }
        if (type.isArray()) {
            return sequence ? 1 : NO_FIT;
        }
        if (type.isAssignableFrom(LuaObject.class)) {
            return 4;
        }
        if (type.isAssignableFrom(ArrayList.class)) {
            return sequence ? 2 : NO_FIT;
        }
        if (type.isAssignableFrom(LinkedHashMap.class)) {
            return sequence ? 3 : 2;
        }
        return NO_FIT;
    }

    private static int reference(Class<?> type, Class<?> natural, int cost) {
        return type.isAssignableFrom(natural) ? cost : type == LuaObject.class ? cost + 1 : NO_FIT;
    }

    private static int stringCost(Class<?> type) {
        return type == String.class ? 0 : type.isAssignableFrom(String.class) ? 1 : NO_FIT;
    }

    private static int numberCost(
            List<Class<?>> targets, Class<?> natural, double number, Class<?> type) {
        int rank = targets.indexOf(type);
        if (rank >= 0) {
            return inRange(type, number) ? rank : NO_FIT;
        }
        return reference(type, natural, targets.size());
    }

    private static boolean inRange(Class<?> type, double number) {
        if (type == short.class || type == Short.class) {
            return number >= Short.MIN_VALUE && number <= Short.MAX_VALUE;
        }
        if (type == byte.class || type == Byte.class) {
            return number >= Byte.MIN_VALUE && number <= Byte.MAX_VALUE;
        }
        if (type == char.class || type == Character.class) {
            return number >= Character.MIN_VALUE && number <= Character.MAX_VALUE;
        }
        return true;
    }

    /** The argument as a value of {@code type}, which it fits. */
    static Object convert(LuaState L, Argument argument, Class<?> type) {
        if (type == LuaObject.class && argument.kind != Argument.Kind.NIL
                && !type.isInstance(argument.value)) {
            return LuaObject.fromStack(L, argument.slot);
        }
        switch (argument.kind) {
            case INT:
            case LONG:
            case NUMBER:
                return convertNumber(argument, type);
            case CHAR:
                return type == char.class || type == Character.class
                        ? argument.string().charAt(0) : argument.value;
            case SEQUENCE:
            case TABLE:
                return convertTable(L, argument.slot, type);
            case FUNCTION:
                if (type.isAssignableFrom(LuaObject.class)) {
                    return LuaObject.fromStack(L, argument.slot);
                }
                AccessPolicy.checkClass(L, type);
                return LuaObject.fromStack(L, argument.slot).createProxy(type);
            case OTHER:
                return LuaObject.fromStack(L, argument.slot);
            default:
                return argument.value;
        }
    }

    private static Object convertTable(LuaState L, int slot, Class<?> type) {
        if (type.isArray()) {
            return toArray(L, slot, type.getComponentType());
        }
        if (type.isAssignableFrom(LuaObject.class)) {
            return LuaObject.fromStack(L, slot);
        }
        return type.isAssignableFrom(ArrayList.class)
                ? Tables.toList(L, slot) : Tables.toMap(L, slot);
    }

    private static Object convertNumber(Argument argument, Class<?> type) {
        return convertNumber(argument.number(), argument.kind, type);
    }

    /** A number of the kind (INT, LONG or NUMBER) as a value of {@code type}, which it fits. */
    static Object convertNumber(double number, Argument.Kind kind, Class<?> type) {
        Class<?> target = type.isPrimitive() ? WRAPPERS.get(type) : type;
        if (target == Double.class) {
            return number;
        } else if (target == Integer.class) {
            return (int) number;
        } else if (target == Long.class) {
            return (long) number;
        } else if (target == Float.class) {
            return (float) number;
        } else if (target == Short.class) {
            return (short) number;
        } else if (target == Byte.class) {
            return (byte) number;
        } else if (target == Character.class) {
            return (char) number;
        }
        return naturalNumber(number, kind);
    }

    /** The number as Java sees it without a target type: Integer, Long or Double. */
    static Object naturalNumber(double number) {
        return naturalNumber(number, Argument.numberKind(number));
    }

    private static Object naturalNumber(double number, Argument.Kind kind) {
        switch (kind) {
            case INT:
                return (int) number;
            case LONG:
                return (long) number;
            default:
                return number;
        }
    }

    private static Object natural(LuaState L, Argument argument) {
        switch (argument.kind) {
            case INT:
            case LONG:
            case NUMBER:
                return naturalNumber(argument.number(), argument.kind);
            case SEQUENCE:
            case TABLE:
            case FUNCTION:
            case OTHER:
                return LuaObject.fromStack(L, argument.slot);
            default:
                return argument.value;
        }
    }

    /** The elements 1 to n of the table at the slot as a Java array. */
    private static Object toArray(LuaState L, int slot, Class<?> component) {
        int length = L.objlen(slot);
        Object array = Array.newInstance(component, length);
        for (int i = 0; i < length; i++) {
            L.rawGetI(slot, i + 1);
            try {
                Argument element = Argument.read(L, L.getTop());
                if (cost(element, component) == NO_FIT) {
                    throw new IllegalArgumentException("element " + (i + 1) + " of the table is "
                            + element.describe() + ", which does not fit "
                            + component.getTypeName());
                }
                Array.set(array, i, convert(L, element, component));
            } finally {
                L.pop(1);
            }
        }
        return array;
    }
}
