package org.tarnwickgroup.velmora;

import java.io.FileNotFoundException;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Collection;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Supplier;

/** A public class for scripts to use as values: fields, arrays, collections, overloads. */
public class ValueSample {
    public static int shared = 1;
    public static final String FIXED = "fixed";

    public int count;
    public final int constant = 3;
    public String label = "value";
    public int[] numbers = {1, 2, 3};
    public String[] words = {"a", "b"};
    public char[] letters = {'x', 'y'};
    public Object[] things = new Object[2];
    public List<String> list = new ArrayList<>(List.of("p", "q"));
    public Map<String, Integer> map = new LinkedHashMap<>();

    public ValueSample() {
        map.put("one", 1);
        map.put("two", 2);
    }

    public ValueSample(int count) {
        this();
        this.count = count;
    }

    @Override
    public String toString() {
        return "ValueSample " + count;
    }

    public ValueSample self() {
        return this;
    }

    public List<String> getList() {
        return list;
    }

    /** Overloads where a Lua function must not take the exact match. */
    public String run(Runnable action) {
        action.run();
        return "Runnable";
    }

    public String run(LuaObject value) {
        return "LuaObject";
    }

    public String supply(Supplier<Object> supplier) {
        return "Supplier " + supplier.get();
    }

    public String supply(Object value) {
        return "Object";
    }

    public String text(String text) {
        return "String " + text;
    }

    public String text(Supplier<String> supplier) {
        return "Supplier " + supplier.get();
    }

    /** Tables for collection parameters. */
    public String sizes(List<?> values) {
        return values.getClass().getSimpleName() + " " + values;
    }

    public String collect(Collection<?> values) {
        return values.getClass().getSimpleName() + " " + values;
    }

    public String keyed(Map<?, ?> values) {
        return values.getClass().getSimpleName() + " " + values;
    }

    public String pick(List<?> values) {
        return "List " + values;
    }

    public String pick(Map<?, ?> values) {
        return "Map " + values;
    }

    public void failIo() throws IOException {
        throw new FileNotFoundException("missing.txt");
    }

    /** An object whose toString() gives null. */
    public static Object nullText() {
        return new Object() {
            @Override
            public String toString() {
                return null;
            }
        };
    }

    /** An object whose toString() throws. */
    public static Object badText() {
        return new Object() {
            @Override
            public String toString() {
                throw new IllegalStateException("no text");
            }
        };
    }
}
