// The functions of the velmora module table: binding classes by name, constructing
// objects, loading Java libraries and implementing Java interfaces with Lua tables.
#include "bridge/bridge.h"
#include "sandbox/sandbox.h"

namespace {

// bindClass in a sandbox: raises the access policy's refusal, which names the class, unless the
// class may be bound. A failure of the check itself is raised as every failed call into Java is.
void checkClassAccess(lua_State* L, JNIEnv* env, LuaText name) {
    const Limits* limits = limitsOf(L);
    if (limits == nullptr || !limits->sandboxed) return;
    {
        LocalRef<jstring> refusal(env, callAccessRefusal(L, env, stateData(L)->stateIndex, name));
        if (refusal.get() == nullptr) return;
        UtfChars chars(env, refusal.get());
        if (chars.get() == nullptr) {
            env->ExceptionClear();
            lua_pushliteral(L, "access denied");
        } else {
            lua_pushlstring(L, chars.get(), chars.size());
        }
    }
    lua_error(L);
}

}  // namespace

int javaBindClass(lua_State* L) {
    int arguments = lua_gettop(L);
    if (arguments != 1) {
        return luaL_error(L, "Error. Function javaBindClass received %d arguments, expected 1.",
                          arguments);
    }
    JNIEnv* env = requireEnv(L);
    if (!lua_isstring(L, 1)) raiseError(L, "Invalid parameter type. String expected.");
    LuaText name = textAt(L, 1);
    checkClassAccess(L, env, name);
    // The proxy is made before Java is asked, so that nothing can raise while the
    // class's local reference is held.
    jobject* block = pushProxyShell(L, ProxyShape::Class);
    jclass cls = callForName(L, env, name);
    *block = env->NewGlobalRef(cls);
    env->DeleteLocalRef(cls);
    return 1;
}

int javaNew(lua_State* L) {
    int arguments = lua_gettop(L);
    if (arguments == 0) raiseError(L, "Error. Invalid number of parameters.");
    BridgeEntry entry = enterWithProxy(L, "Argument not a valid Java Class.");
    if (!isInstance(entry.env, entry.object, java_lang_class)) {
        raiseError(L, "Argument not a valid Java Class.");
    }
    return callVelmora(L, entry.env, VelmoraCallback::JavaNew, entry.stateIndex, entry.object);
}

int javaNewInstance(lua_State* L) {
    jint stateIndex = stateIndexOf(L);
    if (!lua_isstring(L, 1)) {
        raiseError(L, "Invalid parameter type. String expected as first parameter.");
    }
    LuaText className = textAt(L, 1);
    JNIEnv* env = requireEnv(L);
    return callVelmora(L, env, VelmoraCallback::JavaNewInstance, stateIndex, nullptr, className);
}

int javaLoadLib(lua_State* L) {
    if (lua_gettop(L) != 2) raiseError(L, "Error. Invalid number of parameters.");
    jint stateIndex = stateIndexOf(L);
    if (!lua_isstring(L, 1) || !lua_isstring(L, 2)) {
        raiseError(L, "Invalid parameter. Strings expected.");
    }
    LuaText className = textAt(L, 1);
    LuaText methodName = textAt(L, 2);
    JNIEnv* env = requireEnv(L);
    return callVelmora(L, env, VelmoraCallback::JavaLoadLib, stateIndex, nullptr, className,
                       methodName);
}

int createProxy(lua_State* L) {
    if (lua_gettop(L) != 2) raiseError(L, "Error. Function createProxy expects 2 arguments.");
    jint stateIndex = stateIndexOf(L);
    // A function implements a functional interface.
    if (!lua_isstring(L, 1) || (lua_type(L, 2) != LUA_TTABLE && lua_type(L, 2) != LUA_TFUNCTION)) {
        raiseError(L, "Invalid Argument types. Expected (string, table).");
    }
    LuaText interfaces = textAt(L, 1);
    JNIEnv* env = requireEnv(L);
    return callVelmora(L, env, VelmoraCallback::CreateProxyObject, stateIndex, nullptr, interfaces);
}

int javaIterate(lua_State* L) {
    int arguments = lua_gettop(L);
    int proxyTable = pushProxyTable(L);
    jint stateIndex = stateIndexOf(L);
    if (proxyState(L, 1, proxyTable) == ProxyState::None) {
        lua_pushfstring(L,
                        "velmora.iterate expects a Java array, Iterable, Iterator, Map or "
                        "Stream, got a %s value",
                        luaL_typename(L, 1));
        lua_error(L);
    }
    jobject object = proxyObject(L, 1, proxyTable, "Not a valid Java Object.");
    JNIEnv* env = requireEnv(L);
    lua_settop(L, arguments);
    return callVelmora(L, env, VelmoraCallback::Iterate, stateIndex, object);
}

int javaException(lua_State* L) {
    pushJavaException(L);
    return 1;
}

int javaInstanceOf(lua_State* L) {
    if (lua_gettop(L) != 2) raiseError(L, "Error. Function instanceOf expects 2 arguments.");
    int proxyTable = pushProxyTable(L);
    jint stateIndex = stateIndexOf(L);
    // Values that are no Java objects are instances of no class; Java still checks the class.
    jobject object = proxyState(L, 1, proxyTable) == ProxyState::Live
                         ? *static_cast<jobject*>(lua_touserdata(L, 1))
                         : nullptr;
    JNIEnv* env = requireEnv(L);
    lua_settop(L, 2);
    return callVelmora(L, env, VelmoraCallback::InstanceOf, stateIndex, object);
}
