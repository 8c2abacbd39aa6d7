// Limits of sandboxed states: the instruction budget and interruption (sandbox.cpp), the
// string library's counting matcher (matcher.cpp), the sandbox's libraries
// (natives/library_guards.cpp) and the reference through which bindClass asks the Java access
// policy (jni_refs.cpp; the bridge's bindClass makes the call).
#pragma once

#include <atomic>
#include <cstddef>

#include "velmora.h"

// Why a state's run was ended; kept until Java rearms the state. Memory is never kept as the
// trip: a memory error ends no run. It is what tripped() reports when the allocator refused
// memory since the last rearm and nothing ended the run.
using wire::Trip;

// The limits of one state, held by StateData::limits. Java keeps the block's address and frees
// it once neither the state nor Java can use it; other Java threads read and write only the
// atomic members, so interrupt() needs neither the state's lock nor its data.
struct Limits {
    // Set by interrupt() from any thread; read by the count hook and the matcher.
    std::atomic<bool> interrupted{false};
    std::atomic<int> tripped{static_cast<int>(Trip::None)};
    // VM instructions counted by the hook, plus the steps of the matcher, of the library
    // functions whose work grows with their arguments, and of large allocations.
    std::atomic<long long> used{0};
    // Whether the allocator refused memory for the memory limit since the last rearm.
    std::atomic<bool> memoryRefused{false};
    // The instruction budget; 0 for none.
    long long budget = 0;
    // Whether the state is a sandbox: it counts instructions with the hook, and bindClass asks
    // its Java access policy first.
    bool sandboxed = false;
    // Whether the loading functions of scripts refuse precompiled chunks.
    bool refuseBinary = false;
    // Memory in use after the last collection the limits made near the memory limit.
    std::size_t collectedAt = 0;
};

// The limits of the state, or null for a state that has none.
inline Limits* limitsOf(lua_State* L) { return static_cast<Limits*>(stateData(L)->limits); }

// Whether the loading functions of scripts refuse precompiled chunks in the state.
inline bool refusesBinary(lua_State* L) {
    const Limits* limits = limitsOf(L);
    return limits != nullptr && limits->refuseBinary;
}

// Installs the count hook on the thread with the period that the budget leaves. A debugger's
// hook, when one is set, stays: it counts for the sandbox by calling countInstructions.
void armCountHook(lua_State* L, Limits* limits);

// The hook of an attached debugger (natives/debugger.cpp).
void debuggerHook(lua_State* L, lua_Debug* ar);

// What the count hook does at each of its runs: adds the count, ends the run when it must,
// sets the next period and collects near the memory limit.
void countInstructions(lua_State* L);

// Adds the steps of a long C call to the instructions used, and raises the budget or the
// interrupt error, as the count hook does, when the run must end.
void chargeSteps(lua_State* L, long long steps);

// Whether the run must end: the budget is spent, Java interrupted the state, or the run was
// ended already. Checked when a call into Java returns to Lua, since the budget or an interrupt
// may have come meanwhile (a host function that interrupts, a pool thread that spends the
// budget on a guest the script waits for).
bool runMustEnd(lua_State* L);

// Ends the run as the count hook does when runMustEnd; does not return.
[[noreturn]] void endRun(lua_State* L);

// Counts the growth of a large allocation against the budget, as the work of filling it. False
// when the allocation must be refused: the budget is spent or the state interrupted, and a
// protected call catches the memory error, which then ends the run with the budget's or the
// interrupt's message.
bool chargeAllocation(StateData* data, std::size_t growth);

// Counts work of the interpreter that grows with its operands (a concatenation's copy, the
// reading of an equal interned string, a comparison of strings, a conversion of a string to a
// number, the slots that next skips, the values that a call, a return or a vararg moves), as
// the allocation of as many bytes. Where it may raise (`mayRaise`), work that the budget cannot
// pay for does not start: the run ends there with the budget's or the interrupt's error; inside
// an API function that raises no error it ends at the next instruction. The bundled Lua calls
// it (its LUAI_WORKHOOK); nothing calls it with another interpreter.
void countInterpreterWork(lua_State* L, std::size_t bytes, int mayRaise);

// Notes that the allocator refused memory for the memory limit.
void noteMemoryRefused(StateData* data);

// The trip of a run that failed with the status: a memory error that the allocator raised
// because the run had to end becomes the run's end, with its message on top of the stack in
// place of the memory error's. Returns the status to report.
int reportedStatus(lua_State* L, int status);

// Keeps the messages of the budget and the interrupt interned for good, so that reportedStatus
// can push them without allocating. Allocates: part of opening a sandbox's libraries.
void keepTripMessages(lua_State* L);

// Collects garbage when the memory in use nears the limit and has grown since the last such
// collection (Lua 5.1 collects by a threshold that may lie beyond the limit), or, after a
// memory error, when half the limit is in use. The work counts against the budget.
void collectNearLimit(lua_State* L, bool afterMemoryError);

// LuaLimits and its static refusal(int, String), which answers null when a sandbox may bind
// the named class and else the refusal; null until bindLimitsReferences has bound them, which
// the first _sandbox does, from the class of its natives. False, with the exception pending,
// when the method is missing.
extern jclass lua_limits_class;
extern jmethodID access_refusal_method;
bool bindLimitsReferences(JNIEnv* env, jclass limitsClass);

// The string library's matchers with Lua 5.1's semantics that count their steps (matcher.cpp).
int countingFind(lua_State* L);
int countingMatch(lua_State* L);
int countingGmatch(lua_State* L);
int countingGsub(lua_State* L);

// Opens the libraries of a sandboxed state: base without its file and collector-stopping
// functions, coroutine, string with the counting matchers, table, math, and those of
// `libraries` (wire::Library bits). Allocates: run it inside the trampoline.
void openSandboxLibraries(lua_State* L, unsigned libraries);
