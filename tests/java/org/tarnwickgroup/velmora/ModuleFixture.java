package org.tarnwickgroup.velmora;

/** A fresh state made by the factory, so the velmora module is installed, for each test. */
abstract class ModuleFixture extends LuaFixture {
    @Override
    protected LuaState newState() {
        return LuaStateFactory.newLuaState();
    }
}
