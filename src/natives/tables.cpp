// Natives that make and index tables, read and write fields and globals, traverse
// tables, and get and set metatables and environments. Whatever may run a
// metamethod, raise for a bad key or run a collection step goes through the
// trampoline.
#include "natives/natives.h"

namespace {

void createTable(JNIEnv* env, jobject handle, int narr, int nrec) {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkRoom(env, L, 1)) return;
    // The sizes only reserve space, narr for the array part and nrec for the hash part. The new
    // table is empty whatever they are, and zero for both is the plain case that newTable uses.
    if (narr < 0 || nrec < 0) {
        throwIllegalArgument(env, "table sizes must not be negative");
        return;
    }
    // Creating a table may run a collection step and raises when memory runs out, so it happens
    // inside the trampoline.
    protect(env, L, 0, 1, [narr, nrec](lua_State* S) {
        lua_createtable(S, narr, nrec);
        return 1;
    });
}

// A table without a metatable runs no metamethod when indexed. Reading or writing it
// with a valid key can then only allocate (interning a key, growing the table),
// which runs no collection step and raises only when memory runs out: such accesses
// are made directly, as lua_objlen's conversion of a number is. Needs room for one
// slot.
bool isPlainTable(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TTABLE) return false;
    // lua_getmetatable pushes something only when it finds a metatable. That is why this return
    // leaves the stack alone while the path below pops one value first; callers rely on the height
    // being unchanged, since their indices may be negative.
    if (!lua_getmetatable(L, index)) return true;
    lua_settop(L, -2);
    return false;
}

// lua_rawset and lua_settable reject nil and NaN keys.
bool isValidKey(lua_State* L, int index) {
    int type = lua_type(L, index);
    if (type == LUA_TNUMBER) {
        lua_Number key = lua_tonumber(L, index);
        // NaN is the only number that does not equal itself. Infinities pass, being usable as
        // keys.
        return key == key;
    }
    return type != LUA_TNIL;
}

// The checks of a native that indexes the value at `index` with `operands` values
// of its own on top, plus room for the copy of that value.
bool checkIndexing(JNIEnv* env, lua_State* L, int index, int operands) {
    // The operands are counted first, then the index is judged with them still on the stack, so a
    // negative index includes them. The one slot asked for serves in turn the metatable that
    // isPlainTable pushes and the table's copy or a result pushed directly.
    return checkOperands(env, L, operands) && checkValidIndex(env, L, index) &&
           checkRoom(env, L, 1);
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1newTable(JNIEnv* env, jclass,
                                                                          jobject handle) try {
    createTable(env, handle, 0, 0);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1createTable(JNIEnv* env, jclass,
                                                                             jobject handle,
                                                                             jint narr,
                                                                             jint nrec) try {
    createTable(env, handle, narr, nrec);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getTable(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkIndexing(env, L, index, 1)) return;
    // No isValidKey here, unlike in setTable: reading with a nil or NaN key raises nothing on a
    // plain table and just gives nil. The value takes the key's place on top.
    if (isPlainTable(L, index)) {
        lua_gettable(L, index);
        return;
    }
    // With t, x, k on the stack and index 1, the copy goes below the key: t, x, t, k. The top two
    // values move into the protected call, where the table lies at 1, and the result leaves t, x,
    // v. For the globals only the key moves. Values that are not tables come this way too, so that
    // their __index runs or Lua raises its own error.
    TableOperand table = placeTable(L, index, 1);
    protect(env, L, table.operands, 1, [&table](lua_State* S) {
        lua_gettable(S, table.index);
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1setTable(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkIndexing(env, L, index, 2)) return;
    // The key lies at -2, below the value. A nil or NaN key makes Lua raise, which must not happen
    // outside the trampoline, so such a key takes the protected path even for a plain table.
    if (isValidKey(L, -2) && isPlainTable(L, index)) {
        lua_settable(L, index);
        return;
    }
    // Two values stay above the copy: t, k, v with index -3 becomes t, t, k, v, and three operands
    // move in. Nothing comes back, so only the original t remains.
    TableOperand table = placeTable(L, index, 2);
    protect(env, L, table.operands, 0, [&table](lua_State* S) {
        lua_settable(S, table.index);
        return 0;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1rawGet(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // A raw read runs no metamethod, allocates nothing and accepts any key, so it needs no
    // protection. The value replaces the key in its slot, so no room is asked for either.
    if (L == nullptr || !checkOperands(env, L, 1) || !checkTable(env, L, index)) return;
    lua_rawget(L, index);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1rawSet(JNIEnv* env, jclass,
                                                                        jobject handle,
                                                                        jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // The extra slot is needed only on the path for a bad key, where placeTable copies the table.
    if (L == nullptr || !checkOperands(env, L, 2) || !checkTable(env, L, index) ||
        !checkRoom(env, L, 1)) {
        return;
    }
    // With a valid key a raw write can fail only when memory runs out, the same ground on which
    // setTable writes to a plain table directly.
    if (isValidKey(L, -2)) {
        lua_rawset(L, index);
        return;
    }
    // Let Lua raise its own message for the key.
    TableOperand table = placeTable(L, index, 2);
    protect(env, L, table.operands, 0, [&table](lua_State* S) {
        lua_rawset(S, table.index);
        return 0;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1rawGetI(JNIEnv* env, jclass,
                                                                         jobject handle, jint index,
                                                                         jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // The key comes as an argument and not from the stack, so the result adds a slot and room is
    // needed. Any n is a legal key, zero and negative ones included; an absent entry pushes nil.
    if (L == nullptr || !checkTable(env, L, index) || !checkRoom(env, L, 1)) return;
    lua_rawgeti(L, index, n);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1rawSetI(JNIEnv* env, jclass,
                                                                         jobject handle, jint index,
                                                                         jint n) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // An integer key is never nil or NaN, so the protected path that rawSet keeps for bad keys has
    // no counterpart here. The value is popped.
    if (L == nullptr || !checkOperands(env, L, 1) || !checkTable(env, L, index)) return;
    lua_rawseti(L, index, n);
} catch (...) {
    return jniEntryFailed<void>(env);
}

namespace {

// The field natives and the global natives, which are fields of LUA_GLOBALSINDEX.
// A plain table runs no metamethod, and lua_getfield and lua_setfield intern their key
// without a collection step, so a key without a zero byte is used directly there. A key
// with one must be pushed with its length, which may run a collection step.
void getField(JNIEnv* env, jobject handle, jint index, jstring key) {
    lua_State* L = getStateFromCPtr(env, handle);
    // The key arrives as a Java string, so no operand is expected on the stack; the result takes
    // the slot that the check asks for.
    if (L == nullptr || !checkIndexing(env, L, index, 0)) return;
    UtfChars name(env, key);
    if (name.get() == nullptr) return;
    // lua_getfield reads its key up to the first zero byte, so a key of a, zero, b would fetch the
    // field a. Such a key goes the longer way, with its size.
    if (!name.hasNul() && isPlainTable(L, index)) {
        lua_getfield(L, index, name.get());
        return;
    }
    // With nothing to stay above it, the copy of the table simply ends up on top and is the only
    // operand. For the globals there is no operand at all, and the protected call starts with an
    // empty stack.
    TableOperand table = placeTable(L, index, 0);
    // The key is pushed inside the call because making the string may itself run a collection
    // step. lua_gettable then replaces it with the value, the one result.
    protect(env, L, table.operands, 1, [&table, &name](lua_State* S) {
        lua_pushlstring(S, name.get(), name.size());
        lua_gettable(S, table.index);
        return 1;
    });
}

void setField(JNIEnv* env, jobject handle, jint index, jstring key) {
    lua_State* L = getStateFromCPtr(env, handle);
    // The value to store is the single operand, on top of the stack; both paths below consume it.
    if (L == nullptr || !checkIndexing(env, L, index, 1)) return;
    UtfChars name(env, key);
    if (name.get() == nullptr) return;
    if (!name.hasNul() && isPlainTable(L, index)) {
        lua_setfield(L, index, name.get());
        return;
    }
    // The copy goes below the value: t, v with index -2 becomes t, t, v, and the top two move in.
    TableOperand table = placeTable(L, index, 1);
    protect(env, L, table.operands, 0, [&table, &name](lua_State* S) {
        lua_pushlstring(S, name.get(), name.size());
        // lua_settable wants the key below the value, but the key was pushed last. The swap turns
        // t, v, key into t, key, v.
        lua_insert(S, -2);
        lua_settable(S, table.index);
        return 0;
    });
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getField(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index,
                                                                          jstring key) try {
    getField(env, handle, index, key);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1setField(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jint index,
                                                                          jstring key) try {
    setField(env, handle, index, key);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getGlobal(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jstring name) try {
    // A metatable set on the globals table counts here as on any other table: isPlainTable then
    // answers false, and an __index for undefined names runs under protection.
    getField(env, handle, LUA_GLOBALSINDEX, name);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1setGlobal(JNIEnv* env, jclass,
                                                                           jobject handle,
                                                                           jstring name) try {
    // The value is taken from the top of the stack, and a __newindex on the globals table is
    // honoured as in setField.
    setField(env, handle, LUA_GLOBALSINDEX, name);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1next(JNIEnv* env, jclass,
                                                                      jobject handle,
                                                                      jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    // The operand is the previous key, nil to begin a traversal. The slot asked for holds the
    // table's copy during the call and afterwards the second result, since one key gives way to a
    // key and a value.
    if (L == nullptr || !checkOperands(env, L, 1) || !checkTable(env, L, index) ||
        !checkRoom(env, L, 1)) {
        return 0;
    }
    TableOperand table = placeTable(L, index, 1);
    // Stays 0 if lua_next raises, so Java gets the same answer as at the end of the table and must
    // tell the two apart by the pending exception.
    int found = 0;
    // The number of results varies, hence LUA_MULTRET: with t, k on the stack, a further entry
    // leaves t, k2, v2 and the answer 1, while the end leaves t alone and the answer 0. Protection
    // is needed because lua_next raises for a key that is not in the table.
    protect(env, L, table.operands, LUA_MULTRET, [&table, &found](lua_State* S) {
        found = lua_next(S, table.index);
        return found ? 2 : 0;
    });
    return found;
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getMetaTable(JNIEnv* env, jclass,
                                                                              jobject handle,
                                                                              jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkAcceptableIndex(env, L, index) || !checkRoom(env, L, 1)) return 0;
    // The metatable is pushed only when the answer is not 0, so the caller may pop one value only
    // then.
    return lua_getmetatable(L, index);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1setMetaTable(JNIEnv* env, jclass,
                                                                              jobject handle,
                                                                              jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkOperands(env, L, 1) || !checkValidIndex(env, L, index)) return 0;
    // lua_setmetatable takes the top value for a table without testing it in a normal build, so
    // the type is settled here. Nil is let through because it removes the metatable.
    if (!lua_istable(L, -1) && !lua_isnil(L, -1)) {
        throwIllegalArgument(env, "a metatable must be a table or nil");
        return 0;
    }
    // Tables and full userdata have a metatable each, while the other types share one per type:
    // setting it through one number changes it for all numbers of the state. The operand is
    // popped.
    return lua_setmetatable(L, index);
} catch (...) {
    return jniEntryFailed<jint>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1getFEnv(JNIEnv* env, jclass,
                                                                         jobject handle,
                                                                         jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkValidIndex(env, L, index) || !checkRoom(env, L, 1)) return;
    // One value is pushed in every case: the environment of a function, userdata or thread, and
    // nil for a value of another type.
    lua_getfenv(L, index);
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_LuaState__1setFEnv(JNIEnv* env, jclass,
                                                                         jobject handle,
                                                                         jint index) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || !checkOperands(env, L, 1) || !checkValidIndex(env, L, index)) return 0;
    // Unlike a metatable, an environment cannot be taken away, so nil is refused as well.
    if (!lua_istable(L, -1)) {
        throwIllegalArgument(env, "an environment must be a table");
        return 0;
    }
    // The table is popped even when the value at the index is no function, userdata or thread and
    // nothing is set. The answer is then 0 without an exception, whereas the refusals above leave
    // the stack as it was.
    return lua_setfenv(L, index);
} catch (...) {
    return jniEntryFailed<jint>(env);
}
