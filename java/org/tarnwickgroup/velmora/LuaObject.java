package org.tarnwickgroup.velmora;

/** A Java handle to a Lua value. */
public class LuaObject {}
