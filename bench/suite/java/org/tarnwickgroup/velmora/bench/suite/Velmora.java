package org.tarnwickgroup.velmora.bench.suite;

import javax.script.Invocable;
import javax.script.ScriptEngine;
import javax.script.ScriptEngineManager;
import javax.script.ScriptException;
import org.tarnwickgroup.velmora.LuaLock;
import org.tarnwickgroup.velmora.LuaObject;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/** The cases in a Velmora state of their own, made by the factory (so with the velmora module). */
final class Velmora implements AutoCloseable {
    private static final String INCREMENTER = Incrementer.class.getName();

    private static final String SCRIPT = String.join("\n",
            "local o, f = ...",
            "local Math = velmora.bindClass('java.lang.Math')",
            "function loopInc(n) for i = 1, n do o:inc(i) end end",
            "function loopField(n) local v for i = 1, n do v = o.field end return v end",
            "function loopMax(n) for i = 1, n do Math:max(i, 3) end end",
            "function loopFunction(n) for i = 1, n do f(i) end end",
            "function loopPure(n) local s = 0 for i = 1, n do for j = 1, 20 do s = s + j end end"
                    + " return s end",
            "function inc(x) return x + 1 end",
            "function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end",
            "incrementer = { inc = function(x) return x + 1 end }",
            "function makeProxies(n)",
            "  local made = {}",
            "  for i = 1, n do made[i] = velmora.createProxy('" + INCREMENTER + "', incrementer) end",
            "end",
            // The slots of the table exist before the proxies fill them, so the table does not
            // grow in between the two counts.
            "function proxyHeap(n)",
            "  local made = {}",
            "  for i = 1, n do made[i] = true end",
            "  collectgarbage() collectgarbage()",
            "  local before = collectgarbage('count')",
            "  for i = 1, n do made[i] = velmora.createProxy('" + INCREMENTER + "', incrementer) end",
            "  collectgarbage() collectgarbage()",
            "  return (collectgarbage('count') - before) * 1024 / n",
            "end");

    private final LuaState L = LuaStateFactory.newLuaState();

    Velmora() {
        L.openLibs();
        check(L.LloadString(SCRIPT));
        L.pushJavaObject(new Target());
        L.pushJavaFunction(() -> {
            L.pushNumber(L.toNumber(2) + 1);
            return 1;
        });
        check(L.pcall(2, 0, 0));
    }

    private void check(int status) {
        if (status != 0) {
            throw new IllegalStateException(L.toString(-1));
        }
    }

    /** Calls the global function with one number and gives its first result. */
    private double callGlobal(String name, double argument) {
        L.getGlobal(name);
        L.pushNumber(argument);
        check(L.pcall(1, 1, 0));
        double result = L.toNumber(-1);
        L.pop(1);
        return result;
    }

    /** A loop of the script that runs n operations. */
    Ops loop(String name) {
        return n -> callGlobal(name, n);
    }

    /** Java calls a plain native, getTop, n times. */
    Ops plainNatives() {
        return n -> {
            int sum = 0;
            for (int i = 0; i < n; i++) {
                sum += L.getTop();
            }
            Sink.keep(sum);
        };
    }

    /** Java calls the script's inc(x) n times through five natives each. */
    Ops nativeCalls() {
        return n -> {
            double sum = 0;
            for (int i = 0; i < n; i++) {
                L.getGlobal("inc");
                L.pushNumber(i);
                L.pcall(1, 1, 0);
                sum += L.toNumber(-1);
                L.pop(1);
            }
            Sink.keep(sum);
        };
    }

    /** {@link #nativeCalls} with the state's lock held around the loop, as a caller may. */
    // A held LuaLock is used only for its scope.
    @SuppressWarnings("try")
    Ops lockedNativeCalls() {
        Ops calls = nativeCalls();
        return n -> {
            try (LuaLock held = L.lock()) {
                calls.run(n);
            }
        };
    }

    /** Java calls the script's inc(x) n times through LuaObject.callNumber, one number in and out. */
    Ops luaObjectCalls() {
        LuaObject inc = L.getGlobalObject("inc");
        return n -> {
            double sum = 0;
            for (int i = 0; i < n; i++) {
                sum += inc.callNumber(i);
            }
            Sink.keep(sum);
        };
    }

    /** Java calls the script's inc(x) n times through LuaObject.call, boxed in and out. */
    Ops luaObjectBoxedCalls() {
        LuaObject inc = L.getGlobalObject("inc");
        return n -> {
            double sum = 0;
            for (int i = 0; i < n; i++) {
                sum += ((Number) inc.call(i)[0]).doubleValue();
            }
            Sink.keep(sum);
        };
    }

    /** Java calls a proxy of {@link Incrementer} that velmora.createProxy made of a Lua table. */
    Ops moduleProxyCalls() {
        check(L.LdoString("return velmora.createProxy('" + INCREMENTER + "', incrementer)"));
        Incrementer proxy = (Incrementer) L.toJavaObject(-1);
        L.pop(1);
        return proxyCalls(proxy);
    }

    /** Java calls a proxy of {@link Incrementer} that LuaObject.createProxy made of a Lua table. */
    Ops luaObjectProxyCalls() {
        L.getGlobal("incrementer");
        LuaObject table = LuaObject.fromStack(L, -1);
        L.pop(1);
        return proxyCalls((Incrementer) table.createProxy(Incrementer.class));
    }

    private static Ops proxyCalls(Incrementer proxy) {
        return n -> {
            int sum = 0;
            for (int i = 0; i < n; i++) {
                sum += proxy.inc(i);
            }
            Sink.keep(sum);
        };
    }

    /** Makes n proxies with velmora.createProxy in a Lua loop, and drops them. */
    void makeProxies(int n) {
        callGlobal("makeProxies", n);
    }

    /** Bytes of Lua heap per proxy that velmora.createProxy makes, over n of them. */
    double luaHeapPerProxy(int n) {
        double bytes = callGlobal("proxyHeap", n);
        L.gc(LuaState.LUA_GCCOLLECT, 0);
        return bytes;
    }

    /** One fib(30) per operation. */
    Ops fib() {
        return n -> {
            for (int i = 0; i < n; i++) {
                Sink.keep(callGlobal("fib", 30));
            }
        };
    }

    /** invokeFunction("inc", x) on the velmora javax.script engine, or null when there is none. */
    static Ops invokeFunction() {
        ScriptEngine engine = new ScriptEngineManager().getEngineByName("velmora");
        if (engine == null) {
            return null;
        }
        try {
            engine.eval("function inc(x) return x + 1 end");
        } catch (ScriptException e) {
            throw new IllegalStateException(e);
        }
        return Sink.invocations((Invocable) engine);
    }

    @Override
    public void close() {
        L.close();
    }
}
