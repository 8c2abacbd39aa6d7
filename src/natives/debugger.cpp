// Natives of LuaDebug: the debug interface's reads of frames, locals and upvalues, and the
// hook of an attached debugger. The hook keeps the line hook off in every function that has
// no breakpoint while no step or pause is pending: a call or return sets it by what the
// function that runs next needs, so code far from any breakpoint pays the call hook only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "natives/natives.h"
#include "org_tarnwickgroup_velmora_LuaDebug.h"
#include "sandbox/sandbox.h"

#ifdef VELMORA_LUA_INTERNALS
#include "lobject.h"
#include "lstate.h"
#endif

namespace {

// Instructions between two runs of the count hook, which notices a pause or new breakpoints
// while a function without breakpoints runs.
constexpr int kPausePeriod = 1000;
// Sources whose breakpoint lines the hook keeps; more are forgotten and asked for again.
constexpr std::size_t kMostKnownSources = 4096;
// Functions whose breakpoint lines the hook keeps at hand (a power of two).
constexpr int kKnownFunctions = 64;

const char kTerminated[] = "terminated by the debugger";
// The chunk name of the debugger's Lua helpers (Scripts.CHUNK_NAME).
const char kHelperChunk[] = "=(debugger)";
const char kBudgetSpent[] = "the evaluation used up its instruction budget";

// Why the hook stops, as LuaDebug.Hook.stop receives it.
enum StopReason : jint { kBreakpoint = 1, kStep = 2, kPause = 3 };
// The pending step, as LuaDebug.step passes it.
enum StepMode : int { kNoStep = 0, kStepIn = 1, kStepOver = 2, kStepOut = 3 };

struct Debugger final : StateExtension {
    jobject hook = nullptr;
    jmethodID stopMethod = nullptr;
    jmethodID linesMethod = nullptr;

    // Written by the debugger's own threads without the state's lock. While no client is
    // active, each thread takes the hook off at its next event.
    std::atomic<bool> active{false};
    std::atomic<bool> pauseRequested{false};
    std::atomic<bool> terminateRequested{false};
    std::atomic<bool> anyBreakpoints{false};
    std::atomic<unsigned> generation{1};
    // Counts the clients' sessions: a step armed in an earlier one is void.
    std::atomic<unsigned> activations{0};

    // The hook's own, touched only by the thread that holds the state's lock.
    unsigned knownGeneration = 0;
    std::unordered_map<std::string, std::vector<int>> lines;
    const char* lastSource = nullptr;
    std::string lastSourceText;
    const std::vector<int>* lastLines = nullptr;
    int stepMode = kNoStep;
    lua_State* stepThread = nullptr;
    int stepDepth = 0;
    unsigned stepSession = 0;
    int stepLine = -1;
    // Where the last stop was (LuaJIT only).
    lua_State* stopThread = nullptr;
    int stopLine = -1;
    int stopDepth = 0;
    // The line a call returned into: the line event that follows on that thread repeats it.
    lua_State* returnedThread = nullptr;
    int returnedLine = -1;
    lua_State* evalThread = nullptr;
    long long evalLeft = 0;

    // What the hook learnt of the functions that ran, by their address: their breakpoint lines
    // (null for none), valid while `epoch` matches. Each cached function is held by the anchor
    // table in the registry, so that its address names it while it is cached.
    struct Known {
        const void* function = nullptr;
        unsigned epoch = 0;
        const std::vector<int>* lines = nullptr;
    };
    Known known[kKnownFunctions];
    unsigned epoch = 1;
    int anchors = LUA_NOREF;
    // coroutine.resume and the function of coroutine.wrap's closures, as the state had them.
    lua_CFunction resumeFunction = nullptr;
    lua_CFunction wrapFunction = nullptr;

    void releaseHook(JNIEnv* env) {
        if (hook != nullptr) env->DeleteGlobalRef(hook);
        hook = nullptr;
    }
};

Debugger* debuggerOf(lua_State* L) { return static_cast<Debugger*>(stateData(L)->debugger.get()); }

Debugger* debuggerAt(jlong peer) {
    return reinterpret_cast<Debugger*>(static_cast<std::intptr_t>(peer));
}

bool sandboxed(lua_State* L) {
    const Limits* limits = limitsOf(L);
    return limits != nullptr && limits->sandboxed;
}

// Calls into Java from the hook with the state's handle naming the hooked thread, and puts
// back what the call may have changed, as every call from Lua into Java does.
template <typename Call>
void callJava(lua_State* L, Call&& call) {
    StateData* data = stateData(L);
    JNIEnv* env = data->env;
    bool mayFail = data->mayFail;
    jlong previous = 0;
    bool switched = false;
    if (data->main != L && data->mainHandle != nullptr) {
        previous = handlePeer(env, data->mainHandle);
        auto running = static_cast<jlong>(reinterpret_cast<std::intptr_t>(L));
        switched = previous != running;
        if (switched) setHandlePeer(env, data->mainHandle, running);
    }
    call(env);
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (switched) setHandlePeer(env, data->mainHandle, previous);
    setRunningEnv(data, env);
    data->mayFail = mayFail;
}

// The breakpoint lines of a source, sorted; Java is asked once per source and generation.
const std::vector<int>* linesOf(lua_State* L, Debugger* dbg, const char* source) {
    if (source == dbg->lastSource && dbg->lastSourceText == source) return dbg->lastLines;
    auto found = dbg->lines.find(source);
    if (found == dbg->lines.end()) {
        if (dbg->lines.size() >= kMostKnownSources) {
            dbg->lines.clear();
            ++dbg->epoch;
        }
        std::vector<int> sorted;
        callJava(L, [&](JNIEnv* env) {
            jstring name = newJavaString(env, source);
            if (name == nullptr) return;
            auto array =
                static_cast<jintArray>(env->CallObjectMethod(dbg->hook, dbg->linesMethod, name));
            env->DeleteLocalRef(name);
            if (array == nullptr || env->ExceptionCheck()) return;
            jsize count = env->GetArrayLength(array);
            sorted.resize(static_cast<std::size_t>(count));
            env->GetIntArrayRegion(array, 0, count, sorted.data());
            env->DeleteLocalRef(array);
        });
        std::sort(sorted.begin(), sorted.end());
        found = dbg->lines.emplace(source, std::move(sorted)).first;
        dbg->lastSource = nullptr;
    }
    dbg->lastSource = source;
    dbg->lastSourceText = source;
    dbg->lastLines = &found->second;
    return dbg->lastLines;
}

void refreshBreakpoints(Debugger* dbg) {
    unsigned generation = dbg->generation.load(std::memory_order_acquire);
    if (generation == dbg->knownGeneration) return;
    dbg->knownGeneration = generation;
    dbg->lines.clear();
    ++dbg->epoch;
    dbg->lastSource = nullptr;
    dbg->lastLines = nullptr;
}

// The breakpoint lines of the function described by `ar` (its "S" fields filled), or null
// when none lies in it.
const std::vector<int>* breakpointsIn(lua_State* L, Debugger* dbg, const lua_Debug& ar) {
    if (std::strcmp(ar.what, "C") == 0 || ar.source == nullptr) return nullptr;
    const std::vector<int>* lines = linesOf(L, dbg, ar.source);
    if (lines->empty()) return nullptr;
    if (std::strcmp(ar.what, "main") == 0) return lines;
    auto first = std::lower_bound(lines->begin(), lines->end(), ar.linedefined);
    return first != lines->end() && *first <= ar.lastlinedefined ? lines : nullptr;
}

// What the frame `ar` names (from a hook or lua_getstack) runs: the function's address, by
// which the hook knows it (null for a frame lost to tail calls), and its C function when it is
// one. With the interpreter compiled in, read from the frame itself: the call hook runs at every
// call, and lua_getinfo with its pushes and pops would cost the hook more than all the rest of
// its work.
struct FrameFunction {
    const void* address = nullptr;
    lua_CFunction cfunction = nullptr;
};

FrameFunction frameFunction(lua_State* L, lua_Debug* ar) {
#ifdef VELMORA_LUA_INTERNALS
    // A frame lost to tail calls has no function.
    if (ar->i_ci == 0) return {};
    const Closure* closure = clvalue((L->base_ci + ar->i_ci)->func);
    return {closure, closure->c.isC ? closure->c.f : nullptr};
#else
    lua_getinfo(L, "f", ar);
    FrameFunction function{lua_topointer(L, -1), lua_tocfunction(L, -1)};
    lua_pop(L, 1);
    return function;
#endif
}

// At the call of coroutine.resume or of a wrapped coroutine, gives the coroutine the hook: Lua
// 5.1 keeps a hook per coroutine, copied when one is made, so one made while no client was
// attached has none. LuaJIT's hook is the whole state's.
void hookResumedCoroutine(lua_State* L, Debugger* dbg, lua_Debug* ar, lua_CFunction function) {
#ifdef LUAJIT_VERSION
    static_cast<void>(L);
    static_cast<void>(dbg);
    static_cast<void>(ar);
    static_cast<void>(function);
#else
    if (function != dbg->resumeFunction && function != dbg->wrapFunction) return;
    const char* found = nullptr;
    if (function == dbg->resumeFunction) {
        found = lua_getlocal(L, ar, 1);
    } else {
        lua_getinfo(L, "f", ar);
        found = lua_getupvalue(L, -1, 1);
        lua_remove(L, found != nullptr ? -2 : -1);
    }
    if (found == nullptr) return;
    lua_State* coroutine = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (coroutine == nullptr || coroutine == L || lua_gethook(coroutine) == debuggerHook) return;
    lua_sethook(coroutine, debuggerHook, LUA_MASKCOUNT | LUA_MASKCALL | LUA_MASKRET, kPausePeriod);
    if (sandboxed(coroutine)) armCountHook(coroutine, limitsOf(coroutine));
#endif
}

// The breakpoint lines of the function of the frame `ar` names, or null: found by the
// function's address among the known ones, else from its source. `atCall`: the frame is a
// function being called, which may be a resume to give the hook to.
const std::vector<int>* breakpointsOf(lua_State* L, Debugger* dbg, lua_Debug* ar,
                                      bool atCall = false) {
    refreshBreakpoints(dbg);
    bool any = dbg->anyBreakpoints.load(std::memory_order_relaxed);
    if (!any && !atCall) return nullptr;
    FrameFunction function = frameFunction(L, ar);
    if (function.cfunction != nullptr) {
        if (atCall) hookResumedCoroutine(L, dbg, ar, function.cfunction);
        return nullptr;
    }
    if (!any || function.address == nullptr) return nullptr;
    auto slot = static_cast<int>((reinterpret_cast<std::uintptr_t>(function.address) >> 4) &
                                 (kKnownFunctions - 1));
    Debugger::Known& known = dbg->known[slot];
    if (known.function == function.address && known.epoch == dbg->epoch) return known.lines;
    lua_getinfo(L, "fS", ar);
    const std::vector<int>* lines = breakpointsIn(L, dbg, *ar);
    if (dbg->anchors != LUA_NOREF) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, dbg->anchors);
        lua_insert(L, -2);
        lua_rawseti(L, -2, slot + 1);
        known = {function.address, dbg->epoch, lines};
    }
    lua_pop(L, 1);
    return lines;
}

bool stepOrPausePending(Debugger* dbg) {
    if (dbg->stepMode != kNoStep &&
        dbg->stepSession != dbg->activations.load(std::memory_order_relaxed)) {
        dbg->stepMode = kNoStep;
    }
    return dbg->stepMode != kNoStep || dbg->pauseRequested.load(std::memory_order_relaxed);
}

// Sets the thread's hook to the events that the debugger needs now: line events where
// `lines`, return events while some frame on the stack needs lines (`returns`), so that a call
// tree far from any breakpoint pays the call hook only.
void setMask(lua_State* L, Debugger* dbg, bool lines, bool returns) {
    int mask = LUA_MASKCOUNT;
    if (dbg->anyBreakpoints.load(std::memory_order_relaxed) || stepOrPausePending(dbg)) {
        mask |= LUA_MASKCALL;
        if (returns || lines) mask |= LUA_MASKRET;
    }
    if (lines) mask |= LUA_MASKLINE;
    if (L == dbg->evalThread) mask = LUA_MASKCOUNT;
    if (lua_gethook(L) == debuggerHook && lua_gethookmask(L) == mask) return;
    int count = sandboxed(L) && lua_gethook(L) == debuggerHook ? lua_gethookcount(L) : kPausePeriod;
    lua_sethook(L, debuggerHook, mask, count);
    if (sandboxed(L)) armCountHook(L, limitsOf(L));
}

// Whether the function at the level needs line events.
bool needsLinesAt(lua_State* L, Debugger* dbg, int level) {
    if (stepOrPausePending(dbg)) return true;
    lua_Debug ar;
    return lua_getstack(L, level, &ar) && breakpointsOf(L, dbg, &ar) != nullptr;
}

// Whether any frame from the level outwards needs line events.
bool linesNeededFrom(lua_State* L, Debugger* dbg, int level) {
    if (stepOrPausePending(dbg)) return true;
    lua_Debug ar;
    for (; lua_getstack(L, level, &ar); ++level) {
        if (breakpointsOf(L, dbg, &ar) != nullptr) return true;
    }
    return false;
}

int stackDepth(lua_State* L) {
    lua_Debug ar;
    int depth = 0;
    while (lua_getstack(L, depth, &ar)) ++depth;
    return depth;
}

jint stepStop(lua_State* L, Debugger* dbg, int line) {
    // The line the step began on, in the same frame, is no step (LuaJIT may repeat its event).
    if (L == dbg->stepThread && line == dbg->stepLine && stackDepth(L) == dbg->stepDepth) return 0;
    switch (dbg->stepMode) {
        case kStepIn:
            return kStep;
        case kStepOver:
            return L == dbg->stepThread && stackDepth(L) <= dbg->stepDepth ? kStep : 0;
        case kStepOut:
            return L == dbg->stepThread && stackDepth(L) < dbg->stepDepth ? kStep : 0;
        default:
            return 0;
    }
}

void onLine(lua_State* L, Debugger* dbg, lua_Debug* ar) {
    if (dbg->returnedThread == L) {
        dbg->returnedThread = nullptr;
        if (ar->currentline == dbg->returnedLine) return;
    }
#ifdef LUAJIT_VERSION
    if (dbg->stopThread == L) {
        if (ar->currentline == dbg->stopLine && stackDepth(L) == dbg->stopDepth) return;
        dbg->stopThread = nullptr;
    }
#endif
    jint reason = 0;
    if (dbg->pauseRequested.exchange(false)) {
        reason = kPause;
    } else if (stepOrPausePending(dbg)) {
        reason = stepStop(L, dbg, ar->currentline);
    }
    if (reason != 0) {
        // The debugger's own helpers (print's wrapper) are stepped through.
        lua_getinfo(L, "S", ar);
        if (ar->source != nullptr && std::strcmp(ar->source, kHelperChunk) == 0) {
            if (reason == kPause) dbg->pauseRequested.store(true);
            return;
        }
    }
    if (reason == 0) {
        const std::vector<int>* lines = breakpointsOf(L, dbg, ar);
        if (lines == nullptr) {
            // A function without breakpoints that a return left line events on.
            setMask(L, dbg, false, linesNeededFrom(L, dbg, 1));
            return;
        }
        if (!std::binary_search(lines->begin(), lines->end(), ar->currentline)) return;
        reason = kBreakpoint;
    }
    dbg->stepMode = kNoStep;
    jint line = ar->currentline;
    jint answer = 0;
    callJava(L, [&](JNIEnv* env) {
        answer = env->CallIntMethod(dbg->hook, dbg->stopMethod, reason, line);
    });
    // The session may have ended during the stop.
    if (answer != 0) {
        lua_pushstring(L, kTerminated);
        lua_error(L);
    }
    dbg = debuggerOf(L);
    if (dbg == nullptr || !dbg->active.load()) return;
#ifdef LUAJIT_VERSION
    // LuaJIT keeps the last line of its line hook for the whole state: Lua code run during the
    // stop makes the next instruction of this line look like a new line, which is no new stop.
    dbg->stopThread = L;
    dbg->stopLine = line;
    dbg->stopDepth = stackDepth(L);
#endif
    bool lines = needsLinesAt(L, dbg, 0);
    setMask(L, dbg, lines, lines || linesNeededFrom(L, dbg, 1));
}

void onCount(lua_State* L, Debugger* dbg) {
    if (L == dbg->evalThread) {
        dbg->evalLeft -= lua_gethookcount(L);
        if (dbg->evalLeft <= 0) {
            lua_pushstring(L, kBudgetSpent);
            lua_error(L);
        }
    }
    if (sandboxed(L)) countInstructions(L);
    if (L == dbg->evalThread) return;
    if (dbg->generation.load(std::memory_order_relaxed) != dbg->knownGeneration ||
        stepOrPausePending(dbg) || (lua_gethookmask(L) & LUA_MASKCALL) == 0) {
        bool lines = needsLinesAt(L, dbg, 0);
        setMask(L, dbg, lines, lines || linesNeededFrom(L, dbg, 1));
    }
}

// Lets the functions that the hook kept at hand be collected.
void forgetFunctions(lua_State* L, Debugger* dbg) {
    if (dbg->anchors == LUA_NOREF) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, dbg->anchors);
    for (int slot = 0; slot < kKnownFunctions; ++slot) {
        if (dbg->known[slot].function == nullptr) continue;
        lua_pushboolean(L, 0);
        lua_rawseti(L, -2, slot + 1);
        dbg->known[slot] = {};
    }
    lua_pop(L, 1);
}

// A thread whose hook outlived its session takes the hook off, or gives the sandbox's back.
void leaveThread(lua_State* L, lua_Debug* ar) {
    lua_sethook(L, nullptr, 0, 0);
    Debugger* dbg = debuggerOf(L);
    if (dbg != nullptr) forgetFunctions(L, dbg);
    if (!sandboxed(L)) return;
    armCountHook(L, limitsOf(L));
    if (ar->event == LUA_HOOKCOUNT) countInstructions(L);
}

// pcall with a message handler (the closure's upvalue), which sees an error where it is raised,
// with its stack still standing, before pcall's results are made: the same results as pcall.
int protectedCall(lua_State* L) {
    luaL_checkany(L, 1);
    int arguments = lua_gettop(L) - 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    int status = lua_pcall(L, arguments, LUA_MULTRET, 1);
    lua_pushboolean(L, status == 0);
    lua_replace(L, 1);
    return lua_gettop(L);
}

// Makes a protectedCall with the handler given.
int makeProtectedCall(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 1);
    lua_pushcclosure(L, protectedCall, 1);
    return 1;
}

// The state that the handle names (in `L`) and its debugger; null with a Java exception pending
// when the handle is closed or no debugger is attached.
Debugger* handleDebugger(JNIEnv* env, jobject handle, lua_State*& L) {
    L = getStateFromCPtr(env, handle);
    if (L == nullptr) return nullptr;
    Debugger* dbg = debuggerOf(L);
    if (dbg == nullptr) throwIllegalState(env, "no debugger is attached to the Lua state");
    return dbg;
}

}  // namespace

void debuggerHook(lua_State* L, lua_Debug* ar) {
    Debugger* dbg = debuggerOf(L);
    if (dbg != nullptr && L != dbg->evalThread && dbg->terminateRequested.load()) {
        // Each running thread ends once; a session that has gone leaves the hook off.
        if (!dbg->active.load()) {
            dbg->terminateRequested.store(false);
            leaveThread(L, ar);
        }
        lua_pushstring(L, kTerminated);
        lua_error(L);
    }
    if (dbg == nullptr || !dbg->active.load(std::memory_order_relaxed)) {
        if (dbg == nullptr || L != dbg->evalThread) {
            leaveThread(L, ar);
            return;
        }
    }
    switch (ar->event) {
        case LUA_HOOKCOUNT:
            onCount(L, dbg);
            break;
        case LUA_HOOKCALL: {
            dbg->returnedThread = nullptr;
            int mask = lua_gethookmask(L);
            bool below = (mask & (LUA_MASKLINE | LUA_MASKRET)) != 0;
            bool found = breakpointsOf(L, dbg, ar, true) != nullptr;
            bool lines = found || stepOrPausePending(dbg);
            // The common call, far from any breakpoint, leaves the mask as it is.
            if (!lines && !below && mask == (LUA_MASKCOUNT | LUA_MASKCALL) &&
                L != dbg->evalThread && dbg->anyBreakpoints.load(std::memory_order_relaxed)) {
                break;
            }
            setMask(L, dbg, lines, lines || below);
            break;
        }
        case LUA_HOOKRET: {
            lua_Debug caller;
            bool toLua = lua_getstack(L, 1, &caller) != 0;
            if (toLua) {
                lua_getinfo(L, "Sl", &caller);
                toLua = std::strcmp(caller.what, "C") != 0;
            }
            // A return into C keeps line events on while a frame below needs them: LuaJIT
            // runs no return hook for the C function's own return.
            bool below = linesNeededFrom(L, dbg, 2);
            bool lines = toLua
                             ? stepOrPausePending(dbg) || breakpointsOf(L, dbg, &caller) != nullptr
                             : below;
            dbg->returnedThread = toLua && lines ? L : nullptr;
            dbg->returnedLine = toLua && lines ? caller.currentline : -1;
            setMask(L, dbg, lines, lines || below);
            break;
        }
        case LUA_HOOKLINE:
            onLine(L, dbg, ar);
            break;
        default:
            break;
    }
}

JNIEXPORT jlong JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1attach(JNIEnv* env, jclass,
                                                                         jobject handle,
                                                                         jobject hook) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    StateData* data = stateData(L);
    if (data->debugger != nullptr) {
        throwIllegalState(env, "a debugger is attached to the Lua state already");
        return 0;
    }
    jclass hookClass = env->GetObjectClass(hook);
    jmethodID stop = env->GetMethodID(hookClass, "stop", "(II)I");
    jmethodID lines = stop == nullptr
                          ? nullptr
                          : env->GetMethodID(hookClass, "breakLines", "(Ljava/lang/String;)[I");
    env->DeleteLocalRef(hookClass);
    if (lines == nullptr) return 0;
    auto* dbg = new (std::nothrow) Debugger();
    if (dbg == nullptr) {
        throwOutOfMemory(env, "not enough memory for a debugger");
        return 0;
    }
    int anchors = LUA_NOREF;
    if (!protect(env, L, 0, 0, [&anchors, dbg](lua_State* S) {
            lua_createtable(S, kKnownFunctions, 0);
            for (int slot = 1; slot <= kKnownFunctions; ++slot) {
                lua_pushboolean(S, 0);
                lua_rawseti(S, -2, slot);
            }
            anchors = luaL_ref(S, LUA_REGISTRYINDEX);
            lua_getglobal(S, "coroutine");
            if (lua_istable(S, -1)) {
                lua_getfield(S, -1, "resume");
                dbg->resumeFunction = lua_tocfunction(S, -1);
                lua_getfield(S, -2, "wrap");
                if (lua_iscfunction(S, -1) && luaL_loadstring(S, "") == 0) {
                    lua_call(S, 1, 1);
                    dbg->wrapFunction = lua_tocfunction(S, -1);
                }
            }
            return 0;
        })) {
        delete dbg;
        return 0;
    }
    dbg->anchors = anchors;
    dbg->hook = env->NewGlobalRef(hook);
    dbg->stopMethod = stop;
    dbg->linesMethod = lines;
    data->debugger.reset(dbg);
#ifdef LUAJIT_VERSION
    // Compiled code runs no hooks: a state that a debugger may attach to runs on LuaJIT's
    // interpreter. The switch cannot be made later from another thread.
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
#endif
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(dbg));
} catch (...) {
    return jniEntryFailed<jlong>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1detach(JNIEnv* env, jclass,
                                                                        jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    StateData* data = stateData(L);
    Debugger* dbg = debuggerOf(L);
    if (dbg == nullptr) return;
    luaL_unref(L, LUA_REGISTRYINDEX, dbg->anchors);
    dbg->releaseHook(env);
    data->debugger.reset();
    lua_Debug none{};
    none.event = LUA_HOOKLINE;
    if (lua_gethook(data->main) == debuggerHook) leaveThread(data->main, &none);
    if (L != data->main && lua_gethook(L) == debuggerHook) leaveThread(L, &none);
} catch (...) {
    return jniEntryFailed<void>(env);
}

// Sets the hook on the thread that runs the state now (and on the main thread) without the
// lock, as the standalone interpreter's interrupt does: the hook then sets the rest.
JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1activate(JNIEnv* env, jclass,
                                                                          jlong peer,
                                                                          jlong mainPeer,
                                                                          jlong runningPeer) try {
    Debugger* dbg = debuggerAt(peer);
    dbg->activations.fetch_add(1);
    dbg->terminateRequested.store(false);
    dbg->generation.fetch_add(1, std::memory_order_release);
    dbg->active.store(true);
    for (jlong thread : {mainPeer, runningPeer}) {
        auto* L = reinterpret_cast<lua_State*>(static_cast<std::intptr_t>(thread));
        if (L != nullptr) {
            lua_sethook(L, debuggerHook, LUA_MASKCOUNT | LUA_MASKCALL | LUA_MASKRET, kPausePeriod);
        }
    }
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1deactivate(JNIEnv* env, jclass,
                                                                            jlong peer) try {
    Debugger* dbg = debuggerAt(peer);
    dbg->active.store(false);
    dbg->pauseRequested.store(false);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1breakpointsChanged(
    JNIEnv* env, jclass, jlong peer, jboolean any) try {
    Debugger* dbg = debuggerAt(peer);
    dbg->anyBreakpoints.store(any != JNI_FALSE);
    dbg->generation.fetch_add(1, std::memory_order_release);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1pause(JNIEnv* env, jclass,
                                                                       jlong peer) try {
    debuggerAt(peer)->pauseRequested.store(true);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1terminate(JNIEnv* env, jclass,
                                                                           jlong peer) try {
    debuggerAt(peer)->terminateRequested.store(true);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1step(JNIEnv* env, jclass,
                                                                      jobject handle,
                                                                      jint mode) try {
    lua_State* L = nullptr;
    Debugger* dbg = handleDebugger(env, handle, L);
    if (dbg == nullptr) return;
    dbg->stepMode = mode;
    dbg->stepSession = dbg->activations.load();
    dbg->stepThread = L;
    dbg->stepDepth = stackDepth(L);
    lua_Debug ar;
    dbg->stepLine = -1;
    if (lua_getstack(L, 0, &ar)) {
        lua_getinfo(L, "l", &ar);
        dbg->stepLine = ar.currentline;
    }
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1budget(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jlong instructions) try {
    lua_State* L = nullptr;
    Debugger* dbg = handleDebugger(env, handle, L);
    if (dbg == nullptr) return;
    if (instructions > 0) {
        dbg->evalThread = L;
        dbg->evalLeft = instructions;
    } else if (dbg->evalThread == L) {
        dbg->evalThread = nullptr;
    }
    // Counting the evaluation, or, after it, the hook that sets the rest (global on LuaJIT).
    lua_sethook(L, debuggerHook, LUA_MASKCOUNT, kPausePeriod);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1depth(JNIEnv* env, jclass,
                                                                       jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    return L == nullptr ? 0 : stackDepth(L);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jboolean JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1getInfo(
    JNIEnv* env, jclass, jobject handle, jint level, jintArray numbers, jobjectArray texts) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || level < 0) return JNI_FALSE;
    lua_Debug ar;
    if (!lua_getstack(L, level, &ar)) return JNI_FALSE;
    lua_getinfo(L, "nSl", &ar);
    jint values[4] = {ar.currentline, ar.linedefined, ar.lastlinedefined, ar.nups};
    env->SetIntArrayRegion(numbers, 0, 4, values);
    const char* fields[5] = {ar.source, ar.short_src, ar.what, ar.name, ar.namewhat};
    for (jsize i = 0; i < 5; ++i) {
        jstring text = fields[i] == nullptr ? nullptr : newJavaString(env, fields[i]);
        if (fields[i] != nullptr && text == nullptr) return JNI_FALSE;
        env->SetObjectArrayElement(texts, i, text);
        if (text != nullptr) env->DeleteLocalRef(text);
    }
    return JNI_TRUE;
} catch (...) {
    return jniEntryFailed<jboolean>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1getLocal(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint level,
                                                                             jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return nullptr;
    lua_Debug ar;
    if (level < 0 || !lua_getstack(L, level, &ar)) return nullptr;
    const char* name = lua_getlocal(L, &ar, n);
    return name == nullptr ? nullptr : newJavaString(env, name);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1setLocal(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint level,
                                                                             jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkOperands(env, L, 1)) return nullptr;
    lua_Debug ar;
    if (level < 0 || !lua_getstack(L, level, &ar)) {
        lua_pop(L, 1);
        return nullptr;
    }
    const char* name = lua_setlocal(L, &ar, n);
    if (name == nullptr) lua_pop(L, 1);
    return name == nullptr ? nullptr : newJavaString(env, name);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT jboolean JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1pushFunction(JNIEnv* env,
                                                                                  jclass,
                                                                                  jobject handle,
                                                                                  jint level) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return JNI_FALSE;
    lua_Debug ar;
    if (level < 0 || !lua_getstack(L, level, &ar)) return JNI_FALSE;
    lua_getinfo(L, "f", &ar);
    return JNI_TRUE;
} catch (...) {
    return jniEntryFailed<jboolean>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1getUpvalue(JNIEnv* env, jclass,
                                                                               jobject handle,
                                                                               jint function,
                                                                               jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkValidIndex(env, L, function) || !checkRoom(env, L, 1)) return nullptr;
    const char* name = lua_getupvalue(L, function, n);
    return name == nullptr ? nullptr : newJavaString(env, name);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1setUpvalue(JNIEnv* env, jclass,
                                                                               jobject handle,
                                                                               jint function,
                                                                               jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkValidIndex(env, L, function) || !checkOperands(env, L, 1)) {
        return nullptr;
    }
    int slot = absoluteIndex(L, function);
    const char* name = lua_setupvalue(L, slot, n);
    if (name == nullptr) lua_pop(L, 1);
    return name == nullptr ? nullptr : newJavaString(env, name);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaDebug__1pushProtectedCallMaker(
    JNIEnv* env, jclass, jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    lua_pushcfunction(L, makeProtectedCall);
} catch (...) {
    return jniEntryFailed<void>(env);
}
