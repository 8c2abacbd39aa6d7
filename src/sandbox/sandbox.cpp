// The instruction budget and interruption of sandboxed states, the collection near the memory
// limit.
#include <algorithm>
#include <atomic>

#include "sandbox/sandbox.h"

namespace {

// Instructions between two runs of the count hook; interrupt() takes effect within as many.
constexpr int kHookPeriod = 1000;

// Bytes in use per step that a collection counts against the budget.
constexpr std::size_t kBytesPerCollectionStep = 64;

const char kBudgetExhausted[] = "instruction limit exceeded";
const char kInterrupted[] = "interrupted";

void countHook(lua_State* L, lua_Debug*);

// Ends the run when the budget is spent or Java interrupted it. Once ended, the thread's hook
// runs at every instruction and raises again, so a script that catches the error cannot go
// on: control goes back to Java, and the state stays ended until Java rearms it.
void enforce(lua_State* L, Limits* limits) {
    auto trip = static_cast<Trip>(limits->tripped.load(std::memory_order_relaxed));
    if (trip == Trip::None) {
        if (limits->interrupted.load(std::memory_order_relaxed)) {
            trip = Trip::Interrupt;
        } else if (limits->budget != 0 &&
                   limits->used.load(std::memory_order_relaxed) >= limits->budget) {
            trip = Trip::Budget;
        } else {
            return;
        }
        limits->tripped.store(static_cast<int>(trip), std::memory_order_relaxed);
    }
    if (lua_gethookcount(L) != 1) {
        lua_Hook hook = lua_gethook(L) == debuggerHook ? debuggerHook : countHook;
        lua_sethook(L, hook, LUA_MASKCOUNT, 1);
    }
    lua_pushstring(L, trip == Trip::Budget ? kBudgetExhausted : kInterrupted);
    lua_error(L);
}

// Each thread carries its own count, which a coroutine takes from the thread that made it;
// the hook adds it, then sets the count that the budget leaves.
void countHook(lua_State* L, lua_Debug*) { countInstructions(L); }

}  // namespace

void countInstructions(lua_State* L) {
    Limits* limits = limitsOf(L);
    limits->used.fetch_add(lua_gethookcount(L), std::memory_order_relaxed);
    enforce(L, limits);
    armCountHook(L, limits);
    collectNearLimit(L, false);
}

void armCountHook(lua_State* L, Limits* limits) {
    long long period = kHookPeriod;
    if (limits->budget != 0) {
        period = std::clamp(limits->budget - limits->used.load(std::memory_order_relaxed), 1LL,
                            period);
    }
    lua_Hook hook = lua_gethook(L);
    if (hook == debuggerHook) {
        if (lua_gethookcount(L) != period) {
            lua_sethook(L, hook, lua_gethookmask(L) | LUA_MASKCOUNT, static_cast<int>(period));
        }
        return;
    }
    if (hook != countHook || lua_gethookcount(L) != period) {
        lua_sethook(L, countHook, LUA_MASKCOUNT, static_cast<int>(period));
    }
}

void chargeSteps(lua_State* L, long long steps) {
    Limits* limits = limitsOf(L);
    if (limits == nullptr || !limits->sandboxed) return;
    limits->used.fetch_add(steps, std::memory_order_relaxed);
    enforce(L, limits);
}

void collectNearLimit(lua_State* L, bool afterMemoryError) {
    StateData* data = stateData(L);
    Limits* limits = limitsOf(L);
    if (data->limit == 0 || limits == nullptr) return;
    bool due = afterMemoryError
                   ? data->used >= data->limit / 2
                   : data->used >= data->limit / 4 * 3 &&
                         data->used >= limits->collectedAt + data->limit / 8;
    if (!due) return;
    long long work = static_cast<long long>(data->used / kBytesPerCollectionStep);
    lua_gc(L, LUA_GCCOLLECT, 0);
    limits->collectedAt = data->used;
    chargeSteps(L, work);
}
