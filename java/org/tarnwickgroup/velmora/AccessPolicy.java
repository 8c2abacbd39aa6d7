package org.tarnwickgroup.velmora;

import java.io.File;
import java.io.FileDescriptor;
import java.lang.reflect.Constructor;
import java.lang.reflect.Executable;
import java.net.SocketAddress;
import java.net.URL;
import java.net.URLConnection;
import java.nio.channels.Channel;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;
import java.util.stream.Collectors;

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
 * <p>Within a package entry, the classes that reach files, processes, threads, class loading
 * and the network are refused too, unless named in the allow-list: {@code java.util.Timer} and
 * {@code TimerTask}, {@code ServiceLoader}, executors, thread factories, {@code ForkJoinPool} and
 * {@code CompletableFuture} (whose asynchronous methods run code on pool threads), the
 * handlers and the {@code LogManager} of {@code java.util.logging}, files and file streams of
 * {@code java.io} ({@code File}, {@code FileInputStream}, {@code FileOutputStream}, {@code
 * FileReader}, {@code FileWriter}, {@code RandomAccessFile}, {@code FileDescriptor}), sockets,
 * {@code URL} and {@code URLConnection}, and the packages {@code java.util.prefs}, {@code
 * java.nio.file}, {@code java.nio.channels}, {@code java.net.http}, {@code javax.net}, {@code
 * javax.net.ssl} and {@code java.rmi}. So are the constructors and methods, of any class not
 * named, that take a {@code File}, {@code Path}, {@code FileDescriptor}, {@code URL}, socket
 * address or channel, and the constructors of {@code Formatter}, {@code PrintStream} and {@code
 * PrintWriter} whose first parameter is a file name.
 *
 * <p>{@link #COMMON_CLASSES} is a preset of what scripts usually need, none of which reaches
 * outside the process: collections, {@code Math}, {@code StringBuilder}, numbers, time and
 * text formatting.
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
    private static final List<Class<?>> POWERS = List.of(java.util.Timer.class,
            java.util.TimerTask.class, java.util.ServiceLoader.class,
            java.util.concurrent.Executor.class, java.util.concurrent.Executors.class,
            java.util.concurrent.ThreadFactory.class,
            java.util.concurrent.ForkJoinPool.ForkJoinWorkerThreadFactory.class,
            java.util.concurrent.CompletableFuture.class, File.class, java.io.FileInputStream.class,
            java.io.FileOutputStream.class, java.io.FileReader.class, java.io.FileWriter.class,
            java.io.RandomAccessFile.class, FileDescriptor.class, java.net.Socket.class,
            java.net.ServerSocket.class, java.net.DatagramSocket.class, URL.class,
            URLConnection.class);
    /** Powers of modules that this one does not read, by name. */
    private static final Set<String> NAMED_POWERS = Set.of("java.util.logging.Handler",
            "java.util.logging.LogManager");
    private static final Set<String> POWER_PACKAGES = Set.of("java.util.prefs", "java.nio.file",
            "java.nio.channels", "java.net.http", "javax.net", "javax.net.ssl", "java.rmi");
    /** Parameter types through which a member reaches files or the network. */
    private static final List<Class<?>> OUTSIDE_PARAMETERS = List.of(File.class, Path.class,
            FileDescriptor.class, URL.class, SocketAddress.class, Channel.class);
    /** Classes whose constructors take a file name as their first String. */
    private static final Set<Class<?>> FILE_NAME_CONSTRUCTORS = Set.of(java.util.Formatter.class,
            java.io.PrintStream.class, java.io.PrintWriter.class);

    /**
     * The preset of classes that scripts usually need: collections and their helpers, {@code
     * Math}, {@code StringBuilder}, the boxed numbers, {@code BigInteger} and {@code
     * BigDecimal}, the dates, times and durations of {@code java.time} with their formatter, and
     * the number, date and message formats of {@code java.text}. None of them reaches files,
     * processes, threads, class loading or the network; for {@link
     * LuaOptions.Builder#allowCommonClasses}.
     */
    public static final Set<String> COMMON_CLASSES = Set.copyOf(List.of(
            "java.lang.Math", "java.lang.StrictMath", "java.lang.StringBuilder", "java.lang.String",
            "java.lang.CharSequence", "java.lang.Integer", "java.lang.Long", "java.lang.Double",
            "java.lang.Float", "java.lang.Short", "java.lang.Byte", "java.lang.Boolean",
            "java.lang.Character", "java.lang.Number", "java.lang.Comparable", "java.lang.Iterable",
            "java.util.ArrayList", "java.util.LinkedList", "java.util.HashMap",
            "java.util.LinkedHashMap", "java.util.TreeMap", "java.util.HashSet",
            "java.util.LinkedHashSet", "java.util.TreeSet", "java.util.ArrayDeque",
            "java.util.PriorityQueue", "java.util.EnumMap", "java.util.BitSet", "java.util.List",
            "java.util.Map", "java.util.Map$Entry", "java.util.Set", "java.util.SortedMap",
            "java.util.SortedSet", "java.util.NavigableMap", "java.util.NavigableSet",
            "java.util.Collection", "java.util.Deque", "java.util.Queue", "java.util.Iterator",
            "java.util.ListIterator", "java.util.Collections", "java.util.Arrays",
            "java.util.Objects", "java.util.Optional", "java.util.OptionalInt",
            "java.util.OptionalLong", "java.util.OptionalDouble", "java.util.StringJoiner",
            "java.util.Random", "java.util.UUID", "java.util.Comparator", "java.util.Locale",
            "java.math.BigInteger", "java.math.BigDecimal", "java.math.MathContext",
            "java.math.RoundingMode", "java.time.Instant", "java.time.Duration",
            "java.time.Period", "java.time.LocalDate", "java.time.LocalTime",
            "java.time.LocalDateTime", "java.time.ZonedDateTime", "java.time.OffsetDateTime",
            "java.time.ZoneId", "java.time.ZoneOffset", "java.time.DayOfWeek", "java.time.Month",
            "java.time.Year", "java.time.YearMonth", "java.time.MonthDay",
            "java.time.format.DateTimeFormatter", "java.time.format.FormatStyle",
            "java.time.temporal.ChronoUnit", "java.time.temporal.ChronoField",
            "java.text.NumberFormat", "java.text.DecimalFormat", "java.text.DecimalFormatSymbols",
            "java.text.DateFormat", "java.text.SimpleDateFormat", "java.text.MessageFormat"));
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
                        || allowedPackages.contains(packageName) && !isDoor(type)
                                && !isPower(type));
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

    private static boolean isPower(Class<?> type) {
        for (Class<?> power : POWERS) {
            if (power.isAssignableFrom(type)) {
                return true;
            }
        }
        return POWER_PACKAGES.contains(type.getPackageName()) || extendsNamed(type);
    }

    /** Whether the class or one of its superclasses has a name of {@link #NAMED_POWERS}. */
    private static boolean extendsNamed(Class<?> type) {
        for (Class<?> c = type; c != null; c = c.getSuperclass()) {
            if (NAMED_POWERS.contains(c.getName())) {
                return true;
            }
        }
        return false;
    }

    /**
     * Whether the constructor or method takes a file, a path, a file descriptor, a URL, a socket
     * address or a channel, or is a constructor of {@code Formatter}, {@code PrintStream} or
     * {@code PrintWriter} that takes a file name: the members through which an allowed class
     * reaches files or the network.
     */
    static boolean reachesOutside(Executable executable) {
        Class<?>[] parameters = executable.getParameterTypes();
        if (executable instanceof Constructor && parameters.length > 0
                && parameters[0] == String.class
                && FILE_NAME_CONSTRUCTORS.contains(executable.getDeclaringClass())) {
            return true;
        }
        for (Class<?> parameter : parameters) {
            for (Class<?> outside : OUTSIDE_PARAMETERS) {
                if (outside.isAssignableFrom(parameter)) {
                    return true;
                }
            }
        }
        return false;
    }

    /**
     * Refuses a member that {@link #reachesOutside}, when the state has a policy and its class
     * is not named in the allow-list.
     */
    static void checkExecutable(LuaState L, Executable executable) {
        AccessPolicy policy = LuaLimits.accessPolicy(L);
        Class<?> owner = executable.getDeclaringClass();
        if (policy == null || policy.allowedClasses.contains(owner.getName())) {
            return;
        }
        String parameters = java.util.Arrays.stream(executable.getParameterTypes())
                .map(Class::getTypeName).collect(Collectors.joining(", "));
        String member = executable instanceof Constructor
                ? "constructor " + owner.getName() + "(" + parameters + ")"
                : "method " + owner.getName() + "." + executable.getName() + "(" + parameters + ")";
        throw new IllegalArgumentException("access to " + member + " is denied: it reaches files"
                + " or the network; name its class in the allow-list to permit it");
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
