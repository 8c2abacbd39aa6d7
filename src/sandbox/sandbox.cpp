// The instruction budget and interruption of sandboxed states, the collection near the memory
// limit, and the Java access check of bindClass.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "sandbox/sandbox.h"

namespace {

// Instructions between two runs of the count hook; interrupt() takes effect within as many.
constexpr int kHookPeriod = 1000;

// Bytes in use per step that a collection counts against the budget.
constexpr std::size_t kBytesPerCollectionStep = 64;

const char kBudgetExhausted[] = "instruction limit exceeded";
const char kInterrupted[] = "interrupted";

// LuaLimits.refusal(int, String), bound with the class's global reference, written last.
jmethodID refusalMethod;
std::atomic<jclass> limitsClass{nullptr};
std::mutex bindingLimitsClass;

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

bool bindAccessCheck(JNIEnv* env, jclass cls) {
    std::lock_guard<std::mutex> lock(bindingLimitsClass);
    if (limitsClass.load() != nullptr) return true;
    jmethodID method =
        env->GetStaticMethodID(cls, "refusal", "(ILjava/lang/String;)Ljava/lang/String;");
    if (method == nullptr) return false;
    auto global = static_cast<jclass>(env->NewGlobalRef(cls));
    if (global == nullptr) return false;
    refusalMethod = method;
    limitsClass.store(global);
    return true;
}

void checkClassAccess(lua_State* L, JNIEnv* env, const char* name, std::size_t length) {
    Limits* limits = limitsOf(L);
    if (limits == nullptr || !limits->sandboxed) return;
    jint stateIndex = stateData(L)->stateIndex;
    bool refused = false;
    {
        StateData* data = stateData(L);
        bool mayFail = data->mayFail;
        std::string refusal;
        LocalRef<jstring> javaName(env, newJavaString(env, name, length));
        LocalRef<jstring> answer(
            env, javaName.get() == nullptr
                     ? nullptr
                     : static_cast<jstring>(env->CallStaticObjectMethod(
                           limitsClass.load(), refusalMethod, stateIndex, javaName.get())));
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            refusal = "cannot check the access to class " + std::string(name, length);
        } else if (answer.get() != nullptr) {
            UtfChars chars(env, answer.get());
            refusal = chars.get() != nullptr ? std::string(chars.get(), chars.size()) : "access denied";
            if (chars.get() == nullptr) env->ExceptionClear();
        }
        // As after every call into Java: the state runs on this thread, in its protection.
        setRunningEnv(data, env);
        data->mayFail = mayFail;
        if (!refusal.empty()) {
            lua_pushlstring(L, refusal.data(), refusal.size());
            refused = true;
        }
    }
    if (refused) lua_error(L);
}
