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

// Its address is the registry key of the table that anchors the two messages above.
char tripMessagesKey;

void countHook(lua_State* L, lua_Debug*);

// Makes the thread's hook run at every instruction, where it ends the run.
void endAtNextInstruction(lua_State* L) {
    if (lua_gethookcount(L) != 1) {
        lua_Hook hook = lua_gethook(L) == debuggerHook ? debuggerHook : countHook;
        lua_sethook(L, hook, LUA_MASKCOUNT, 1);
    }
}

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
    endAtNextInstruction(L);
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
        period =
            std::clamp(limits->budget - limits->used.load(std::memory_order_relaxed), 1LL, period);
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

// Allocations up to this many bytes of growth are free: the work of filling them is the
// instruction's that made them.
constexpr std::size_t kFreeGrowth = 256;
constexpr std::size_t kAllocatedBytesPerStep = 32;

bool chargeAllocation(StateData* data, std::size_t growth) {
    auto* limits = static_cast<Limits*>(data->limits);
    if (!limits->sandboxed || growth <= kFreeGrowth) return true;
    auto steps = static_cast<long long>((growth - kFreeGrowth) / kAllocatedBytesPerStep);
    long long used = limits->used.fetch_add(steps, std::memory_order_relaxed) + steps;
    bool spent = limits->budget != 0 && used >= limits->budget;
    bool interrupted = limits->interrupted.load(std::memory_order_relaxed);
    if (!data->mayFail || (!spent && !interrupted)) return true;
    // Only the allocation that ends the run is refused: once ended, the run stops at its next
    // instruction, and what runs on the way out (a message handler) allocates as it needs.
    int none = static_cast<int>(Trip::None);
    return !limits->tripped.compare_exchange_strong(
        none, static_cast<int>(interrupted ? Trip::Interrupt : Trip::Budget),
        std::memory_order_relaxed);
}

void countInterpreterWork(lua_State* L, std::size_t bytes, int mayRaise) {
    StateData* data = stateData(L);
    auto* limits = static_cast<Limits*>(data->limits);
    if (limits == nullptr || !limits->sandboxed) return;
    if (mayRaise != 0) {
        // Refused as the allocation of as many bytes would be: the work does not start.
        if (!chargeAllocation(data, bytes)) enforce(L, limits);
        return;
    }
    if (bytes > kFreeGrowth) {
        limits->used.fetch_add(
            static_cast<long long>((bytes - kFreeGrowth) / kAllocatedBytesPerStep),
            std::memory_order_relaxed);
    }
    if (runMustEnd(L)) endAtNextInstruction(L);
}

void noteMemoryRefused(StateData* data) {
    auto* limits = static_cast<Limits*>(data->limits);
    if (limits != nullptr) limits->memoryRefused.store(true, std::memory_order_relaxed);
}

void keepTripMessages(lua_State* L) {
    lua_pushlightuserdata(L, &tripMessagesKey);
    lua_createtable(L, 2, 0);
    lua_pushstring(L, kBudgetExhausted);
    lua_rawseti(L, -2, 1);
    lua_pushstring(L, kInterrupted);
    lua_rawseti(L, -2, 2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int reportedStatus(lua_State* L, int status) {
    if (status != LUA_ERRMEM || !runMustEnd(L)) return status;
    auto trip = static_cast<Trip>(limitsOf(L)->tripped.load(std::memory_order_relaxed));
    lua_settop(L, -2);
    // Anchored by keepTripMessages, so pushing allocates nothing outside the protected call.
    lua_pushstring(L, trip == Trip::Interrupt ? kInterrupted : kBudgetExhausted);
    return LUA_ERRRUN;
}

bool runMustEnd(lua_State* L) {
    const Limits* limits = limitsOf(L);
    if (limits == nullptr || !limits->sandboxed) return false;
    return limits->tripped.load(std::memory_order_relaxed) != static_cast<int>(Trip::None) ||
           limits->interrupted.load(std::memory_order_relaxed) ||
           (limits->budget != 0 && limits->used.load(std::memory_order_relaxed) >= limits->budget);
}

void endRun(lua_State* L) {
    enforce(L, limitsOf(L));
    __builtin_unreachable();
}

void collectNearLimit(lua_State* L, bool afterMemoryError) {
    StateData* data = stateData(L);
    Limits* limits = limitsOf(L);
    if (data->limit == 0 || limits == nullptr) return;
    bool due = afterMemoryError ? data->used >= data->limit / 2
                                : data->used >= data->limit / 4 * 3 &&
                                      data->used >= limits->collectedAt + data->limit / 8;
    if (!due) return;
    long long work = static_cast<long long>(data->used / kBytesPerCollectionStep);
    lua_gc(L, LUA_GCCOLLECT, 0);
    limits->collectedAt = data->used;
    chargeSteps(L, work);
}
