// Natives that raise errors, resume and yield coroutines and drive the collector.
#include <cstring>

#include "natives/natives.h"

namespace {

const char kYieldAcrossBoundary[] = "attempt to yield across metamethod/C-call boundary";
const char kYieldOutsideCoroutine[] = "attempt to yield from outside a coroutine";

// Whether the function at `level` was entered by a plain call from the Lua function
// above it: a metamethod, a call from C (pcall, a library function) or the iterator
// call of a generic for cross a C boundary that lua_yield cannot cross.
bool calledPlainlyFromLua(lua_State* L, int level) {
    lua_Debug callee;
    lua_Debug caller;
    if (!lua_getstack(L, level, &callee) || !lua_getstack(L, level + 1, &caller)) return false;
    lua_getinfo(L, "n", &callee);
    lua_getinfo(L, "S", &caller);
    bool callerIsLua =
        std::strcmp(caller.what, "Lua") == 0 || std::strcmp(caller.what, "main") == 0;
    bool namedCall = callee.namewhat != nullptr && callee.namewhat[0] != '\0';
    bool forIterator = callee.name != nullptr && std::strcmp(callee.name, "(for generator)") == 0;
    return callerIsLua && namedCall && !forIterator;
}

// The message for a yield that cannot be made, or null when it looks sound: the thread
// runs the innermost Java function that Lua called, it is a coroutine, the function is a
// C function called from Lua (a C function that is the coroutine's body could not be
// resumed), and every frame down to the coroutine's body was entered by a plain call from
// Lua. A hook can fire on a call instruction, where the debug interface names the hook
// function like a callee, so no yield is taken while any hook is set. The yield itself is
// made by the function's C side once Java has returned, where the interpreter raises its
// own error for any case that these tests let through.
const char* yieldRefusal(lua_State* L) {
    lua_Debug ar;
    if (!lua_getstack(L, 0, &ar) || stateData(L)->functionThread != L) {
        return kYieldOutsideCoroutine;
    }
    if (isMainThread(L) || lua_status(L) != 0) return kYieldAcrossBoundary;
    lua_getinfo(L, "S", &ar);
    if (std::strcmp(ar.what, "C") != 0 || lua_gethookmask(L) != 0 || !lua_getstack(L, 1, &ar)) {
        return kYieldAcrossBoundary;
    }
    for (int level = 0; lua_getstack(L, level + 1, &ar); ++level) {
        if (!calledPlainlyFromLua(L, level)) return kYieldAcrossBoundary;
    }
    return nullptr;
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1error(JNIEnv* env, jclass,
                                                                       jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkOperands(env, L, 1)) return;
    throwLuaError(env, L, LUA_ERRRUN);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1status(JNIEnv* env, jclass,
                                                                        jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    return lua_status(L);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1resume(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint nargs) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return 0;
    // The main thread is no coroutine: a yield would leave it suspended, and every
    // later call on it broken.
    if (isMainThread(L)) {
        throwIllegalArgument(
            env, "the main thread of a Lua state is no coroutine and cannot be resumed");
        return 0;
    }
    // A coroutine that starts needs its body below the arguments.
    lua_Debug ar;
    bool starts = lua_status(L) == 0 && !lua_getstack(L, 0, &ar);
    if (nargs < 0 || nargs > lua_gettop(L) - (starts ? 1 : 0)) {
        throwIllegalArgument(
            env, "the stack must hold the coroutine's arguments, and its body when it starts");
        return 0;
    }
    RunningState running(L);
    if (!checkStackToEnterLua(env, running)) return 0;
    // A coroutine that runs or has died gets the interpreter's own message, made before
    // its protection starts: no memory may be refused then.
    bool resumable = lua_status(L) == LUA_YIELD || starts;
    if (!resumable) return lua_resume(L, nargs);
    MayFail mayFail(L);
    return lua_resume(L, nargs);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1yield(JNIEnv* env, jclass,
                                                                       jobject handle,
                                                                       jint nresults) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return 0;
    if (nresults < 0) {
        throwIllegalArgument(env, "the yield count must not be negative");
        return 0;
    }
    if (!checkOperands(env, L, nresults)) return 0;
    if (const char* refusal = yieldRefusal(L)) {
        throwLuaException(env, refusal, LUA_ERRRUN);
        return 0;
    }
    StateData* data = stateData(L);
    data->yieldThread = L;
    data->yieldCount = nresults;
    return wire::kYielding;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1gc(JNIEnv* env, jclass,
                                                                    jobject handle, jint what,
                                                                    jint data) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    int result = 0;
    protect(env, L, 0, 0, [&result, what, data](lua_State* S) {
        result = lua_gc(S, what, data);
        return 0;
    });
    return result;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getGcCount(JNIEnv* env, jclass,
                                                                            jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    return lua_gc(L, LUA_GCCOUNT, 0);
} catch (...) {
    return jniEntryFailed<jint>(env);
}
