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

void guardDebugLibrary(lua_State* L) { replaceField(L, "debug", "setlocal", setlocal); }
