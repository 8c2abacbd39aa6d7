// Handles (CPtr) and the environment record that lets functions called by Lua find
// the JNI environment of the thread running the state.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "velmora.h"

namespace {

const char kEnvKey[] = "__JNIEnv";
const char kCPtrClass[] = "org/tarnwickgroup/velmora/CPtr";

// The library is bound to one LuaState and so to one CPtr class: its field
// identifier stays valid for every handle (and subclass). Published by the class
// reference, which is written last.
jfieldID peerField;
std::atomic<jclass> cptrClass{nullptr};
std::mutex bindingHandleClass;

// A record is a userdata exactly one pointer wide without a metatable; anything
// else under the reserved key (only code that writes the registry can put it there)
// is replaced rather than written into.
bool isRecord(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(JNIEnv*)) {
        return false;
    }
    if (lua_getmetatable(L, index)) {
        lua_settop(L, -2);
        return false;
    }
    return true;
}

// Its address keys a second registry entry for the record: a light-userdata key is
// read without hashing a string, which the refresh at every native entry would pay.
char recordAliasKey;

void pushRecordAlias(lua_State* L) {
    lua_pushlightuserdata(L, &recordAliasKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

int storeNewRecord(lua_State* L) {
    auto* env = static_cast<JNIEnv*>(lua_touserdata(L, 1));
    lua_pushstring(L, kEnvKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (isRecord(L, -1)) {
        *static_cast<JNIEnv**>(lua_touserdata(L, -1)) = env;
    } else {
        lua_settop(L, -2);
        *static_cast<JNIEnv**>(lua_newuserdata(L, sizeof(JNIEnv*))) = env;
        lua_pushstring(L, kEnvKey);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_pushlightuserdata(L, &recordAliasKey);
    lua_insert(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// Pushes the value under the record's key, read raw. Without a metatable on the
// registry lua_getfield is a raw read that allocates nothing once the key is interned.
void pushRecordValue(lua_State* L) {
    if (lua_getmetatable(L, LUA_REGISTRYINDEX)) {
        lua_settop(L, -2);
        lua_pushstring(L, kEnvKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
    } else {
        lua_getfield(L, LUA_REGISTRYINDEX, kEnvKey);
    }
}

}  // namespace

bool pushJNIEnv(JNIEnv* env, lua_State* L) {
    // Fast path: reading the record through its alias neither allocates nor runs the
    // collector, so the environment is in place before anything can run a finaliser.
    pushRecordAlias(L);
    if (isRecord(L, -1)) {
        *static_cast<JNIEnv**>(lua_touserdata(L, -1)) = env;
        lua_settop(L, -2);
        return true;
    }
    lua_settop(L, -2);
    // First entry (or a registry that a script changed): making the record allocates
    // and so may run finalisers, which may raise; do it under protection.
    RunningState running(L);
    int status = lua_cpcall(L, storeNewRecord, env);
    if (status != 0) {
        throwLuaError(env, L, status);
        return false;
    }
    return true;
}

bool bindHandleClass(JNIEnv* env) {
    std::lock_guard<std::mutex> lock(bindingHandleClass);
    if (cptrClass.load() != nullptr) return true;
    jclass local = env->FindClass(kCPtrClass);
    if (local == nullptr) return false;
    jfieldID field = env->GetFieldID(local, "peer", "J");
    auto global = field == nullptr ? nullptr : static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) return false;
    peerField = field;
    cptrClass.store(global);
    return true;
}

thread_local const RunningState* RunningState::innermost_ = nullptr;

bool isRunningOnThisThread(lua_State* L) {
    const void* registry = lua_topointer(L, LUA_REGISTRYINDEX);
    for (const RunningState* running = RunningState::innermost_; running != nullptr;
         running = running->outer_) {
        if (running->registry_ == registry) return true;
    }
    return false;
}

lua_State* getStateFromCPtr(JNIEnv* env, jobject handle) {
    auto address = static_cast<std::intptr_t>(env->GetLongField(handle, peerField));
    auto* L = reinterpret_cast<lua_State*>(address);
    return pushJNIEnv(env, L) ? L : nullptr;
}

JNIEnv* getEnvFromState(lua_State* L) {
    pushRecordAlias(L);
    if (!isRecord(L, -1)) {
        lua_settop(L, -2);
        pushRecordValue(L);
    }
    JNIEnv* env = isRecord(L, -1) ? *static_cast<JNIEnv**>(lua_touserdata(L, -1)) : nullptr;
    lua_settop(L, -2);
    return env;
}

jobject makeHandle(JNIEnv* env, lua_State* L) {
    jobject handle = env->AllocObject(cptrClass.load());
    if (handle == nullptr) return nullptr;
    // Sign-extend the address, so that it reads back exactly on any pointer width.
    auto address = static_cast<jlong>(reinterpret_cast<std::intptr_t>(L));
    env->SetLongField(handle, peerField, address);
    return handle;
}
