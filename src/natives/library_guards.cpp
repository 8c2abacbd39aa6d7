// Guards on the functions of the standard libraries through which a script could crash
// the interpreter, and the Java VM with it, instead of getting an error:
//
// - Lua 5.1 matches string patterns recursively, one C call per quantified item and per
//   capture boundary, with no limit of its own: a pattern of a few hundred thousand
//   items overflows the C stack of the Java thread. The matching functions refuse such
//   patterns with the message that later Lua versions give. A gsub whose replacement
//   function calls gsub again takes some 10 KB of native stack per level, so the
//   interpreter's limit of 200 nested C calls lies beyond a Java thread's stack: the
//   matchers refuse to go on when the stack runs low.
// - A precompiled chunk is trusted to be well formed: the bytecode checker of Lua 5.1
//   does not catch every malformed one, and running it reads and writes memory at
//   will. `load` and `loadstring` refuse binary chunks; Java can still load them.
//
// Each guard stands in for the library's function and, when it lets the call through,
// runs that function in its own frame, so errors name the function and the caller's
// line as before.
#include <cstring>

#include "natives/natives.h"

namespace {

// As many levels as the interpreter allows nested C calls; far below what a Java
// thread's stack can take.
constexpr int kMaxMatchDepth = LUAI_MAXCCALLS;

const char kBinaryRefused[] = "attempt to load a binary chunk";

const char* const kMatchers[] = {"find", "match", "gmatch", "gsub"};

// The library's function that the guard in upvalue 1 stands in for.
lua_CFunction guarded(lua_State* L) { return lua_tocfunction(L, lua_upvalueindex(1)); }

// The end of the single-character class that starts at p, read as the matcher reads
// it (a zero byte ends the pattern there too).
const char* classEnd(const char* p) {
    char c = *p++;
    if (c == '%') return *p == '\0' ? p : p + 1;
    if (c == '[') {
        if (*p == '^') ++p;
        do {
            if (*p == '\0') return p;
            if (*p++ == '%' && *p != '\0') ++p;
        } while (*p != ']');
        return p + 1;
    }
    return p;
}

// Whether the matcher could recurse deeper than the limit on the pattern: it calls
// itself once for each capture boundary and each item followed by a quantifier.
bool tooComplex(const char* p) {
    int depth = 0;
    if (*p == '^') ++p;
    while (*p != '\0') {
        if (*p == '(' || *p == ')') {
            ++depth;
            ++p;
        } else if (p[0] == '%' && p[1] == 'b') {
            for (int i = 0; i < 4 && *p != '\0'; ++i) ++p;
        } else if (p[0] == '%' && p[1] == 'f') {
            p += 2;
            if (*p != '\0') p = classEnd(p);
        } else {
            p = classEnd(p);
            if (*p != '\0' && std::strchr("?*+-", *p) != nullptr) {
                ++depth;
                ++p;
            }
        }
        if (depth > kMaxMatchDepth) return true;
    }
    return false;
}

// Upvalue 2 tells whether the function searches plainly when its fourth argument is
// true (string.find). gsub calls back into Lua with a buffer of its own in its frame, so
// each matcher also checks the native stack left for one more level.
int guardedMatcher(lua_State* L) {
    checkNativeStack(L, kStackPerReentry);
    bool plain = lua_toboolean(L, lua_upvalueindex(2)) && lua_toboolean(L, 4);
    const char* pattern = lua_tostring(L, 2);
    if (!plain && pattern != nullptr && tooComplex(pattern)) {
        return luaL_error(L, "pattern too complex");
    }
    return guarded(L)(L);
}

bool isBinary(const char* chunk) { return chunk != nullptr && chunk[0] == LUA_SIGNATURE[0]; }

// loadstring: a binary chunk fails to load, as a chunk with a syntax error does.
int guardedLoadString(lua_State* L) {
    if (isBinary(lua_tostring(L, 1))) {
        lua_pushnil(L);
        lua_pushstring(L, kBinaryRefused);
        return 2;
    }
    return guarded(L)(L);
}

// Stands in for the reader function of `load` (upvalue 1) and refuses a chunk whose
// first piece starts as a binary chunk; upvalue 2 turns true once that piece passed.
// The error ends the load, which then fails with the message.
int firstPieceGuard(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_call(L, 0, 1);
    if (lua_toboolean(L, lua_upvalueindex(2))) return 1;
    size_t length = 0;
    const char* piece = lua_isstring(L, -1) ? lua_tolstring(L, -1, &length) : nullptr;
    if (length > 0) {
        if (isBinary(piece)) {
            lua_pushstring(L, kBinaryRefused);
            return lua_error(L);
        }
        lua_pushboolean(L, 1);
        lua_replace(L, lua_upvalueindex(2));
    }
    return 1;
}

int guardedLoad(lua_State* L) {
    if (lua_type(L, 1) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushboolean(L, 0);
        lua_pushcclosure(L, firstPieceGuard, 2);
        lua_replace(L, 1);
    }
    return guarded(L)(L);
}

// Pushes the table that the library's opener registered under its name, or nil.
void pushLoadedLibrary(lua_State* L, const char* name) {
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    if (!lua_istable(L, -1)) return;
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

// Replaces field `name` of the table on top by `guard` with the function as upvalue 1
// and `extra` as upvalue 2; a field that holds no C function, or the guard already, is
// left alone.
void guardField(lua_State* L, const char* name, lua_CFunction guard, bool extra) {
    lua_getfield(L, -1, name);
    lua_CFunction function = lua_tocfunction(L, -1);
    if (function == nullptr || function == guard) {
        lua_settop(L, -2);
        return;
    }
    lua_pushboolean(L, extra);
    lua_pushcclosure(L, guard, 2);
    lua_setfield(L, -2, name);
}

}  // namespace

void guardStringLibrary(lua_State* L) {
    pushLoadedLibrary(L, LUA_STRLIBNAME);
    if (lua_istable(L, -1)) {
        for (const char* name : kMatchers) {
            guardField(L, name, guardedMatcher, std::strcmp(name, "find") == 0);
        }
    }
    lua_settop(L, -2);
}

void guardBaseLibrary(lua_State* L) {
    // The base library registers its functions in the globals table.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    guardField(L, "loadstring", guardedLoadString, false);
    guardField(L, "load", guardedLoad, false);
    lua_settop(L, -2);
}
