package org.tarnwickgroup.velmora;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * Functional interfaces: interfaces with exactly one abstract method, not counting those that
 * {@code Object} implements ({@code equals}, {@code hashCode}, {@code toString}). A Lua function
 * implements one.
 */
final class Functional {
    private static final ClassValue<Boolean> FUNCTIONAL = new ClassValue<>() {
        @Override
        protected Boolean computeValue(Class<?> type) {
            return type.isInterface() && abstractMethods(type) == 1;
        }
    };

    private Functional() {}

    static boolean isFunctional(Class<?> type) {
        return FUNCTIONAL.get(type);
    }

    /** The number of distinct abstract methods of an interface. */
    private static int abstractMethods(Class<?> type) {
        Set<List<Object>> signatures = new HashSet<>();
        for (Method method : type.getMethods()) {
            if (Modifier.isAbstract(method.getModifiers()) && !isObjectMethod(method)) {
                List<Object> signature = new ArrayList<>();
                signature.add(method.getName());
                signature.addAll(Arrays.asList(method.getParameterTypes()));
                signatures.add(signature);
            }
        }
        return signatures.size();
    }

    private static boolean isObjectMethod(Method method) {
        try {
            return Modifier.isPublic(
                    Object.class.getMethod(method.getName(), method.getParameterTypes())
                            .getModifiers());
        } catch (NoSuchMethodException e) {
            return false;
        }
    }
}
