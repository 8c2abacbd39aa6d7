// What the library keeps per Java thread: the bounds of the thread's native stack, found once,
// and the guards of the states that run Lua code on it.
#include <pthread.h>

#include <cstdint>

#include "velmora.h"

namespace {

// The lowest address of the calling thread's stack that may be used, or 0 when unknown. The
// Java VM keeps guard zones at the bottom of its threads' stacks; the margins that the
// callers ask for lie above them.
std::uintptr_t findStackFloor() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* base = nullptr;
    std::size_t size = 0;
    std::uintptr_t low = 0;
    if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
        std::size_t guard = 0;
        pthread_attr_getguardsize(&attributes, &guard);
        low = reinterpret_cast<std::uintptr_t>(base) + guard;
    }
    pthread_attr_destroy(&attributes);
    return low;
}

// One record per thread, so that a native reaches all of it with one lookup of the thread's
// storage. Initialised by a constant, so that reading it is a plain thread-local read, without
// the guard of a dynamic initialiser.
struct ThreadRecord {
    // The floor of the stack, found on first use.
    std::uintptr_t stackFloor;
    bool floorFound;
    // The guards of the states running on this thread, innermost first.
    const RunningState* innermostRunning;
#ifdef LUAJIT_VERSION
    // The levels of ReentryLevel open on this thread: they nest as the native stack does.
    int openReentryLevels;
#endif
};
thread_local ThreadRecord thisThread = {};

std::uintptr_t stackFloorOf(ThreadRecord& thread) {
    if (!thread.floorFound) {
        thread.stackFloor = findStackFloor();
        thread.floorFound = true;
    }
    return thread.stackFloor;
}

#ifdef LUAJIT_VERSION
// Lua 5.1's limit of nested C calls (LUAI_MAXCCALLS), which LuaJIT's headers do not give.
constexpr int kMaxReentryLevels = 200;
#endif

}  // namespace

RunningState::RunningState(const StateData* data) : data_(data) {
    ThreadRecord& thread = thisThread;
    innermost_ = &thread.innermostRunning;
    outer_ = thread.innermostRunning;
    stackFloor_ = stackFloorOf(thread);
    thread.innermostRunning = this;
}

bool isRunningOnThisThread(lua_State* L) {
    const StateData* data = stateData(L);
    for (const RunningState* running = thisThread.innermostRunning; running != nullptr;
         running = running->outer_) {
        if (running->data_ == data) return true;
    }
    return false;
}

bool nativeStackRemains(std::size_t bytes) {
    std::uintptr_t floor = stackFloorOf(thisThread);
    if (floor == 0) return true;
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > floor && here - floor >= bytes;
}

void checkNativeStack(lua_State* L, std::size_t bytes) {
    if (!nativeStackRemains(bytes)) luaL_error(L, "C stack overflow");
}

ReentryLevel::ReentryLevel(lua_State* L) {
    checkNativeStack(L, kStackPerReentry);
#ifdef LUAJIT_VERSION
    ThreadRecord& thread = thisThread;
    if (thread.openReentryLevels >= kMaxReentryLevels) luaL_error(L, "C stack overflow");
    ++thread.openReentryLevels;
#endif
}

ReentryLevel::~ReentryLevel() {
#ifdef LUAJIT_VERSION
    --thisThread.openReentryLevels;
#endif
}
