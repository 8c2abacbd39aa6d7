// A message handler that looks debug.traceback up only when an error happens, so that a call
// from Java pushes one value instead of looking the library up at every call.
#include "natives/natives.h"
#include "org_tarnwickgroup_velmora_Tracebacks.h"

// debug.traceback(message, 2): level 2 is the function that raised, as when debug.traceback
// itself is the handler. Any other error value, or a state without the library, passes as it is.
int addTraceback(lua_State* L) {
    lua_settop(L, 1);
    if (!lua_isstring(L, 1)) return 1;
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    // Without the library (a sandbox), the message itself, not the nil that the lookup found.
    if (!lua_istable(L, -1)) return lua_settop(L, 1), 1;
    lua_getfield(L, -1, "traceback");
    if (!lua_isfunction(L, -1)) return lua_settop(L, 1), 1;
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    return 1;
}

namespace {

// Its address is the registry key of the handler.
char handlerKey;

int keepHandler(lua_State* L) {
    lua_pushlightuserdata(L, &handlerKey);
    lua_pushcfunction(L, addTraceback);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

}  // namespace

bool pushTracebackHandler(JNIEnv* env, lua_State* L) {
    lua_pushlightuserdata(L, &handlerKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_tocfunction(L, -1) == addTraceback) return true;
    lua_settop(L, -2);
    if (!protect(env, L, 0, 0, [](lua_State* S) { return keepHandler(S); })) return false;
    lua_pushlightuserdata(L, &handlerKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    return true;
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_Tracebacks__1pushHandler(JNIEnv* env, jclass,
                                                                               jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    pushTracebackHandler(env, L);
} catch (...) {
    return jniEntryFailed<void>(env);
}
