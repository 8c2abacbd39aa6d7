package org.tarnwickgroup.velmora;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Natives that raise while Java code that Lua called is running. */
class NestedCallTest extends ModuleFixture {
    @BeforeEach
    void prepareState() {
        assertEquals(0, L.LdoString("function fails(x) error('boom ' .. tostring(x), 0) end"));
    }

    /** Works on the Lua values it is given, through their handles. */
    public static final class HandleUser {
        public String use(LuaObject table) {
            Object[] results = table.getField("f").call(2);
            return table.getField("name").toJavaObject() + ":" + ((Number) results[0]).intValue()
                    + ":" + results.length;
        }
    }

    @Test
    void aJavaMethodRunningInACoroutineUsesLuaHandles() {
        L.pushJavaObject(new HandleUser());
        L.setGlobal("user");
        L.setTop(0);
        L.pushString("below");
        assertEquals(0, L.LdoString("local t = {name = 'x', f = function(n) return n * 21, 'more' end}"
                + " local co = coroutine.wrap(function() local r = user:use(t) coroutine.yield(r) end)"
                + " return co()"), () -> L.toString(-1));
        assertEquals("x:42:2", L.toString(-1));
        assertEquals(2, L.getTop());
        assertEquals("below", L.toString(1));
    }

    @Test
    void raisingCallInsideJavaFunctionBecomesTheScriptsError() {
        L.pushJavaFunction(() -> {
            L.getGlobal("fails");
            L.pushNumber(1);
            L.call(1, 0);
            return 0;
        });
        L.setGlobal("relay");
        assertEquals("false boom 1", lastResult("local ok, e = pcall(relay) return tostring(ok) .. ' ' .. e"));
        assertEquals("3", lastResult("return 1 + 2"), "the state keeps working");
    }

    @Test
    void javaFunctionCatchesTheErrorAndGoesOn() {
        L.pushJavaFunction(() -> {
            int top = L.getTop();
            String outcome;
            try {
                L.getGlobal("fails");
                L.pushString("inner");
                L.call(1, 0);
                outcome = "no error";
            } catch (LuaException e) {
                outcome = "caught " + e.getMessage() + " at height " + (L.getTop() - top);
            }
            L.pushString(outcome);
            return 1;
        });
        L.setGlobal("guarded");
        assertEquals("caught boom inner at height 0 / 7", lastResult("local r = guarded(5, 6) return r .. ' / ' .. 5 + 2"));
        L.pushJavaFunction(() -> {
            L.LdoString("error('from a nested chunk', 0)");
            return 1;
        });
        L.setGlobal("nestedChunk");
        assertEquals("from a nested chunk", lastResult("return nestedChunk()"));
    }
}
