// The functions of the velmora module table: binding classes by name, constructing
// objects, loading Java libraries and implementing Java interfaces with Lua tables.
#include "sandbox.h"
#include "velmora.h"

int javaBindClass(lua_State* L) {
    int arguments = lua_gettop(L);
    if (arguments != 1) {
        return luaL_error(L, "Error. Function javaBindClass received %d arguments, expected 1.",
                          arguments);
    }
    JNIEnv* env = requireEnv(L);
    if (!lua_isstring(L, 1)) raiseError(L, "Invalid parameter type. String expected.");
    const char* name = lua_tolstring(L, 1, nullptr);
    checkClassAccess(L, env, name);
    // The proxy is made before Java is asked, so that nothing can raise while the
    // class's local reference is held.
    jobject* block = pushProxyShell(L, "__index", classIndex);
    jclass cls = callForName(L, env, name);
    *block = env->NewGlobalRef(cls);
    env->DeleteLocalRef(cls);
    return 1;
}

int javaNew(lua_State* L) {
    int arguments = lua_gettop(L);
    if (arguments == 0) raiseError(L, "Error. Invalid number of parameters.");
    int proxyTable = pushProxyTable(L);
    jint stateIndex = stateIndexOf(L);
    jobject cls = proxyObject(L, 1, proxyTable, "Argument not a valid Java Class.");
    lua_settop(L, arguments);
    JNIEnv* env = requireEnv(L);
    if (!isInstance(env, cls, java_lang_class)) raiseError(L, "Argument not a valid Java Class.");
    return callVelmora(L, env, VelmoraCallback::JavaNew, stateIndex, cls);
}

int javaNewInstance(lua_State* L) {
    jint stateIndex = stateIndexOf(L);
    if (!lua_isstring(L, 1)) {
        raiseError(L, "Invalid parameter type. String expected as first parameter.");
    }
    const char* className = lua_tolstring(L, 1, nullptr);
    JNIEnv* env = requireEnv(L);
    return callVelmora(L, env, VelmoraCallback::JavaNewInstance, stateIndex, nullptr, className);
}

int javaLoadLib(lua_State* L) {
    if (lua_gettop(L) != 2) raiseError(L, "Error. Invalid number of parameters.");
    jint stateIndex = stateIndexOf(L);
    if (!lua_isstring(L, 1) || !lua_isstring(L, 2)) {
        raiseError(L, "Invalid parameter. Strings expected.");
    }
    const char* className = lua_tolstring(L, 1, nullptr);
    const char* methodName = lua_tolstring(L, 2, nullptr);
    JNIEnv* env = requireEnv(L);
    return callVelmora(L, env, VelmoraCallback::JavaLoadLib, stateIndex, nullptr, className,
                       methodName);
}

int createProxy(lua_State* L) {
    if (lua_gettop(L) != 2) raiseError(L, "Error. Function createProxy expects 2 arguments.");
    jint stateIndex = stateIndexOf(L);
    if (!lua_isstring(L, 1) || lua_type(L, 2) != LUA_TTABLE) {
        raiseError(L, "Invalid Argument types. Expected (string, table).");
    }
    const char* interfaces = lua_tolstring(L, 1, nullptr);
    JNIEnv* env = requireEnv(L);
    return callVelmora(L, env, VelmoraCallback::CreateProxyObject, stateIndex, nullptr,
                       interfaces);
}
