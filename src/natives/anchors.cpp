// The table of the Lua values that Java holds, kept in the registry under a light-userdata
// key, out of reach of the registry's integer references.
#include <limits>

#include "natives/natives.h"
#include "org_tarnwickgroup_velmora_Anchors.h"

#ifdef VELMORA_LUA_INTERNALS
#include "lobject.h"
#include "lstate.h"
#include "ltable.h"
#endif

namespace {

// Its address is the registry key of the table.
char anchorsKey;

// Where the table keeps the traceback handler, in its array part, where a lookup is cheapest:
// the slot is filled before the first reference, so luaL_ref never gives it to a value that
// Java holds, and Java never releases it.
constexpr int kHandlerSlot = 1;

#ifdef VELMORA_LUA_INTERNALS
// With the interpreter compiled in, the table is kept once more where finding it needs no
// lookup: in the slot below the base of the main thread's stack, the function entry of its
// outermost call, which holds nil otherwise. The collector marks it with the rest of the
// stack; no stack index of the API, no level of the debug library and no Lua code reaches
// it, so the table found there is always the one made here, whatever a script does to the
// registry.
TValue* keptAnchorsSlot(lua_State* L) { return G(L)->mainthread->stack; }

// Pushes the table kept in that slot, if made; the caller has checked the room.
bool pushKeptAnchors(lua_State* L) {
    const TValue* slot = keptAnchorsSlot(L);
    if (!ttistable(slot)) return false;
    setobj2s(L, L->top, slot);
    ++L->top;
    return true;
}
#endif

int makeAnchors(lua_State* L) {
    lua_pushlightuserdata(L, &anchorsKey);
    lua_createtable(L, 1, 0);
    lua_pushcfunction(L, addTraceback);
    lua_rawseti(L, -2, kHandlerSlot);
#ifdef VELMORA_LUA_INTERNALS
    // No barrier: the collector traverses a thread's stack again before it ends a cycle.
    setobj(L, keptAnchorsSlot(L), L->top - 1);
#endif
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

// Pushes the table, making it on first use; false with a LuaException pending when making
// it raised.
bool pushAnchors(JNIEnv* env, lua_State* L) {
#ifdef VELMORA_LUA_INTERNALS
    if (pushKeptAnchors(L)) return true;
    if (!protect(env, L, 0, 0, [](lua_State* S) { return makeAnchors(S); })) return false;
    pushKeptAnchors(L);
#else
    lua_pushlightuserdata(L, &anchorsKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) return true;
    lua_settop(L, -2);
    if (!protect(env, L, 0, 0, [](lua_State* S) { return makeAnchors(S); })) return false;
    lua_pushlightuserdata(L, &anchorsKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
#endif
    return true;
}

// Pushes the traceback handler and the held value of the reference, both from one lookup of the
// table; false, with a LuaException pending and the stack as it was, when the table or the
// handler could not be made. Needs room for three values.
bool pushHandlerAndValue(JNIEnv* env, lua_State* L, jint reference) {
#ifdef VELMORA_LUA_INTERNALS
    // The two raw reads of the kept table, as lua_rawgeti makes them.
    const TValue* slot = keptAnchorsSlot(L);
    if (ttistable(slot)) {
        Table* anchors = hvalue(slot);
        const TValue* handler = luaH_getnum(anchors, kHandlerSlot);
        if (ttisfunction(handler)) {
            setobj2s(L, L->top, handler);
            setobj2s(L, L->top + 1, luaH_getnum(anchors, reference));
            L->top += 2;
            return true;
        }
    }
#endif
    int base = lua_gettop(L);
    if (!pushAnchors(env, L)) return false;
    lua_rawgeti(L, base + 1, reference);
    lua_rawgeti(L, base + 1, kHandlerSlot);
    if (lua_type(L, -1) != LUA_TFUNCTION) {
        // Only a script that writes the registry's tables takes it away.
        lua_settop(L, -2);
        if (!pushTracebackHandler(env, L)) {
            lua_settop(L, base);
            return false;
        }
    }
    lua_replace(L, base + 1);
    return true;
}

}  // namespace

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_Anchors__1anchor(JNIEnv* env, jclass,
                                                                       jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkOperands(env, L, 1) || !checkRoom(env, L, 2) ||
        !pushAnchors(env, L)) {
        return LUA_NOREF;
    }
    // luaL_ref sets a raw integer key: it allocates at most, and runs no collection step.
    lua_insert(L, -2);
    int reference = luaL_ref(L, -2);
    lua_settop(L, -2);
    return reference;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_Anchors__1pushAnchored(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint reference) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 2) || !pushAnchors(env, L)) return;
    lua_rawgeti(L, -1, reference);
    lua_remove(L, -2);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_Anchors__1release(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint reference) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || reference <= 0 || !checkRoom(env, L, 2) || !pushAnchors(env, L)) return;
    luaL_unref(L, -1, reference);
    lua_settop(L, -2);
} catch (...) {
    return jniEntryFailed<void>(env);
}

namespace {

// What _call answers besides a count of results left on the stack: wire::failedWith(status) for
// an error (its value on top), wire::kPassedResults - shape for results that went to the call
// block, and wire::kNotCalled with a Java exception pending.
using wire::kNotCalled;
using wire::kPassedResults;

// Pushes the strings among the passed values, in order, from the array of passed objects.
int pushPassedStrings(lua_State* L, JNIEnv* env, jint shape) {
    StateData* data = stateData(L);
    int pushed = 0;
    for (int i = 0; i < wire::countOf(shape); ++i) {
        if (wire::kindOf(shape, i) != wire::kString) continue;
        LocalRef<jstring> string(
            env, static_cast<jstring>(env->GetObjectArrayElement(data->passedObjects, i)));
        if (string.get() == nullptr) {
            lua_pushnil(L);
            ++pushed;
            continue;
        }
        UtfChars chars(env, string.get());
        if (chars.get() == nullptr) {
            env->ExceptionClear();
            return luaL_error(L, "not enough memory");
        }
        lua_pushlstring(L, chars.get(), chars.size());
        ++pushed;
    }
    return pushed;
}

// What passResults gives instead of a shape, which is never negative.
constexpr jint kNotPassable = -1;
constexpr jint kStringFailed = -2;

// Moves up to four results of simple kinds into the call block and gives their shape;
// kNotPassable when some result is of another kind, kStringFailed when a string cannot be made
// (with a Java exception pending).

jint passResults(JNIEnv* env, lua_State* L, int first, int count) {
    StateData* data = stateData(L);
    if (count > kMostPassedValues) return kNotPassable;
    jint shape = wire::shapeOf(count);
    for (int i = 0; i < count; ++i) {
        int index = first + i;
        wire::Kind kind;
        switch (lua_type(L, index)) {
            case LUA_TNIL:
                kind = wire::kNil;
                break;
            case LUA_TBOOLEAN:
                kind = wire::kBoolean;
                break;
            case LUA_TNUMBER:
                kind = wire::kNumber;
                break;
            case LUA_TSTRING:
                kind = wire::kString;
                break;
            default:
                return kNotPassable;
        }
        shape = wire::withKind(shape, i, kind);
    }
    for (int i = 0; i < count; ++i) {
        int index = first + i;
        switch (wire::kindOf(shape, i)) {
            case wire::kBoolean:
                data->block.numbers[i] = lua_toboolean(L, index);
                break;
            case wire::kNumber:
                data->block.numbers[i] = lua_tonumber(L, index);
                break;
            case wire::kString: {
                std::size_t length;
                const char* chars = lua_tolstring(L, index, &length);
                jstring string = newJavaString(env, chars, length);
                if (string == nullptr) {
                    for (int j = 0; j < i; ++j)
                        env->SetObjectArrayElement(data->passedObjects, j, nullptr);
                    return kStringFailed;
                }
                env->SetObjectArrayElement(data->passedObjects, i, string);
                env->DeleteLocalRef(string);
                break;
            }
            default:
                break;
        }
    }
    return shape;
}

}  // namespace

namespace {

int isFunctionValue(lua_State* L) {
    lua_pushboolean(L, lua_type(L, 1) == LUA_TFUNCTION);
    return 1;
}

}  // namespace

// Pushes a function that tells whether its argument is a function, as type(v) == "function"
// would in a state that may lack the base library.
JNIEXPORT void JNICALL
Java_org_tarnwickgroup_velmora_Anchors__1pushFunctionTest(JNIEnv* env, jclass, jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    protect(env, L, 0, 1, [](lua_State* S) {
        lua_pushcclosure(S, isFunctionValue, 0);
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

// Calls the held value with the passed values as arguments and a traceback handler, as one
// lua_pcall: the shape and the call block give the arguments (strings in the array of passed
// objects), and up to four simple results go back the same way.
JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_Anchors__1call(JNIEnv* env, jclass,
                                                                     jobject handle, jint reference,
                                                                     jint shape) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return kNotCalled;
    StateData* data = stateData(L);
    int count = wire::countOf(shape);
    if (shape < 0 || count > kMostPassedValues || data->passedObjects == nullptr) {
        throwIllegalArgument(env, "no passed values of shape %d", static_cast<int>(shape));
        return kNotCalled;
    }
    if (!checkRoom(env, L, count + 3)) return kNotCalled;
    int base = lua_gettop(L);
    if (!pushHandlerAndValue(env, L, reference)) return kNotCalled;
    bool hasStrings = false;
    for (int i = 0; i < count; ++i) {
        switch (wire::kindOf(shape, i)) {
            case wire::kBoolean:
                lua_pushboolean(L, data->block.numbers[i] != 0);
                break;
            case wire::kNumber:
                lua_pushnumber(L, data->block.numbers[i]);
                break;
            case wire::kString:
                hasStrings = true;
                lua_pushnil(L);
                break;
            default:
                lua_pushnil(L);
                break;
        }
    }
    if (hasStrings) {
        // Making a string may run a collection step, whose finaliser may raise.
        int top = lua_gettop(L);
        if (!protect(env, L, 0, LUA_MULTRET,
                     [env, shape](lua_State* S) { return pushPassedStrings(S, env, shape); })) {
            lua_settop(L, base);
            return kNotCalled;
        }
        int next = top + 1;
        for (int i = 0; i < count; ++i) {
            if (wire::kindOf(shape, i) != wire::kString) continue;
            lua_pushvalue(L, next++);
            lua_replace(L, base + 3 + i);
        }
        lua_settop(L, top);
    }
    int status = callFromJava(env, L, count, LUA_MULTRET, base + 1);
    if (status != 0) {
        // No room on the native stack, or a coroutine's trampoline that could not start.
        if (env->ExceptionCheck()) {
            lua_settop(L, base);
            return kNotCalled;
        }
        lua_remove(L, base + 1);
        return wire::failedWith(status);
    }
    int results = lua_gettop(L) - base - 1;
    jint passed = passResults(env, L, base + 2, results);
    if (passed == kStringFailed) {
        lua_settop(L, base);
        return kNotCalled;
    }
    if (passed >= 0) {
        lua_settop(L, base);
        return kPassedResults - passed;
    }
    lua_remove(L, base + 1);
    return results;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

// Calls the held value with up to two numbers and a traceback handler, and answers its first
// result, without a Java object on either side. NaN with the reason in the state's data (see
// _callStatus) when there is no number to answer: an error (its value left on the stack) or a
// first result of another type (left on the stack for Java to convert or report).
JNIEXPORT jdouble JNICALL Java_org_tarnwickgroup_velmora_Anchors__1callNumber(
    JNIEnv* env, jclass, jobject handle, jint reference, jint count, jdouble first,
    jdouble second) try {
    constexpr jdouble kNoNumber = std::numeric_limits<jdouble>::quiet_NaN();
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return kNoNumber;
    if (count < 0 || count > 2) {
        throwIllegalArgument(env, "a number call takes 0 to 2 numbers, not %d",
                             static_cast<int>(count));
        return kNoNumber;
    }
    if (!checkRoom(env, L, count + 3)) return kNoNumber;
    int base = lua_gettop(L);
    if (!pushHandlerAndValue(env, L, reference)) return kNoNumber;
    if (count > 0) lua_pushnumber(L, first);
    if (count > 1) lua_pushnumber(L, second);
    int status = callFromJava(env, L, count, 1, base + 1);
    if (status != 0) {
        // No room on the native stack, or a coroutine's trampoline that could not start.
        if (env->ExceptionCheck()) {
            lua_settop(L, base);
            return kNoNumber;
        }
        lua_remove(L, base + 1);
        stateData(L)->numberCallStatus = wire::failedWith(status);
        return kNoNumber;
    }
    if (lua_type(L, -1) != LUA_TNUMBER) {
        lua_remove(L, base + 1);
        stateData(L)->numberCallStatus = wire::kNotANumber;
        return kNoNumber;
    }
    jdouble result = lua_tonumber(L, -1);
    lua_settop(L, base);
    if (result != result) stateData(L)->numberCallStatus = wire::kAnsweredNaN;
    return result;
} catch (...) {
    return jniEntryFailed<jdouble>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_Anchors__1callStatus(JNIEnv* env, jclass,
                                                                           jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    return L == nullptr ? wire::kAnsweredNaN : stateData(L)->numberCallStatus;
} catch (...) {
    return jniEntryFailed<jint>(env);
}
