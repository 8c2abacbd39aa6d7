// Natives that load and run chunks, call functions on the stack and open the
// standard libraries.
#include <algorithm>
#include <cstddef>

#include "natives/natives.h"
#include "sandbox/sandbox.h"

namespace {

// Runs a loader under the trampoline: luaL_loadfile pushes the chunk name before the
// parser's own protection starts, and LuaJIT's lua_load takes a collection step after
// its protection ends, so a finaliser could raise in either; its error becomes the
// load's, as when it raises inside the parser. Leaves one value, the chunk or the error,
// and gives the status, or -1 with a LuaException pending when the call cannot begin.
template <typename Loader>
int loadProtected(JNIEnv* env, lua_State* L, Loader&& load) {
    int status = 0;
    int outcome = protectStatus(env, L, 0, 1, [&status, &load](lua_State* S) {
        status = load(S);
        return 1;
    });
    return outcome == 0 ? status : outcome;
}

int loadFile(JNIEnv* env, lua_State* L, const char* fileName) {
    return loadProtected(env, L, [fileName](lua_State* S) { return luaL_loadfile(S, fileName); });
}

// luaL_loadstring with the text's length: the chunk is the whole text, and its name the
// text up to a zero byte, as in C.
int loadString(JNIEnv* env, lua_State* L, const UtfChars& chunk) {
    return loadProtected(env, L, [&chunk](lua_State* S) {
        return luaL_loadbuffer(S, chunk.get(), chunk.size(), chunk.get());
    });
}

// Text that the C library reads as a zero-terminated string must hold no zero byte;
// otherwise IllegalArgumentException. False too when the text could not be made.
bool checkCString(JNIEnv* env, const UtfChars& text, const char* what) {
    if (text.get() == nullptr) return false;
    if (!text.hasNul()) return true;
    return throwIllegalArgument(env, "%s cannot hold a NUL character", what);
}

// The calling natives need the function and its arguments on the stack, and room for
// the results, which replace them; on a coroutine, the trampoline and a copy of the
// message handler take two slots more.
bool checkCall(JNIEnv* env, lua_State* L, int nargs, int nresults) {
    if (nargs < 0 || nargs >= lua_gettop(L) || nresults < LUA_MULTRET) {
        throwIllegalArgument(env, "the stack must hold the function and its arguments");
        return false;
    }
    int extra = std::min(nresults, LUAI_MAXCSTACK) - nargs + 2;
    return extra <= 0 || checkRoom(env, L, extra);
}

// An opener runs as a Lua function with the library's name as its argument, the way
// luaL_openlibs calls it; the trampoline keeps its errors from escaping.
void openLibrary(JNIEnv* env, jobject handle, lua_CFunction opener, const char* name) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    struct Library {
        lua_CFunction opener;
        const char* name;
    } library{opener, name};
    protect(env, L, 0, 0, [&library](lua_State* S) {
        lua_pushcclosure(S, library.opener, 0);
        lua_pushstring(S, library.name);
        lua_call(S, 1, 0);
        if (library.opener == luaopen_base) {
            guardBaseLibrary(S);
            guardUnpack(S);
        }
        if (library.opener == luaopen_string) guardStringLibrary(S);
        if (library.opener == luaopen_table) guardTableLibrary(S);
        if (library.opener == luaopen_debug) guardDebugLibrary(S);
        if (library.opener == luaopen_package) guardPackageLibrary(S);
        return 0;
    });
}

}  // namespace

int callFromJava(JNIEnv* env, lua_State* L, int nargs, int nresults, int handler) {
    StateData* data = stateData(L);
    if (data->main == L) {
        int status;
        {
            RunningState running(data);
            if (!checkStackToEnterLua(env, running)) {
                lua_settop(L, -(nargs + 2));
                return LUA_ERRRUN;
            }
            MayFail mayFail(data);
            status = lua_pcall(L, nargs, nresults, handler);
        }
        return status == 0 ? 0 : reportedStatus(L, status);
    }
    if (!checkStackToEnterLua(env)) {
        lua_settop(L, -(nargs + 2));
        return LUA_ERRRUN;
    }
    int operands = nargs + 1;
    if (handler != 0) {
        lua_pushvalue(L, handler);
        lua_insert(L, -(operands + 1));
        ++operands;
    }
    int status = LUA_ERRRUN;
    bool hasHandler = handler != 0;
    protect(env, L, operands, LUA_MULTRET, [&status, nargs, nresults, hasHandler](lua_State* S) {
        status = reportedStatus(S, lua_pcall(S, nargs, nresults, hasHandler ? 1 : 0));
        if (hasHandler) lua_remove(S, 1);
        return lua_gettop(S);
    });
    return status;
}

int doLoaded(JNIEnv* env, lua_State* L, int loadStatus) {
    if (loadStatus != 0) return 1;
    return callFromJava(env, L, 0, LUA_MULTRET, 0) != 0 ? 1 : 0;
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LloadString(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jstring chunk) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return 0;
    UtfChars chars(env, chunk);
    if (chars.get() == nullptr) return 0;
    return loadString(env, L, chars);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LloadBuffer(
    JNIEnv* env, jclass, jobject handle, jbyteArray buffer, jlong size, jstring name) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return 0;
    if (size < 0 || size > env->GetArrayLength(buffer)) {
        throwIndexOutOfBounds(env, "buffer size must lie between 0 and the array's length");
        return 0;
    }
    UtfChars chunkName(env, name);
    if (!checkCString(env, chunkName, "a chunk name")) return 0;
    ByteElements bytes(env, buffer, static_cast<std::size_t>(size));
    if (bytes.get() == nullptr) return 0;
    return loadProtected(env, L, [&bytes, size, &chunkName](lua_State* S) {
        return luaL_loadbuffer(S, bytes.get(), static_cast<std::size_t>(size), chunkName.get());
    });
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LloadFile(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jstring fileName) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    UtfChars chars(env, fileName);
    if (!checkCString(env, chars, "a file name")) return 0;
    return loadFile(env, L, chars.get());
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LdoString(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jstring chunk) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return 0;
    int status;
    {
        UtfChars chars(env, chunk);
        if (chars.get() == nullptr) return 0;
        status = loadString(env, L, chars);
    }
    return status < 0 ? 0 : doLoaded(env, L, status);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LdoFile(JNIEnv* env, jclass,
                                                                         jobject handle,
                                                                         jstring fileName) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    UtfChars chars(env, fileName);
    if (!checkCString(env, chars, "a file name")) return 0;
    int status = loadFile(env, L, chars.get());
    return status < 0 ? 0 : doLoaded(env, L, status);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pcall(JNIEnv* env, jclass,
                                                                       jobject handle, jint nargs,
                                                                       jint nresults,
                                                                       jint errfunc) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkCall(env, L, nargs, nresults)) return 0;
    // The handler must be a stack slot: lua_pcall keeps it as an offset into the stack.
    if (errfunc != 0 && !checkStackSlot(env, L, errfunc)) return 0;
    return callFromJava(env, L, nargs, nresults, errfunc == 0 ? 0 : absoluteIndex(L, errfunc));
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1call(JNIEnv* env, jclass,
                                                                      jobject handle, jint nargs,
                                                                      jint nresults) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkCall(env, L, nargs, nresults)) return;
    // The function and its arguments become the trampoline's stack; it calls them
    // there, and the results land where the function stood.
    protect(env, L, nargs + 1, nresults, [nargs, nresults](lua_State* S) {
        lua_call(S, nargs, nresults);
        return lua_gettop(S);
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openLibs(JNIEnv* env, jclass,
                                                                          jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    protect(env, L, 0, 0, [](lua_State* S) {
        luaL_openlibs(S);
        guardBaseLibrary(S);
        guardUnpack(S);
        guardStringLibrary(S);
        guardTableLibrary(S);
        guardDebugLibrary(S);
        guardPackageLibrary(S);
        return 0;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openBase(JNIEnv* env, jclass,
                                                                          jobject handle) try {
    openLibrary(env, handle, luaopen_base, "");
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openPackage(JNIEnv* env, jclass,
                                                                             jobject handle) try {
    openLibrary(env, handle, luaopen_package, LUA_LOADLIBNAME);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openTable(JNIEnv* env, jclass,
                                                                           jobject handle) try {
    openLibrary(env, handle, luaopen_table, LUA_TABLIBNAME);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openIo(JNIEnv* env, jclass,
                                                                        jobject handle) try {
    openLibrary(env, handle, luaopen_io, LUA_IOLIBNAME);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openOs(JNIEnv* env, jclass,
                                                                        jobject handle) try {
    openLibrary(env, handle, luaopen_os, LUA_OSLIBNAME);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openString(JNIEnv* env, jclass,
                                                                            jobject handle) try {
    openLibrary(env, handle, luaopen_string, LUA_STRLIBNAME);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openMath(JNIEnv* env, jclass,
                                                                          jobject handle) try {
    openLibrary(env, handle, luaopen_math, LUA_MATHLIBNAME);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1openDebug(JNIEnv* env, jclass,
                                                                           jobject handle) try {
    openLibrary(env, handle, luaopen_debug, LUA_DBLIBNAME);
} catch (...) {
    return jniEntryFailed<void>(env);
}
