// The interrupt of the stand-alone interpreter: a hook that raises "interrupted!" at the next
// instruction, set from any thread (Lua's own lua.c sets it from a signal handler; lua_sethook
// only stores the hook's fields). These natives take the state's address, never its handle,
// so that they leave the environment record alone.
#include <cstdint>

#include "org_tarnwickgroup_velmora_LuaLimits.h"
#include "velmora.h"

namespace {

lua_State* stateAt(jlong peer) {
    return reinterpret_cast<lua_State*>(static_cast<std::intptr_t>(peer));
}

void stopHook(lua_State* L, lua_Debug*) {
    lua_sethook(L, nullptr, 0, 0);
    luaL_error(L, "interrupted!");
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1interruptChunk(JNIEnv* env,
                                                                                 jclass,
                                                                                 jlong peer) try {
    lua_sethook(stateAt(peer), stopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1cancelChunkInterrupt(
    JNIEnv* env, jclass, jlong peer) try {
    lua_State* L = stateAt(peer);
    if (lua_gethook(L) == stopHook) lua_sethook(L, nullptr, 0, 0);
} catch (...) {
    return jniEntryFailed<void>(env);
}
