package org.tarnwickgroup.velmora;

import java.io.File;
import java.util.ArrayList;
import java.util.List;

/**
 * Loads the native library once per class loader.
 *
 * <p>The system property {@value #PATH_PROPERTY} names the library file to load; without it the
 * library {@code velmora} is looked up on {@code java.library.path}. When neither works, the
 * {@link UnsatisfiedLinkError} names both and carries every failed attempt as a suppressed
 * exception.
 */
final class NativeLibrary {
    static final String PATH_PROPERTY = "velmora.library.path";
    static final String LIBRARY_NAME = "velmora";

    private static boolean loaded;

    private NativeLibrary() {}

    static synchronized void load() {
        if (loaded) {
            return;
        }
        List<Throwable> attempts = new ArrayList<>();
        String explicit = System.getProperty(PATH_PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            try {
                System.load(new File(explicit).getAbsolutePath());
                loaded = true;
                return;
            } catch (UnsatisfiedLinkError e) {
                attempts.add(e);
            }
        }
        try {
            System.loadLibrary(LIBRARY_NAME);
            loaded = true;
            return;
        } catch (UnsatisfiedLinkError e) {
            attempts.add(e);
        }
        UnsatisfiedLinkError failure =
                new UnsatisfiedLinkError(
                        "cannot load the Velmora native library: set the system property "
                                + PATH_PROPERTY
                                + " to the path of "
                                + System.mapLibraryName(LIBRARY_NAME)
                                + (explicit == null ? "" : " (now \"" + explicit + "\")")
                                + ", or put it on java.library.path (now \""
                                + System.getProperty("java.library.path")
                                + "\")");
        attempts.forEach(failure::addSuppressed);
        throw failure;
    }
}
