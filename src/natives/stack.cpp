// Natives that read and move stack slots and push plain values.
#include "natives/natives.h"

// The count is that of the thread behind the handle, so a coroutine's handle gives the coroutine's
// own height. A 0 answers both for an empty stack and for a handle that yields no state.
JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getTop(JNIEnv* env, jclass,
                                                                        jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    return lua_gettop(L);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1setTop(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    // lua_settop itself checks nothing, so the new top is vetted first. A higher top fills the new
    // slots with nil, a lower one drops values, and a negative index counts from the present top:
    // -1 changes nothing, -2 drops one value.
    if (checkNewTop(env, L, index)) lua_settop(L, index);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pop(JNIEnv* env, jclass,
                                                                     jobject handle, jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    int top = lua_gettop(L);
    // Compared before the conversion below, so that the message can name both the count asked for
    // and the height found.
    if (n > top) {
        throwIllegalArgument(env, "cannot pop %d values from a stack of %d", n, top);
        return;
    }
    // ~n equals -n - 1, the index at which lua_settop drops n values, and unlike the subtraction
    // it cannot overflow. With n = 2 it is -3: the third value from the top becomes the new top.
    // With n = 0 it is -1 and the stack stays as it is.
    if (checkNewTop(env, L, ~n)) lua_settop(L, ~n);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushValue(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // lua_pushvalue writes the copy at the top without growing the stack, so room for one more
    // slot is asked for beforehand.
    if (L == nullptr || !checkAcceptableIndex(env, L, index) || !checkRoom(env, L, 1)) return;
    lua_pushvalue(L, index);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1remove(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // lua_remove closes the gap by moving the values above the slot down by one. A pseudo-index
    // has no such neighbours, hence a check for a real stack slot: removing 1 from a, b, c leaves
    // b, c.
    if (L == nullptr || !checkStackSlot(env, L, index)) return;
    lua_remove(L, index);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1insert(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // The top value moves into the slot and the values from there up shift by one: inserting at 1
    // turns a, b, c into c, a, b. The height stays the same, so no room is asked for.
    if (L == nullptr || !checkStackSlot(env, L, index)) return;
    lua_insert(L, index);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1replace(JNIEnv* env, jclass,
                                                                         jobject handle,
                                                                         jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // The value that replaces the slot is popped from the top, so one operand must be there before
    // the tests below look at index -1.
    if (L == nullptr || !checkOperands(env, L, 1) || !checkValidIndex(env, L, index)) return;
    // The registry holds what the library itself keeps; the globals and an environment
    // must stay tables.
    if (index == LUA_REGISTRYINDEX) {
        throwIllegalArgument(env, "the registry cannot be replaced");
        return;
    }
    // Pseudo-indices run downwards from LUA_REGISTRYINDEX, so this comparison takes in the
    // environment, the globals and the upvalues of a running C function. Ordinary negative indices
    // lie above it and may receive a value of any type.
    if (index <= LUA_REGISTRYINDEX && lua_type(L, -1) != LUA_TTABLE) {
        throwIllegalArgument(env, "only a table can replace a pseudo-index");
        return;
    }
    lua_replace(L, index);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1checkStack(JNIEnv* env, jclass,
                                                                            jobject handle,
                                                                            jint extra) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return 0;
    // Only the capacity can change, never the height. A refusal is reported as 0 and not as an
    // exception, so the Java side has to look at the result.
    return lua_checkstack(L, extra);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushNil(JNIEnv* env, jclass,
                                                                         jobject handle) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // Nil, numbers and booleans lie in the stack slot itself. Pushing one allocates nothing and
    // cannot raise, so a check for room is enough and the trampoline is not needed.
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    lua_pushnil(L);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushNumber(JNIEnv* env, jclass,
                                                                            jobject handle,
                                                                            jdouble number) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    lua_pushnumber(L, number);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushBoolean(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint truth) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    // Lua keeps only whether the argument differs from zero, so 2 pushes true just as 1 does.
    lua_pushboolean(L, truth);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL
Java_org_tarnwickgroup_velmora_LuaState__1pushString__Lorg_tarnwickgroup_velmora_CPtr_2Ljava_lang_String_2(
    JNIEnv* env, jclass, jobject handle, jstring string) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    // The characters are fetched outside the protected function. An error raised in there ends
    // only the lambda, and this object is still destroyed when the native returns.
    UtfChars chars(env, string);
    if (chars.get() == nullptr) return;
    // lua_pushlstring may run a collection step, and with it finalizers that raise, hence the
    // trampoline. No operand goes in and one result comes out. Passing the size keeps zero bytes
    // inside the string.
    protect(env, L, 0, 1, [&chars](lua_State* S) {
        lua_pushlstring(S, chars.get(), chars.size());
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL
Java_org_tarnwickgroup_velmora_LuaState__1pushString__Lorg_tarnwickgroup_velmora_CPtr_2_3BI(
    JNIEnv* env, jclass, jobject handle, jbyteArray bytes, jint length) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    // This must come before the casts to size_t below, where a negative length would turn into a
    // huge one. A length shorter than the array is fine: 3 with an array of ten bytes pushes the
    // first three.
    if (length < 0 || length > env->GetArrayLength(bytes)) {
        throwIndexOutOfBounds(env, "length must lie between 0 and the array's length");
        return;
    }
    ByteElements elements(env, bytes, static_cast<std::size_t>(length));
    const char* s = elements.get();
    if (s == nullptr) return;
    // Lua makes its own copy of the bytes, so they need to stay valid only until protect returns;
    // elements outlives that call.
    protect(env, L, 0, 1, [s, length](lua_State* S) {
        lua_pushlstring(S, s, static_cast<size_t>(length));
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}
