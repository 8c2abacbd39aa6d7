// Java object proxies: full userdata holding one global reference, each with a
// metatable of its own. The state's data knows its genuine proxies by their blocks, so
// a userdata that a script dressed in a proxy's metatable (debug.setmetatable) is never
// mistaken for one and the library never reads a reference that is not there.
#include <cstring>

#include "bridge/bridge.h"

namespace {

const char kReleased[] = "Java object has been released";

// The texts of the names, in the order of their slots.
const char* const kNames[] = {"__IsJavaObject", kStateIndexKey, "__FunctionCalled", "__index"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];
static_assert(kNameCount == kJavaNamesSlot - kMarkerNameSlot, "a name for each name slot");

const char* textOf(ProxySlot name) { return kNames[name - kMarkerNameSlot]; }

// Registry key of the state's proxy table.
char proxiesKey;

int gc(lua_State* L);

// The metamethods of the shapes. Each is one function value per state, kept in the proxy
// table: Lua calls "__eq" only when both operands hold the same one.
const lua_CFunction kShared[] = {
    guarded<objectIndex>, guarded<classIndex>,    guarded<javaFunctionCall>, guarded<javaNew>,
    guarded<gc>,          guarded<proxyNewIndex>, guarded<proxyEq>,          guarded<proxyToString>,
    guarded<proxyConcat>, guarded<proxyLen>};
constexpr int kSharedCount = sizeof kShared / sizeof kShared[0];
static_assert(kSharedCount == kSharedMetamethodCount, "a slot for each shared metamethod");

constexpr int kSlotCount = kFirstSharedSlot + kSharedCount - 1;

struct MetaField {
    const char* name;
    lua_CFunction function;
};

const MetaField kObjectFields[] = {{"__index", guarded<objectIndex>},
                                   {"__gc", guarded<gc>},
                                   {"__newindex", guarded<proxyNewIndex>},
                                   {"__eq", guarded<proxyEq>},
                                   {"__tostring", guarded<proxyToString>},
                                   {"__concat", guarded<proxyConcat>},
                                   {"__len", guarded<proxyLen>}};
const MetaField kClassFields[] = {{"__index", guarded<classIndex>},
                                  {"__gc", guarded<gc>},
                                  {"__newindex", guarded<proxyNewIndex>},
                                  {"__call", guarded<javaNew>},
                                  {"__eq", guarded<proxyEq>},
                                  {"__tostring", guarded<proxyToString>},
                                  {"__concat", guarded<proxyConcat>},
                                  {"__len", guarded<proxyLen>}};
const MetaField kFunctionFields[] = {{"__call", guarded<javaFunctionCall>},
                                     {"__gc", guarded<gc>},
                                     {"__eq", guarded<proxyEq>},
                                     {"__tostring", guarded<proxyToString>},
                                     {"__concat", guarded<proxyConcat>}};

struct Shape {
    const MetaField* fields;
    int count;
};

template <int N>
constexpr Shape shapeOf(const MetaField (&fields)[N]) {
    return {fields, N};
}

// In the order of ProxyShape.
const Shape kShapes[] = {shapeOf(kObjectFields), shapeOf(kClassFields), shapeOf(kFunctionFields)};

int sharedSlot(lua_CFunction function) {
    for (int i = 0; i < kSharedCount; ++i) {
        if (kShared[i] == function) return kFirstSharedSlot + i;
    }
    return 0;
}

// Pushes a metamethod's function value: the proxy table at the index is its upvalue, so that
// the function finds the table without a registry lookup.
void pushSharedClosure(lua_State* L, int proxyTable, lua_CFunction function) {
    lua_pushvalue(L, proxyTable);
    pushBridgeNames(L, proxyTable, kMarkerNameSlot, kFunctionCalledNameSlot);
    lua_pushcclosure(L, function, 3);
}

// Pushes the state's function value for the metamethod; a new one when a script with the
// debug library has replaced it in the proxy table.
void pushShared(lua_State* L, int proxyTable, lua_CFunction function) {
    lua_rawgeti(L, proxyTable, sharedSlot(function));
    if (lua_tocfunction(L, -1) == function) return;
    lua_settop(L, -2);
    pushSharedClosure(L, proxyTable, function);
}

// Reads the marker from the metatable of the proxy at the absolute index. The marker
// counts whatever its value, false included.
bool isMarked(lua_State* L, int index, int proxyTable) {
    if (!lua_getmetatable(L, index)) return false;
    pushBridgeName(L, proxyTable, kMarkerNameSlot);
    lua_rawget(L, -2);
    bool marked = !lua_isnil(L, -1);
    lua_settop(L, -3);
    return marked;
}

// The finaliser. It goes by the state's record of its proxies alone, so a proxy whose
// marker a script removed still gives its reference back; a __gc called by hand gives it
// back once and leaves a released proxy behind that every user refuses.
int gc(lua_State* L) {
    if (lua_type(L, 1) != LUA_TUSERDATA) return 0;
    StateData* data = stateData(L);
    auto* block = static_cast<jobject*>(lua_touserdata(L, 1));
    if (findProxy(data, block) != ProxyState::Live) return 0;
    JNIEnv* env = requireEnv(L);
    if (*block != nullptr) env->DeleteGlobalRef(*block);
    *block = nullptr;
    markProxyReleased(data, block);
    return 0;
}

}  // namespace

int proxyTableOfMetamethod(lua_State* L) {
    return lua_istable(L, lua_upvalueindex(1)) ? lua_upvalueindex(1) : pushProxyTable(L);
}

int pushProxyTable(lua_State* L) {
    lua_pushlightuserdata(L, &proxiesKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    return lua_istable(L, -1) ? lua_gettop(L) : 0;
}

int pushOrMakeProxyTable(lua_State* L) {
    int table = pushProxyTable(L);
    if (table != 0) return table;
    lua_settop(L, -2);
    lua_createtable(L, kSlotCount, 0);
    table = lua_gettop(L);
    for (int i = 0; i < kNameCount; ++i) {
        lua_pushstring(L, kNames[i]);
        lua_rawseti(L, table, i + 1);
    }
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawseti(L, table, kMethodClosuresSlot);
    for (int i = 0; i < kSharedCount; ++i) {
        pushSharedClosure(L, table, kShared[i]);
        lua_rawseti(L, table, kFirstSharedSlot + i);
    }
    lua_pushlightuserdata(L, &proxiesKey);
    lua_pushvalue(L, table);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return table;
}

void pushBridgeName(lua_State* L, int proxyTable, ProxySlot name) {
    if (proxyTable != 0) {
        lua_rawgeti(L, proxyTable, static_cast<int>(name));
        // A script with the debug library can reach the table; only a string is a name.
        if (lua_type(L, -1) == LUA_TSTRING) return;
        lua_settop(L, -2);
    }
    lua_pushstring(L, textOf(name));
}

void pushBridgeName(lua_State* L, int proxyTable, ProxySlot name, NameUpvalue upvalue) {
    if (lua_type(L, lua_upvalueindex(upvalue)) == LUA_TSTRING) {
        lua_pushvalue(L, lua_upvalueindex(upvalue));
        return;
    }
    pushBridgeName(L, proxyTable, name);
}

void pushBridgeNames(lua_State* L, int proxyTable, ProxySlot first, ProxySlot second) {
    pushBridgeName(L, proxyTable, first);
    pushBridgeName(L, proxyTable, second);
}

ProxyState proxyState(lua_State* L, int index, int proxyTable, ProxyNote* note,
                      const StateData* data) {
    if (lua_type(L, index) != LUA_TUSERDATA) return ProxyState::None;
    index = absoluteIndex(L, index);
    ProxyState state =
        findProxy(data != nullptr ? data : stateData(L), lua_touserdata(L, index), note);
    if (state != ProxyState::None && !isMarked(L, index, proxyTable)) state = ProxyState::None;
    return state;
}

ProxyState proxyState(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA) return ProxyState::None;
    index = absoluteIndex(L, index);
    ProxyState state = proxyState(L, index, pushProxyTable(L));
    lua_settop(L, -2);
    return state;
}

int isJavaObject(lua_State* L, int index) {
    return proxyState(L, index) != ProxyState::None ? 1 : 0;
}

jobject proxyObject(lua_State* L, int index, int proxyTable, const char* notAProxy, ProxyNote* note,
                    const StateData* data) {
    switch (proxyState(L, index, proxyTable, note, data)) {
        case ProxyState::None:
            raiseError(L, notAProxy);
        case ProxyState::Released:
            raiseError(L, kReleased);
        case ProxyState::Live:
            break;
    }
    return *static_cast<jobject*>(lua_touserdata(L, index));
}

jobject proxyObjectWithMetatable(lua_State* L, int index, int proxyTable, const char* notAProxy,
                                 ProxyNote* note, const StateData* data, NameUpvalue markerName) {
    if (lua_type(L, index) != LUA_TUSERDATA) raiseError(L, notAProxy);
    index = absoluteIndex(L, index);
    void* block = lua_touserdata(L, index);
    ProxyState state = findProxy(data, block, note);
    if (state == ProxyState::None || !lua_getmetatable(L, index)) raiseError(L, notAProxy);
    pushBridgeName(L, proxyTable, kMarkerNameSlot, markerName);
    lua_rawget(L, -2);
    bool marked = !lua_isnil(L, -1);
    lua_settop(L, -2);
    if (!marked) raiseError(L, notAProxy);
    if (state == ProxyState::Released) raiseError(L, kReleased);
    return *static_cast<jobject*>(block);
}

jobject* pushProxyShell(lua_State* L, ProxyShape shape) {
    int proxyTable = pushOrMakeProxyTable(L);
    auto* block = static_cast<jobject*>(lua_newuserdata(L, sizeof(jobject)));
    *block = nullptr;
    if (!registerProxy(stateData(L), block)) raiseError(L, "not enough memory");
    const Shape& fields = kShapes[static_cast<int>(shape)];
    lua_createtable(L, 0, fields.count + 2);
    for (int i = 0; i < fields.count; ++i) {
        lua_pushstring(L, fields.fields[i].name);
        pushShared(L, proxyTable, fields.fields[i].function);
        lua_rawset(L, -3);
    }
    lua_pushstring(L, textOf(kMarkerNameSlot));
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_setmetatable(L, -2);
    lua_remove(L, proxyTable);
    return block;
}

void* keepFinalisedBlock(lua_State* L, ProxySlot slot, std::size_t size, lua_CFunction finaliser,
                         bool (*holds)(lua_State* L, int index)) {
    int top = lua_gettop(L);
    int proxyTable = pushOrMakeProxyTable(L);
    lua_rawgeti(L, proxyTable, slot);
    void* block = nullptr;
    if (!holds(L, -1)) {
        block = lua_newuserdata(L, size);
        std::memset(block, 0, size);
        lua_createtable(L, 0, 1);
        lua_pushcclosure(L, finaliser, 0);
        lua_setfield(L, -2, "__gc");
        lua_setmetatable(L, -2);
        lua_rawseti(L, proxyTable, slot);
    }
    lua_settop(L, top);
    return block;
}

void pushProxy(lua_State* L, JNIEnv* env, jobject object, ProxyShape shape) {
    jobject* block = pushProxyShell(L, shape);
    *block = env->NewGlobalRef(object);
}

bool isInstance(JNIEnv* env, jobject object, jclass cls) {
    return object != nullptr && cls != nullptr && env->IsInstanceOf(object, cls);
}

JNIEXPORT jboolean JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isObject(JNIEnv* env, jclass,
                                                                              jobject handle,
                                                                              jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index) || !checkRoom(env, L, 3)) {
        return JNI_FALSE;
    }
    return isJavaObject(L, index) ? JNI_TRUE : JNI_FALSE;
} catch (...) {
    return jniEntryFailed<jboolean>(env);
}

JNIEXPORT jboolean JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isJavaFunction(
    JNIEnv* env, jclass, jobject handle, jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index) || !checkRoom(env, L, 3)) {
        return JNI_FALSE;
    }
    if (proxyState(L, index) != ProxyState::Live) return JNI_FALSE;
    jobject object = *static_cast<jobject*>(lua_touserdata(L, index));
    return isInstance(env, object, java_function_class) ? JNI_TRUE : JNI_FALSE;
} catch (...) {
    return jniEntryFailed<jboolean>(env);
}

JNIEXPORT jobject JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getObjectFromUserdata(
    JNIEnv* env, jclass, jobject handle, jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index) || !checkRoom(env, L, 3)) {
        return nullptr;
    }
    switch (proxyState(L, index)) {
        case ProxyState::None:
            throwJava(env, "java/lang/Exception", "Index is not a java object");
            return nullptr;
        case ProxyState::Released:
            throwJava(env, "java/lang/Exception", kReleased);
            return nullptr;
        case ProxyState::Live:
            break;
    }
    return *static_cast<jobject*>(lua_touserdata(L, index));
} catch (...) {
    return jniEntryFailed<jobject>(env);
}
