// The error boundary: every native whose Lua call can raise runs it through one
// trampoline under lua_pcall, so a Lua error never unwinds through a Java frame and
// never reaches the panic function; it reaches Java as a LuaException.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "velmora.h"

namespace {

// Its address is the registry key of the state's trampoline.
char trampolineKey;

struct ProtectedCall {
    // Points at the call itself while it is in flight, so that a pointer that names no
    // call is recognised.
    const ProtectedCall* self;
    ProtectedBody body;
    void* args;
};

// The call arrives in the trampoline's upvalue, not as an argument, and is taken out
// at once: the registry, where the trampoline lives, is open to scripts with the
// debug library, and a script that calls the trampoline finds no call to run.
int trampoline(lua_State* L) {
    const auto* call =
        lua_type(L, lua_upvalueindex(1)) == LUA_TLIGHTUSERDATA
            ? static_cast<const ProtectedCall*>(lua_touserdata(L, lua_upvalueindex(1)))
            : nullptr;
    lua_pushnil(L);
    lua_replace(L, lua_upvalueindex(1));
    if (call == nullptr || call->self != call) {
        lua_pushstring(L, "this function is internal to Velmora and cannot be called");
        return lua_error(L);
    }
    return call->body(L, call->args);
}

// Keeps the trampoline under its key, where scripts that look for the library's functions find
// it, and at an integer reference of the registry, where pushTrampoline finds it at the cost of
// an array read.
int installTrampoline(lua_State* L) {
    StateData* data = stateData(L);
    lua_pushlightuserdata(L, &trampolineKey);
    lua_pushnil(L);
    lua_pushcclosure(L, trampoline, 1);
    lua_pushvalue(L, -1);
    data->trampolineReference = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// Pushes the state's trampoline; the first use on a state (or a registry that lost it) makes
// it under lua_cpcall, since making it allocates.
bool pushTrampoline(JNIEnv* env, StateData* data, lua_State* L) {
    if (data->trampolineReference > 0) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, data->trampolineReference);
        if (lua_tocfunction(L, -1) == trampoline) return true;
        lua_settop(L, -2);
    }
    RunningState running(data);
    int status = lua_cpcall(L, installTrampoline, nullptr);
    if (status != 0) {
        throwLuaError(env, L, status);
        return false;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, data->trampolineReference);
    return true;
}

}  // namespace

#ifdef LUAJIT_VERSION
namespace {

// LuaJIT resets a suspended coroutine when an error ends a call made on it, and the next
// resume then runs over stale frames; a call for a suspended coroutine runs on the main
// thread, and its results (or its error value) move over.
int runOnMainThread(JNIEnv* env, lua_State* L, int operands, int results, ProtectedBody body,
                    void* args) {
    lua_State* host = stateData(L)->main;
    if (!checkRoom(env, host, operands + 2)) {
        lua_settop(L, -(operands + 1));
        return -1;
    }
    int base = lua_gettop(host);
    lua_xmove(L, host, operands);
    int status = runProtected(env, host, operands, results, body, args);
    if (status < 0) return status;
    int produced = lua_gettop(host) - base;
    if (!checkRoom(env, L, produced)) {
        lua_settop(host, base);
        return -1;
    }
    lua_xmove(host, L, produced);
    return status;
}

}  // namespace
#endif

int runProtected(JNIEnv* env, lua_State* L, int operands, int results, ProtectedBody body,
                 void* args) {
#ifdef LUAJIT_VERSION
    if (lua_status(L) == LUA_YIELD) return runOnMainThread(env, L, operands, results, body, args);
#endif
    StateData* data = stateData(L);
    RunningState running(data);
    if (!checkStackToEnterLua(env, running) || !checkRoom(env, L, 2) ||
        !pushTrampoline(env, data, L)) {
        lua_settop(L, -(operands + 1));
        return -1;
    }
    ProtectedCall call{&call, body, args};
    lua_pushlightuserdata(L, &call);
    lua_setupvalue(L, -2, 1);
    lua_insert(L, -(operands + 1));
    MayFail mayFail(data);
    return lua_pcall(L, operands, results, 0);
}

bool callProtected(JNIEnv* env, lua_State* L, int operands, int results, ProtectedBody body,
                   void* args) {
    // Still running while the error is thrown: its value is kept for the way back into Lua.
    RunningState running(L);
    int status = runProtected(env, L, operands, results, body, args);
    if (status > 0) throwLuaError(env, L, status);
    return status == 0;
}

namespace {

// Its address is the registry key of the error value kept while an error crosses Java.
char keptErrorKey;
std::atomic<jlong> errorSerials{0};

jthrowable newLuaException(JNIEnv* env, const char* message, std::size_t length, int status) {
    LocalRef<jstring> text(env, newJavaString(env, message, length));
    if (env->ExceptionCheck()) return nullptr;
    return static_cast<jthrowable>(
        env->NewObject(lua_exception_class, lua_exception_constructor, text.get(), status));
}

// Keeps the error value on top of the stack for the exception, replacing any value kept
// before: at most one is held per state. Neither raw set runs a collection step.
void keepErrorValue(JNIEnv* env, lua_State* L, jthrowable exception) {
    StateData* data = stateData(L);
    data->errorSerial = ++errorSerials;
    env->SetLongField(exception, lua_exception_error_value_field, data->errorSerial);
    lua_pushlightuserdata(L, &keptErrorKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

void throwLuaException(JNIEnv* env, const char* message, std::size_t length, int status) {
    jthrowable exception = newLuaException(env, message, length, status);
    if (exception == nullptr) return;
    env->Throw(exception);
    env->DeleteLocalRef(exception);
}

void throwLuaException(JNIEnv* env, const char* message, int status) {
    throwLuaException(env, message, std::strlen(message), status);
}

void throwLuaError(JNIEnv* env, lua_State* L, int status) {
    // Read without converting: turning a number into a string would allocate, and
    // this runs outside any protected call.
    char number[32];
    const char* message;
    std::size_t length;
    switch (lua_type(L, -1)) {
        case LUA_TSTRING:
            message = lua_tolstring(L, -1, &length);
            break;
        case LUA_TNUMBER:
            length = static_cast<std::size_t>(
                std::snprintf(number, sizeof number, LUA_NUMBER_FMT, lua_tonumber(L, -1)));
            message = number;
            break;
        default:
            message = "(error object is not a string)";
            length = std::strlen(message);
    }
    jthrowable exception = newLuaException(env, message, length, status);
    if (exception != nullptr) {
        // An error of code that Lua code further down this thread called: the value goes
        // back into Lua if Java lets the exception through.
        if (isRunningOnThisThread(L)) keepErrorValue(env, L, exception);
        env->Throw(exception);
        env->DeleteLocalRef(exception);
    }
    lua_settop(L, -2);
}

bool pushKeptErrorValue(JNIEnv* env, lua_State* L, jthrowable exception) {
    StateData* data = stateData(L);
    if (data->errorSerial == 0 || !env->IsInstanceOf(exception, lua_exception_class) ||
        env->GetLongField(exception, lua_exception_error_value_field) != data->errorSerial) {
        return false;
    }
    data->errorSerial = 0;
    lua_pushlightuserdata(L, &keptErrorKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, &keptErrorKey);
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return true;
}
