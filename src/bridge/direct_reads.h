// The reads of the member path, straight from the interpreter's structures when the library has
// its Lua compiled in: a lookup and a call each test a proxy, read names from upvalues and a
// metatable and read their arguments, and through the API every one of those reads is a call
// that translates an index and pushes or pops. Each answers only the common case and else
// "cannot tell" (no text, no metatable, false), for the caller to take the API's way, which
// decides and reports as ever; built against another Lua they always answer so, except
// directValue, which reads through the API. Indices are positive or upvalues' pseudo-indices.
// Inline, for the few files of the member path: they run several times at every call.
#pragma once

#include "bridge/bridge.h"

#ifdef VELMORA_LUA_INTERNALS
#include <cstdint>

#include "lobject.h"
#include "lstate.h"
#include "ltable.h"
#endif

// The metatable reads whose last node StateData::metatableNodes keeps.
enum MetatableRead : int { kMarkerRead, kIndexRead, kFunctionCalledRead, kMetatableReadCount };
static_assert(kMetatableReadCount == sizeof StateData::metatableNodes / sizeof(const void*),
              "a kept node for each read");

// A live proxy whose metatable holds the marker: its object, and its metatable for the two
// reads below, valid while the proxy stays where it is and no Lua code runs.
struct DirectProxy {
    jobject object = nullptr;
    const void* metatable = nullptr;  // null: not so, or cannot tell
};

// The running C function's upvalues, found once by a function that reads several of them: each
// find is a chain of loads (the call record, the function, the closure).
struct DirectUpvalues {
    const void* values = nullptr;  // null: cannot tell
    int count = 0;
};

// The type of the value at the index (LUA_TNONE above the top) with, for a boolean (0 or 1) or a
// number, its number and, for a string, its text.
struct DirectValue {
    int type;
    double number = 0;
    LuaText text;
};

#ifdef VELMORA_LUA_INTERNALS

namespace direct {

// The running function's upvalue (from 1), or null beyond its upvalues.
inline const TValue* upvalueAt(const DirectUpvalues& upvalues, int upvalue) {
    if (upvalue < 1 || upvalue > upvalues.count) return nullptr;
    return static_cast<const TValue*>(upvalues.values) + (upvalue - 1);
}

// The value at a positive stack index or an upvalue's pseudo-index of the running C function;
// null for an index beyond the top or the upvalues, and for any other index.
inline const TValue* valueAt(lua_State* L, int index) {
    if (index > 0) {
        const TValue* value = L->base + (index - 1);
        return value < L->top ? value : nullptr;
    }
    const CClosure& running = curr_func(L)->c;
    return upvalueAt({running.upvalue, running.nupvalues}, LUA_GLOBALSINDEX - index);
}

// luaH_getstr, testing first the node where the name was found last (`last`, kept up to date): a
// string key has a single node in a table, so a node of the table's hash part that holds the
// name is the one that the hash search would find.
inline const TValue* getstrFrom(const Table* table, const TString* name, const void*& last) {
    std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(last) - reinterpret_cast<std::uintptr_t>(table->node);
    if (offset < sizeof(Node) * sizenode(table) && offset % sizeof(Node) == 0) {
        const Node* node = static_cast<const Node*>(last);
        if (ttisstring(gkey(node)) && rawtsvalue(gkey(node)) == name) return gval(node);
    }
    for (const Node* node = gnode(table, lmod(name->tsv.hash, sizenode(table))); node != nullptr;
         node = gnext(node)) {
        if (ttisstring(gkey(node)) && rawtsvalue(gkey(node)) == name) {
            last = node;
            return gval(node);
        }
    }
    return luaO_nilobject;
}

// The metatable's value under the string of the running function's upvalue, or null when the
// upvalue holds no string.
inline const TValue* metatableValue(const DirectUpvalues& upvalues, const void* metatable,
                                    int nameUpvalue, const void*& last) {
    const TValue* name = upvalueAt(upvalues, nameUpvalue);
    if (name == nullptr || !ttisstring(name)) return nullptr;
    return getstrFrom(static_cast<const Table*>(metatable), rawtsvalue(name), last);
}

}  // namespace direct

inline DirectUpvalues directUpvalues(lua_State* L) {
    const CClosure& running = curr_func(L)->c;
    return {running.upvalue, running.nupvalues};
}

// lua_gettop, stateData and lua_pushnumber, without a call.
inline int directTop(lua_State* L) { return static_cast<int>(L->top - L->base); }

inline StateData* directStateData(lua_State* L) { return static_cast<StateData*>(G(L)->ud); }

inline void directPushNumber(lua_State* L, lua_Number number) {
    setnvalue(L->top, number);
    ++L->top;
}

// The string at the index, not converted; no text for any other value.
inline LuaText directString(lua_State* L, int index) {
    const TValue* value = direct::valueAt(L, index);
    if (value == nullptr || !ttisstring(value)) return {};
    return {svalue(value), tsvalue(value)->len};
}

// The string in the upvalue, not converted; no text for any other value.
inline LuaText directString(const DirectUpvalues& upvalues, int upvalue) {
    const TValue* value = direct::upvalueAt(upvalues, upvalue);
    if (value == nullptr || !ttisstring(value)) return {};
    return {svalue(value), tsvalue(value)->len};
}

// Whether the upvalue holds a table.
inline bool directIsTable(const DirectUpvalues& upvalues, int upvalue) {
    const TValue* value = direct::upvalueAt(upvalues, upvalue);
    return value != nullptr && ttistable(value);
}

// The live proxy at the index, whose metatable holds the marker under the string of the running
// function's upvalue, with its note.
[[gnu::always_inline]] inline DirectProxy directLiveProxy(lua_State* L, int index, StateData* data,
                                                          ProxyNote* note,
                                                          const DirectUpvalues& upvalues,
                                                          NameUpvalue markerName) {
    const TValue* value = direct::valueAt(L, index);
    if (value == nullptr || !ttisuserdata(value)) return {};
    const Udata* userdata = rawuvalue(value);
    const void* block = userdata + 1;
    const Table* metatable = userdata->uv.metatable;
    if (metatable == nullptr || findProxy(data, block, note) != ProxyState::Live) return {};
    const TValue* marker =
        direct::metatableValue(upvalues, metatable, markerName, data->metatableNodes[kMarkerRead]);
    // The marker counts whatever its value, false included.
    if (marker == nullptr || ttisnil(marker)) return {};
    return {*static_cast<const jobject*>(block), metatable};
}

// Whether the proxy's metatable holds a value under the string of the upvalue.
inline bool directMetatableHas(StateData* data, const DirectUpvalues& upvalues,
                               const void* metatable, NameUpvalue name) {
    const TValue* value =
        direct::metatableValue(upvalues, metatable, name, data->metatableNodes[kIndexRead]);
    return value != nullptr && !ttisnil(value);
}

// Whether the proxy's metatable holds under the string of the upvalue the string at the index.
inline bool directMetatableHolds(lua_State* L, StateData* data, const DirectUpvalues& upvalues,
                                 const void* metatable, NameUpvalue name, int index) {
    const TValue* value = direct::metatableValue(upvalues, metatable, name,
                                                 data->metatableNodes[kFunctionCalledRead]);
    const TValue* key = direct::valueAt(L, index);
    // Strings are interned: the same text is the same string.
    return value != nullptr && key != nullptr && ttisstring(value) && ttisstring(key) &&
           rawtsvalue(value) == rawtsvalue(key);
}

// Pushes the table's value at the integer key when it is a C closure of the function; else
// pushes nothing and answers false.
inline bool directPushClosure(lua_State* L, const DirectUpvalues& upvalues, int table, int key,
                              lua_CFunction function) {
    const TValue* holder = table > 0 ? direct::valueAt(L, table)
                                     : direct::upvalueAt(upvalues, LUA_GLOBALSINDEX - table);
    if (holder == nullptr || !ttistable(holder)) return false;
    const TValue* value = luaH_getnum(hvalue(holder), key);
    if (!ttisfunction(value) || !clvalue(value)->c.isC || clvalue(value)->c.f != function) {
        return false;
    }
    setobj2s(L, L->top, value);
    ++L->top;
    return true;
}

inline DirectValue directValue(lua_State* L, int index) {
    const TValue* value = direct::valueAt(L, index);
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

inline DirectUpvalues directUpvalues(lua_State*) { return {}; }

inline int directTop(lua_State* L) { return lua_gettop(L); }

inline StateData* directStateData(lua_State* L) { return stateData(L); }

inline void directPushNumber(lua_State* L, lua_Number number) { lua_pushnumber(L, number); }

inline LuaText directString(lua_State*, int) { return {}; }

inline LuaText directString(const DirectUpvalues&, int) { return {}; }

inline bool directIsTable(const DirectUpvalues&, int) { return false; }

inline DirectProxy directLiveProxy(lua_State*, int, StateData*, ProxyNote*, const DirectUpvalues&,
                                   NameUpvalue) {
    return {};
}

inline bool directMetatableHas(StateData*, const DirectUpvalues&, const void*, NameUpvalue) {
    return false;
}

inline bool directMetatableHolds(lua_State*, StateData*, const DirectUpvalues&, const void*,
                                 NameUpvalue, int) {
    return false;
}

inline bool directPushClosure(lua_State*, const DirectUpvalues&, int, int, lua_CFunction) {
    return false;
}

inline DirectValue directValue(lua_State* L, int index) {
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
