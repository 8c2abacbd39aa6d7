package org.tarnwickgroup.velmora.bench.suite;

import org.python.core.Py;
import org.python.core.PyObject;
import org.python.util.PythonInterpreter;

/** The cases in Jython 2.7, through its embedding API. */
public final class Jython implements Peer {
    private static final String SCRIPT = String.join("\n",
            "from java.lang import Math as JMath",
            "def loopInc(n):",
            "    for i in xrange(n): o.inc(i)",
            "def loopField(n):",
            "    v = None",
            "    for i in xrange(n): v = o.field",
            "    return v",
            "def loopMax(n):",
            "    for i in xrange(n): JMath.max(i, 3)",
            "def loopFunction(n):",
            "    for i in xrange(n): f(i)",
            "def inc(x):",
            "    return x + 1",
            "");

    /** A function implemented in Java: reads one number, gives one. */
    private static final class JavaIncrement extends PyObject {
        private static final long serialVersionUID = 1L;

        @Override
        public PyObject __call__(PyObject argument) {
            return Py.newFloat(argument.asDouble() + 1);
        }
    }

    private final PythonInterpreter python = new PythonInterpreter();

    public Jython() {
        python.set("o", new Target());
        python.set("f", new JavaIncrement());
        python.exec(SCRIPT);
    }

    @Override
    public Ops loop(String name) {
        PyObject loop = python.get(name);
        return n -> loop.__call__(Py.newInteger(n));
    }

    @Override
    public Ops calls() {
        PyObject inc = python.get("inc");
        return n -> {
            double sum = 0;
            for (int i = 0; i < n; i++) {
                sum += inc.__call__(Py.newInteger(i)).asDouble();
            }
            Sink.keep(sum);
        };
    }
}
