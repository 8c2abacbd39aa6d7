// The table of the Lua values that Java holds, kept in the registry under a light-userdata
// key, out of reach of the registry's integer references.
#include "natives/natives.h"
#include "org_tarnwickgroup_velmora_Anchors.h"

namespace {

// Its address is the registry key of the table.
char anchorsKey;

int makeAnchors(lua_State* L) {
    lua_pushlightuserdata(L, &anchorsKey);
    lua_createtable(L, 0, 0);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// Pushes the table, making it on first use; false with a LuaException pending when making
// it raised.
bool pushAnchors(JNIEnv* env, lua_State* L) {
    lua_pushlightuserdata(L, &anchorsKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) return true;
    lua_settop(L, -2);
    if (!protect(env, L, 0, 0, [](lua_State* S) { return makeAnchors(S); })) return false;
    lua_pushlightuserdata(L, &anchorsKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    return true;
}

}  // namespace

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_Anchors__1anchor(JNIEnv* env, jclass,
                                                                      jobject handle) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkOperands(env, L, 1) || !checkRoom(env, L, 2) ||
        !pushAnchors(env, L)) {
        return LUA_NOREF;
    }
    // luaL_ref sets a raw integer key: it allocates at most, and runs no collection step.
    lua_insert(L, -2);
    int reference = luaL_ref(L, -2);
    lua_settop(L, -2);
    return reference;
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_Anchors__1pushAnchored(JNIEnv* env, jclass,
                                                                            jobject handle,
                                                                            jint reference) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 2) || !pushAnchors(env, L)) return;
    lua_rawgeti(L, -1, reference);
    lua_remove(L, -2);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_Anchors__1release(JNIEnv* env, jclass,
                                                                       jobject handle,
                                                                       jint reference) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || reference <= 0 || !checkRoom(env, L, 2) || !pushAnchors(env, L)) return;
    luaL_unref(L, -1, reference);
    lua_settop(L, -2);
}
