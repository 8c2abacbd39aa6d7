import org.tarnwickgroup.velmora.JavaFunction;
import org.tarnwickgroup.velmora.LuaException;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/**
 * Embeds Lua in a Java program: runs a chunk, calls a Lua function, gives Lua a Java object and
 * a Java function that checks its arguments the way Lua's own library functions do, and handles
 * Lua errors in Java.
 */
public final class Embed {
    private Embed() {}

    public static void main(String[] args) {
        try (LuaState L = LuaStateFactory.newLuaState()) {
            L.openLibs();
            if (L.LdoString("function area(w, h) return w * h end") != 0) {
                throw new IllegalStateException(L.toString(-1));
            }
            L.getGlobal("area");
            L.pushNumber(3);
            L.pushNumber(4);
            L.call(2, 1);
            System.out.println("area(3, 4) = " + L.toNumber(-1));
            L.pop(1);

            JavaFunction twice = () -> {
                int n = L.LcheckInteger(2);
                L.pushNumber(2.0 * n);
                return 1;
            };
            L.pushJavaFunction(twice);
            L.setGlobal("twice");
            L.LdoString("return twice(21), select(2, pcall(function() local r = twice('x') return r end))");
            System.out.println("twice(21) = " + L.toNumber(-2));
            System.out.println("twice('x') fails: " + L.toString(-1));
            L.pop(2);

            StringBuilder journal = new StringBuilder("journal:");
            L.pushJavaObject(journal);
            L.setGlobal("journal");
            if (L.LdoString("for i = 1, 3 do journal:append(' entry '):append(i) end") != 0) {
                throw new IllegalStateException(L.toString(-1));
            }
            System.out.println("written by Lua into a Java object: " + journal);

            L.LdoString("function checked(x)\n"
                    + "  if x < 0 then error('negative: ' .. x) end\n"
                    + "  return math.sqrt(x)\n"
                    + "end");
            for (double x : new double[] {16, -1}) {
                L.getGlobal("checked");
                L.pushNumber(x);
                try {
                    L.call(1, 1);
                    System.out.println("checked(" + x + ") = " + L.toNumber(-1));
                    L.pop(1);
                } catch (LuaException e) {
                    System.out.println("checked(" + x + ") failed: " + e.getMessage());
                }
            }

            try {
                L.getGlobal("error");
                L.pushString("raised in Lua, caught in Java");
                L.call(1, 0);
            } catch (LuaException e) {
                System.out.println("LuaException: " + e.getMessage());
            }
        }
    }
}
