package org.tarnwickgroup.velmora;

import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * Loads the native library {@code libvelmora} once per class loader, with no set-up.
 *
 * <p>The places tried, in order:
 *
 * <ol>
 *   <li>the file named by the system property {@value #PATH_PROPERTY}, when it is set;
 *   <li>the library {@code velmora} on {@code java.library.path};
 *   <li>the library installed beside this jar ({@code share/java/velmora.jar} finds {@code
 *       lib/<arch>/jni/libvelmora.so} under the same prefix);
 *   <li>the copy inside the jar for this platform ({@link #resourcePath}), extracted to a new
 *       file of its own, named with the version, in the folder named by the system property
 *       {@value #TMPDIR_PROPERTY} (default {@code java.io.tmpdir}) and deleted when the Java VM
 *       ends.
 * </ol>
 *
 * <p>When all fail, the {@link UnsatisfiedLinkError} names the platform, every place tried and
 * the properties that choose them, and carries each failed attempt as a suppressed exception.
 */
final class NativeLibrary {
    /** The system property naming the library file to load before any other place. */
    public static final String PATH_PROPERTY = "velmora.library.path";
    /** The system property naming the folder that the jar's copy is extracted to. */
    public static final String TMPDIR_PROPERTY = "velmora.tmpdir";

    static final String LIBRARY_NAME = "velmora";
    private static final String RESOURCE_FOLDER = "org/tarnwickgroup/velmora/native/";

    /** Lower-case os.arch values and the folder names that the jar uses for them. */
    private static final Map<String, String> ARCH_NAMES = Map.ofEntries(
            Map.entry("amd64", "x86_64"), Map.entry("x86_64", "x86_64"), Map.entry("x64", "x86_64"),
            Map.entry("x86", "x86"), Map.entry("i386", "x86"), Map.entry("i486", "x86"),
            Map.entry("i586", "x86"), Map.entry("i686", "x86"),
            Map.entry("aarch64", "aarch64"), Map.entry("arm64", "aarch64"),
            Map.entry("arm", "arm"), Map.entry("armv7l", "arm"),
            Map.entry("ppc64le", "ppc64le"), Map.entry("s390x", "s390x"),
            Map.entry("riscv64", "riscv64"), Map.entry("loongarch64", "loongarch64"));

    private static boolean loaded;

    private NativeLibrary() {}

    /**
     * Loads the library unless this class loader has loaded it already. {@link LuaState} calls
     * it, and {@link LuaStateFactory#loadLibrary()} for a program that wants to learn early
     * whether the library can be loaded.
     *
     * @throws UnsatisfiedLinkError when no place holds a library that loads
     */
    public static synchronized void load() {
        if (loaded) {
            return;
        }
        List<String> tried = new ArrayList<>();
        List<Throwable> failures = new ArrayList<>();
        String explicit = System.getProperty(PATH_PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            String file = Paths.get(explicit).toAbsolutePath().toString();
            tried.add(file + " (" + PATH_PROPERTY + ")");
            if (attempt(() -> System.load(file), failures)) {
                return;
            }
        }
        tried.add(System.mapLibraryName(LIBRARY_NAME) + " on java.library.path \""
                + System.getProperty("java.library.path") + "\"");
        if (attempt(() -> System.loadLibrary(LIBRARY_NAME), failures)) {
            return;
        }
        Path installed = installedBesideJar();
        if (installed != null && Files.isRegularFile(installed)) {
            tried.add(installed + " (beside the jar)");
            if (attempt(() -> System.load(installed.toString()), failures)) {
                return;
            }
        }
        String osName = System.getProperty("os.name");
        String osArch = System.getProperty("os.arch");
        String resource = resourcePath(osName, osArch);
        Path tmpdir = Paths.get(System.getProperty(TMPDIR_PROPERTY, System.getProperty("java.io.tmpdir")))
                .toAbsolutePath();
        URL copy = NativeLibrary.class.getClassLoader() == null
                ? null : NativeLibrary.class.getClassLoader().getResource(resource);
        if (copy == null) {
            tried.add("the jar's copy " + resource + " (not in the jar)");
        } else {
            tried.add("the jar's copy " + resource + " extracted to " + tmpdir + " (" + TMPDIR_PROPERTY + ")");
            if (attempt(() -> System.load(extract(copy, tmpdir, resource).toString()), failures)) {
                return;
            }
        }
        StringBuilder message = new StringBuilder()
                .append("cannot load the Velmora native library for os.name \"").append(osName)
                .append("\", os.arch \"").append(osArch).append("\"; tried:");
        for (int i = 0; i < tried.size(); i++) {
            message.append(' ').append(i + 1).append(") ").append(tried.get(i)).append(';');
        }
        message.append(" set ").append(PATH_PROPERTY).append(" to the library file, or put its folder on java.library.path");
        if (copy != null) {
            message.append(", or set ").append(TMPDIR_PROPERTY).append(" to a folder that may hold and run it");
            if (mountedNoexec(mountTable(), realPath(tmpdir))) {
                message.append(" (").append(tmpdir).append(" is on a file system mounted noexec)");
            }
        }
        UnsatisfiedLinkError failure = new UnsatisfiedLinkError(message.toString());
        failures.forEach(failure::addSuppressed);
        throw failure;
    }

    private interface Attempt {
        void run() throws IOException;
    }

    private static boolean attempt(Attempt attempt, List<Throwable> failures) {
        try {
            attempt.run();
            loaded = true;
            return true;
        } catch (UnsatisfiedLinkError | IOException | SecurityException e) {
            failures.add(e);
            return false;
        }
    }

    /**
     * The jar resource holding the library for a platform, from the values of the system
     * properties {@code os.name} and {@code os.arch}: {@code
     * org/tarnwickgroup/velmora/native/<os>-<arch>/<file>}, such as {@code
     * .../native/linux-x86_64/libvelmora.so} for Linux on {@code amd64}.
     */
    static String resourcePath(String osName, String osArch) {
        String name = osName.toLowerCase(Locale.ROOT);
        String os;
        String file;
        if (name.startsWith("windows")) {
            os = "windows";
            file = LIBRARY_NAME + ".dll";
        } else if (name.startsWith("mac") || name.startsWith("darwin")) {
            os = "macos";
            file = "lib" + LIBRARY_NAME + ".dylib";
        } else {
            os = name.replaceAll("[^a-z0-9]", "");
            file = "lib" + LIBRARY_NAME + ".so";
        }
        String arch = osArch.toLowerCase(Locale.ROOT);
        return RESOURCE_FOLDER + os + "-" + ARCH_NAMES.getOrDefault(arch, arch) + "/" + file;
    }

    /**
     * Copies the resource to a new file in the folder; the name carries the version and a
     * unique part, so that no two Java VMs or class loaders write the same file.
     */
    private static Path extract(URL resource, Path folder, String resourcePath) throws IOException {
        String file = resourcePath.substring(resourcePath.lastIndexOf('/') + 1);
        int dot = file.lastIndexOf('.');
        Files.createDirectories(folder);
        Path target = Files.createTempFile(
                folder, file.substring(0, dot) + "-" + BuildInfo.VERSION + "-", file.substring(dot));
        target.toFile().deleteOnExit();
        try (InputStream in = resource.openStream()) {
            Files.copy(in, target, StandardCopyOption.REPLACE_EXISTING);
        }
        return target;
    }

    /** Where an installation puts the library, relative to the folder of the jar; or null. */
    private static Path installedBesideJar() {
        try {
            CodeSource source = NativeLibrary.class.getProtectionDomain().getCodeSource();
            if (source == null || source.getLocation() == null) {
                return null;
            }
            Path jar = Paths.get(source.getLocation().toURI());
            Path folder = jar.getParent();
            return folder == null || Files.isDirectory(jar) ? null
                    : folder.resolve(BuildInfo.LIBRARY_FROM_JAR_FOLDER).normalize();
        } catch (URISyntaxException | IllegalArgumentException | SecurityException e) {
            return null;
        }
    }

    /** The folder with its links resolved, as the mount table names it; as given if absent. */
    private static Path realPath(Path folder) {
        try {
            return folder.toRealPath();
        } catch (IOException | SecurityException e) {
            return folder;
        }
    }

    private static List<String> mountTable() {
        try {
            return Files.readAllLines(Paths.get("/proc/self/mountinfo"));
        } catch (IOException | SecurityException e) {
            return List.of();
        }
    }

    /**
     * True when the mount that holds the folder, by the lines of {@code /proc/self/mountinfo},
     * has the option {@code noexec}: the library could be written there but not run.
     */
    static boolean mountedNoexec(List<String> mountinfo, Path folder) {
        String best = null;
        boolean noexec = false;
        for (String line : mountinfo) {
            String[] fields = line.split(" ");
            if (fields.length < 6) {
                continue;
            }
            String mountPoint = fields[4].replace("\\040", " ");
            if (folder.startsWith(mountPoint) && (best == null || mountPoint.length() >= best.length())) {
                best = mountPoint;
                noexec = List.of(fields[5].split(",")).contains("noexec");
            }
        }
        return noexec;
    }
}
