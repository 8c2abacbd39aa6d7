/**
 * The JSR-223 script engine for Lua ({@code javax.script}): {@link
 * javax.script.ScriptEngineManager} finds it by the names {@code lua} and {@code velmora}. Each
 * engine runs its scripts in a Velmora state of its own. It uses the public API of {@link org.tarnwickgroup.velmora} only.
 */
package org.tarnwickgroup.velmora.script;
