package org.tarnwickgroup.velmora;

import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.Consumer;

/**
 * Runs in a child VM: each operation on a state whose memory is at its limit, at top level and
 * inside a Java function that Lua called. Each must end in a result or a LuaException, and the
 * state must go on; a memory error that escaped protection would end the process instead.
 */
public final class MemoryEdgeChild {
    static final Map<String, Consumer<LuaState>> OPERATIONS = new LinkedHashMap<>();

    static {
        OPERATIONS.put("getField with a new key", L -> {
            L.newTable();
            L.getField(-1, "a key never seen before " + System.nanoTime());
        });
        OPERATIONS.put("setField with a new key", L -> {
            L.newTable();
            L.pushNumber(1);
            L.setField(-2, "another new key " + System.nanoTime());
        });
        OPERATIONS.put("getGlobal of a new name", L -> L.getGlobal("new_global_" + System.nanoTime()));
        OPERATIONS.put("rawSetI growing a table", L -> {
            L.newTable();
            for (int i = 1; i <= 5000; i++) {
                L.pushNumber(i);
                L.rawSetI(-2, i);
            }
        });
        OPERATIONS.put("Lref", L -> {
            L.newTable();
            for (int i = 0; i < 2000; i++) {
                L.pushNumber(i);
                L.Lref(-2);
            }
        });
        OPERATIONS.put("objlen of a number", L -> {
            L.pushNumber(1234567.25);
            L.objlen(-1);
        });
        OPERATIONS.put("LgetMetatable of a new name", L -> L.LgetMetatable("new.metatable." + System.nanoTime()));
        OPERATIONS.put("checkStack(7000)", L -> L.checkStack(7000));
        OPERATIONS.put("setTop(7000)", L -> L.setTop(7000));
        OPERATIONS.put("pushString", L -> L.pushString("a string made at the limit " + System.nanoTime()));
        OPERATIONS.put("newTable", L -> L.newTable());
        OPERATIONS.put("resume of a dead coroutine", L -> {
            LuaState thread = L.newThread();
            thread.LloadString("error('dies')");
            thread.resume(0);
            thread.resume(0);
        });
        OPERATIONS.put("LdoString", L -> L.LdoString("local t = {} for i = 1, 1e5 do t[i] = {} end"));
        OPERATIONS.put("pushJavaObject", L -> L.pushJavaObject(new Object()));
        OPERATIONS.put("LuaObject.fromStack", L -> {
            L.newTable();
            LuaObject.fromStack(L, -1).close();
        });
    }

    public static void main(String[] args) {
        for (Map.Entry<String, Consumer<LuaState>> operation : OPERATIONS.entrySet()) {
            for (boolean inCallback : new boolean[] {false, true}) {
                System.out.println(operation.getKey() + (inCallback ? " in a callback" : "") + ": "
                        + run(operation.getValue(), inCallback));
            }
        }
    }

    /** "ok" when the state went on after the operation, whatever the operation gave. */
    private static String run(Consumer<LuaState> operation, boolean inCallback) {
        try (LuaState L = LuaStateFactory.newLuaState(LuaOptions.builder().memoryLimit(1 << 20).build())) {
            L.pushJavaFunction(() -> {
                try {
                    operation.accept(L);
                } catch (LuaException e) {
                    // A refusal at the limit is a Lua error, as it should be.
                }
                return 0;
            });
            L.setGlobal("operate");
            // Fill the state up to its limit, keep what was made, and go on at the edge.
            L.LdoString("keep = {} pcall(function() while true do keep[#keep + 1] = {} end end)");
            L.setTop(0);
            try {
                if (inCallback) {
                    L.LdoString("pcall(operate)");
                } else {
                    operation.accept(L);
                }
            } catch (LuaException e) {
                // Likewise.
            }
            // The host's way back: let go of what filled the state, from Java, and collect.
            L.setTop(0);
            L.pushNil();
            L.setGlobal("keep");
            L.gc(LuaState.LUA_GCCOLLECT, 0);
            LuaLimits.rearm(L);
            L.setTop(0);
            return L.LdoString("return 1 + 1") == 0 && L.toInteger(-1) == 2 ? "ok" : "broken";
        }
    }
}
