/* A minimal Lua C module for the tests: linked with nothing, it uses the
   interpreter of the process that loads it. */
#include <lauxlib.h>
#include <lua.h>

static int twice(lua_State* L) {
    lua_pushnumber(L, 2 * luaL_checknumber(L, 1));
    return 1;
}

static int fail(lua_State* L) {
    return luaL_error(L, "tinymod failed: %s", luaL_optstring(L, 1, "no reason"));
}

static const luaL_Reg functions[] = {{"twice", twice}, {"fail", fail}, {NULL, NULL}};

int luaopen_tinymod(lua_State* L) {
    luaL_register(L, "tinymod", functions);
    return 1;
}
