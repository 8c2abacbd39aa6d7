package org.tarnwickgroup.velmora;

import java.util.List;
import java.util.Set;

/**
 * Which Java classes the scripts of a sandboxed state may use: the classes and packages of an
 * allow-list, minus those of a deny-list. A package entry covers the classes of that package
 * only, not of its subpackages; an array counts as its element class, a primitive type is
 * always allowed.
 *
 * <p>The reflective doors stay closed unless their class is named in the allow-list itself (a
 * package entry does not open them): {@code java.lang.Class} (so {@code getClass()} and the
 * methods of {@code Class} on class proxies, such as {@code getClassLoader} and {@code
 * forName}), class loaders, threads and thread groups, {@code System}, {@code Runtime}, processes
 * ({@code ProcessBuilder}, {@code Process}, {@code ProcessHandle}), modules and layers, {@code
 * StackWalker}, and the packages {@code java.lang.reflect} and {@code java.lang.invoke}. The
 * monitor methods {@code wait}, {@code notify} and {@code notifyAll} are never called.
 *
 * <p>The check is made where a script uses Java: binding a class by name, constructing, loading
 * a Java library, implementing interfaces, and reading a member of an object or class proxy, by
 * the class of the object at hand. A permitted method may hand a script an object of a refused
 * class; the script holds a proxy of it, but every use of the proxy is refused. A refusal is a
 * Lua error naming the class.
 */
public final class AccessPolicy {
    private static final List<Class<?>> DOORS = List.of(Class.class, ClassLoader.class,
            Thread.class, ThreadGroup.class, System.class, Runtime.class, ProcessBuilder.class,
            Process.class, ProcessHandle.class, Module.class, ModuleLayer.class,
            StackWalker.class);
    private static final Set<String> DOOR_PACKAGES = Set.of("java.lang.reflect", "java.lang.invoke");
    private static final Set<String> MONITOR_METHODS = Set.of("wait", "notify", "notifyAll");

    private final Set<String> allowedClasses;
    private final Set<String> allowedPackages;
    private final Set<String> deniedClasses;
    private final Set<String> deniedPackages;

    /** The refusal of each class, empty for none; kept with the class, not by this policy. */
    private final ClassValue<String> refusals = new ClassValue<>() {
        @Override
        protected String computeValue(Class<?> type) {
            return decide(type);
        }
    };

    private AccessPolicy(Set<String> allowedClasses, Set<String> allowedPackages,
            Set<String> deniedClasses, Set<String> deniedPackages) {
        this.allowedClasses = Set.copyOf(allowedClasses);
        this.allowedPackages = Set.copyOf(allowedPackages);
        this.deniedClasses = Set.copyOf(deniedClasses);
        this.deniedPackages = Set.copyOf(deniedPackages);
    }

    /** A policy of binary class names and package names. */
    public static AccessPolicy of(Set<String> allowedClasses, Set<String> allowedPackages,
            Set<String> deniedClasses, Set<String> deniedPackages) {
        return new AccessPolicy(allowedClasses, allowedPackages, deniedClasses, deniedPackages);
    }

    /** Whether the allow-lists name anything at all. */
    public boolean allowsAny() {
        return !allowedClasses.isEmpty() || !allowedPackages.isEmpty();
    }

    /** Why scripts may not use the class, or null when they may. */
    public String refusal(Class<?> type) {
        Class<?> element = type;
        while (element.isArray()) {
            element = element.getComponentType();
        }
        if (element.isPrimitive()) {
            return null;
        }
        String refusal = refusals.get(element);
        return refusal.isEmpty() ? null : refusal;
    }

    private String decide(Class<?> type) {
        String name = type.getName();
        String packageName = type.getPackageName();
        boolean allowed = !deniedClasses.contains(name) && !deniedPackages.contains(packageName)
                && (allowedClasses.contains(name)
                        || allowedPackages.contains(packageName) && !isDoor(type));
        return allowed ? "" : "access to class " + name + " is denied";
    }

    private static boolean isDoor(Class<?> type) {
        for (Class<?> door : DOORS) {
            if (door.isAssignableFrom(type)) {
                return true;
            }
        }
        return DOOR_PACKAGES.contains(type.getPackageName());
    }

    private void check(Class<?> type) {
        String refusal = refusal(type);
        if (refusal != null) {
            throw new IllegalArgumentException(refusal);
        }
    }

    /** Refuses the use of the class in the state, when the state's policy does. */
    static void checkClass(LuaState L, Class<?> type) {
        AccessPolicy policy = LuaLimits.accessPolicy(L);
        if (policy != null) {
            policy.check(type);
        }
    }

    /**
     * Refuses the use of the object itself (its text, length, elements, iteration), when the
     * state's policy refuses its class; for a class object, the class it stands for.
     */
    static void checkUse(LuaState L, Object object) {
        if (object != null) {
            checkClass(L, object instanceof Class ? (Class<?>) object : object.getClass());
        }
    }

    /**
     * Refuses the member access, when the state's policy does: by the object's class, or for a
     * class object by the class itself and, for a method that is none of its static ones, by
     * {@code java.lang.Class}.
     */
    static void checkMember(LuaState L, Object object, String name, boolean method) {
        AccessPolicy policy = LuaLimits.accessPolicy(L);
        if (policy == null || object == null) {
            return;
        }
        if (MONITOR_METHODS.contains(name)) {
            throw new IllegalArgumentException("the monitor method " + name + " is denied");
        }
        if (object instanceof Class) {
            Class<?> type = (Class<?>) object;
            policy.check(type);
            if (method && ClassMembers.of(type).staticMethods(name) == null) {
                policy.check(Class.class);
            }
            return;
        }
        policy.check(object.getClass());
        if (name.equals("getClass")) {
            policy.check(Class.class);
        }
    }
}
