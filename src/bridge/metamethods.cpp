// Proxies as Lua values: assigning members and array elements, comparing, text,
// concatenation and length. Java does the work; equality needs none.
#include "bridge/bridge.h"

namespace {

// The Java object of the proxy in slot 1 and the state index, for a metamethod that calls
// Java with its arguments left as Lua passed them.
int callWithObject(lua_State* L, VelmoraCallback callback) {
    BridgeEntry entry = enterWithProxy(L, "Not a valid Java Object.");
    return callVelmora(L, entry.env, callback, entry.stateIndex, entry.object);
}

// Replaces the proxy at the index by its text, as Java's toString() gives it.
void replaceByText(lua_State* L, int index, int proxyTable) {
    jint stateIndex = stateIndexOf(L);
    jobject object = proxyObject(L, index, proxyTable, "Not a valid Java Object.");
    JNIEnv* env = requireEnv(L);
    int top = lua_gettop(L);
    callVelmora(L, env, VelmoraCallback::ObjectToString, stateIndex, object);
    if (lua_gettop(L) != top + 1 || lua_type(L, -1) != LUA_TSTRING) {
        raiseError(L, "Java gave no text for the object");
    }
    lua_replace(L, index);
}

}  // namespace

int proxyNewIndex(lua_State* L) {
    lua_settop(L, 3);
    int proxyTable = pushProxyTable(L);
    jint stateIndex = stateIndexOf(L);
    jobject object = proxyObject(L, 1, proxyTable, "Not a valid Java Object.");
    int keyType = lua_type(L, 2);
    if (keyType != LUA_TSTRING && keyType != LUA_TNUMBER) {
        lua_pushfstring(L,
                        "cannot assign to a %s key of a Java object: fields are named by "
                        "strings, array elements by numbers",
                        lua_typename(L, keyType));
        lua_error(L);
    }
    JNIEnv* env = requireEnv(L);
    if (keyType == LUA_TNUMBER) {
        lua_settop(L, 3);
        return callVelmora(L, env, VelmoraCallback::SetIndex, stateIndex, object);
    }
    LuaText name = textAt(L, 2);
    jstring keptName = keptJavaName(L, env, proxyTable, name);
    lua_settop(L, 3);
    return keptName != nullptr
               ? callVelmora(L, env, VelmoraCallback::SetField, stateIndex, object, keptName)
               : callVelmora(L, env, VelmoraCallback::SetField, stateIndex, object, name);
}

// Identity: two proxies are equal when they hold the same Java object.
int proxyEq(lua_State* L) {
    int proxyTable = pushProxyTable(L);
    bool same = false;
    if (proxyState(L, 1, proxyTable) == ProxyState::Live &&
        proxyState(L, 2, proxyTable) == ProxyState::Live) {
        JNIEnv* env = requireEnv(L);
        same = env->IsSameObject(*static_cast<jobject*>(lua_touserdata(L, 1)),
                                 *static_cast<jobject*>(lua_touserdata(L, 2)));
    }
    lua_pushboolean(L, same);
    return 1;
}

int proxyToString(lua_State* L) {
    // A state without the velmora module has no Java side to ask, and a proxy whose
    // reference has been given back no object: tostring still gives a text.
    if (lua_type(L, 1) == LUA_TUSERDATA &&
        (!stateData(L)->hasStateIndex || proxyState(L, 1) == ProxyState::Released)) {
        lua_pushfstring(L, "userdata: %p", lua_touserdata(L, 1));
        return 1;
    }
    return callWithObject(L, VelmoraCallback::ObjectToString);
}

int proxyConcat(lua_State* L) {
    lua_settop(L, 2);
    int proxyTable = pushProxyTable(L);
    for (int i = 1; i <= 2; ++i) {
        if (proxyState(L, i, proxyTable) != ProxyState::None) {
            replaceByText(L, i, proxyTable);
        } else if (!lua_isstring(L, i)) {
            lua_pushfstring(L, "attempt to concatenate a %s value with a Java object",
                            luaL_typename(L, i));
            lua_error(L);
        }
    }
    lua_settop(L, 2);
    lua_concat(L, 2);
    return 1;
}

int proxyLen(lua_State* L) { return callWithObject(L, VelmoraCallback::Length); }
