package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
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

    /** No property, an empty java.library.path: the jar's copy loads, and is gone at the end. */
    @Test
    void twoVMsExtractAtOnceAndCleanUp() throws Exception {
        Path empty = Files.createDirectory(dir.resolve("empty"));
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        List<String> options = List.of("-Djava.library.path=" + empty, "-Dvelmora.tmpdir=" + tmp);
        JarVm first = JarVm.start(options, List.of("-e", PRINT_NAME), "", Map.of());
        JarVm second = JarVm.start(options, List.of("-e", PRINT_NAME), "", Map.of());
        for (JarVm child : List.of(first, second)) {
            JarVm.Result result = child.finish();
            assertEquals(new JarVm.Result(0, "Velmora\n", ""), result);
        }
        try (Stream<Path> left = Files.list(tmp)) {
            assertEquals(List.of(), left.toList());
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

    @Test
    void extractedFileNamedWithVersion() throws IOException, InterruptedException {
        Path empty = Files.createDirectory(dir.resolve("empty"));
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        JarVm.Result result = JarVm.start(
                List.of("-Djava.library.path=" + empty, "-Dvelmora.tmpdir=" + tmp),
                List.of("-e", "for f in io.popen('ls " + tmp + "'):lines() do print(f) end"), "", Map.of()).finish();
        assertTrue(result.out().matches("libvelmora-" + BuildInfo.VERSION.replace(".", "\\.") + "-\\d+\\.so\n"),
                result::toString);
    }
}
