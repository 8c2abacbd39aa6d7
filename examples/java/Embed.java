import org.tarnwickgroup.velmora.JavaFunction;
import org.tarnwickgroup.velmora.LuaException;
import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/**
 * Embeds Lua in a Java program: runs a chunk, calls a Lua function, and gives Lua a Java
 * function that checks its arguments the way Lua's own library functions do.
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
