// Natives of LuaLimits: the limits of sandboxed states, and the refusal of binary chunks
// for any state. The natives that other Java threads call while the state runs (interrupt
// and the counters) take the address of the limits, never the state's handle.
#include <cstdint>
#include <new>

#include "org_tarnwickgroup_velmora_LuaLimits.h"
#include "sandbox/sandbox.h"

namespace {

// Sets up, resets and reads the limits of a Lua state through one Limits object, which is created
// on first request and hangs off the state's StateData. Java gets its address as a jlong and hands
// it back to the natives that take a peer, while the others find the state from its handle.
// Sandboxing fills in the limits, opens the libraries and arms the count hook; rearming then
// clears the counters and flags between runs. Freeing deletes the object, so it must come after
// the last use of both the peer and the state's limits.
Limits* limitsAt(jlong peer) { return reinterpret_cast<Limits*>(static_cast<std::intptr_t>(peer)); }

}  // namespace

JNIEXPORT jlong JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1limits(JNIEnv* env, jclass,
                                                                          jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    StateData* data = stateData(L);
    // Created once: later calls return the same address, so a peer that Java already holds stays
    // valid.
    if (data->limits == nullptr) {
        data->limits = new (std::nothrow) Limits();
        if (data->limits == nullptr) {
            throwJava(env, "java/lang/OutOfMemoryError",
                      "not enough memory for the limits of a state");
            return 0;
        }
    }
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(data->limits));
} catch (...) {
    // A C++ exception must not unwind into the JVM, so each native ends in a handler like this
    // one.
    return jniEntryFailed<jlong>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1sandbox(JNIEnv* env, jclass cls,
                                                                          jobject handle,
                                                                          jlong memoryLimit,
                                                                          jlong instructionLimit,
                                                                          jint libraries) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !bindLimitsReferences(env, cls)) return;
    Limits* limits = limitsOf(L);
    // The limits are stored before the libraries open, so they are already in place while that
    // code runs.
    limits->refuseBinary = true;
    limits->budget = instructionLimit;
    limits->sandboxed = true;
    stateData(L)->limit = static_cast<std::size_t>(memoryLimit);
#ifdef LUAJIT_VERSION
    // Compiled code runs no hooks: a sandbox runs on LuaJIT's interpreter, which counts.
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
#endif
    auto requested = static_cast<unsigned>(libraries);
    // Opening libraries allocates and can raise a Lua error, which needs a protected call around
    // it. On failure the hook is not armed here, although the state is already marked as
    // sandboxed.
    if (!protect(env, L, 0, 0, [requested](lua_State* S) {
            openSandboxLibraries(S, requested);
            return 0;
        })) {
        return;
    }
    armCountHook(L, limits);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1refuseBinaryChunks(
    JNIEnv* env, jclass, jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    limitsOf(L)->refuseBinary = true;
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1rearm(JNIEnv* env, jclass,
                                                                        jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    Limits* limits = limitsOf(L);
    // The budget is left as it was, so the count starts again from zero against the same number.
    limits->used.store(0);
    limits->tripped.store(static_cast<int>(Trip::None));
    limits->interrupted.store(false);
    limits->memoryRefused.store(false);
    if (limits->sandboxed) armCountHook(L, limits);
    // A run that failed for memory leaves its garbage, which the collector's threshold may
    // not reach before the limit refuses the next run's first allocations.
    StateData* data = stateData(L);
    // With a limit of 1000000, a use of 400000 returns here, while 500000 or more runs a full
    // collection. A limit of 0 skips it.
    if (data->limit == 0 || data->used < data->limit / 2) return;
    protect(env, L, 0, 0, [](lua_State* S) {
        lua_gc(S, LUA_GCCOLLECT, 0);
        return 0;
    });
    // Taken after the collection, so it records what survived.
    limits->collectedAt = data->used;
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jlong JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1memoryUsed(JNIEnv* env, jclass,
                                                                              jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    return static_cast<jlong>(stateData(L)->used);
} catch (...) {
    return jniEntryFailed<jlong>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1interrupt(JNIEnv* env, jclass,
                                                                            jlong peer) try {
    // Only sets an atomic flag, which stays set until a rearm clears it.
    limitsAt(peer)->interrupted.store(true);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jlong JNICALL
Java_org_tarnwickgroup_velmora_LuaLimits__1instructionsUsed(JNIEnv* env, jclass, jlong peer) try {
    return limitsAt(peer)->used.load();
} catch (...) {
    return jniEntryFailed<jlong>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1tripped(JNIEnv* env, jclass,
                                                                          jlong peer) try {
    const Limits* limits = limitsAt(peer);
    int trip = limits->tripped.load();
    // A recorded trip takes precedence: a refused allocation is reported as Trip::Memory only when
    // nothing else tripped, and the stored value is left unchanged.
    if (trip == static_cast<int>(Trip::None) && limits->memoryRefused.load()) {
        trip = static_cast<int>(Trip::Memory);
    }
    return trip;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaLimits__1free(JNIEnv* env, jclass,
                                                                       jlong peer) try {
    // Deleting a peer of 0 does nothing; any other peer may be passed only once.
    delete limitsAt(peer);
} catch (...) {
    return jniEntryFailed<void>(env);
}
