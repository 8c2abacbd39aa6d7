// Native stack checks: the bounds of the calling thread's stack, found once per thread.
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

// This thread's floor, found on first use. Initialised by a constant, so that reading it is
// a plain thread-local read, without the guard of a dynamic initialiser.
struct StackFloor {
    std::uintptr_t floor;
    bool found;
};
thread_local StackFloor stackFloor = {0, false};

#ifdef LUAJIT_VERSION
// Lua 5.1's limit of nested C calls (LUAI_MAXCCALLS), which LuaJIT's headers do not give.
constexpr int kMaxReentryLevels = 200;

// The levels open on this thread: they nest as the native stack does.
thread_local int openReentryLevels = 0;
#endif

}  // namespace

bool nativeStackRemains(std::size_t bytes) {
    StackFloor& known = stackFloor;
    if (!known.found) {
        known.floor = findStackFloor();
        known.found = true;
    }
    std::uintptr_t floor = known.floor;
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
    if (openReentryLevels >= kMaxReentryLevels) luaL_error(L, "C stack overflow");
    ++openReentryLevels;
#endif
}

ReentryLevel::~ReentryLevel() {
#ifdef LUAJIT_VERSION
    --openReentryLevels;
#endif
}
