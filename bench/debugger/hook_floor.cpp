// The floor under the debugger's call hook: fib(25) run by the library's interpreter with no
// hook, with an empty call hook (and the count hook the debugger keeps beside it), and with an
// empty hook that identifies the called function through the Lua API. Prints the median time
// of each in interleaved rounds and its ratio to no hook. LuaJIT runs no hook in compiled code,
// so there every variant runs on its interpreter, as a state that a debugger listens to does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <lua.hpp>
#include <vector>

namespace {

constexpr int kRounds = 9;
constexpr int kWarmup = 3;
constexpr int kPausePeriod = 1000;

void emptyHook(lua_State*, lua_Debug*) {}

void identifyingHook(lua_State* L, lua_Debug* ar) {
    if (ar->event != LUA_HOOKCALL) return;
    lua_getinfo(L, "f", ar);
    const void* volatile function = lua_topointer(L, -1);
    static_cast<void>(function);
    lua_pop(L, 1);
}

struct Variant {
    const char* name;
    lua_Hook hook;
    int mask;
};

double fibMilliseconds(lua_State* L) {
    auto start = std::chrono::steady_clock::now();
    lua_getglobal(L, "fib");
    lua_pushnumber(L, 25);
    lua_call(L, 1, 1);
    lua_pop(L, 1);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
#ifdef LUAJIT_VERSION
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    const char* engine = "LuaJIT's interpreter";
#else
    const char* engine = "the library's interpreter";
#endif
    if (luaL_dostring(L,
                      "function fib(n) if n < 2 then return n end "
                      "return fib(n - 1) + fib(n - 2) end") != 0) {
        std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return 1;
    }
    const Variant variants[] = {
        {"no hook", nullptr, 0},
        {"empty call hook", emptyHook, LUA_MASKCALL},
        {"empty call and count hook", emptyHook, LUA_MASKCALL | LUA_MASKCOUNT},
        {"call hook that reads the function", identifyingHook, LUA_MASKCALL | LUA_MASKCOUNT},
    };
    constexpr int kVariants = sizeof variants / sizeof variants[0];
    std::vector<double> times[kVariants];
    for (int round = -kWarmup; round < kRounds; ++round) {
        for (int v = 0; v < kVariants; ++v) {
            lua_sethook(L, variants[v].hook, variants[v].mask, kPausePeriod);
            double time = fibMilliseconds(L);
            if (round >= 0) times[v].push_back(time);
        }
    }
    lua_sethook(L, nullptr, 0, 0);
    lua_close(L);
    std::printf("fib(25) on %s, ms: median of %d interleaved rounds\n", engine, kRounds);
    for (auto& series : times) std::sort(series.begin(), series.end());
    double base = times[0][kRounds / 2];
    for (int v = 0; v < kVariants; ++v) {
        double median = times[v][kRounds / 2];
        std::printf("  %-36s %8.2f   x %.2f\n", variants[v].name, median, median / base);
    }
    return 0;
}
