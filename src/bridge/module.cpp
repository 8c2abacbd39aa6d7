// Installation of the velmora module in a state, and the process-wide references to
// the Java classes that the bridge calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "velmora.h"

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
};

void installModule(lua_State* L, jint stateIndex) {
    lua_pushstring(L, "VelmoraStateIndex");
    lua_pushnumber(L, stateIndex);
    lua_settable(L, LUA_REGISTRYINDEX);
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

jclass holdClass(JNIEnv* env, const char* name, const char* notFound, const char* notHeld) {
    jclass local = env->FindClass(name);
    if (local == nullptr) failBinding(notFound);
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) failBinding(notHeld);
    return global;
}

jmethodID findMethod(JNIEnv* env, jclass cls, const char* name, const char* signature,
                     const char* notFound) {
    jmethodID method = env->GetMethodID(cls, name, signature);
    if (method == nullptr) failBinding(notFound);
    return method;
}

void bindCachedReferences(JNIEnv* env, jobject handle) {
    velmora_api_class = holdClass(env, "org/tarnwickgroup/velmora/VelmoraAPI",
                                  "Could not find VelmoraAPI class\n",
                                  "Could not bind to VelmoraAPI class\n");
    java_function_class = holdClass(env, "org/tarnwickgroup/velmora/JavaFunction",
                                    "Could not find JavaFunction interface\n",
                                    "Could not bind to JavaFunction interface\n");
    java_function_method = findMethod(env, java_function_class, "execute", "()I",
                                      "Could not find <execute> method in JavaFunction\n");
    throwable_class = holdClass(env, "java/lang/Throwable",
                                "Error. Couldn't bind java class java.lang.Throwable\n",
                                "Error. Couldn't bind java class java.lang.Throwable\n");
    get_message_method =
        findMethod(env, throwable_class, "getMessage", "()Ljava/lang/String;",
                   "Could not find <getMessage> method in java.lang.Throwable\n");
    java_lang_class = holdClass(env, "java/lang/Class",
                                "Error. Coundn't bind java class java.lang.Class\n",
                                "Error. Coundn't bind java class java.lang.Class\n");
    bindCallbackTargets(env, handle);
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState_velmora_1open(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint stateIndex) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    bool installed = protect(env, L, 0, 0, [env, handle, stateIndex](lua_State* S) {
        installModule(S, stateIndex);
        keepStateHandle(S, env, handle);
        keepJavaNames(S);
        return 0;
    });
    if (!installed) return;
    // States may be opened on several threads at once; the references are bound once
    // and read without synchronisation afterwards.
    static std::once_flag bound;
    std::call_once(bound, bindCachedReferences, env, handle);
    pushJNIEnv(env, L);
}
