// Natives that create, derive, connect and close states and threads.
#include <dlfcn.h>

#include "velmora.h"

namespace {

// The Java VM loads this library without making its symbols global, so the
// interpreter's API would be invisible to Lua C modules loaded by `require`.
// Re-opening the interpreter's own library with RTLD_GLOBAL publishes it.
bool publishInterpreterSymbols() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&lua_newstate), &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD) != nullptr;
}

}  // namespace

JNIEXPORT jobject JNICALL Java_org_tarnwickgroup_velmora_LuaState__1open(JNIEnv* env, jclass) try {
    static const bool published = publishInterpreterSymbols();
    (void)published;
    if (!bindCoreReferences(env)) return nullptr;
    lua_State* L = newState();
    if (L == nullptr) {
        throwOutOfMemory(env, "not enough memory for a new Lua state");
        return nullptr;
    }
    StateData* data = stateData(L);
    jobject handle = makeHandle(env, L);
    data->mainHandle.reset(handle == nullptr ? nullptr : env->NewGlobalRef(handle));
    if (data->mainHandle == nullptr) {
        lua_close(L);
        deleteStateData(data);
        return nullptr;
    }
    return handle;
} catch (...) {
    return jniEntryFailed<jobject>(env);
}

// Gives the state its universe's lock, which callback.cpp suspends around the calls into Java
// that are not the bridge's own, and its runtime, which the calls of kept methods pass to Java.
JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1bindJava(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jobject lock,
                                                                          jobject runtime) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    if (lock_resume_apart_method == nullptr) {
        LocalRef<jclass> cls(env, env->GetObjectClass(lock));
        jmethodID suspend = env->GetMethodID(
            cls.get(), "suspendApart", "()Lorg/tarnwickgroup/velmora/UniverseLock$Suspension;");
        if (suspend == nullptr) return;
        jmethodID resume = env->GetMethodID(
            cls.get(), "resumeApart", "(Lorg/tarnwickgroup/velmora/UniverseLock$Suspension;)V");
        if (resume == nullptr) return;
        lock_suspend_apart_method = suspend;
        lock_resume_apart_method = resume;
    }
    StateData* data = stateData(L);
    jobject weakLock = env->NewWeakGlobalRef(lock);
    if (weakLock == nullptr) return;
    data->lock.reset(weakLock);
    // Without it, the calls of kept methods name the state by its index.
    data->runtime.reset(runtime == nullptr ? nullptr : env->NewWeakGlobalRef(runtime));
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jobject JNICALL Java_org_tarnwickgroup_velmora_LuaState__1newthread(JNIEnv* env, jclass,
                                                                              jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return nullptr;
    lua_State* thread = nullptr;
    if (!protect(env, L, 0, 1, [&thread](lua_State* S) {
            thread = lua_newthread(S);
            return 1;
        })) {
        return nullptr;
    }
    return makeHandle(env, thread);
} catch (...) {
    return jniEntryFailed<jobject>(env);
}

JNIEXPORT jobject JNICALL Java_org_tarnwickgroup_velmora_LuaState__1toThread(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index)) return nullptr;
    return makeHandle(env, lua_tothread(L, index));
} catch (...) {
    return jniEntryFailed<jobject>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1xmove(JNIEnv* env, jclass,
                                                                       jobject from, jobject to,
                                                                       jint count) try {
    lua_State* source = getStateFromCPtr(env, from);
    if (source == nullptr) return;
    lua_State* target = getStateFromCPtr(env, to);
    if (target == nullptr) return;
    if (count < 0 || count > lua_gettop(source)) {
        throwIllegalArgument(env,
                             "xmove count must lie between 0 and the height of the source stack");
        return;
    }
    if (!checkRoom(env, target, count)) return;
    lua_xmove(source, target, count);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1close(JNIEnv* env, jclass,
                                                                       jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    // Freeing a state while one of its functions runs would pull the stack from under
    // the running code. A coroutine that has yielded or died runs nothing.
    if (isRunningOnThisThread(L)) {
        throwIllegalState(env, "cannot close a Lua state while Lua code runs on it");
        return;
    }
    StateData* data = stateData(L);
    lua_close(L);
    deleteStateData(data);
} catch (...) {
    return jniEntryFailed<void>(env);
}

// Binds the state's call block to Java: the array receives the strings and objects passed
// with calls, and the direct buffer returned views the numbers and the answer.
JNIEXPORT jobject JNICALL Java_org_tarnwickgroup_velmora_LuaState__1bindCallBlock(
    JNIEnv* env, jclass, jobject handle, jobjectArray objects) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return nullptr;
    if (objects == nullptr || env->GetArrayLength(objects) < kMostPassedValues) {
        throwIllegalArgument(env, "the call block needs an array of %d objects", kMostPassedValues);
        return nullptr;
    }
    StateData* data = stateData(L);
    jobject buffer = env->NewDirectByteBuffer(&data->block, sizeof data->block);
    if (buffer == nullptr) return nullptr;
    auto global = static_cast<jobjectArray>(env->NewGlobalRef(objects));
    if (global == nullptr) return nullptr;
    data->passedObjects.reset(global);
    return buffer;
} catch (...) {
    return jniEntryFailed<jobject>(env);
}
