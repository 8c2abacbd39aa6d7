package org.tarnwickgroup.velmora.bench.suite;

import org.jruby.Ruby;
import org.jruby.embed.LocalContextScope;
import org.jruby.embed.LocalVariableBehavior;
import org.jruby.embed.ScriptingContainer;
import org.jruby.runtime.builtin.IRubyObject;

/**
 * The cases in JRuby 9, through its embedding API; the Java function case has no counterpart
 * (a Ruby method written in Java needs JRuby's annotation processor).
 */
public final class JRuby implements Peer {
    private static final String SCRIPT = String.join("\n",
            "class Java::" + rubyPackage() + "::Target",
            "  field_reader :field",
            "end",
            "$o = Java::" + rubyPackage() + "::Target.new",
            "def loopInc(n) o = $o; i = 0; while i < n; o.inc(i); i += 1; end; nil end",
            "def loopField(n) o = $o; v = nil; i = 0; while i < n; v = o.field; i += 1; end; v end",
            "def loopMax(n) m = java.lang.Math; i = 0; while i < n; m.max(i, 3); i += 1; end; nil end",
            "def inc(x) x + 1 end");

    private final Ruby ruby;

    public JRuby() {
        if (System.getProperty("jruby.home") == null) {
            System.setProperty("jruby.home", "/usr/share/jruby");
        }
        ScriptingContainer container =
                new ScriptingContainer(LocalContextScope.SINGLETHREAD, LocalVariableBehavior.TRANSIENT);
        container.runScriptlet(SCRIPT);
        ruby = container.getProvider().getRuntime();
    }

    /** The package of the suite as JRuby names it: org.a_b.c gives OrgA_bC. */
    private static String rubyPackage() {
        StringBuilder name = new StringBuilder();
        for (String part : JRuby.class.getPackageName().split("\\.")) {
            name.append(Character.toUpperCase(part.charAt(0))).append(part.substring(1));
        }
        return name.toString();
    }

    @Override
    public Ops loop(String name) {
        if (name.equals("loopFunction")) {
            return null;
        }
        IRubyObject self = ruby.getTopSelf();
        return n -> self.callMethod(ruby.getCurrentContext(), name, ruby.newFixnum(n));
    }

    @Override
    public Ops calls() {
        IRubyObject self = ruby.getTopSelf();
        return n -> {
            long sum = 0;
            for (int i = 0; i < n; i++) {
                sum += self.callMethod(ruby.getCurrentContext(), "inc", ruby.newFixnum(i)).convertToInteger()
                        .getLongValue();
            }
            Sink.keep(sum);
        };
    }
}
