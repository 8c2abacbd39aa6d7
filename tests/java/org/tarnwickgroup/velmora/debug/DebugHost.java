package org.tarnwickgroup.velmora.debug;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import org.tarnwickgroup.velmora.LuaObject;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;
import org.tarnwickgroup.velmora.LuaOptions;

/**
 * A Java application with a Lua state that a debugger attaches to, for the tests that drive the
 * debugger with a real client: it listens on a free loopback port, prints it, waits for the
 * client, then runs the script on the given number of Java threads (each passes its number as
 * the script's argument) and prints "host done" when all have ended.
 *
 * <p>Arguments: script [threads] [sandbox]. The global {@code host} is a {@link Counter}.
 */
// A held LuaLock is used only for its scope.
@SuppressWarnings("try")
public final class DebugHost {
    /** A Java object for scripts: fields, elements, and a method that calls Lua back. */
    public static final class Counter {
        public int count = 7;
        public String name = "counter";
        public final List<String> items = new ArrayList<>(List.of("a", "b"));
        public final int[] numbers = {4, 5, 6};
        public final Map<String, Integer> table = new TreeMap<>(Map.of("k", 1));

        public int inc(int by) {
            count += by;
            return count;
        }

        /** Calls the Lua function with the value, from Java. */
        public Object callBack(LuaObject function, Object value) {
            return function.call(value)[0];
        }
    }

    private DebugHost() {}

    public static void main(String[] args) throws Exception {
        String script = args[0];
        int threads = args.length > 1 ? Integer.parseInt(args[1]) : 1;
        boolean sandbox = args.length > 2 && args[2].equals("sandbox");
        LuaState L = sandbox
                ? LuaStateFactory.newLuaState(LuaOptions.builder().allowClasses(Counter.class.getName()).build())
                : LuaStateFactory.newLuaState();
        try (L) {
            if (!sandbox) {
                L.openLibs();
            }
            L.pushJavaObject(new Counter());
            L.setGlobal("host");
            try (LuaDebugger debugger = LuaDebugger.listen(L, 0)) {
                System.out.println("port " + debugger.port());
                System.out.flush();
                debugger.awaitClient();
                List<Thread> workers = new ArrayList<>();
                for (int i = 1; i <= threads; i++) {
                    int worker = i;
                    Thread thread = new Thread(() -> run(L, script, worker), "worker-" + worker);
                    workers.add(thread);
                    thread.start();
                }
                for (Thread thread : workers) {
                    thread.join();
                }
                System.out.println("host done");
                System.out.flush();
            }
        }
    }

    private static void run(LuaState L, String script, int worker) {
        try (var held = L.lock()) {
            int top = L.getTop();
            java.nio.file.Path path = java.nio.file.Paths.get(script);
            byte[] text = java.nio.file.Files.readAllBytes(path);
            int status = L.LloadBuffer(text, "@" + script);
            if (status == 0) {
                L.pushNumber(worker);
                status = L.pcall(1, 0, 0);
            }
            if (status != 0) {
                System.out.println("error: " + L.toString(-1));
            }
            L.setTop(top);
        } catch (java.io.IOException e) {
            System.out.println("error: " + e);
        }
        System.out.flush();
    }
}
