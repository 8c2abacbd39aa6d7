// Installation of the velmora module in a state, and the process-wide references to
// the Java classes that the bridge calls.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/bridge.h"

jclass velmora_api_class = nullptr;
jclass java_function_class = nullptr;
jmethodID java_function_method = nullptr;
jclass throwable_class = nullptr;
jmethodID get_message_method = nullptr;
jclass java_lang_class = nullptr;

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
    {"bindClass", javaBindClass},
    {"new", javaNew},
    {"newInstance", javaNewInstance},
    {"loadLib", javaLoadLib},
    {"createProxy", createProxy},
    {"iterate", javaIterate},
    {"exception", javaException},
    {"instanceOf", javaInstanceOf},
};

void installModule(lua_State* L, jint stateIndex) {
    // The registry's entry mirrors the index for scripts that look; the bridge trusts
    // the state's data alone.
    lua_pushstring(L, kStateIndexKey);
    lua_pushnumber(L, stateIndex);
    lua_rawset(L, LUA_REGISTRYINDEX);
    StateData* data = stateData(L);
    data->stateIndex = stateIndex;
    data->hasStateIndex = true;
    lua_createtable(L, 0, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "velmora");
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

// Without these classes no script can reach Java: the process ends.
[[noreturn]] void failBinding(const char* line) {
    std::fwrite(line, 1, std::strlen(line), stderr);
    std::exit(1);
}

// A lookup that failed because a class or method is missing (a LinkageError) ends the
// process. One that failed for another reason, such as a Java stack too deep for class
// loading, is no missing class: its exception stays pending for the caller, and a
// later velmora_open binds what is still unbound.
bool lookupFailed(JNIEnv* env, const char* line) {
    jthrowable pending = env->ExceptionOccurred();
    if (pending == nullptr) failBinding(line);
    env->ExceptionClear();
    jclass linkageError = env->FindClass("java/lang/LinkageError");
    bool missing = linkageError != nullptr && env->IsInstanceOf(pending, linkageError);
    if (linkageError == nullptr) env->ExceptionClear();
    if (missing) failBinding(line);
    env->DeleteLocalRef(linkageError);
    env->Throw(pending);
    env->DeleteLocalRef(pending);
    return false;
}

bool holdClass(JNIEnv* env, jclass& held, const char* name, const char* notFound,
               const char* notHeld) {
    if (held != nullptr) return true;
    jclass local = env->FindClass(name);
    if (local == nullptr) return lookupFailed(env, notFound);
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) failBinding(notHeld);
    held = global;
    return true;
}

bool findMethod(JNIEnv* env, jmethodID& found, jclass cls, const char* name,
                const char* signature, const char* notFound) {
    if (found != nullptr) return true;
    jmethodID method = env->GetMethodID(cls, name, signature);
    if (method == nullptr) return lookupFailed(env, notFound);
    found = method;
    return true;
}

// Binds each reference that is still unbound, in order; false, with the exception
// pending, when a lookup failed without a class or method being missing.
bool bindCachedReferences(JNIEnv* env) {
    if (!holdClass(env, velmora_api_class, "org/tarnwickgroup/velmora/VelmoraAPI",
                   "Could not find VelmoraAPI class\n", "Could not bind to VelmoraAPI class\n") ||
        !holdClass(env, java_function_class, "org/tarnwickgroup/velmora/JavaFunction",
                   "Could not find JavaFunction interface\n",
                   "Could not bind to JavaFunction interface\n") ||
        !findMethod(env, java_function_method, java_function_class, "execute", "()I",
                    "Could not find <execute> method in JavaFunction\n") ||
        !holdClass(env, throwable_class, "java/lang/Throwable",
                   "Error. Couldn't bind java class java.lang.Throwable\n",
                   "Error. Couldn't bind java class java.lang.Throwable\n") ||
        !findMethod(env, get_message_method, throwable_class, "getMessage", "()Ljava/lang/String;",
                    "Could not find <getMessage> method in java.lang.Throwable\n") ||
        !holdClass(env, java_lang_class, "java/lang/Class",
                   "Error. Coundn't bind java class java.lang.Class\n",
                   "Error. Coundn't bind java class java.lang.Class\n")) {
        return false;
    }
    bindCallbackTargets(env);
    return true;
}

// States may be opened on several threads at once; the references are bound under
// the lock and read without synchronisation once bound.
std::mutex bindingReferences;
std::atomic<bool> referencesBound{false};

bool bindOnce(JNIEnv* env) {
    if (referencesBound.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(bindingReferences);
    if (referencesBound.load(std::memory_order_relaxed)) return true;
    if (!bindCachedReferences(env)) return false;
    referencesBound.store(true, std::memory_order_release);
    return true;
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState_velmora_1open(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint stateIndex) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    bool installed = protect(env, L, 0, 0, [stateIndex](lua_State* S) {
        installModule(S, stateIndex);
        keepJavaNames(S);
        keepJavaExceptions(S);
        return 0;
    });
    if (!installed) return;
    if (!bindOnce(env)) return;
    pushJNIEnv(env, L);
}
