package org.tarnwickgroup.velmora.bench.suite;

import java.util.function.Supplier;
import javax.script.Invocable;
import javax.script.ScriptEngine;
import javax.script.ScriptEngineManager;
import javax.script.ScriptException;
import org.mozilla.javascript.BaseFunction;
import org.mozilla.javascript.Context;
import org.mozilla.javascript.ContextFactory;
import org.mozilla.javascript.Function;
import org.mozilla.javascript.NativeJavaClass;
import org.mozilla.javascript.Scriptable;
import org.mozilla.javascript.ScriptableObject;
import org.mozilla.javascript.Wrapper;

/**
 * The speed peer: the cases in Rhino, at one optimisation level (-1 interprets, 9 compiles to
 * Java bytecode). Every body enters a context of that level while it runs.
 */
final class Rhino {
    private static final String SCRIPT = String.join("\n",
            "function loopInc(n) { for (var i = 0; i < n; i++) o.inc(i); }",
            "function loopField(n) { var v; for (var i = 0; i < n; i++) v = o.field; return v; }",
            "function loopMax(n) { for (var i = 0; i < n; i++) JMath.max(i, 3); }",
            "function loopFunction(n) { for (var i = 0; i < n; i++) f(i); }",
            "function inc(x) { return x + 1; }",
            "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }",
            "var incrementer = { inc: function(x) { return x + 1; } };",
            "function makeIncrementer() { return new Incrementer(incrementer); }",
            "function makeIncrementers(n) {",
            "  var made = [];",
            "  for (var i = 0; i < n; i++) made[i] = new Incrementer(incrementer);",
            "  return made.length;",
            "}");

    /** A function implemented in Java: reads one number, gives one. */
    private static final class JavaIncrement extends BaseFunction {
        @Override
        public Object call(Context cx, Scriptable scope, Scriptable thisObj, Object[] args) {
            return Context.toNumber(args[0]) + 1;
        }
    }

    private final int level;
    private final ContextFactory factory = new ContextFactory();
    private final Scriptable scope;

    Rhino(int level) {
        this.level = level;
        try (Context cx = enter()) {
            scope = cx.initStandardObjects();
            ScriptableObject.putProperty(scope, "o", Context.javaToJS(new Target(), scope));
            ScriptableObject.putProperty(scope, "JMath", new NativeJavaClass(scope, Math.class));
            ScriptableObject.putProperty(scope, "f", new JavaIncrement());
            ScriptableObject.putProperty(scope, "Incrementer", new NativeJavaClass(scope, Incrementer.class));
            cx.evaluateString(scope, SCRIPT, "suite.js", 1, null);
        }
    }

    private Context enter() {
        Context cx = factory.enterContext();
        cx.setOptimizationLevel(level);
        return cx;
    }

    /** Runs the body with a context of this level entered on the calling thread. */
    private <T> T inContext(Supplier<T> body) {
        Context cx = enter();
        try {
            return body.get();
        } finally {
            cx.close();
        }
    }

    private Function function(String name) {
        return (Function) ScriptableObject.getProperty(scope, name);
    }

    /** A loop of the script that runs n operations. */
    Ops loop(String name) {
        Function loop = function(name);
        return n -> {
            try (Context cx = enter()) {
                loop.call(cx, scope, scope, new Object[] {n});
            }
        };
    }

    /** Java calls the script's function inc(x) n times through Function.call. */
    Ops calls() {
        Function inc = function("inc");
        return n -> {
            try (Context cx = enter()) {
                double sum = 0;
                for (int i = 0; i < n; i++) {
                    sum += Context.toNumber(inc.call(cx, scope, scope, new Object[] {i}));
                }
                Sink.keep(sum);
            }
        };
    }

    /** Java calls a script object implementing {@link Incrementer}. */
    Ops proxyCalls() {
        Function make = function("makeIncrementer");
        Incrementer incrementer = inContext(() -> (Incrementer) ((Wrapper) make.call(
                Context.getCurrentContext(), scope, scope, new Object[0])).unwrap());
        return n -> Sink.keep(inContext(() -> {
            int sum = 0;
            for (int i = 0; i < n; i++) {
                sum += incrementer.inc(i);
            }
            return sum;
        }));
    }

    /** Makes n Java proxies of {@link Incrementer} from one script object, in a loop of the script. */
    Ops proxiesMade() {
        return loop("makeIncrementers");
    }

    /** One fib(30) per operation. */
    Ops fib() {
        Function fib = function("fib");
        return n -> {
            try (Context cx = enter()) {
                for (int i = 0; i < n; i++) {
                    Sink.keep(Context.toNumber(fib.call(cx, scope, scope, new Object[] {30})));
                }
            }
        };
    }

    /** invokeFunction("inc", x) on Rhino's javax.script engine at this level, or null without one. */
    Ops invokeFunction() {
        ScriptEngine engine = new ScriptEngineManager().getEngineByName("rhino");
        if (engine == null) {
            return null;
        }
        engine.put("org.mozilla.javascript.optimization_level", level);
        try {
            engine.eval("function inc(x) { return x + 1; }");
        } catch (ScriptException e) {
            throw new IllegalStateException(e);
        }
        return Sink.invocations((Invocable) engine);
    }
}
