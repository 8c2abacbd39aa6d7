package org.tarnwickgroup.velmora;

import java.lang.reflect.Array;
import java.lang.reflect.Constructor;
import java.lang.reflect.Executable;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.StringJoiner;
import java.util.concurrent.ConcurrentHashMap;
import java.util.stream.Collectors;

/**
 * The public methods of one name of a class, or its public constructors, and the choice among
 * them for the arguments of a call.
 *
 * <p>The choice follows Java's own: first the candidates that take the arguments as they are,
 * then variable-arity methods with the trailing arguments spread; among the candidates that fit,
 * the one that fits every argument at least as well as each other one, by the costs of
 * {@link Conversions#cost} and then by the more specific parameter type. The choice depends only
 * on the kinds of the arguments (and the classes of Java objects), so it is made once per such
 * signature and kept.
 */
final class Overloads {
    /** Beyond this many signatures the kept choices are dropped and made again. */
    private static final int MAX_KEPT_CHOICES = 64;

    /** A token per class for the keys of kept choices, so that no key holds on to a class. */
    private static final ClassValue<Object> CLASS_TOKENS = new ClassValue<>() {
        @Override
        protected Object computeValue(Class<?> type) {
            return new Object();
        }
    };

    /** One method or constructor with its parameter types. */
    private static final class Candidate {
        final Executable executable;
        final Class<?>[] parameters;
        /** Whether it takes a file, a path, a socket address or the like (AccessPolicy). */
        final boolean reachesOutside;

        Candidate(Executable executable) {
            this.executable = executable;
            this.parameters = executable.getParameterTypes();
            this.reachesOutside = AccessPolicy.reachesOutside(executable);
        }

        boolean takes(int count, boolean spread) {
            if (spread) {
                return executable.isVarArgs() && count >= parameters.length - 1;
            }
            return count == parameters.length;
        }

        Class<?> typeAt(int position, boolean spread) {
            int last = parameters.length - 1;
            return spread && position >= last
                    ? parameters[last].getComponentType() : parameters[position];
        }

        @Override
        public String toString() {
            StringJoiner types = new StringJoiner(", ", "(", ")");
            for (int i = 0; i < parameters.length; i++) {
                boolean varargs = executable.isVarArgs() && i == parameters.length - 1;
                types.add(varargs
                        ? parameters[i].getComponentType().getSimpleName() + "..."
                        : parameters[i].getSimpleName());
            }
            String name = executable instanceof Constructor
                    ? executable.getDeclaringClass().getSimpleName() : executable.getName();
            return name + types;
        }
    }

    /** A chosen candidate and how the arguments map onto its parameters. */
    private record Choice(Candidate candidate, boolean spread) {}

    /**
     * The kinds of the arguments of a call, as the key of a kept choice: for a Java object its
     * class, for an int-sized number which of byte, short and char it fits, since that decides
     * whether a narrow parameter takes it.
     */
    private static final class Signature {
        private static final Object[] INT_RANGES = {
            new Object(), new Object(), new Object(), new Object(),
            new Object(), new Object(), new Object(), new Object()
        };

        private final Object[] parts;
        private final int hash;

        Signature(Argument[] arguments) {
            parts = new Object[arguments.length];
            for (int i = 0; i < arguments.length; i++) {
                parts[i] = part(arguments[i]);
            }
            hash = Arrays.hashCode(parts);
        }

        private static Object part(Argument argument) {
            switch (argument.kind) {
                case JAVA:
                    return CLASS_TOKENS.get(argument.value.getClass());
                case INT:
                    return INT_RANGES[Argument.intRange(argument.number())];
                default:
                    return argument.kind;
            }
        }

        /** True when the arguments have this signature; unlike a new signature, allocates nothing. */
        boolean matches(Argument[] arguments) {
            if (arguments.length != parts.length) {
                return false;
            }
            for (int i = 0; i < arguments.length; i++) {
                if (part(arguments[i]) != parts[i]) {
                    return false;
                }
            }
            return true;
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof Signature && Arrays.equals(parts, ((Signature) other).parts);
        }

        @Override
        public int hashCode() {
            return hash;
        }
    }

    /** A kept choice with its signature. */
    private record KeptChoice(Signature signature, Choice choice) {}

    /** What the error messages say is attempted, such as "call java.lang.Math.max". */
    private final String action;
    private final Candidate[] candidates;
    private final Choice onlyChoice;
    private final ConcurrentHashMap<Signature, Choice> choices = new ConcurrentHashMap<>();
    /** The choice of the latest call: a loop calls one method with one signature over and over. */
    private volatile KeptChoice latest;
    /**
     * Choices for passed arguments (see {@link KeptInvokers}), replaced in turn; each state keeps
     * the slot of its latest ({@link StateRuntime.KeptMethods}).
     */
    private final KeptInvokers.Entry[] passedChoices = new KeptInvokers.Entry[8];
    private int nextPassedSlot;

    Overloads(String action, List<? extends Executable> executables) {
        this.action = action;
        this.candidates = executables.stream().map(Candidate::new).toArray(Candidate[]::new);
        this.onlyChoice = candidates.length == 1 && !candidates[0].executable.isVarArgs()
                ? new Choice(candidates[0], false) : null;
    }

    /**
     * Calls the best candidate for the arguments on {@code target} (ignored for static methods
     * and constructors) and pushes its result.
     *
     * @return the number of values pushed: 0 for a void method, else 1
     * @throws Throwable whatever the method or constructor throws, unwrapped
     */
    int invoke(LuaState L, Object target, Argument[] arguments) throws Throwable {
        Choice choice = choose(arguments);
        if (!Wire.PLAIN_PROTOCOL) {
            keepPassedChoice(arguments, choice);
        }
        Executable executable = choice.candidate().executable;
        if (choice.candidate().reachesOutside) {
            AccessPolicy.checkExecutable(L, executable);
        }
        Object[] values = convert(L, choice, arguments);
        Object result;
        try {
            result = Invocation.run(L, () -> executable instanceof Method
                    ? ((Method) executable).invoke(target, values)
                    : ((Constructor<?>) executable).newInstance(values));
        } catch (IllegalAccessException e) {
            throw new IllegalStateException("cannot " + action + ": " + e.getMessage(), e);
        }
        if (executable instanceof Method
                && ((Method) executable).getReturnType() == void.class) {
            return 0;
        }
        Conversions.push(L, result);
        return 1;
    }

    /**
     * The invoker of the kept entry that the state's latest call with passed arguments took,
     * when that entry fits these arguments and holds one; else null, and {@link #invokePassed}
     * makes the call. The hot path of {@link VelmoraAPI#invokeMember}, kept small so that it
     * compiles into its caller. {@code kept} holds the state's slot of its latest choice, null
     * for a member without a number.
     */
    KeptInvokers.Invoker latestInvoker(StateRuntime.KeptMethods kept, int signature, Object o1,
            Object o2, Object o3, Object o4) {
        KeptInvokers.Entry entry = passedChoices[kept == null ? 0 : kept.latestPassed];
        return entry != null && entry.matches(signature, o1, o2, o3, o4) ? entry.invoker : null;
    }

    /**
     * {@link #invoke} for arguments that came with the call (see {@link KeptInvokers}) of the
     * signature, when the state's latest entry does not serve them ({@link #latestInvoker}):
     * through another kept entry, or, for arguments of new kinds, from the stack, from slot 2.
     */
    int invokePassed(LuaState L, StateRuntime runtime, StateRuntime.KeptMethods kept,
            Object target, int signature, double n1, double n2, double n3, double n4, Object o1,
            Object o2, Object o3, Object o4) throws Throwable {
        KeptInvokers.Entry entry = findPassed(kept, signature, o1, o2, o3, o4);
        if (entry == null || entry.invoker == null) {
            return invoke(L, target, Argument.readFrom(L, 2));
        }
        return entry.invoker.call(L, runtime, target, n1, n2, n3, n4, o1, o2, o3, o4);
    }

    /**
     * The kept entry of passed arguments of the signature, whose slot becomes the state's
     * latest; null for none.
     */
    private KeptInvokers.Entry findPassed(StateRuntime.KeptMethods kept, int signature,
            Object o1, Object o2, Object o3, Object o4) {
        for (int slot = 0; slot < passedChoices.length; slot++) {
            KeptInvokers.Entry entry = passedChoices[slot];
            if (entry != null && entry.matches(signature, o1, o2, o3, o4)) {
                if (kept != null) {
                    kept.latestPassed = slot;
                }
                return entry;
            }
        }
        return null;
    }

    /** Keeps the choice for calls with passed arguments of the same kinds, once per kinds. */
    private void keepPassedChoice(Argument[] arguments, Choice choice) {
        int signature = KeptInvokers.signature(arguments);
        if (signature == KeptInvokers.NO_SIGNATURE
                || !(choice.candidate().executable instanceof Method)) {
            return;
        }
        Class<?>[] classes = KeptInvokers.classes(arguments);
        for (KeptInvokers.Entry kept : passedChoices) {
            if (kept != null && kept.keeps(signature, classes)) {
                return;
            }
        }
        // A member that the policy may refuse takes the way of invoke, which checks it.
        KeptInvokers.Invoker invoker = choice.spread() || choice.candidate().reachesOutside
                ? null : KeptInvokers.invoker(
                (Method) choice.candidate().executable, signature, classes);
        int slot = nextPassedSlot++ & (passedChoices.length - 1);
        passedChoices[slot] = new KeptInvokers.Entry(signature, classes, invoker);
    }

    private Choice choose(Argument[] arguments) {
        if (onlyChoice != null) {
            return fits(onlyChoice.candidate(), false, arguments)
                    ? onlyChoice : fail(arguments, null);
        }
        if (Wire.PLAIN_PROTOCOL) {
            return chooseAnew(arguments);
        }
        KeptChoice kept = latest;
        if (kept != null && kept.signature().matches(arguments)) {
            return kept.choice();
        }
        Signature signature = new Signature(arguments);
        Choice choice = choices.get(signature);
        if (choice == null) {
            choice = chooseAnew(arguments);
            if (choices.size() >= MAX_KEPT_CHOICES) {
                choices.clear();
            }
            choices.put(signature, choice);
        }
        latest = new KeptChoice(signature, choice);
        return choice;
    }

    /** The choice for the arguments, made from the candidates without any kept choice. */
    private Choice chooseAnew(Argument[] arguments) {
        Choice choice = select(arguments, false);
        if (choice == null) {
            choice = select(arguments, true);
        }
        return choice != null ? choice : fail(arguments, null);
    }

    private static boolean fits(Candidate candidate, boolean spread, Argument[] arguments) {
        if (!candidate.takes(arguments.length, spread)) {
            return false;
        }
        for (int i = 0; i < arguments.length; i++) {
            if (Conversions.cost(arguments[i], candidate.typeAt(i, spread)) == Conversions.NO_FIT) {
                return false;
            }
        }
        return true;
    }

    /** The best fitting candidate of one phase, or null when none fits. */
    private Choice select(Argument[] arguments, boolean spread) {
        List<Candidate> fitting = new ArrayList<>();
        for (Candidate candidate : candidates) {
            if (fits(candidate, spread, arguments)) {
                fitting.add(candidate);
            }
        }
        List<Candidate> best = new ArrayList<>();
        for (Candidate candidate : fitting) {
            boolean dominated = false;
            for (Candidate other : fitting) {
                if (other != candidate && dominates(other, candidate, spread, arguments)) {
                    dominated = true;
                    break;
                }
            }
            if (!dominated) {
                best.add(candidate);
            }
        }
        if (best.size() > 1) {
            fail(arguments, best);
        }
        return best.isEmpty() ? null : new Choice(best.get(0), spread);
    }

    /** True when {@code a} fits every argument at least as well as {@code b}, and one better. */
    private static boolean dominates(
            Candidate a, Candidate b, boolean spread, Argument[] arguments) {
        boolean better = false;
        for (int i = 0; i < arguments.length; i++) {
            int comparison = compare(arguments[i], a.typeAt(i, spread), b.typeAt(i, spread));
            if (comparison > 0) {
                return false;
            }
            better |= comparison < 0;
        }
        return better;
    }

    /** Negative when {@code a} fits the argument better than {@code b}, positive when worse. */
    private static int compare(Argument argument, Class<?> a, Class<?> b) {
        int byCost = Integer.compare(Conversions.cost(argument, a), Conversions.cost(argument, b));
        if (byCost != 0 || a == b) {
            return byCost;
        }
        if (b.isAssignableFrom(a)) {
            return -1;
        }
        return a.isAssignableFrom(b) ? 1 : 0;
    }

    private static Object[] convert(LuaState L, Choice choice, Argument[] arguments) {
        Candidate candidate = choice.candidate();
        int fixed = choice.spread() ? candidate.parameters.length - 1 : arguments.length;
        Object[] values = new Object[candidate.parameters.length];
        for (int i = 0; i < fixed; i++) {
            values[i] = convertArgument(L, arguments, i, candidate.parameters[i], candidate);
        }
        if (choice.spread()) {
            Class<?> component = candidate.parameters[fixed].getComponentType();
            Object rest = Array.newInstance(component, arguments.length - fixed);
            for (int i = fixed; i < arguments.length; i++) {
                Array.set(rest, i - fixed, convertArgument(L, arguments, i, component, candidate));
            }
            values[fixed] = rest;
        }
        return values;
    }

    private static Object convertArgument(
            LuaState L, Argument[] arguments, int i, Class<?> type, Candidate candidate) {
        try {
            return Conversions.convert(L, arguments[i], type);
        } catch (IllegalArgumentException e) {
            throw new IllegalArgumentException(
                    candidate.executable.getDeclaringClass().getName() + "." + candidate
                            + ": argument " + (i + 1) + ": " + e.getMessage(), e);
        }
    }

    /** Throws the error for arguments that fit no candidate, or several equally well. */
    private <T> T fail(Argument[] arguments, List<Candidate> tied) {
        StringJoiner given = new StringJoiner(", ", "(", ")");
        for (Argument argument : arguments) {
            given.add(argument.describe());
        }
        String names = (tied == null ? Arrays.asList(candidates) : tied).stream()
                .map(Candidate::toString).sorted().collect(Collectors.joining(", "));
        String with = arguments.length == 0 ? "no arguments" : given.toString();
        if (tied == null) {
            throw new IllegalArgumentException(
                    "cannot " + action + " with " + with + "; candidates: " + names);
        }
        throw new IllegalArgumentException("cannot " + action + " with " + with
                + ": they fit several candidates equally well: " + names);
    }
}
