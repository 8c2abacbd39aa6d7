package org.example.consumer;

import org.tarnwickgroup.velmora.LuaState;
import org.tarnwickgroup.velmora.LuaStateFactory;

/** Runs a Lua chunk that calls back into Java, through the Velmora that Maven resolved. */
public final class App {
    private App() {}

    public static void main(String[] args) {
        try (LuaState lua = LuaStateFactory.newLuaState()) {
            lua.openLibs();
            if (lua.LdoString("local Math = velmora.bindClass('java.lang.Math')"
                    + " return _VERSION .. ' from Maven: ' .. Math:max(3, 7)") != 0) {
                throw new IllegalStateException(lua.toString(-1));
            }
            System.out.println(lua.toString(-1));
        }
    }
}
