// Natives that test, read, compare and concatenate values on the stack.
#include "natives/natives.h"

namespace {

// The common shape of the tests that read one slot and answer 0 or 1.
template <typename Test>
jint testValue(JNIEnv* env, jobject handle, jint index, Test test) {
    // A missing state or an index that is not acceptable answers 0, the same answer as a test that
    // ran and said no.
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index)) return 0;
    // Lua's own predicates return an int and the lambdas a bool; both come out as exactly 0 or 1.
    return test(L, index) ? 1 : 0;
}

// Compares two values under protection, for comparisons that may run a metamethod
// or raise; the copies are the operands.
jint compareProtected(JNIEnv* env, lua_State* L, int index1, int index2,
                      int (*compare)(lua_State*, int, int)) {
    // Room for the two copies comes first, because lua_pushvalue does not grow the stack by
    // itself.
    if (!checkRoom(env, L, 2)) return 0;
    // Both indexes are fixed before anything is pushed, since a push shifts what a negative index
    // names. With three values on the stack, -2 and -1 become 2 and 3; left as -1, the second
    // would name slot 4 after the first push, which is the copy of the first operand.
    int first = absoluteIndex(L, index1);
    int second = absoluteIndex(L, index2);
    lua_pushvalue(L, first);
    lua_pushvalue(L, second);
    // Written only once compare has returned, so a comparison that raises leaves the answer at 0.
    int result = 0;
    // Two operands and no results: the call consumes both copies and the caller's stack keeps its
    // height. The body has a frame of its own, where the copies are slots 1 and 2, so it must work
    // on S and not on L with the caller's indexes. The answer leaves through the captured
    // reference.
    protect(env, L, 2, 0, [&result, compare](lua_State* S) {
        result = compare(S, 1, 2);
        return 0;
    });
    return result;
}

// None is not nil: with two values on the stack, index 3 is none, while a nil stored in slot 2 is
// a value.
bool isNone(lua_State* L, int index) { return lua_type(L, index) == LUA_TNONE; }

}  // namespace

// Turning a number into a string allocates and so can raise. The conversion therefore runs on a
// copy under protection, and the original is overwritten only after it succeeds. The stack height
// is the same before and after.
bool numberToStringInPlace(JNIEnv* env, lua_State* L, int index) {
    // Taken before the copy is pushed, so that a negative index still names the original at the
    // replace below.
    int slot = absoluteIndex(L, index);
    if (!checkRoom(env, L, 1)) return false;
    lua_pushvalue(L, slot);
    if (!protect(env, L, 1, 1, [](lua_State* S) {
            // Converts slot 1 itself; the returned pointer is dropped because callers read the
            // string again from the slot it ends up in.
            lua_tolstring(S, 1, nullptr);
            return 1;
        })) {
        // The slot still holds the number here, as only the copy was handed to the call.
        return false;
    }
    // Pops the string into the original's place. With three values and index -2, slot is 2, the
    // copy and then the string sit in slot 4, and the top is back at 3 afterwards.
    lua_replace(L, slot);
    return true;
}

// Gives the bytes of a string, the raw border of a table with no __len metamethod, or the block
// size of a full userdata. An index that is not acceptable gives 0, which is also the length of an
// empty string.
jint objectLength(JNIEnv* env, lua_State* L, int index) {
    if (!checkAcceptableIndex(env, L, index)) return 0;
    return static_cast<jint>(lua_objlen(L, index));
}

// A number is changed to a string in its slot, so its type differs afterwards; doing that to a key
// during a lua_next traversal confuses the next step. Other types give null without trying
// __tostring, and length is written only when a string is returned. The characters belong to Lua
// and last only while the string is kept alive, here by its slot.
const char* toStringInPlace(JNIEnv* env, lua_State* L, int index, std::size_t* length) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING:
            // A value that is already a string is read without allocating, so this needs no
            // protected call.
            return lua_tolstring(L, index, length);
        case LUA_TNUMBER:
            // The index is still right for the second read, even a negative one, because the
            // conversion restores the stack height.
            return numberToStringInPlace(env, L, index) ? lua_tolstring(L, index, length) : nullptr;
        default:
            return nullptr;
    }
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1type(JNIEnv* env, jclass,
                                                                      jobject handle,
                                                                      jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // LUA_TNONE is also what an acceptable index above the top gives, so a failed check looks like
    // an empty slot.
    if (L == nullptr || !checkAcceptableIndex(env, L, index)) return LUA_TNONE;
    return lua_type(L, index);
} catch (...) {
    // The function try block is on each native here because a C++ exception must not unwind into
    // the JVM.
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaState__1typeName(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint type) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // The check must come first: lua_typename looks the code up in an array without testing its
    // range.
    if (L == nullptr || !checkTypeCode(env, type)) return nullptr;
    return newJavaString(env, lua_typename(L, type));
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isNoneOrNil(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint index) try {
    // LUA_TNONE is -1 and LUA_TNIL is 0, and all other type codes are positive, so one comparison
    // covers both.
    return testValue(env, handle, index, [](lua_State* L, int i) { return lua_type(L, i) <= 0; });
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isNone(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    return testValue(env, handle, index, isNone);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isNil(JNIEnv* env, jclass,
                                                                       jobject handle,
                                                                       jint index) try {
    return testValue(env, handle, index,
                     [](lua_State* L, int i) { return lua_type(L, i) == LUA_TNIL; });
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isBoolean(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint index) try {
    return testValue(env, handle, index,
                     [](lua_State* L, int i) { return lua_type(L, i) == LUA_TBOOLEAN; });
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isTable(JNIEnv* env, jclass,
                                                                         jobject handle,
                                                                         jint index) try {
    return testValue(env, handle, index,
                     [](lua_State* L, int i) { return lua_type(L, i) == LUA_TTABLE; });
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isFunction(JNIEnv* env, jclass,
                                                                            jobject handle,
                                                                            jint index) try {
    // Lua functions and C functions share this type; isCFunction tells them apart.
    return testValue(env, handle, index,
                     [](lua_State* L, int i) { return lua_type(L, i) == LUA_TFUNCTION; });
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isNumber(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index) try {
    // A string that converts to a number passes too, such as "10", and stays a string.
    return testValue(env, handle, index, lua_isnumber);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isString(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index) try {
    // Numbers pass as well, since they convert to strings, so a yes does not mean the type is
    // LUA_TSTRING.
    return testValue(env, handle, index, lua_isstring);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isUserdata(JNIEnv* env, jclass,
                                                                            jobject handle,
                                                                            jint index) try {
    // Accepts full and light userdata, which have different type codes.
    return testValue(env, handle, index, lua_isuserdata);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1isCFunction(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint index) try {
    return testValue(env, handle, index, lua_iscfunction);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jdouble JNICALL Java_org_tarnwickgroup_velmora_LuaState__1toNumber(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index)) return 0;
    // A value that does not convert gives 0, just like a real zero; isNumber separates the two.
    // The string "12" gives 12 and its slot is unchanged.
    return lua_tonumber(L, index);
} catch (...) {
    return jniEntryFailed<jdouble>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1toInteger(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index)) return 0;
    // Where lua_Integer has 64 bits, the cast keeps the low 32: 4294967297 arrives as 1.
    return static_cast<jint>(lua_tointeger(L, index));
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1toBoolean(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint index) try {
    // Only false, nil and an empty slot give 0; the number 0 and the empty string count as true.
    return testValue(env, handle, index, lua_toboolean);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jstring JNICALL Java_org_tarnwickgroup_velmora_LuaState__1toString(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index)) return nullptr;
    // Stays 0 when toStringInPlace returns null, because it does not touch length then.
    std::size_t length = 0;
    const char* chars = toStringInPlace(env, L, index, &length);
    // The length is passed along because a Lua string may contain zero bytes, where a scan for the
    // terminator would stop early.
    return newJavaString(env, chars, length);
} catch (...) {
    return jniEntryFailed<jstring>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1objlen(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    // The index is left to objectLength, which checks it before reading.
    return objectLength(env, L, index);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1strlen(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    // Same path as objlen, so a table gives its raw length here too, not 0.
    return objectLength(env, L, index);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1equal(JNIEnv* env, jclass,
                                                                       jobject handle, jint index1,
                                                                       jint index2) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index1) ||
        !checkAcceptableIndex(env, L, index2)) {
        return 0;
    }
    int type = lua_type(L, index1);
    // An empty slot equals nothing, not even nil or another empty slot.
    if (type == LUA_TNONE || lua_type(L, index2) == LUA_TNONE) return 0;
    // Only two tables or two userdata can reach an __eq metamethod.
    if (type != lua_type(L, index2) || (type != LUA_TTABLE && type != LUA_TUSERDATA)) {
        // Raw equality gives the same answer as lua_equal for these cases and cannot raise, which
        // saves the protected call. The number 1 and the string "1" differ in type and give 0.
        return lua_rawequal(L, index1, index2);
    }
    // An __eq metamethod is arbitrary code and may raise, so this goes through the protected path.
    return compareProtected(env, L, index1, index2, lua_equal);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1rawequal(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index1,
                                                                          jint index2) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index1) ||
        !checkAcceptableIndex(env, L, index2)) {
        return 0;
    }
    // Runs no metamethod and gives 0 for an empty slot by itself, so neither protection nor a type
    // test is needed.
    return lua_rawequal(L, index1, index2);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1lessthan(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index1,
                                                                          jint index2) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index1) ||
        !checkAcceptableIndex(env, L, index2)) {
        return 0;
    }
    int type = lua_type(L, index1);
    // Settled before the protected path, which copies both operands and so needs a value in each
    // slot.
    if (type == LUA_TNONE || lua_type(L, index2) == LUA_TNONE) return 0;
    // Two numbers or two strings compare without a metamethod and cannot fail.
    if (type == lua_type(L, index2) && (type == LUA_TNUMBER || type == LUA_TSTRING)) {
        return lua_lessthan(L, index1, index2);
    }
    // Takes tables and userdata with __lt, and also pairs that have no order: 1 and "2" raise
    // inside the call, and the answer is 0.
    return compareProtected(env, L, index1, index2, lua_lessthan);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1concat(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    // Tested before n is used as a count of operands to take off the stack.
    if (n < 0) {
        throwIllegalArgument(env, "the concat count must not be negative");
        return;
    }
    if (!checkOperands(env, L, n)) return;
    // The n values on top are replaced by one: with five on the stack and n = 3, three remain. For
    // n = 0 the result is an empty string, and for n = 1 the value itself. Protection is needed
    // because joining allocates and may run __concat.
    protect(env, L, n, 1, [n](lua_State* S) {
        lua_concat(S, n);
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}
