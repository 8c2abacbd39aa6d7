// Installation of the velmora module in a state: the state index, the module table and the
// stores that the bridge keeps per state.
#include <cstring>

#include "bridge/bridge.h"

namespace {

struct Field {
    const char* key;
    const char* value;
};

const Field kDescription[] = {
    {"_COPYRIGHT", "Copyright (C) 2026 The Velmora authors"},
    {"_DESCRIPTION", "Velmora is a script tool for Java"},
    {"_NAME", "Velmora"},
    {"_VERSION", "1.1"},
};

const luaL_Reg kFunctions[] = {
    {"bindClass", guarded<javaBindClass>},     {"new", guarded<javaNew>},
    {"newInstance", guarded<javaNewInstance>}, {"loadLib", guarded<javaLoadLib>},
    {"createProxy", guarded<createProxy>},     {"iterate", guarded<javaIterate>},
    {"exception", guarded<javaException>},     {"instanceOf", guarded<javaInstanceOf>},
};

// Needs a few free stack slots and leaves the stack as it found it. Running it again on the same
// state overwrites the index and puts a fresh table in the global, dropping whatever a script had
// added to the old one.
void installModule(lua_State* L, jint stateIndex) {
    // The registry's entry mirrors the index for scripts that look; the bridge trusts
    // the state's data alone.
    lua_pushstring(L, kStateIndexKey);
    lua_pushnumber(L, stateIndex);
    lua_rawset(L, LUA_REGISTRYINDEX);
    StateData* data = stateData(L);
    data->stateIndex = stateIndex;
    // proxyToString reads this flag: until it is set, a proxy's tostring gives its address instead
    // of calling Java.
    data->hasStateIndex = true;
    lua_createtable(L, 0, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "velmora");
    // lua_setfield popped the table, so it is fetched back to sit at -2 below each key and at -3
    // once the value is pushed, where lua_settable expects it.
    lua_getfield(L, LUA_GLOBALSINDEX, "velmora");
    for (const Field& field : kDescription) {
        lua_pushlstring(L, field.key, std::strlen(field.key));
        lua_pushlstring(L, field.value, std::strlen(field.value));
        lua_settable(L, -3);
    }
    for (const luaL_Reg& function : kFunctions) {
        lua_pushstring(L, function.name);
        lua_pushcclosure(L, function.func, 0);
        lua_settable(L, -3);
    }
    lua_settop(L, -2);
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState_velmora_1open(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint stateIndex) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    // Creating tables and strings can raise a Lua error, which must not unwind through the JNI
    // frame, so all the Lua work runs inside protect.
    bool installed = protect(env, L, 0, 0, [stateIndex](lua_State* S) {
        installModule(S, stateIndex);
        keepJavaNames(S);
        keepJavaExceptions(S);
        return 0;
    });
    if (!installed) return;
    if (!bindBridgeReferences(env)) return;
    // Reached only when both the installation and the binding of references have succeeded.
    pushJNIEnv(env, L);
} catch (...) {
    return jniEntryFailed<void>(env);
}
