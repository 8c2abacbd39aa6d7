// Library functions of Lua 5.1 that a script can use to crash the interpreter, replaced by
// versions that refuse the crashing cases with an error and behave as Lua's otherwise.
#include <climits>

#include "natives/natives.h"

namespace {

// unpack(list [, i [, j]]), as the base library's but counting the range in 64 bits: the
// interpreter's int arithmetic overflows for unpack({}, 0, 2^31 - 1), and it then pushes
// values far past the stack.
int unpack(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    long long first = luaL_optint(L, 2, 1);
    long long last = lua_isnoneornil(L, 3) ? static_cast<long long>(lua_objlen(L, 1))
                                           : static_cast<long long>(luaL_checkint(L, 3));
    if (first > last) return 0;
    long long count = last - first + 1;
    if (count >= INT_MAX || !lua_checkstack(L, static_cast<int>(count))) {
        return luaL_error(L, "too many results to unpack");
    }
    for (long long i = first; i <= last; ++i) lua_rawgeti(L, 1, static_cast<int>(i));
    return static_cast<int>(count);
}

// debug.setlocal([thread,] level, local, value), as the debug library's but refusing the
// frame of a C function: its stack slots are the function's own working state (table.sort
// keeps its pivots there), and writing them corrupts the interpreter.
int setlocal(lua_State* L) {
    int arg = lua_isthread(L, 1) ? 1 : 0;
    lua_State* thread = arg == 1 ? lua_tothread(L, 1) : L;
    lua_Debug ar;
    if (!lua_getstack(thread, luaL_checkint(L, arg + 1), &ar)) {
        return luaL_argerror(L, arg + 1, "level out of range");
    }
    luaL_checkany(L, arg + 3);
    lua_getinfo(thread, "S", &ar);
    if (ar.what != nullptr && ar.what[0] == 'C') {
        return luaL_argerror(L, arg + 1, "level is a C function, whose locals cannot be set");
    }
    lua_settop(L, arg + 3);
    lua_xmove(L, thread, 1);
    lua_pushstring(L, lua_setlocal(thread, &ar, luaL_checkint(L, arg + 2)));
    return 1;
}

// Whether the table at the index is the metatable of io's file handles.
bool isFileMetatable(lua_State* L, int table) {
    luaL_getmetatable(L, LUA_FILEHANDLE);
    bool file = !lua_isnil(L, -1) && lua_rawequal(L, -1, table);
    lua_settop(L, -2);
    return file;
}

// Whether the userdata at the index has the table at `table` as its metatable now.
bool hasMetatable(lua_State* L, int index, int table) {
    if (!lua_getmetatable(L, index)) return false;
    bool same = lua_rawequal(L, -1, table);
    lua_settop(L, -2);
    return same;
}

// debug.setmetatable(value, table) (upvalue 1), refusing to give a userdata the metatable by
// which io recognises its file handles: io would take the userdata's block for a FILE and crash
// in the C library's stdio. A file handle may get it back. (The bridge recognises its proxies by
// their payload, not by their metatable, so a forged proxy metatable only earns an error.)
int setmetatable(lua_State* L) {
    if (lua_type(L, 1) == LUA_TUSERDATA && lua_istable(L, 2) && isFileMetatable(L, 2) &&
        !hasMetatable(L, 1, 2)) {
        return luaL_argerror(L, 2, "the metatable of io's file handles fits no other userdata");
    }
    int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

void replaceField(lua_State* L, const char* table, const char* name, lua_CFunction function) {
    lua_getfield(L, LUA_GLOBALSINDEX, table);
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, function);
        lua_setfield(L, -2, name);
    }
    lua_settop(L, -2);
}

}  // namespace

void guardUnpack(lua_State* L) {
    lua_pushcfunction(L, unpack);
    lua_setfield(L, LUA_GLOBALSINDEX, "unpack");
}

void guardDebugLibrary(lua_State* L) {
    replaceField(L, "debug", "setlocal", setlocal);
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "setmetatable");
        if (lua_isfunction(L, -1) && lua_tocfunction(L, -1) != setmetatable) {
            lua_pushcclosure(L, setmetatable, 1);
            lua_setfield(L, -2, "setmetatable");
        } else {
            lua_settop(L, -2);
        }
    }
    lua_settop(L, -2);
}
