// A bound on the recursion of the string library's pattern matcher. Lua 5.1 matches
// recursively, one C call per quantified item and per capture boundary, with no limit
// of its own: a script with a pattern of a few hundred thousand items overflows the
// C stack of the Java thread and takes the Java VM down. The matching functions are
// replaced by guards that refuse such patterns with Lua's later message and otherwise
// run the library's own function in their place.
#include <cstring>

#include "natives/natives.h"

namespace {

// As many levels as the interpreter allows nested C calls; far below what a Java
// thread's stack can take.
constexpr int kMaxMatchDepth = LUAI_MAXCCALLS;

const char* const kMatchers[] = {"find", "match", "gmatch", "gsub"};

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

// Upvalue 1 is the library's function, upvalue 2 whether it searches plainly when its
// fourth argument is true (string.find). The function runs in this frame, so its
// argument errors name the function and the caller's line as before.
int guardedMatcher(lua_State* L) {
    lua_CFunction matcher = lua_tocfunction(L, lua_upvalueindex(1));
    bool plain = lua_toboolean(L, lua_upvalueindex(2)) && lua_toboolean(L, 4);
    const char* pattern = lua_tostring(L, 2);
    if (!plain && pattern != nullptr && tooComplex(pattern)) {
        return luaL_error(L, "pattern too complex");
    }
    return matcher(L);
}

}  // namespace

void guardPatternMatching(lua_State* L) {
    // The string library's table as its opener registered it.
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_pushstring(L, LUA_STRLIBNAME);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_type(L, -1) != LUA_TTABLE) {
        lua_settop(L, -2);
        return;
    }
    for (const char* name : kMatchers) {
        lua_getfield(L, -1, name);
        if (lua_tocfunction(L, -1) == nullptr || lua_tocfunction(L, -1) == guardedMatcher) {
            lua_settop(L, -2);
            continue;
        }
        lua_pushboolean(L, std::strcmp(name, "find") == 0);
        lua_pushcclosure(L, guardedMatcher, 2);
        lua_setfield(L, -2, name);
    }
    lua_settop(L, -2);
}
