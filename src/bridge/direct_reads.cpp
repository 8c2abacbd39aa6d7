// The reads of the member path, straight from the interpreter's structures when the library has
// its Lua compiled in: a lookup and a call each test a proxy, read names from upvalues and a
// metatable and read their arguments, and through the API every one of those reads is a call
// that translates an index and pushes or pops. Each answers only the common case, and "cannot
// tell" otherwise, for the caller to take the API's way, which decides and reports as ever.
// Built against another Lua, they always answer "cannot tell", except directValue, which reads
// through the API.
#include "bridge/bridge.h"

#ifdef VELMORA_LUA_INTERNALS
#include "lobject.h"
#include "lstate.h"
#include "ltable.h"

namespace {

// The value at a positive stack index or an upvalue's pseudo-index of the running C function;
// null for an index beyond the top or the upvalues, and for any other index.
const TValue* valueAt(lua_State* L, int index) {
    if (index > 0) {
        const TValue* value = L->base + (index - 1);
        return value < L->top ? value : nullptr;
    }
    int upvalue = LUA_GLOBALSINDEX - index;
    if (upvalue < 1) return nullptr;
    const CClosure& running = curr_func(L)->c;
    return upvalue <= running.nupvalues ? &running.upvalue[upvalue - 1] : nullptr;
}

// The string of the running function's upvalue, or null.
TString* upvalueString(lua_State* L, int upvalue) {
    const TValue* value = valueAt(L, lua_upvalueindex(upvalue));
    return value != nullptr && ttisstring(value) ? rawtsvalue(value) : nullptr;
}

// The metatable's value under the upvalue's name, or null when the upvalue holds no string.
const TValue* metatableValue(lua_State* L, const void* metatable, int nameUpvalue) {
    TString* name = upvalueString(L, nameUpvalue);
    if (name == nullptr) return nullptr;
    return luaH_getstr(static_cast<Table*>(const_cast<void*>(metatable)), name);
}

}  // namespace

LuaText directString(lua_State* L, int index) {
    const TValue* value = valueAt(L, index);
    if (value == nullptr || !ttisstring(value)) return {};
    return {svalue(value), tsvalue(value)->len};
}

DirectProxy directLiveProxy(lua_State* L, int index, const StateData* data, ProxyNote* note,
                            NameUpvalue markerName) {
    const TValue* value = valueAt(L, index);
    if (value == nullptr || !ttisuserdata(value)) return {};
    const Udata* userdata = rawuvalue(value);
    const void* block = userdata + 1;
    Table* metatable = userdata->uv.metatable;
    if (metatable == nullptr || findProxy(data, block, note) != ProxyState::Live) return {};
    const TValue* marker = metatableValue(L, metatable, markerName);
    // The marker counts whatever its value, false included.
    if (marker == nullptr || ttisnil(marker)) return {};
    return {*static_cast<const jobject*>(block), metatable};
}

bool directMetatableHas(lua_State* L, const void* metatable, NameUpvalue name) {
    const TValue* value = metatableValue(L, metatable, name);
    return value != nullptr && !ttisnil(value);
}

bool directMetatableHolds(lua_State* L, const void* metatable, NameUpvalue name, int index) {
    const TValue* value = metatableValue(L, metatable, name);
    const TValue* key = valueAt(L, index);
    // Strings are interned: the same text is the same string.
    return value != nullptr && key != nullptr && ttisstring(value) && ttisstring(key) &&
           rawtsvalue(value) == rawtsvalue(key);
}

bool directPushClosure(lua_State* L, int table, int key, lua_CFunction function) {
    const TValue* holder = valueAt(L, table);
    if (holder == nullptr || !ttistable(holder)) return false;
    const TValue* value = luaH_getnum(hvalue(holder), key);
    if (!ttisfunction(value) || !clvalue(value)->c.isC || clvalue(value)->c.f != function) {
        return false;
    }
    setobj2s(L, L->top, value);
    ++L->top;
    return true;
}

DirectValue directValue(lua_State* L, int index) {
    const TValue* value = valueAt(L, index);
    if (value == nullptr) return {LUA_TNONE, 0, {}};
    switch (ttype(value)) {
        case LUA_TBOOLEAN:
            return {LUA_TBOOLEAN, bvalue(value) != 0 ? 1.0 : 0.0, {}};
        case LUA_TNUMBER:
            return {LUA_TNUMBER, nvalue(value), {}};
        case LUA_TSTRING:
            return {LUA_TSTRING, 0, {svalue(value), tsvalue(value)->len}};
        default:
            return {ttype(value), 0, {}};
    }
}

#else

LuaText directString(lua_State*, int) { return {}; }

DirectProxy directLiveProxy(lua_State*, int, const StateData*, ProxyNote*, NameUpvalue) {
    return {};
}

bool directMetatableHas(lua_State*, const void*, NameUpvalue) { return false; }

bool directMetatableHolds(lua_State*, const void*, NameUpvalue, int) { return false; }

bool directPushClosure(lua_State*, int, int, lua_CFunction) { return false; }

DirectValue directValue(lua_State* L, int index) {
    int type = lua_type(L, index);
    switch (type) {
        case LUA_TBOOLEAN:
            return {type, lua_toboolean(L, index) != 0 ? 1.0 : 0.0, {}};
        case LUA_TNUMBER:
            return {type, lua_tonumber(L, index), {}};
        case LUA_TSTRING:
            return {type, 0, textAt(L, index)};
        default:
            return {type, 0, {}};
    }
}

#endif
