// Handles (CPtr) and the environment record that lets functions called by Lua find
// the JNI environment of the thread running the state.
#include <cstdint>

#include "velmora.h"

namespace {

const char kEnvKey[] = "__JNIEnv";

// Makes the record under its key, or takes the one there, and lets the state's data
// point at its block. A value under the key that is not a record (only code that writes
// the registry can put one there) is replaced rather than written into.
int storeNewRecord(lua_State* L) {
    auto* env = static_cast<JNIEnv*>(lua_touserdata(L, 1));
    StateData* data = stateData(L);
    lua_pushstring(L, kEnvKey);
    auto* block = static_cast<JNIEnv**>(lua_newuserdata(L, sizeof(JNIEnv*)));
    *block = env;
    lua_rawset(L, LUA_REGISTRYINDEX);
    data->record = block;
    data->recordAllocation = userdataAllocation(block);
    return 0;
}

}  // namespace

bool pushJNIEnv(JNIEnv* env, lua_State* L) {
    StateData* data = stateData(L);
    setRunningEnv(data, env);
    if (data->record != nullptr) return true;
    // First entry, or the record was collected after a script took it out of the
    // registry: making it allocates and so may run finalisers, which may raise.
    RunningState running(L);
    int status = lua_cpcall(L, storeNewRecord, env);
    if (status != 0) {
        throwLuaError(env, L, status);
        return false;
    }
    return true;
}

JNIEnv* getEnvFromState(lua_State* L) { return stateData(L)->env; }

jlong handlePeer(JNIEnv* env, jobject handle) { return env->GetLongField(handle, cptr_peer_field); }

void setHandlePeer(JNIEnv* env, jobject handle, jlong peer) {
    env->SetLongField(handle, cptr_peer_field, peer);
}

jobject makeHandle(JNIEnv* env, lua_State* L) {
    jobject handle = env->AllocObject(cptr_class);
    if (handle == nullptr) return nullptr;
    // Sign-extend the address, so that it reads back exactly on any pointer width.
    auto address = static_cast<jlong>(reinterpret_cast<std::intptr_t>(L));
    env->SetLongField(handle, cptr_peer_field, address);
    return handle;
}
