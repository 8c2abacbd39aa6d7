package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Every native method of the Java classes has its symbol in the library, so none fails with an
 * UnsatisfiedLinkError the first time a program happens to call it.
 */
class NativeLinkTest {
    private static final List<Class<?>> CLASSES_WITH_NATIVES = List.of(LuaState.class, Anchors.class, Tracebacks.class);

    /** The JNI short name of a method: Java_, the mangled class name, _, the mangled method name. */
    private static String jniName(Method method) {
        return "Java_" + mangle(method.getDeclaringClass().getName()) + "_" + mangle(method.getName());
    }

    private static String mangle(String name) {
        StringBuilder out = new StringBuilder();
        for (char c : name.toCharArray()) {
            if (c == '.') {
                out.append('_');
            } else if (c == '_') {
                out.append("_1");
            } else if (c == ';') {
                out.append("_2");
            } else if (c == '[') {
                out.append("_3");
            } else if (c < 128 && Character.isLetterOrDigit(c)) {
                out.append(c);
            } else {
                out.append(String.format("_0%04x", (int) c));
            }
        }
        return out.toString();
    }

    @Test
    void everyNativeHasItsSymbol() throws Exception {
        byte[] library = Files.readAllBytes(Path.of(System.getProperty("velmora.library.path")));
        String symbols = new String(library, StandardCharsets.ISO_8859_1);
        List<String> missing = new ArrayList<>();
        int natives = 0;
        for (Class<?> cls : CLASSES_WITH_NATIVES) {
            for (Method method : cls.getDeclaredMethods()) {
                if (!Modifier.isNative(method.getModifiers())) {
                    continue;
                }
                natives++;
                // Overloaded natives carry their signature in the name; the short name then
                // stands before "__".
                if (!symbols.contains(jniName(method) + "\0") && !symbols.contains(jniName(method) + "__")) {
                    missing.add(method.toString());
                }
            }
        }
        assertFalse(natives < 107, "found only " + natives + " natives");
        assertEquals(List.of(), missing);
    }
}
