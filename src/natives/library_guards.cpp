// Guards on the functions of the standard libraries through which a script could crash
// the interpreter, and the Java VM with it, instead of getting an error, and the libraries of
// sandboxed states:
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
//   will. In a state that refuses them (every sandboxed state, and any state on request)
//   `load`, `loadstring`, `loadfile`, `dofile` and require's loader of Lua files refuse
//   binary chunks; elsewhere they load them as the interpreter does. Java loads them always.
//
// Each guard stands in for the library's function and, when it lets the call through,
// runs that function in its own frame, so errors name the function and the caller's
// line as before.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "natives/natives.h"
#include "sandbox/sandbox.h"

namespace {

// As many levels as the interpreter allows nested C calls; far below what a Java
// thread's stack can take.
#ifdef LUAI_MAXCCALLS
constexpr int kMaxMatchDepth = LUAI_MAXCCALLS;
#else
constexpr int kMaxMatchDepth = 200;  // LuaJIT's limit, the same, is not in its headers
#endif

const char kBinaryRefused[] = "attempt to load a binary chunk";

// The interpreter's message of a memory error.
const char kMemoryError[] = "not enough memory";

const char* const kMatchers[] = {"find", "match", "gmatch", "gsub"};

// Whether the function at the index is a C function with upvalues: called by its pointer it
// would read the upvalues of the running closure instead of its own.
bool hasUpvalues(lua_State* L, int index) {
    if (lua_getupvalue(L, index, 1) == nullptr) return false;
    lua_settop(L, -2);
    return true;
}

// Whether the function at the index has an environment other than the running function's:
// called by its pointer it would read the running function's (require finds its loaders in
// its own, the package table).
bool hasOtherEnvironment(lua_State* L, int index) {
    lua_getfenv(L, index);
    bool other = !lua_rawequal(L, -1, LUA_ENVIRONINDEX);
    lua_settop(L, -2);
    return other;
}

// Runs the library's function that the guard in upvalue 1 stands in for, on the guard's own
// arguments, and gives its count of results. A plain C function is called directly, so that
// its argument errors name it as the interpreter does; another guard (a function guarded
// twice), a function with an environment of its own and LuaJIT's built-in functions, which
// have no C function to call, are called through Lua.
int callGuarded(lua_State* L) {
    lua_CFunction function = lua_tocfunction(L, lua_upvalueindex(1));
    if (function != nullptr && !hasUpvalues(L, lua_upvalueindex(1)) &&
        !hasOtherEnvironment(L, lua_upvalueindex(1))) {
        return function(L);
    }
    int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

// A library function that calls back into Lua (table.sort's comparator, a coroutine's body)
// from a frame of its own: each level of such a recursion takes native stack, more than the
// interpreter's count of C levels allows for on a Java thread.
int stackCheckedCall(lua_State* L) {
    ReentryLevel level(L);
    return callGuarded(L);
}

#ifdef LUAJIT_VERSION
// The function that LuaJIT's coroutine.wrap made (upvalue 1), called as a level: LuaJIT resumes
// a coroutine in a few hundred bytes of native stack, so a recursion through wrap ends only by
// the count of levels. An error of the coroutine gets the caller's position, as the
// interpreter's own wrapper gives it.
int countedWrapped(lua_State* L) {
    ReentryLevel level(L);
    int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    if (lua_pcall(L, arguments, LUA_MULTRET, 0) != 0) {
        if (lua_isstring(L, -1)) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        return lua_error(L);
    }
    return lua_gettop(L);
}

int countedWrap(lua_State* L) {
    ReentryLevel level(L);
    callGuarded(L);
    lua_pushcclosure(L, countedWrapped, 1);
    return 1;
}

// The functions of LuaJIT's base library that call back into Lua from C frames, or that the
// count needs a frame around: tostring runs __tostring as a tail call (a __tostring that
// returns tostring of itself would loop forever), print calls tostring, collectgarbage runs
// finalisers. Elsewhere: require runs loaders, string.format runs __tostring for "%s".
const char* const kReentrantBaseFunctions[] = {"tostring", "print", "collectgarbage"};
#endif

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
    // gsub calls a function or a table's __index for each match.
    if (lua_type(L, 3) == LUA_TFUNCTION || lua_type(L, 3) == LUA_TTABLE) {
        ReentryLevel level(L);
        return callGuarded(L);
    }
    return callGuarded(L);
}

bool isBinary(const char* chunk) { return chunk != nullptr && chunk[0] == LUA_SIGNATURE[0]; }

// loadstring: a binary chunk fails to load, as a chunk with a syntax error does.
int guardedLoadString(lua_State* L) {
    if (refusesBinary(L) && isBinary(lua_tostring(L, 1))) {
        lua_pushnil(L);
        lua_pushstring(L, kBinaryRefused);
        return 2;
    }
    return callGuarded(L);
}

// Stands in for the reader function of `load` (upvalue 1) and refuses a chunk whose
// first piece starts as a binary chunk; upvalue 2 turns true once that piece passed.
// The error ends the load, which then fails with the message.
int firstPieceGuard(lua_State* L) {
    checkNativeStack(L, kStackPerReentry);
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
    // A reader function is Lua called back from the parser's frames.
    ReentryLevel level(L);
    if (refusesBinary(L) && lua_type(L, 1) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushboolean(L, 0);
        lua_pushcclosure(L, firstPieceGuard, 2);
        lua_replace(L, 1);
    }
    return callGuarded(L);
}

// A file opened for loading, closed on leaving the scope, errors included.
struct LoadedFile {
    FILE* file = nullptr;
    bool extraLine = false;
    char buffer[LUAL_BUFFERSIZE];

    ~LoadedFile() {
        if (file != nullptr && file != stdin) std::fclose(file);
    }
};

const char* readFile(lua_State*, void* data, size_t* size) {
    auto* loaded = static_cast<LoadedFile*>(data);
    if (loaded->extraLine) {
        loaded->extraLine = false;
        *size = 1;
        return "\n";
    }
    if (std::feof(loaded->file)) return nullptr;
    *size = std::fread(loaded->buffer, 1, sizeof loaded->buffer, loaded->file);
    return *size > 0 ? loaded->buffer : nullptr;
}

int fileError(lua_State* L, const char* what, int nameIndex) {
    const char* reason = std::strerror(errno);
    lua_pushfstring(L, "cannot %s %s: %s", what, lua_tostring(L, nameIndex) + 1, reason);
    lua_remove(L, nameIndex);
    return LUA_ERRFILE;
}

// luaL_loadfile, except that a binary chunk fails to load with kBinaryRefused. Null reads
// the standard input.
int loadFileRefusingBinary(lua_State* L, const char* fileName) {
    int nameIndex = lua_gettop(L) + 1;
    LoadedFile loaded;
    if (fileName == nullptr) {
        lua_pushliteral(L, "=stdin");
        loaded.file = stdin;
    } else {
        lua_pushfstring(L, "@%s", fileName);
        loaded.file = std::fopen(fileName, "r");
        if (loaded.file == nullptr) return fileError(L, "open", nameIndex);
    }
    int c = std::getc(loaded.file);
    // A first line that starts with '#' is skipped, as the interpreter skips it.
    if (c == '#') {
        loaded.extraLine = true;
        while ((c = std::getc(loaded.file)) != EOF && c != '\n') {
        }
        if (c == '\n') c = std::getc(loaded.file);
    }
    if (c == LUA_SIGNATURE[0]) {
        lua_settop(L, nameIndex - 1);
        lua_pushstring(L, kBinaryRefused);
        return LUA_ERRSYNTAX;
    }
    std::ungetc(c, loaded.file);
    int status = lua_load(L, readFile, &loaded, lua_tostring(L, -1));
    if (std::ferror(loaded.file)) {
        lua_settop(L, nameIndex);
        return fileError(L, "read", nameIndex);
    }
    lua_remove(L, nameIndex);
    return status;
}

int guardedLoadFile(lua_State* L) {
    if (!refusesBinary(L)) return callGuarded(L);
    if (loadFileRefusingBinary(L, luaL_optstring(L, 1, nullptr)) == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int guardedDoFile(lua_State* L) {
    // The chunk runs in this frame.
    ReentryLevel level(L);
    if (!refusesBinary(L)) return callGuarded(L);
    const char* fileName = luaL_optstring(L, 1, nullptr);
    int top = lua_gettop(L);
    if (loadFileRefusingBinary(L, fileName) != 0) lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - top;
}

// Pushes the next template of a ';'-separated path and returns where the rest begins,
// or null after the last.
const char* pushNextTemplate(lua_State* L, const char* path) {
    while (*path == *LUA_PATHSEP) ++path;
    if (*path == '\0') return nullptr;
    const char* end = std::strchr(path, *LUA_PATHSEP);
    if (end == nullptr) end = path + std::strlen(path);
    lua_pushlstring(L, path, end - path);
    return end;
}

bool readable(const char* fileName) {
    FILE* file = std::fopen(fileName, "r");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// The first readable file of package.path for the module, as require's loader finds it;
// null, with the list of files tried pushed, when there is none.
const char* findModuleFile(lua_State* L, const char* name) {
    name = luaL_gsub(L, name, ".", LUA_DIRSEP);
    lua_getfield(L, LUA_ENVIRONINDEX, "path");
    const char* path = lua_tostring(L, -1);
    if (path == nullptr) luaL_error(L, "'package.path' must be a string");
    lua_pushliteral(L, "");
    while ((path = pushNextTemplate(L, path)) != nullptr) {
        const char* fileName = luaL_gsub(L, lua_tostring(L, -1), LUA_PATH_MARK, name);
        lua_remove(L, -2);
        if (readable(fileName)) return fileName;
        lua_pushfstring(L, "\n\tno file '%s'", fileName);
        lua_remove(L, -2);
        lua_concat(L, 2);
    }
    return nullptr;
}

// Stands in for package.loaders[2], the loader of Lua files, with the package table as its
// environment, as the loader has.
int guardedLuaLoader(lua_State* L) {
    if (!refusesBinary(L)) return callGuarded(L);
    const char* name = luaL_checkstring(L, 1);
    const char* fileName = findModuleFile(L, name);
    if (fileName == nullptr) return 1;
    if (loadFileRefusingBinary(L, fileName) != 0) {
        luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1),
                   fileName, lua_tostring(L, -1));
    }
    return 1;
}

// collectgarbage without the options that stop the collector or set it to extremes.
int sandboxCollectGarbage(lua_State* L) {
    const char* option = luaL_optstring(L, 1, "collect");
    int value = luaL_optint(L, 2, 0);
    bool allowed = std::strcmp(option, "stop") != 0 &&
                   (std::strcmp(option, "setpause") != 0 || (value >= 100 && value <= 400)) &&
                   (std::strcmp(option, "setstepmul") != 0 || (value >= 100 && value <= 1000));
    if (!allowed) {
        return luaL_error(L, "collectgarbage('%s'%s) is not allowed in a sandbox", option,
                          lua_isnoneornil(L, 2) ? "" : ", ...");
    }
    return callGuarded(L);
}

// getmetatable that shows no userdata's metatable: a script that could set a Java proxy's
// finaliser would run code that no hook sees while the collector runs.
int sandboxGetMetatable(lua_State* L) {
    if (lua_type(L, 1) == LUA_TUSERDATA) {
        lua_pushnil(L);
        return 1;
    }
    return callGuarded(L);
}

// The work of the library functions whose cost grows with their arguments counts against a
// sandbox's budget, as the matcher's steps do: charged before the work, so that a call that the
// budget cannot pay for does not start, and checked after it, so that an interrupt that came
// meanwhile ends the run as soon as control is back in Lua. A step is worth about one VM
// instruction's time (bench/java/.../BudgetBench.java measures how well).
constexpr double kBytesPerStep = 32;
// Steps per element that table.concat adds and per comparison that table.sort makes.
constexpr double kStepsPerElement = 4;
// Comparisons that table.sort makes between two charges.
constexpr int kComparisonBatch = 1024;

long long stepsOf(double work) {
    return work < 9e17 ? static_cast<long long>(work) : 900000000000000000LL;
}

int afterCountedCall(lua_State* L, int results) {
    if (runMustEnd(L)) endRun(L);
    return results;
}

// The number of elements from i to j, as table.concat and unpack take them; 0 for none.
double elementsBetween(lua_State* L, int first, int last, int table) {
    double i = static_cast<double>(luaL_optinteger(L, first, 1));
    double j = lua_isnoneornil(L, last) ? static_cast<double>(lua_objlen(L, table))
                                        : static_cast<double>(luaL_checkinteger(L, last));
    return j >= i ? j - i + 1 : 0;
}

int countedRep(lua_State* L) {
    std::size_t length;
    luaL_checklstring(L, 1, &length);
    double count = static_cast<double>(luaL_checkinteger(L, 2));
    if (count > 0)
        chargeSteps(L, stepsOf(count * (1 + static_cast<double>(length) / kBytesPerStep)));
    return afterCountedCall(L, callGuarded(L));
}

// string.upper, lower and reverse, whose work is the whole string: LuaJIT builds their result
// in a reused buffer, and a result that exists already is not allocated again, so nothing else
// would see it.
int countedByLength(lua_State* L) {
    std::size_t length;
    luaL_checklstring(L, 1, &length);
    chargeSteps(L, stepsOf(1 + static_cast<double>(length) / kBytesPerStep));
    return afterCountedCall(L, callGuarded(L));
}

// table.insert and table.remove at a position move every item above it, one by one (upvalue 2:
// whether it inserts). Charged by the items moved; wrong arguments are the function's to refuse.
int countedShift(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    bool inserting = lua_toboolean(L, lua_upvalueindex(2)) != 0;
    auto last = static_cast<double>(lua_objlen(L, 1)) + (inserting ? 1 : 0);
    bool positioned = inserting ? lua_gettop(L) == 3 : !lua_isnoneornil(L, 2);
    if (positioned && lua_isnumber(L, 2)) {
        double position = static_cast<double>(lua_tointeger(L, 2));
        if (position >= 1 && position < last) {
            chargeSteps(L, stepsOf((last - position) * kStepsPerElement));
        }
    }
    return afterCountedCall(L, callGuarded(L));
}

int countedConcat(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    chargeSteps(L, stepsOf(elementsBetween(L, 3, 4, 1) * kStepsPerElement));
    int results = callGuarded(L);
    chargeSteps(L, stepsOf(static_cast<double>(lua_objlen(L, -1)) / kBytesPerStep));
    return afterCountedCall(L, results);
}

int countedUnpack(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    chargeSteps(L, stepsOf(elementsBetween(L, 2, 3, 1)));
    return afterCountedCall(L, callGuarded(L));
}

// table.sort of Lua 5.1 (the same quicksort, the same errors and results) that charges its
// comparisons.
struct CountingSort {
    lua_State* L;
    int comparisons = 0;

    void set2(int i, int j) {
        lua_rawseti(L, 1, i);
        lua_rawseti(L, 1, j);
    }

    bool less(int a, int b) {
        if (++comparisons == kComparisonBatch) {
            comparisons = 0;
            chargeSteps(L, stepsOf(kComparisonBatch * kStepsPerElement));
        }
        if (lua_isnil(L, 2)) return lua_lessthan(L, a, b) != 0;
        lua_pushvalue(L, 2);
        lua_pushvalue(L, a - 1);
        lua_pushvalue(L, b - 2);
        lua_call(L, 2, 1);
        bool result = lua_toboolean(L, -1) != 0;
        lua_settop(L, -2);
        return result;
    }

    void sort(int l, int u) {
        while (l < u) {
            lua_rawgeti(L, 1, l);
            lua_rawgeti(L, 1, u);
            if (less(-1, -2)) {
                set2(l, u);
            } else {
                lua_settop(L, -3);
            }
            if (u - l == 1) break;
            int i = (l + u) / 2;
            lua_rawgeti(L, 1, i);
            lua_rawgeti(L, 1, l);
            if (less(-2, -1)) {
                set2(i, l);
            } else {
                lua_settop(L, -2);
                lua_rawgeti(L, 1, u);
                if (less(-1, -2)) {
                    set2(i, u);
                } else {
                    lua_settop(L, -3);
                }
            }
            if (u - l == 2) break;
            lua_rawgeti(L, 1, i);
            lua_pushvalue(L, -1);
            lua_rawgeti(L, 1, u - 1);
            set2(i, u - 1);
            i = l;
            int j = u - 1;
            for (;;) {
                while (lua_rawgeti(L, 1, ++i), less(-1, -2)) {
                    if (i > u) luaL_error(L, "invalid order function for sorting");
                    lua_settop(L, -2);
                }
                while (lua_rawgeti(L, 1, --j), less(-3, -1)) {
                    if (j < l) luaL_error(L, "invalid order function for sorting");
                    lua_settop(L, -2);
                }
                if (j < i) {
                    lua_settop(L, -4);
                    break;
                }
                set2(i, j);
            }
            lua_rawgeti(L, 1, u - 1);
            lua_rawgeti(L, 1, i);
            set2(u - 1, i);
            if (i - l < u - i) {
                j = l;
                i = i - 1;
                l = i + 2;
            } else {
                j = i + 1;
                i = u;
                u = j - 2;
            }
            sort(j, i);
        }
    }
};

int countingSort(lua_State* L) {
    ReentryLevel level(L);
    luaL_checktype(L, 1, LUA_TTABLE);
    int n = static_cast<int>(lua_objlen(L, 1));
    luaL_checkstack(L, 40, "");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    CountingSort sorting{L};
    sorting.sort(1, n);
    chargeSteps(L, stepsOf(sorting.comparisons * kStepsPerElement));
    return afterCountedCall(L, 0);
}

// pcall and coroutine.resume that, having caught an error, collect garbage when memory
// nears the limit: after a memory error the garbage of the failed code could keep the state
// at the limit until the collector's threshold, which may lie beyond it.
int collectingCatch(lua_State* L) {
    ReentryLevel level(L);
    int results = callGuarded(L);
    if (!lua_toboolean(L, 1)) {
        // A memory error that the budget or an interrupt caused (the allocator refused the
        // growth the run could not pay for) ends the run here with its own message.
        if (runMustEnd(L)) endRun(L);
        const char* message = lua_tostring(L, 2);
        collectNearLimit(L, message != nullptr && std::strcmp(message, kMemoryError) == 0);
    }
    return results;
}

// Stands in for the message handler of xpcall (upvalue 1). The interpreter runs a handler
// with hooks off when the count hook raised the error, so once the run has been ended the
// handler is not called: the error goes on as it is.
int limitedHandler(lua_State* L) {
    const Limits* limits = limitsOf(L);
    lua_settop(L, 1);
    if (limits->tripped.load(std::memory_order_relaxed) != static_cast<int>(Trip::None)) return 1;
    ReentryLevel level(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

// xpcall with its handler in limitedHandler, and the collection of collectingCatch.
int sandboxXpcall(lua_State* L) {
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    lua_pushcclosure(L, limitedHandler, 1);
    return collectingCatch(L);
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
// and `extra` as upvalue 2; a field that holds no function, or the guard already, is left
// alone.
void guardField(lua_State* L, const char* name, lua_CFunction guard, bool extra) {
    lua_getfield(L, -1, name);
    if (!lua_isfunction(L, -1) || lua_tocfunction(L, -1) == guard) {
        lua_settop(L, -2);
        return;
    }
    lua_pushboolean(L, extra);
    lua_pushcclosure(L, guard, 2);
    lua_setfield(L, -2, name);
}

void setField(lua_State* L, const char* name, lua_CFunction function) {
    if (function == nullptr) {
        lua_pushnil(L);
    } else {
        lua_pushcclosure(L, function, 0);
    }
    lua_setfield(L, -2, name);
}

struct Library {
    lua_CFunction opener;
    const char* name;
    unsigned requested;  // 0 for the libraries that every sandbox opens
};

const Library kSandboxLibraries[] = {
    {luaopen_base, "", 0},
    {luaopen_table, LUA_TABLIBNAME, 0},
    {luaopen_string, LUA_STRLIBNAME, 0},
    {luaopen_math, LUA_MATHLIBNAME, 0},
    {luaopen_io, LUA_IOLIBNAME, wire::kLibraryIo},
    {luaopen_os, LUA_OSLIBNAME, wire::kLibraryOs},
    {luaopen_package, LUA_LOADLIBNAME, wire::kLibraryPackage},
    {luaopen_debug, LUA_DBLIBNAME, wire::kLibraryDebug},
};

}  // namespace

void guardStringLibrary(lua_State* L) {
    pushLoadedLibrary(L, LUA_STRLIBNAME);
    if (lua_istable(L, -1)) {
        for (const char* name : kMatchers) {
            guardField(L, name, guardedMatcher, std::strcmp(name, "find") == 0);
        }
#ifdef LUAJIT_VERSION
        guardField(L, "format", stackCheckedCall, false);
#endif
    }
    lua_settop(L, -2);
}

void guardBaseLibrary(lua_State* L) {
    // The base library registers its functions in the globals table.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    guardField(L, "loadstring", guardedLoadString, false);
    guardField(L, "load", guardedLoad, false);
    guardField(L, "loadfile", guardedLoadFile, false);
    guardField(L, "dofile", guardedDoFile, false);
#ifdef LUAJIT_VERSION
    for (const char* name : kReentrantBaseFunctions) guardField(L, name, stackCheckedCall, false);
#endif
    lua_settop(L, -2);
    pushLoadedLibrary(L, "coroutine");
    if (lua_istable(L, -1)) {
        guardField(L, "resume", stackCheckedCall, false);
#ifdef LUAJIT_VERSION
        guardField(L, "wrap", countedWrap, false);
#else
        guardField(L, "wrap", stackCheckedCall, false);
#endif
    }
    lua_settop(L, -2);
}

void guardTableLibrary(lua_State* L) {
    pushLoadedLibrary(L, LUA_TABLIBNAME);
    if (lua_istable(L, -1)) guardField(L, "sort", stackCheckedCall, false);
    lua_settop(L, -2);
}

void guardPackageLibrary(lua_State* L) {
#ifdef LUAJIT_VERSION
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    guardField(L, "require", stackCheckedCall, false);
    lua_settop(L, -2);
#endif
    pushLoadedLibrary(L, LUA_LOADLIBNAME);
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "loaders");
        if (lua_istable(L, -1)) {
            lua_rawgeti(L, -1, 2);
            lua_CFunction loader = lua_tocfunction(L, -1);
            if (loader != nullptr && loader != guardedLuaLoader) {
                lua_pushboolean(L, 0);
                lua_pushcclosure(L, guardedLuaLoader, 2);
                lua_pushvalue(L, -3);
                lua_setfenv(L, -2);
                lua_rawseti(L, -2, 2);
            } else {
                lua_settop(L, -2);
            }
        }
        lua_settop(L, -2);
    }
    lua_settop(L, -2);
}

void openSandboxLibraries(lua_State* L, unsigned libraries) {
    for (const Library& library : kSandboxLibraries) {
        if (library.requested != 0 && (libraries & library.requested) == 0) continue;
        lua_pushcclosure(L, library.opener, 0);
        lua_pushstring(L, library.name);
        lua_call(L, 1, 0);
    }
    guardBaseLibrary(L);
    guardUnpack(L);
    guardTableLibrary(L);
    if ((libraries & wire::kLibraryDebug) != 0) guardDebugLibrary(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    setField(L, "dofile", nullptr);
    setField(L, "loadfile", nullptr);
    setField(L, "newproxy", nullptr);
    guardField(L, "collectgarbage", sandboxCollectGarbage, false);
    guardField(L, "getmetatable", sandboxGetMetatable, false);
    guardField(L, "pcall", collectingCatch, false);
    guardField(L, "xpcall", sandboxXpcall, false);
    guardField(L, "unpack", countedUnpack, false);
    lua_settop(L, -2);
    pushLoadedLibrary(L, "coroutine");
    if (lua_istable(L, -1)) guardField(L, "resume", collectingCatch, false);
    lua_settop(L, -2);
    pushLoadedLibrary(L, LUA_TABLIBNAME);
    if (lua_istable(L, -1)) {
        guardField(L, "concat", countedConcat, false);
        guardField(L, "insert", countedShift, true);
        guardField(L, "remove", countedShift, false);
        setField(L, "sort", countingSort);
    }
    lua_settop(L, -2);
    pushLoadedLibrary(L, LUA_STRLIBNAME);
    if (lua_istable(L, -1)) {
        guardField(L, "rep", countedRep, false);
        for (const char* name : {"upper", "lower", "reverse"}) {
            guardField(L, name, countedByLength, false);
        }
        setField(L, "find", countingFind);
        setField(L, "match", countingMatch);
        setField(L, "gmatch", countingGmatch);
        setField(L, "gsub", countingGsub);
    }
    lua_settop(L, -2);
    guardStringLibrary(L);
    if ((libraries & wire::kLibraryPackage) != 0) guardPackageLibrary(L);
    keepTripMessages(L);
}
