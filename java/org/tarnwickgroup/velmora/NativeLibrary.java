package org.tarnwickgroup.velmora;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.CodeSource;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Loads the native library {@code libvelmora} once per class loader, with no set-up.
 *
 * <p>The places tried, in order:
 *
 * <ol>
 *   <li>the file named by the system property {@value #PATH_PROPERTY}, when it is set;
 *   <li>{@code libvelmora.so} in a folder on {@code java.library.path};
 *   <li>the library installed beside this jar ({@code share/java/velmora.jar} finds {@code
 *       lib/<arch>/jni/libvelmora.so} under the same prefix);
 *   <li>the copy inside the jar for this platform ({@link #resourcePath}), extracted to a file
 *       named by its content ({@code libvelmora-<version>-<digest>.so}) in a folder of the
 *       user's own, {@code velmora-<user>}, in the folder named by the system property {@value
 *       #TMPDIR_PROPERTY} (default {@code java.io.tmpdir}). Later starts reuse that file once
 *       its content is checked; it is written to a temporary name and renamed, so a start never
 *       sees half a file.
 * </ol>
 *
 * <p>Every library carries the id of the build that made it, and so does the jar. A library of
 * another build found on {@code java.library.path} or beside the jar is skipped, with a line on
 * standard error saying so; one named by {@value #PATH_PROPERTY} is refused with an {@link
 * UnsatisfiedLinkError}. When all places fail, the {@link UnsatisfiedLinkError} says first what
 * the library lacks when a library it needs is not installed, then names the platform, every
 * place tried and the properties that choose them, and carries each failed attempt as a
 * suppressed exception.
 */
final class NativeLibrary {
    /** The system property naming the library file to load before any other place. */
    public static final String PATH_PROPERTY = "velmora.library.path";
    /** The system property naming the folder that the jar's copy is extracted to. */
    public static final String TMPDIR_PROPERTY = "velmora.tmpdir";

    static final String LIBRARY_NAME = "velmora";
    private static final String RESOURCE_FOLDER = "org/tarnwickgroup/velmora/native/";
    /** The resource holding the build id of the jar's libraries. */
    private static final String BUILD_ID_RESOURCE = RESOURCE_FOLDER + "build-id";
    /** What precedes the build id in a library's data. */
    private static final byte[] BUILD_ID_MARKER = "velmora build id ".getBytes(StandardCharsets.US_ASCII);
    private static final int BUILD_ID_LENGTH = 16;
    private static final Pattern MISSING_LIBRARY =
            Pattern.compile(": ([^\\s:/]+): cannot open shared object file");
    private static final Pattern MISSING_VERSION =
            Pattern.compile("version `([^']+)' not found \\(required by");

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
        String buildId = jarBuildId();
        String libraryFile = System.mapLibraryName(LIBRARY_NAME);
        List<String> tried = new ArrayList<>();
        List<Throwable> failures = new ArrayList<>();
        String explicit = System.getProperty(PATH_PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            Path file = Paths.get(explicit).toAbsolutePath();
            tried.add(file + " (" + PATH_PROPERTY + ")");
            String found = Files.isRegularFile(file) ? libraryBuildId(file) : buildId;
            if (buildId != null && !buildId.equals(found)) {
                throw new UnsatisfiedLinkError("the Velmora native library " + file + " (" + PATH_PROPERTY
                        + ") belongs to another build of Velmora (" + describe(found) + "; this jar's is "
                        + buildId + "): name the library of this build, or unset " + PATH_PROPERTY);
            }
            if (attempt(() -> System.load(file.toString()), failures)) {
                return;
            }
        }
        String libraryPath = System.getProperty("java.library.path", "");
        tried.add(libraryFile + " on java.library.path \"" + libraryPath + "\"");
        for (String folder : libraryPath.split(File.pathSeparator)) {
            Path file = folder.isEmpty() ? null : Paths.get(folder, libraryFile).toAbsolutePath();
            if (file != null && Files.isRegularFile(file) && ofThisBuild(file, buildId)
                    && attempt(() -> System.load(file.toString()), failures)) {
                return;
            }
        }
        Path installed = installedBesideJar();
        if (installed != null && Files.isRegularFile(installed)) {
            tried.add(installed + " (beside the jar)");
            if (ofThisBuild(installed, buildId) && attempt(() -> System.load(installed.toString()), failures)) {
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
        int copyFailure = -1;
        if (copy == null) {
            tried.add("the jar's copy " + resource + " (not in the jar)");
        } else {
            tried.add("the jar's copy " + resource + " extracted to " + tmpdir + " (" + TMPDIR_PROPERTY + ")");
            copyFailure = failures.size();
            if (attempt(() -> System.load(extract(copy, tmpdir, resource).toString()), failures)) {
                return;
            }
        }
        String missing = missingDependency(failures);
        StringBuilder message = new StringBuilder();
        if (missing != null) {
            message.append(libraryFile).append(" needs ").append(missing).append("; ");
        }
        message.append("cannot load the Velmora native library for os.name \"").append(osName)
                .append("\", os.arch \"").append(osArch).append("\"; tried:");
        for (int i = 0; i < tried.size(); i++) {
            message.append(' ').append(i + 1).append(") ").append(tried.get(i)).append(';');
        }
        message.append(" set ").append(PATH_PROPERTY).append(" to the library file, or put its folder on java.library.path");
        boolean copyLacksDependency = copyFailure >= 0 && copyFailure < failures.size()
                && missingDependency(failures.subList(copyFailure, copyFailure + 1)) != null;
        if (copy != null && !copyLacksDependency) {
            message.append(", or set ").append(TMPDIR_PROPERTY).append(" to a folder that may hold and run it");
            if (mountedNoexec(mountTable(), realPath(tmpdir))) {
                message.append(" (").append(tmpdir).append(" is on a file system mounted noexec)");
            }
        }
        UnsatisfiedLinkError failure = new UnsatisfiedLinkError(message.toString());
        failures.forEach(failure::addSuppressed);
        throw failure;
    }

    /**
     * What the failed loads say the library needs and the system lacks, as "liblua5.1-c++.so.0,
     * which is not installed"; null when no load failed for that.
     */
    static String missingDependency(List<Throwable> failures) {
        for (Throwable failure : failures) {
            String text = String.valueOf(failure.getMessage());
            Matcher library = MISSING_LIBRARY.matcher(text);
            if (library.find()) {
                return library.group(1) + ", which is not installed";
            }
            Matcher version = MISSING_VERSION.matcher(text);
            if (version.find()) {
                return version.group(1) + ", which this system's libraries do not have";
            }
        }
        return null;
    }

    /** True when the library is of this jar's build; says on standard error when it is not. */
    private static boolean ofThisBuild(Path file, String buildId) {
        if (buildId == null) {
            return true;
        }
        String found = libraryBuildId(file);
        if (buildId.equals(found)) {
            return true;
        }
        System.err.println("velmora: not loading " + file + ": it belongs to another build of Velmora ("
                + describe(found) + "; this jar's is " + buildId + ")");
        return false;
    }

    private static String describe(String buildId) {
        return buildId == null ? "no build id" : "build id " + buildId;
    }

    /** The build id of the jar's libraries; null when the classes come without them. */
    private static String jarBuildId() {
        ClassLoader loader = NativeLibrary.class.getClassLoader();
        try (InputStream in = loader == null ? null : loader.getResourceAsStream(BUILD_ID_RESOURCE)) {
            return in == null ? null : new String(in.readAllBytes(), StandardCharsets.US_ASCII).trim();
        } catch (IOException e) {
            return null;
        }
    }

    /** The build id that a library file carries; null when it carries none or cannot be read. */
    static String libraryBuildId(Path file) {
        try {
            return buildIdIn(Files.readAllBytes(file));
        } catch (IOException | SecurityException | OutOfMemoryError e) {
            return null;
        }
    }

    static String buildIdIn(byte[] library) {
        outer:
        for (int i = 0; i + BUILD_ID_MARKER.length + BUILD_ID_LENGTH <= library.length; i++) {
            for (int j = 0; j < BUILD_ID_MARKER.length; j++) {
                if (library[i + j] != BUILD_ID_MARKER[j]) {
                    continue outer;
                }
            }
            return new String(library, i + BUILD_ID_MARKER.length, BUILD_ID_LENGTH, StandardCharsets.US_ASCII);
        }
        return null;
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
     * The jar's copy as a file that may be loaded: {@code libvelmora-<version>-<digest>.so}, the
     * digest of its content, in the user's own folder {@code velmora-<user>} in the given folder,
     * reused when it holds that content already, else written under a temporary name and renamed.
     * Where the user's folder is not safe to use (another user's, or writable by others), a new
     * file of its own, deleted when the Java VM ends.
     */
    private static Path extract(URL resource, Path folder, String resourcePath) throws IOException {
        String file = resourcePath.substring(resourcePath.lastIndexOf('/') + 1);
        int dot = file.lastIndexOf('.');
        byte[] content;
        try (InputStream in = resource.openStream()) {
            content = in.readAllBytes();
        }
        String digest = digest(content);
        Files.createDirectories(folder);
        Path own = ownFolder(folder);
        if (own == null) {
            Path target = Files.createTempFile(
                    folder, file.substring(0, dot) + "-" + BuildInfo.VERSION + "-", file.substring(dot));
            target.toFile().deleteOnExit();
            Files.write(target, content);
            return target;
        }
        Path target = own.resolve(file.substring(0, dot) + "-" + BuildInfo.VERSION + "-" + digest.substring(0, 32)
                + file.substring(dot));
        if (Files.isRegularFile(target, LinkOption.NOFOLLOW_LINKS) && digest.equals(digest(Files.readAllBytes(target)))) {
            return target;
        }
        Path written = Files.createTempFile(own, file.substring(0, dot) + "-", ".part");
        try {
            Files.write(written, content);
            Files.move(written, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } finally {
            Files.deleteIfExists(written);
        }
        return target;
    }

    /**
     * The folder {@code velmora-<user>} in the given one, made when missing, when this user owns
     * it and nobody else may write to it; else null.
     */
    private static Path ownFolder(Path folder) {
        try {
            String user = System.getProperty("user.name", "").replaceAll("[^A-Za-z0-9._-]", "_");
            Path own = folder.resolve("velmora-" + user);
            if (!Files.isDirectory(own, LinkOption.NOFOLLOW_LINKS)) {
                try {
                    Files.createDirectory(own, PosixFilePermissions.asFileAttribute(
                            PosixFilePermissions.fromString("rwx------")));
                } catch (java.nio.file.FileAlreadyExistsException raced) {
                    // Another Java VM made it meanwhile; it is checked below like any other.
                }
            }
            Object owner = Files.getAttribute(own, "unix:uid", LinkOption.NOFOLLOW_LINKS);
            Object self = Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
            Set<PosixFilePermission> permissions = Files.getPosixFilePermissions(own, LinkOption.NOFOLLOW_LINKS);
            boolean shared = permissions.contains(PosixFilePermission.GROUP_WRITE)
                    || permissions.contains(PosixFilePermission.OTHERS_WRITE);
            return Files.isDirectory(own, LinkOption.NOFOLLOW_LINKS) && owner.equals(self) && !shared ? own : null;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
            return null;
        }
    }

    private static String digest(byte[] content) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(content));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("no SHA-256 in this Java runtime", e);
        }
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
