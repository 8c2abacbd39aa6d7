/**
 * Velmora's API: Lua 5.1 states that Java drives, and Java objects, classes and functions that
 * Lua scripts use.
 *
 * <p>Start at {@link org.tarnwickgroup.velmora.LuaStateFactory}: {@link
 * org.tarnwickgroup.velmora.LuaStateFactory#newLuaState()} opens a state with the {@code velmora}
 * module installed, {@link org.tarnwickgroup.velmora.LuaStateFactory#newLuaState(LuaOptions)} a
 * sandboxed one with the limits of its {@link org.tarnwickgroup.velmora.LuaOptions}. A {@link
 * org.tarnwickgroup.velmora.LuaState} is the Lua C API for Java: it runs chunks and moves values
 * on the Lua stack. {@link org.tarnwickgroup.velmora.LuaObject} holds a Lua value for Java and
 * calls it; {@link org.tarnwickgroup.velmora.JavaFunction} is a Java function that Lua calls;
 * {@link org.tarnwickgroup.velmora.LuaException} reports a Lua error to Java; {@link
 * org.tarnwickgroup.velmora.LuaLock} holds a state's lock across many calls; {@link
 * org.tarnwickgroup.velmora.LuaLimits} and {@link org.tarnwickgroup.velmora.AccessPolicy} are the
 * limits and the Java access of sandboxes.
 *
 * <p>Every method may be called from any thread: each state takes its lock. What answers the
 * scripts' calls into Java (member lookup, conversions, the calls) is package-private.
 */
package org.tarnwickgroup.velmora;
