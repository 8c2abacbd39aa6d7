// The checks that keep a wrong argument from a Java caller away from the Lua API, and the
// Java exceptions that report them: every native applies them before its Lua call.
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>

#include "velmora.h"

namespace {

// Pseudo-indices lie at or below LUA_REGISTRYINDEX, far under any real negative stack index, so
// one comparison separates them.
bool isPseudoIndex(int index) { return index <= LUA_REGISTRYINDEX; }

// Returns false in every case, so a check can throw and report failure in one return statement. A
// message over 255 characters is cut.
bool throwFormatted(JNIEnv* env, const char* className, const char* format, va_list arguments) {
    char message[256];
    std::vsnprintf(message, sizeof message, format, arguments);
    throwJava(env, className, message);
    return false;
}

bool checkPseudoIndex(JNIEnv* env, lua_State* L, int index) {
    if (index == LUA_REGISTRYINDEX || index == LUA_GLOBALSINDEX) return true;
    lua_Debug ar;
    // The environment index has a meaning only while a function is running, so level 0 of the call
    // stack must exist. Indices below LUA_GLOBALSINDEX, the upvalues, are refused.
    if (index == LUA_ENVIRONINDEX && lua_getstack(L, 0, &ar)) return true;
    return throwIllegalArgument(env, "invalid pseudo-index %d", index);
}

bool badIndex(JNIEnv* env, lua_State* L, int index) {
    return throwIllegalArgument(env, "invalid stack index %d (stack top is %d)", index,
                                lua_gettop(L));
}

}  // namespace

// Call it only inside a catch handler: the bare rethrow below ends the process when no exception
// is being handled.
void throwForCurrentException(JNIEnv* env) noexcept {
    // A Java exception already pending would make the throw below a JNI call with one pending;
    // the C++ failure is the one to report.
    if (env->ExceptionCheck()) env->ExceptionClear();
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to come first.
        throwJava(env, "java/lang/OutOfMemoryError", "not enough native memory");
    } catch (const std::exception& e) {
        throwJava(env, "java/lang/IllegalStateException", e.what());
    } catch (...) {
        throwJava(env, "java/lang/IllegalStateException", "unexpected native failure");
    }
}

void throwJava(JNIEnv* env, const char* className, const char* message) {
    jclass cls = env->FindClass(className);
    // The failed lookup has left its own Java exception pending, which the caller then sees
    // instead.
    if (cls == nullptr) return;
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
}

#define VELMORA_THROWER(name, className)                                 \
    bool name(JNIEnv* env, const char* format, ...) {                    \
        va_list arguments;                                               \
        va_start(arguments, format);                                     \
        bool result = throwFormatted(env, className, format, arguments); \
        va_end(arguments);                                               \
        return result;                                                   \
    }

VELMORA_THROWER(throwIllegalArgument, "java/lang/IllegalArgumentException")
VELMORA_THROWER(throwIllegalState, "java/lang/IllegalStateException")
VELMORA_THROWER(throwIndexOutOfBounds, "java/lang/IndexOutOfBoundsException")
VELMORA_THROWER(throwOutOfMemory, "java/lang/OutOfMemoryError")

#undef VELMORA_THROWER

bool checkAcceptableIndex(JNIEnv* env, lua_State* L, int index) {
    // Any positive index passes, even above the top, where Lua reads "none"; checkValidIndex is
    // the stricter test.
    if (index > 0) return true;
    // Taking pseudo-indices out first also keeps INT_MIN from the negation below, which would
    // overflow.
    if (isPseudoIndex(index)) return checkPseudoIndex(env, L, index);
    return index != 0 && -index <= lua_gettop(L) ? true : badIndex(env, L, index);
}

bool checkValidIndex(JNIEnv* env, lua_State* L, int index) {
    if (isPseudoIndex(index)) return checkPseudoIndex(env, L, index);
    int top = lua_gettop(L);
    // With a top of 3, the indices 1 to 3 and -3 to -1 pass; 0 and 4 do not.
    bool inside = index > 0 ? index <= top : index != 0 && -index <= top;
    return inside ? true : badIndex(env, L, index);
}

bool checkStackSlot(JNIEnv* env, lua_State* L, int index) {
    if (index > LUA_REGISTRYINDEX) return checkValidIndex(env, L, index);
    return throwIllegalArgument(env, "index %d names no stack slot", index);
}

bool checkOperands(JNIEnv* env, lua_State* L, int count) {
    int top = lua_gettop(L);
    if (top >= count) return true;
    return throwIllegalArgument(env, "the operation needs %d values on the stack, which holds %d",
                                count, top);
}

bool checkTable(JNIEnv* env, lua_State* L, int index) {
    // The index must be proved valid first, since lua_type may not be given one below the stack.
    if (!checkValidIndex(env, L, index)) return false;
    if (lua_type(L, index) == LUA_TTABLE) return true;
    return throwIllegalArgument(env, "the value at index %d is a %s, not a table", index,
                                lua_typename(L, lua_type(L, index)));
}

bool checkTypeCode(JNIEnv* env, int type) {
    if (type >= LUA_TNONE && type <= LUA_TTHREAD) return true;
    return throwIllegalArgument(env, "invalid Lua type code %d", type);
}

bool checkNewTop(JNIEnv* env, lua_State* L, int index) {
    int top = lua_gettop(L);
    // Raising the top needs new slots: from 3 to 5 asks for 2.
    if (index >= 0) return index <= top || checkRoom(env, L, index - top);
    // A negative index may go one below the lowest value, which empties the stack: with a top of
    // 3, -4 passes and -5 does not. Adding 1 before negating keeps INT_MIN from overflowing.
    return -(index + 1) <= top || badIndex(env, L, index);
}

bool checkStackToEnterLua(JNIEnv* env) {
    if (nativeStackRemains(kStackToEnterLua)) return true;
    return throwStackOverflow(env);
}

bool throwStackOverflow(JNIEnv* env) {
    // Thrown as a Java exception, not raised with luaL_error, so no protected Lua call is needed
    // around the check.
    throwLuaException(env, "C stack overflow", LUA_ERRRUN);
    return false;
}

// On success the stack has room for the extra values but its top is unchanged; on failure a
// LuaException is pending.
bool checkRoom(JNIEnv* env, lua_State* L, int extra) {
    if (lua_checkstack(L, extra)) return true;
    char message[96];
    std::snprintf(message, sizeof message, "stack overflow (cannot grow the Lua stack by %d slots)",
                  extra);
    throwLuaException(env, message, LUA_ERRRUN);
    return false;
}
