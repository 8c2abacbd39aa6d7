// Proxies as Java values in scripts: pushing them from Java, reading members,
// calling methods and calling Java functions.
#include <cstdio>
#include <cstring>

#include "velmora.h"

namespace {

const char kNotAJavaFunction[] = "Called Java object is not a JavaFunction\n";

// Calls a member callback with its name: the kept Java string, or else the text.
int callMember(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex,
               jobject object, const char* name, jstring keptName) {
    return keptName != nullptr ? callVelmora(L, env, callback, stateIndex, object, keptName)
                               : callVelmora(L, env, callback, stateIndex, object, name);
}

// The method-call closure: calls the method last looked up on argument 1. An index
// expression and the call that follows it are two events; the method name travels
// between them in the indexed proxy's own metatable.
int objectIndexReturn(lua_State* L) {
    int arguments = lua_gettop(L);
    int proxyTable = pushProxyTable(L);
    jint stateIndex = stateIndexOf(L);
    jobject object = proxyObject(L, 1, proxyTable, "Not a valid OO function call.");
    lua_getmetatable(L, 1);
    pushBridgeName(L, proxyTable, BridgeName::FunctionCalled);
    lua_rawget(L, -2);
    // Only a script writing into the metatable can leave a name without text there.
    const char* name = lua_tolstring(L, -1, nullptr);
    if (name == nullptr) raiseError(L, "Not a OO function call.");
    JNIEnv* env = requireEnv(L);
    jstring keptName = keptJavaName(L, env, proxyTable, name);
    // Nothing allocates between here and Java's copy of the text, so it stays valid
    // after the pop.
    lua_settop(L, arguments);
    return callMember(L, env, VelmoraCallback::ObjectIndex, stateIndex, object, name, keptName);
}

// Records the key at keyIndex as the method name of the proxy in slot 1 and pushes
// the method-call closure. The key is read again, since Java ran in between; when Java
// has taken it away, the lookup fails with badKey.
int pushMethod(lua_State* L, int keyIndex, const char* badKey) {
    size_t length = 0;
    const char* name = lua_tolstring(L, keyIndex, &length);
    if (name == nullptr) raiseError(L, badKey);
    int top = lua_gettop(L);
    if (!lua_getmetatable(L, 1)) raiseError(L, "Invalid MetaTable.");
    pushBridgeName(L, pushProxyTable(L), BridgeName::FunctionCalled);
    // The name is the text up to an embedded zero: the key itself when it has none.
    if (std::strlen(name) == length) {
        lua_pushvalue(L, keyIndex);
    } else {
        lua_pushstring(L, name);
    }
    lua_rawset(L, top + 1);
    lua_settop(L, top);
    lua_pushcclosure(L, objectIndexReturn, 0);
    return 1;
}

}  // namespace

int objectIndex(lua_State* L) {
    int keyIndex = lua_gettop(L);
    int proxyTable = pushProxyTable(L);
    jint stateIndex = stateIndexOf(L);
    const char* key = keyIndex == 0 ? nullptr : lua_tolstring(L, keyIndex, nullptr);
    if (key == nullptr) raiseError(L, "Invalid Function call.");
    jobject object = proxyObject(L, 1, proxyTable, "Not a valid Java Object.");
    JNIEnv* env = requireEnv(L);
    jstring keptKey = keptJavaName(L, env, proxyTable, key);
    lua_settop(L, keyIndex);
    int count = callMember(L, env, VelmoraCallback::CheckField, stateIndex, object, key, keptKey);
    return count != 0 ? count : pushMethod(L, keyIndex, "Invalid Function call.");
}

int classIndex(lua_State* L) {
    int arguments = lua_gettop(L);
    int proxyTable = pushProxyTable(L);
    jint stateIndex = stateIndexOf(L);
    jobject cls = proxyObject(L, 1, proxyTable, "Not a valid java class.");
    const char* key = arguments < 2 ? nullptr : lua_tolstring(L, 2, nullptr);
    if (key == nullptr) raiseError(L, "Not a valid field call.");
    JNIEnv* env = requireEnv(L);
    // Java receives it as a Class: any other object would break the VM's type safety.
    if (!isInstance(env, cls, java_lang_class)) raiseError(L, "Not a valid java class.");
    jstring keptKey = keptJavaName(L, env, proxyTable, key);
    lua_settop(L, arguments);
    int count = callMember(L, env, VelmoraCallback::ClassIndex, stateIndex, cls, key, keptKey);
    if (count == 0) raiseError(L, "Name is not a static field or function.");
    return count == 2 ? pushMethod(L, 2, "Not a valid field call.") : count;
}

int javaFunctionCall(lua_State* L) {
    int arguments = lua_gettop(L);
    jobject function = proxyObject(L, 1, pushProxyTable(L), "Not a java Function.");
    lua_settop(L, arguments);
    JNIEnv* env = requireEnv(L);
    if (java_function_class == nullptr) {
        raiseError(L, "Java functions cannot be called before the velmora module is opened.");
    }
    if (!isInstance(env, function, java_function_class)) {
        std::fwrite(kNotAJavaFunction, 1, sizeof kNotAJavaFunction - 1, stderr);
        return 0;
    }
    return callJavaFunction(L, env, function);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushJavaObject(JNIEnv* env, jclass,
                                                                              jobject handle,
                                                                              jobject object) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    protect(env, L, 0, 1, [env, object](lua_State* S) {
        pushProxy(S, env, object, "__index", objectIndex);
        return 1;
    });
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushJavaFunction(
    JNIEnv* env, jclass, jobject handle, jobject function) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    protect(env, L, 0, 1, [env, function](lua_State* S) {
        pushProxy(S, env, function, "__call", javaFunctionCall);
        return 1;
    });
}
