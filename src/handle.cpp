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
    StateData* data = stateData(L);
    // A memory error raised now would escape to Java: nothing fails until a protected
    // call says otherwise.
    data->mayFail = false;
    if (data->record != nullptr) {
        data->env = env;
        *data->record = env;
        return L;
    }
    return pushJNIEnv(env, L) ? L : nullptr;
}

JNIEnv* getEnvFromState(lua_State* L) { return stateData(L)->env; }

jlong handlePeer(JNIEnv* env, jobject handle) { return env->GetLongField(handle, peerField); }

void setHandlePeer(JNIEnv* env, jobject handle, jlong peer) {
    env->SetLongField(handle, peerField, peer);
}

jobject makeHandle(JNIEnv* env, lua_State* L) {
    jobject handle = env->AllocObject(cptrClass.load());
    if (handle == nullptr) return nullptr;
    // Sign-extend the address, so that it reads back exactly on any pointer width.
    auto address = static_cast<jlong>(reinterpret_cast<std::intptr_t>(L));
    env->SetLongField(handle, peerField, address);
    return handle;
}
