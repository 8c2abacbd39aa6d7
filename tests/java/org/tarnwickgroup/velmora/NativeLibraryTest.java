package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** velmora.jar loads the library it carries in Java VMs that have no other way to find it. */
class NativeLibraryTest {
    private static final String PRINT_NAME = "print(velmora._NAME)";

    @TempDir
    Path dir;

    @ParameterizedTest
    @CsvSource({
        "Linux, amd64, linux-x86_64/libvelmora.so",
        "Linux, x86_64, linux-x86_64/libvelmora.so",
        "Linux, aarch64, linux-aarch64/libvelmora.so",
        "Linux, i686, linux-x86/libvelmora.so",
        "Mac OS X, arm64, macos-aarch64/libvelmora.dylib",
        "Windows 11, amd64, windows-x86_64/velmora.dll",
        "FreeBSD, riscv64, freebsd-riscv64/libvelmora.so",
        "Linux, mips64el, linux-mips64el/libvelmora.so",
    })
    void resourcePathByPlatform(String osName, String osArch, String path) {
        assertEquals("org/tarnwickgroup/velmora/native/" + path, NativeLibrary.resourcePath(osName, osArch));
    }

    @ParameterizedTest
    @CsvSource({
        "/tmp/x, true",
        "/tmp, true",
        "/var/tmp/x, false",
        "/tmpfiles, false",
        "/home/a b/x, true",
    })
    void noexecMountFound(String folder, boolean noexec) {
        List<String> mountinfo = List.of(
                "22 1 0:21 / / rw,relatime - overlay overlay rw",
                "23 22 0:22 / /tmp rw,nosuid,nodev,noexec - tmpfs tmpfs rw",
                "24 22 0:23 / /home/a\\040b rw,noexec - tmpfs tmpfs rw",
                "25 22 0:24 / /var/tmp rw,nosuid - tmpfs tmpfs rw");
        assertEquals(noexec, NativeLibrary.mountedNoexec(mountinfo, Path.of(folder)));
    }

    /**
     * No property, an empty java.library.path: the jar's copy loads from one file named by its
     * content in the user's own folder, which Java VMs starting at once and later ones share.
     */
    @Test
    void javaVMsShareOneExtractedCopy() throws Exception {
        Path empty = Files.createDirectory(dir.resolve("empty"));
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        List<String> options = List.of("-Djava.library.path=" + empty, "-Dvelmora.tmpdir=" + tmp);
        JarVm first = JarVm.start(options, List.of("-e", PRINT_NAME), "", Map.of());
        JarVm second = JarVm.start(options, List.of("-e", PRINT_NAME), "", Map.of());
        for (JarVm child : List.of(first, second)) {
            assertEquals(new JarVm.Result(0, "Velmora\n", ""), child.finish());
        }
        List<Path> copies = filesIn(tmp);
        assertEquals(1, copies.size(), copies::toString);
        Path copy = copies.get(0);
        assertEquals(tmp.resolve("velmora-" + System.getProperty("user.name")), copy.getParent());
        assertTrue(copy.getFileName().toString().matches(
                "libvelmora-" + BuildInfo.VERSION.replace(".", "\\.") + "-[0-9a-f]{32}\\.so"), copy::toString);
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(copy.getParent())));

        FileTime written = Files.getLastModifiedTime(copy);
        assertEquals(new JarVm.Result(0, "Velmora\n", ""),
                JarVm.start(options, List.of("-e", PRINT_NAME), "", Map.of()).finish());
        assertEquals(List.of(copy), filesIn(tmp));
        assertEquals(written, Files.getLastModifiedTime(copy), "the copy was written again");

        // A copy whose content is not the jar's is replaced before it is loaded.
        Files.writeString(copy, "not a library");
        assertEquals(new JarVm.Result(0, "Velmora\n", ""),
                JarVm.start(options, List.of("-e", PRINT_NAME), "", Map.of()).finish());
        assertEquals(List.of(copy), filesIn(tmp));
        assertTrue(Files.size(copy) > 100_000);
    }

    /** A folder that others may write to is not used for the shared copy. */
    @Test
    void folderOthersMayWriteGetsCopiesOfItsOwn() throws Exception {
        Path empty = Files.createDirectory(dir.resolve("empty"));
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        Path shared = Files.createDirectory(tmp.resolve("velmora-" + System.getProperty("user.name")));
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
        assertEquals(new JarVm.Result(0, "Velmora\n", ""), JarVm.start(
                List.of("-Djava.library.path=" + empty, "-Dvelmora.tmpdir=" + tmp),
                List.of("-e", PRINT_NAME), "", Map.of()).finish());
        assertEquals(List.of(), filesIn(tmp), "the copy of its own is deleted at the end");
    }

    /** A library of another build is skipped on java.library.path, and refused when named. */
    @Test
    void libraryOfAnotherBuildIsNotLoaded() throws Exception {
        Path folder = Files.createDirectory(dir.resolve("lib"));
        Path other = Files.write(folder.resolve("libvelmora.so"),
                "\u007fELF ... velmora build id 0123456789abcdef ...".getBytes(StandardCharsets.US_ASCII));
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        JarVm.Result skipped = JarVm.start(List.of("-Djava.library.path=" + folder, "-Dvelmora.tmpdir=" + tmp),
                List.of("-e", PRINT_NAME), "", Map.of()).finish();
        assertEquals(0, skipped.status(), skipped::toString);
        assertEquals("Velmora\n", skipped.out());
        assertTrue(skipped.err().matches("velmora: not loading " + Pattern.quote(other.toString())
                + ": it belongs to another build of Velmora \\(build id 0123456789abcdef; this jar's is [0-9a-f]{16}\\)\n"),
                skipped::toString);

        JarVm.Result refused = JarVm.start(List.of("-Dvelmora.library.path=" + other, "-Dvelmora.tmpdir=" + tmp),
                List.of("-e", PRINT_NAME), "", Map.of()).finish();
        assertEquals(1, refused.status(), refused::toString);
        assertTrue(refused.err().contains(other + " (velmora.library.path) belongs to another build of Velmora"
                + " (build id 0123456789abcdef; this jar's is "), refused::toString);
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "/tmp/x/libvelmora.so: liblua5.1-c++.so.0: cannot open shared object file: No such file or directory"
                + "| liblua5.1-c++.so.0, which is not installed",
        "/usr/lib/jni/libvelmora.so: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.34' not found"
                + " (required by /usr/lib/jni/libvelmora.so)| GLIBC_2.34, which this system's libraries do not have",
        "/tmp/x/libvelmora.so: /tmp/x/libvelmora.so: cannot open shared object file: No such file or directory|",
        "Can't load library: /nonexistent/libvelmora.so|",
    })
    void missingDependencyNamedFromTheLoadersMessage(String message, String expected) {
        assertEquals(expected == null ? null : expected.strip(),
                NativeLibrary.missingDependency(List.of(new UnsatisfiedLinkError(message))));
    }

    @Test
    void buildIdReadFromTheLibrarysData() throws IOException {
        assertEquals(null, NativeLibrary.buildIdIn("velmora build id 0123".getBytes(StandardCharsets.US_ASCII)));
        assertEquals("89abcdef01234567", NativeLibrary.buildIdIn(
                "\0\0velmora build id 89abcdef01234567\0".getBytes(StandardCharsets.US_ASCII)));
        String own = NativeLibrary.libraryBuildId(Path.of(System.getProperty("velmora.library.path")));
        assertTrue(own != null && own.matches("[0-9a-f]{16}"), () -> "the build's library carries " + own);
    }

    private static List<Path> filesIn(Path folder) throws IOException {
        try (Stream<Path> files = Files.walk(folder)) {
            return files.filter(Files::isRegularFile).sorted().toList();
        }
    }

    @Test
    void failureNamesEveryPlaceAndProperty() throws Exception {
        Path empty = Files.createDirectory(dir.resolve("empty"));
        Path notAFolder = Files.writeString(dir.resolve("file"), "");
        JarVm.Result result = JarVm.start(List.of(
                "-Dvelmora.library.path=/nonexistent/libvelmora.so",
                "-Djava.library.path=" + empty,
                "-Dvelmora.tmpdir=" + notAFolder), List.of("-e", PRINT_NAME), "", Map.of()).finish();
        assertEquals(1, result.status(), result::toString);
        for (String part : List.of("os.name \"" + System.getProperty("os.name") + "\"",
                "os.arch \"" + System.getProperty("os.arch") + "\"",
                "1) /nonexistent/libvelmora.so (velmora.library.path)",
                "2) libvelmora.so on java.library.path \"" + empty + "\"",
                "3) the jar's copy org/tarnwickgroup/velmora/native/", "extracted to " + notAFolder,
                "set velmora.library.path", "velmora.tmpdir")) {
            assertTrue(result.err().contains(part), () -> part + " missing from " + result.err());
        }
    }

}
