package org.tarnwickgroup.velmora;

import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Deque;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The members of a class that scripts can reach, found once per class and kept with the class
 * itself (a {@link ClassValue}), so that the cache never keeps a class loader alive.
 *
 * <p>Only public members whose declaring class is public and exported to this library are kept.
 * A public method that an object of a hidden class (a private implementation class, say) has is
 * reached through the public superclass or interface that declares it; {@code setAccessible} is
 * never used.
 */
final class ClassMembers {
    private static final ClassValue<ClassMembers> MEMBERS = new ClassValue<>() {
        @Override
        protected ClassMembers computeValue(Class<?> type) {
            return new ClassMembers(type);
        }
    };

    private static final Module OWN_MODULE = ClassMembers.class.getModule();

    /** Why the class itself cannot be used from scripts, or null when it can. */
    private final String hidden;
    private final Map<String, Field> fields = new HashMap<>();
    private final Map<String, Field> staticFields = new HashMap<>();
    private final Map<String, Overloads> methods = new HashMap<>();
    private final Map<String, Overloads> staticMethods = new HashMap<>();
    private final Overloads constructors;

    private ClassMembers(Class<?> type) {
        hidden = hiddenReason(type);
        for (Field field : type.getFields()) {
            if (hiddenReason(field.getDeclaringClass()) == null) {
                keepField(fields, field);
                if (Modifier.isStatic(field.getModifiers())) {
                    keepField(staticFields, field);
                }
            }
        }
        Map<String, Map<List<Class<?>>, Method>> byName = new LinkedHashMap<>();
        for (Method method : type.getMethods()) {
            Method reachable = reachable(type, method);
            if (reachable != null) {
                List<Class<?>> parameters = Arrays.asList(method.getParameterTypes());
                byName.computeIfAbsent(method.getName(), name -> new LinkedHashMap<>())
                        .merge(parameters, reachable, ClassMembers::preferred);
            }
        }
        String owner = type.getName();
        byName.forEach((name, overloads) -> {
            List<Method> all = new ArrayList<>(overloads.values());
            methods.put(name, new Overloads("call " + owner + "." + name, all));
            List<Method> statics = new ArrayList<>();
            for (Method method : all) {
                if (Modifier.isStatic(method.getModifiers())) {
                    statics.add(method);
                }
            }
            if (!statics.isEmpty()) {
                staticMethods.put(name, new Overloads("call " + owner + "." + name, statics));
            }
        });
        List<Constructor<?>> publicConstructors = Arrays.asList(type.getConstructors());
        constructors = hidden != null || publicConstructors.isEmpty()
                || Modifier.isAbstract(type.getModifiers())
                ? null : new Overloads("construct " + owner, publicConstructors);
    }

    static ClassMembers of(Class<?> type) {
        return MEMBERS.get(type);
    }

    /** Why the class cannot be used from scripts, or null when it can. */
    String hidden() {
        return hidden;
    }

    /** A public field, instance or static, or null. */
    Field field(String name) {
        return fields.get(name);
    }

    Field staticField(String name) {
        return staticFields.get(name);
    }

    /** The public methods of the name, instance and static, or null when there is none. */
    Overloads methods(String name) {
        return methods.get(name);
    }

    Overloads staticMethods(String name) {
        return staticMethods.get(name);
    }

    /** The public constructors, or null when the class cannot be constructed from scripts. */
    Overloads constructors() {
        return constructors;
    }

    private static String hiddenReason(Class<?> type) {
        if (!Modifier.isPublic(type.getModifiers())) {
            return "class " + type.getName() + " is not public";
        }
        Module module = type.getModule();
        if (!module.isExported(type.getPackageName(), OWN_MODULE)) {
            return "module " + module.getName() + " does not export package "
                    + type.getPackageName();
        }
        return null;
    }

    /** A hidden subclass's field does not hide a reachable one of the same name. */
    private static void keepField(Map<String, Field> kept, Field field) {
        Field earlier = kept.get(field.getName());
        if (earlier == null
                || earlier.getDeclaringClass().isAssignableFrom(field.getDeclaringClass())) {
            kept.put(field.getName(), field);
        }
    }

    /**
     * The method itself when its declaring class is reachable, else the same method as a public
     * supertype of {@code type} declares it, or null.
     */
    private static Method reachable(Class<?> type, Method method) {
        if (hiddenReason(method.getDeclaringClass()) == null) {
            return method;
        }
        Deque<Class<?>> pending = new ArrayDeque<>();
        Set<Class<?>> seen = new HashSet<>();
        pending.add(type);
        while (!pending.isEmpty()) {
            Class<?> supertype = pending.remove();
            if (!seen.add(supertype)) {
                continue;
            }
            if (hiddenReason(supertype) == null) {
                try {
                    Method found =
                            supertype.getMethod(method.getName(), method.getParameterTypes());
                    if (hiddenReason(found.getDeclaringClass()) == null) {
                        return found;
                    }
                } catch (NoSuchMethodException e) {
                    // This supertype does not have it; look further up.
                }
            }
            if (supertype.getSuperclass() != null) {
                pending.add(supertype.getSuperclass());
            }
            pending.addAll(Arrays.asList(supertype.getInterfaces()));
        }
        return null;
    }

    /** Of two methods with the same parameters, the one to call: no bridge, the narrower result. */
    private static Method preferred(Method a, Method b) {
        if (a.isBridge() != b.isBridge()) {
            return a.isBridge() ? b : a;
        }
        return a.getReturnType().isAssignableFrom(b.getReturnType()) ? b : a;
    }
}
