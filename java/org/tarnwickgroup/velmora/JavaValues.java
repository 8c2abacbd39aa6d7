package org.tarnwickgroup.velmora;

import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.lang.reflect.UndeclaredThrowableException;
import java.util.Collection;
import java.util.Iterator;
import java.util.Map;
import java.util.NoSuchElementException;
import java.util.stream.BaseStream;

/**
 * Java objects as Lua values: array elements (indexed from 1), field assignment, text, length,
 * iteration and class tests. Each operation reads its Lua arguments from the stack (slot 1 holds
 * the proxy), pushes its results and returns their number; a failure is thrown with a message
 * that names the class, member or index and the value.
 */
final class JavaValues {
    private JavaValues() {}

    /**
     * Pushes the element of an array at the number on top of the stack and answers 1; answers 0,
     * pushing nothing, when the object is no array.
     */
    public static int readElement(LuaState L, Object object) {
        if (object == null || !object.getClass().isArray()) {
            return Wire.NOT_AN_ARRAY;
        }
        AccessPolicy.checkUse(L, object);
        Conversions.push(L, Array.get(object, elementIndex(L, L.getTop(), object)));
        return 1;
    }

    /** Stores the value in slot 3 as the element of an array at the number in slot 2. */
    public static int writeElement(LuaState L, Object object) {
        if (object == null || !object.getClass().isArray()) {
            throw new IllegalArgumentException("cannot assign to index " + number(L.toNumber(2))
                    + " of " + nameOf(object) + ": it is not an array");
        }
        AccessPolicy.checkUse(L, object);
        int index = elementIndex(L, 2, object);
        Class<?> component = object.getClass().getComponentType();
        Argument value = Argument.read(L, 3);
        String target = "element " + (index + 1) + " of " + object.getClass().getTypeName();
        Array.set(object, index, converted(L, value, component, target));
        return 0;
    }

    /** Stores the value in slot 3 in the public field of an object, or the static one of a class. */
    public static int writeField(LuaState L, Object object, String name) throws Throwable {
        if (object == null) {
            throw new IllegalArgumentException("cannot assign " + name + " of a proxy of null");
        }
        AccessPolicy.checkMember(L, object, name, false);
        boolean ofClass = object instanceof Class;
        Class<?> type = ofClass ? (Class<?>) object : object.getClass();
        ClassMembers members = ClassMembers.of(type);
        Field field = ofClass ? members.staticField(name) : members.field(name);
        Argument value = Argument.read(L, 3);
        String target = type.getName() + "." + name;
        if (field == null) {
            throw new IllegalArgumentException("cannot assign " + value.describe() + " to "
                    + target + ": there is no public " + (ofClass ? "static " : "") + "field "
                    + name);
        }
        if (Modifier.isFinal(field.getModifiers())) {
            throw new IllegalArgumentException("cannot assign " + value.describe() + " to "
                    + target + ": the field is final");
        }
        Object converted = converted(L, value, field.getType(), target);
        Object owner = Modifier.isStatic(field.getModifiers()) ? null : object;
        Invocation.run(L, () -> {
            field.set(owner, converted);
            return null;
        });
        return 0;
    }

    /** Pushes the object's {@code toString()}, or a text that says why there is none. */
    public static int pushText(LuaState L, Object object) throws Throwable {
        AccessPolicy.checkUse(L, object);
        L.pushString(text(L, object));
        return 1;
    }

    /** Pushes the length of an array, the size of a Collection or of a Map. */
    public static int pushLength(LuaState L, Object object) throws Throwable {
        AccessPolicy.checkUse(L, object);
        int length;
        if (object != null && object.getClass().isArray()) {
            length = Array.getLength(object);
        } else if (object instanceof Collection) {
            length = Invocation.runApart(L, ((Collection<?>) object)::size);
        } else if (object instanceof Map) {
            length = Invocation.runApart(L, ((Map<?, ?>) object)::size);
        } else {
            throw new IllegalArgumentException("cannot take the length of " + nameOf(object)
                    + ": it is not an array, a Collection or a Map");
        }
        L.pushNumber(length);
        return 1;
    }

    /**
     * Pushes the iterator function of a generic {@code for}: it gives the position from 1 and the
     * element of an array, Iterable, Iterator or Stream, and the key and value of a Map.
     */
    public static int pushIterator(LuaState L, Object object) throws Throwable {
        AccessPolicy.checkUse(L, object);
        Iterator<?> items;
        if (object != null && object.getClass().isArray()) {
            items = new ArrayItems(object);
        } else if (object instanceof Map) {
            items = Invocation.runApart(L, ((Map<?, ?>) object).entrySet()::iterator);
        } else if (object instanceof Iterable) {
            items = Invocation.runApart(L, ((Iterable<?>) object)::iterator);
        } else if (object instanceof Iterator) {
            items = (Iterator<?>) object;
        } else if (object instanceof BaseStream) {
            items = Invocation.runApart(L, ((BaseStream<?, ?>) object)::iterator);
        } else {
            throw new IllegalArgumentException("cannot iterate " + nameOf(object)
                    + ": it is not an array, Iterable, Iterator, Map or Stream");
        }
        L.pushJavaFunction(new Step(L, items, object instanceof Map));
        return 1;
    }

    /**
     * Pushes whether the object is an instance of the class named, or held by a class proxy, in
     * slot 2; false for a value that is no Java object.
     */
    public static int pushInstanceOf(LuaState L, Object object) {
        Object named = L.isObject(2) ? L.getObjectFromUserdata(2) : null;
        Class<?> type;
        if (L.type(2) == LuaState.LUA_TSTRING) {
            type = JavaAccess.findClass(L.toString(2));
        } else if (named instanceof Class) {
            type = (Class<?>) named;
        } else {
            throw new IllegalArgumentException("velmora.instanceOf expects a class name or a class"
                    + " as its second argument, got " + Argument.read(L, 2).describe());
        }
        L.pushBoolean(type.isInstance(object));
        return 1;
    }

    /** The text of an object for Lua: its {@code toString()}, never failing. */
    static String text(LuaState L, Object object) throws Throwable {
        if (object == null) {
            return "null";
        }
        String identity = object.getClass().getName() + "@"
                + Integer.toHexString(System.identityHashCode(object));
        String text;
        try {
            text = Invocation.runApart(L, object::toString);
        } catch (Exception | StackOverflowError | LinkageError e) {
            String message = Invocation.runApart(L, e::getMessage);
            return identity + " (toString failed: "
                    + (message != null ? message : e.getClass().getName()) + ")";
        }
        return text != null ? text : identity + " (toString returned null)";
    }

    private static Object converted(LuaState L, Argument value, Class<?> type, String target) {
        if (Conversions.cost(value, type) == Conversions.NO_FIT) {
            throw new IllegalArgumentException("cannot assign " + value.describe() + " to "
                    + target + ", which holds " + type.getTypeName());
        }
        try {
            return Conversions.convert(L, value, type);
        } catch (IllegalArgumentException e) {
            throw new IllegalArgumentException("cannot assign " + value.describe() + " to "
                    + target + ": " + e.getMessage(), e);
        }
    }

    /** The 0-based index of the element that the Lua index in the slot names. */
    private static int elementIndex(LuaState L, int slot, Object array) {
        double key = L.toNumber(slot);
        int length = Array.getLength(array);
        if (key != Math.rint(key) || key < 1 || key > length) {
            throw new IllegalArgumentException("index " + number(key) + " is outside "
                    + array.getClass().getTypeName() + " of length " + length
                    + " (its elements are 1 to " + length + ")");
        }
        return (int) key - 1;
    }

    private static String number(double value) {
        return value == Math.rint(value) && Math.abs(value) < 0x1p53
                ? Long.toString((long) value) : Double.toString(value);
    }

    private static String nameOf(Object object) {
        return object == null ? "null" : object.getClass().getTypeName();
    }

    /** The elements of an array in order. */
    private static final class ArrayItems implements Iterator<Object> {
        private final Object array;
        private int next;

        ArrayItems(Object array) {
            this.array = array;
        }

        @Override
        public boolean hasNext() {
            return next < Array.getLength(array);
        }

        @Override
        public Object next() {
            if (!hasNext()) {
                throw new NoSuchElementException();
            }
            return Array.get(array, next++);
        }
    }

    /** One step of a generic {@code for}: the next position or key and value, or nil at the end. */
    private static final class Step implements JavaFunction {
        private final LuaState L;
        private final Iterator<?> items;
        private final boolean entries;
        private int position;

        Step(LuaState L, Iterator<?> items, boolean entries) {
            this.L = L;
            this.items = items;
            this.entries = entries;
        }

        @Override
        public int execute() {
            try {
                if (!Invocation.runApart(L, items::hasNext)) {
                    L.pushNil();
                    return 1;
                }
                Object item = Invocation.runApart(L, items::next);
                if (entries) {
                    Map.Entry<?, ?> entry = (Map.Entry<?, ?>) item;
                    if (entry.getKey() == null) {
                        throw new IllegalStateException(
                                "the map has a null key, which a Lua for loop cannot hold");
                    }
                    Conversions.push(L, entry.getKey());
                    Conversions.push(L, entry.getValue());
                } else {
                    L.pushNumber(++position);
                    Conversions.push(L, item);
                }
                return 2;
            } catch (RuntimeException | Error e) {
                throw e;
            } catch (Throwable e) {
                throw new UndeclaredThrowableException(e);
            }
        }
    }
}
