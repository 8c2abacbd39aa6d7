// Natives of the auxiliary library: argument checks and errors, named metatables,
// metafields and metamethod calls, references, string substitution, dotted-path
// lookup and the location of a running function.
//
// The checks and the argument errors run no Lua call that could raise. Under the
// trampoline, level 0 of the call stack would be the trampoline, and the message
// would name the wrong function and argument; so they test the value with plain API
// calls, build the very message that lauxlib would raise, and throw it as a
// LuaException. A Java function that fails a check thus gives its Lua caller
// lauxlib's own words.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "natives/natives.h"

namespace {

// printf into a string: the messages built here have no fixed length bound.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

// luaL_where: "chunk:line: " of the function at `level`, or "" when there is none
// or its line is unknown.
std::string where(lua_State* L, int level) {
    lua_Debug ar;
    if (lua_getstack(L, level, &ar)) {
        lua_getinfo(L, "Sl", &ar);
        if (ar.currentline > 0) return format("%s:%d: ", ar.short_src, ar.currentline);
    }
    return "";
}

// The message of luaL_argerror, prefixed as luaL_error prefixes it. The texts that
// come from Java are appended whole, zero bytes included.
std::string argumentError(lua_State* L, int narg, const std::string& extramsg) {
    lua_Debug ar;
    if (!lua_getstack(L, 0, &ar)) {
        return where(L, 1) + format("bad argument #%d (", narg) + extramsg + ")";
    }
    lua_getinfo(L, "n", &ar);
    if (ar.namewhat != nullptr && std::strcmp(ar.namewhat, "method") == 0) {
        --narg;  // self is not counted
        if (narg == 0) {
            return where(L, 1) + format("calling '%s' on bad self (", ar.name) + extramsg + ")";
        }
    }
    const char* name = ar.name != nullptr ? ar.name : "?";
    return where(L, 1) + format("bad argument #%d to '%s' (", narg, name) + extramsg + ")";
}

// The message of luaL_typerror.
std::string typeError(lua_State* L, int narg, const std::string& expected) {
    return argumentError(L, narg,
                         expected + " expected, got " + lua_typename(L, lua_type(L, narg)));
}

void throwRunError(JNIEnv* env, const std::string& message) {
    throwLuaException(env, message.data(), message.size(), LUA_ERRRUN);
}

void throwTypeError(JNIEnv* env, lua_State* L, int narg, int expectedType) {
    throwRunError(env, typeError(L, narg, lua_typename(L, expectedType)));
}

// Throws the message that `build` makes of the text of a Java string; when memory fails
// for the text or the message, an OutOfMemoryError is thrown instead.
template <typename Build>
void throwWithJavaText(JNIEnv* env, jstring string, Build build) {
    UtfChars chars(env, string);
    if (chars.get() == nullptr) return;
    try {
        throwRunError(env, build(std::string(chars.get(), chars.size())));
    } catch (const std::bad_alloc&) {
        throwOutOfMemory(env, "no memory for an error message");
    }
}

bool isAbsent(lua_State* L, int narg) { return lua_type(L, narg) <= LUA_TNIL; }

// luaL_checkinteger, with the error thrown to Java.
jint checkInteger(JNIEnv* env, lua_State* L, int narg) {
    lua_Integer value = lua_tointeger(L, narg);
    if (value == 0 && !lua_isnumber(L, narg)) throwTypeError(env, L, narg, LUA_TNUMBER);
    return static_cast<jint>(value);
}

// luaL_checknumber, with the error thrown to Java.
jdouble checkNumber(JNIEnv* env, lua_State* L, int narg) {
    lua_Number value = lua_tonumber(L, narg);
    if (value == 0 && !lua_isnumber(L, narg)) throwTypeError(env, L, narg, LUA_TNUMBER);
    return value;
}

// luaL_checklstring, with the error thrown to Java; a number becomes a string in
// place.
jstring checkString(JNIEnv* env, lua_State* L, int narg) {
    std::size_t length = 0;
    const char* chars = toStringInPlace(env, L, narg, &length);
    if (chars == nullptr) {
        if (!env->ExceptionCheck()) throwTypeError(env, L, narg, LUA_TSTRING);
        return nullptr;
    }
    return newJavaString(env, chars, length);
}

// The fast exit of the metafield natives: without a metatable there is nothing to
// look up and nothing to call.
bool hasMetatable(lua_State* L, int index) {
    if (!lua_getmetatable(L, index)) return false;
    lua_settop(L, -2);
    return true;
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LcheckAny(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint narg) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return;
    if (lua_type(L, narg) == LUA_TNONE) {
        throwRunError(env, argumentError(L, narg, "value expected"));
    }
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LcheckType(JNIEnv* env, jclass,
                                                                            jobject handle,
                                                                            jint narg,
                                                                            jint type) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkTypeCode(env, type) || !checkAcceptableIndex(env, L, narg)) return;
    if (lua_type(L, narg) != type) throwTypeError(env, L, narg, type);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LcheckInteger(JNIEnv* env, jclass,
                                                                               jobject handle,
                                                                               jint narg) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return 0;
    return checkInteger(env, L, narg);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LoptInteger(
    JNIEnv* env, jclass, jobject handle, jint narg, jint defaultValue) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return 0;
    return isAbsent(L, narg) ? defaultValue : checkInteger(env, L, narg);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jdouble JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LcheckNumber(JNIEnv* env,
                                                                                 jclass,
                                                                                 jobject handle,
                                                                                 jint narg) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return 0;
    return checkNumber(env, L, narg);
} catch (...) {
    return jniEntryFailed<jdouble>(env);
}

JNIEXPORT jdouble JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LoptNumber(
    JNIEnv* env, jclass, jobject handle, jint narg, jdouble defaultValue) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return 0;
    return isAbsent(L, narg) ? defaultValue : checkNumber(env, L, narg);
} catch (...) {
    return jniEntryFailed<jdouble>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LcheckString(JNIEnv* env,
                                                                                 jclass,
                                                                                 jobject handle,
                                                                                 jint narg) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return nullptr;
    return checkString(env, L, narg);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

// The default is handed back as the Java string it came as: equal to any copy made
// of its characters, and no buffer is borrowed.
JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LoptString(
    JNIEnv* env, jclass, jobject handle, jint narg, jstring defaultValue) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return nullptr;
    return isAbsent(L, narg) ? defaultValue : checkString(env, L, narg);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LcheckStack(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint extra,
                                                                             jstring message) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || lua_checkstack(L, extra)) return;
    throwWithJavaText(env, message, [L](const std::string& text) {
        return where(L, 1) + "stack overflow (" + text + ")";
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LargError(
    JNIEnv* env, jclass, jobject handle, jint narg, jstring extraMessage) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    throwWithJavaText(env, extraMessage,
                      [L, narg](const std::string& text) { return argumentError(L, narg, text); });
    return 0;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1Ltyperror(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint narg,
                                                                           jstring typeName) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, narg)) return 0;
    throwWithJavaText(env, typeName,
                      [L, narg](const std::string& text) { return typeError(L, narg, text); });
    return 0;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LnewMetatable(JNIEnv* env, jclass,
                                                                               jobject handle,
                                                                               jstring name) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return 0;
    UtfChars chars(env, name);
    if (chars.get() == nullptr) return 0;
    int created = 0;
    // luaL_newmetatable with the name's length.
    protect(env, L, 0, 1, [&created, &chars](lua_State* S) {
        lua_pushlstring(S, chars.get(), chars.size());
        lua_gettable(S, LUA_REGISTRYINDEX);
        if (!lua_isnil(S, -1)) return 1;
        lua_settop(S, -2);
        lua_newtable(S);
        lua_pushlstring(S, chars.get(), chars.size());
        lua_pushvalue(S, -2);
        lua_settable(S, LUA_REGISTRYINDEX);
        created = 1;
        return 1;
    });
    return created;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LgetMetatable(JNIEnv* env, jclass,
                                                                               jobject handle,
                                                                               jstring name) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    UtfChars chars(env, name);
    if (chars.get() == nullptr) return;
    // A plain registry read runs nothing; a metatable that a script gave the registry
    // through the debug library could run anything. A name with a zero byte is pushed
    // with its length, which may run a collection step.
    if (!chars.hasNul() && !hasMetatable(L, LUA_REGISTRYINDEX)) {
        lua_getfield(L, LUA_REGISTRYINDEX, chars.get());
        return;
    }
    protect(env, L, 0, 1, [&chars](lua_State* S) {
        lua_pushlstring(S, chars.get(), chars.size());
        lua_gettable(S, LUA_REGISTRYINDEX);
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

namespace {

// luaL_getmetafield with the event's length.
int getMetaField(lua_State* L, int obj, const UtfChars& event) {
    if (!lua_getmetatable(L, obj)) return 0;
    lua_pushlstring(L, event.get(), event.size());
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        lua_settop(L, -3);
        return 0;
    }
    lua_remove(L, -2);
    return 1;
}

// luaL_callmeta with the event's length.
int callMeta(lua_State* L, int obj, const UtfChars& event) {
    if (!getMetaField(L, obj, event)) return 0;
    lua_pushvalue(L, obj);
    lua_call(L, 1, 1);
    return 1;
}

}  // namespace

// Getting a metafield pushes a string and calling it runs a metamethod: the value moves
// into the trampoline, which answers 1 with the one result pushed, or 0.
static jint metaOperation(JNIEnv* env, jobject handle, jint obj, jstring event,
                          int (*operation)(lua_State*, int, const UtfChars&)) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, obj) || !checkRoom(env, L, 1) ||
        !hasMetatable(L, obj)) {
        return 0;
    }
    UtfChars chars(env, event);
    if (chars.get() == nullptr) return 0;
    int answer = 0;
    lua_pushvalue(L, obj);
    protect(env, L, 1, LUA_MULTRET, [&answer, &chars, operation](lua_State* S) {
        answer = operation(S, 1, chars);
        return answer;
    });
    return answer;
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LgetMetaField(JNIEnv* env, jclass,
                                                                               jobject handle,
                                                                               jint obj,
                                                                               jstring event) try {
    return metaOperation(env, handle, obj, event, getMetaField);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LcallMeta(JNIEnv* env, jclass,
                                                                           jobject handle, jint obj,
                                                                           jstring event) try {
    return metaOperation(env, handle, obj, event, callMeta);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1Lref(JNIEnv* env, jclass,
                                                                      jobject handle,
                                                                      jint table) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkOperands(env, L, 1) || !checkTable(env, L, table) ||
        !checkRoom(env, L, 1)) {
        return 0;
    }
    // Raw reads and writes: growing the table allocates, but runs no collection step.
    return luaL_ref(L, table);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LunRef(JNIEnv* env, jclass,
                                                                        jobject handle, jint table,
                                                                        jint ref) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkTable(env, L, table) || !checkRoom(env, L, 1)) return;
    luaL_unref(L, table, ref);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LgetN(JNIEnv* env, jclass,
                                                                       jobject handle,
                                                                       jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    return objectLength(env, L, index);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LsetN(JNIEnv* env, jclass,
                                                                       jobject handle, jint,
                                                                       jint) try {
    getStateFromCPtr(env, handle);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaState__1Lgsub(JNIEnv* env, jclass,
                                                                          jobject handle, jstring s,
                                                                          jstring pattern,
                                                                          jstring replacement) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return nullptr;
    // Each copy is made only once the one before it succeeded: no JNI call may follow a
    // failure.
    UtfChars text(env, s);
    if (text.get() == nullptr) return nullptr;
    UtfChars plain(env, pattern);
    if (plain.get() == nullptr) return nullptr;
    UtfChars substitute(env, replacement);
    if (substitute.get() == nullptr) return nullptr;
    // luaL_gsub with lengths; an empty pattern, on which it would never end, leaves the
    // text unchanged.
    bool done = protect(env, L, 0, 1, [&text, &plain, &substitute](lua_State* S) {
        luaL_Buffer buffer;
        luaL_buffinit(S, &buffer);
        const char* rest = text.get();
        const char* end = rest + text.size();
        while (plain.size() > 0) {
            auto found = static_cast<const char*>(
                memmem(rest, static_cast<std::size_t>(end - rest), plain.get(), plain.size()));
            if (found == nullptr) break;
            luaL_addlstring(&buffer, rest, static_cast<std::size_t>(found - rest));
            luaL_addlstring(&buffer, substitute.get(), substitute.size());
            rest = found + plain.size();
        }
        luaL_addlstring(&buffer, rest, static_cast<std::size_t>(end - rest));
        luaL_pushresult(&buffer);
        return 1;
    });
    if (!done) return nullptr;
    std::size_t length = 0;
    const char* result = lua_tolstring(L, -1, &length);
    return newJavaString(env, result, length);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaState__1LfindTable(
    JNIEnv* env, jclass, jobject handle, jint index, jstring fname, jint szhint) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkTable(env, L, index) || !checkRoom(env, L, 1)) return nullptr;
    if (szhint < 0) {
        throwIllegalArgument(env, "the size hint must not be negative");
        return nullptr;
    }
    UtfChars path(env, fname);
    if (path.get() == nullptr) return nullptr;
    TableOperand table = placeTable(L, index, 0);
    const char* end = path.get() + path.size();
    const char* rest = nullptr;
    // luaL_findtable with the path's length.
    protect(env, L, table.operands, LUA_MULTRET, [&rest, &table, &path, end, szhint](lua_State* S) {
        const char* name = path.get();
        lua_pushvalue(S, table.index);
        while (true) {
            auto dot = static_cast<const char*>(
                std::memchr(name, '.', static_cast<std::size_t>(end - name)));
            const char* stop = dot == nullptr ? end : dot;
            auto length = static_cast<std::size_t>(stop - name);
            lua_pushlstring(S, name, length);
            lua_rawget(S, -2);
            if (lua_isnil(S, -1)) {
                lua_settop(S, -2);
                lua_createtable(S, 0, dot != nullptr ? 1 : szhint);
                lua_pushlstring(S, name, length);
                lua_pushvalue(S, -2);
                lua_settable(S, -4);
            } else if (!lua_istable(S, -1)) {
                rest = name;
                return 0;
            }
            lua_remove(S, -2);
            if (dot == nullptr) return 1;
            name = dot + 1;
        }
    });
    return rest == nullptr ? nullptr
                           : newJavaString(env, rest, static_cast<std::size_t>(end - rest));
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1Lwhere(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint level) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    std::string location = where(L, level);
    protect(env, L, 0, 1, [&location](lua_State* S) {
        lua_pushlstring(S, location.data(), location.size());
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}
