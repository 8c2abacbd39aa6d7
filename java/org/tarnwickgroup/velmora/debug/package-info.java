/**
 * The debugger: {@link org.tarnwickgroup.velmora.debug.LuaDebugger}, a Debug Adapter Protocol
 * server for one Lua state, to which an editor connects to debug the scripts that the state runs
 * inside the running Java application. Nothing listens unless the host asks.
 */
package org.tarnwickgroup.velmora.debug;
