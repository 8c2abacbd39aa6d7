// Helpers shared by the stack, value, table, control and auxiliary natives: the checks
// that keep a wrong argument from Java away from the Lua API, and the placing of
// operands for the protected trampoline.
#pragma once

#include "velmora.h"

// The index as seen from the bottom of the stack, so that it survives pushes;
// pseudo-indices and positive indices are returned as they are.
inline int absoluteIndex(lua_State* L, int index) {
    return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}

// Whether L is the main thread of its state.
inline bool isMainThread(lua_State* L) { return stateData(L)->main == L; }

// A valid index that names a real stack slot (no pseudo-index), as lua_insert and
// lua_remove need; otherwise IllegalArgumentException.
bool checkStackSlot(JNIEnv* env, lua_State* L, int index);

// At least `count` values on the stack for the operation to consume; otherwise
// IllegalArgumentException.
bool checkOperands(JNIEnv* env, lua_State* L, int count);

// A valid index holding a table, as the raw accessors need; otherwise
// IllegalArgumentException.
bool checkTable(JNIEnv* env, lua_State* L, int index);

// A type code between LUA_TNONE and LUA_TTHREAD; otherwise IllegalArgumentException.
bool checkTypeCode(JNIEnv* env, int type);

// Where the protected call finds a table operand: the registry and the globals are
// reached there by their pseudo-indices; any other value is copied below the `above`
// topmost values, so that it moves in with them and lies at index 1.
struct TableOperand {
    int operands;
    int index;
};

inline TableOperand placeTable(lua_State* L, int index, int above) {
    if (index == LUA_REGISTRYINDEX || index == LUA_GLOBALSINDEX) return {above, index};
    lua_pushvalue(L, index);
    lua_insert(L, -(above + 1));
    return {above + 1, 1};
}

// Turns the number at `index` into its string form in place, as lua_tolstring does.
// Making the string may run a collection step, so it is made under protection on a
// copy that then replaces the slot. False, with a LuaException pending, on error.
bool numberToStringInPlace(JNIEnv* env, lua_State* L, int index);

// The string at `index`, converting a number in place; null for any other value, and
// null with a LuaException pending when the conversion raised.
const char* toStringInPlace(JNIEnv* env, lua_State* L, int index);

// Put guards in place of the library functions through which a script could crash the
// interpreter (library_guards.cpp), right after the library is opened: the string
// library's pattern matchers refuse patterns on which they would recurse too deeply;
// the base library's `load`, `loadstring`, `loadfile` and `dofile`, and the package
// library's loader of Lua files, refuse precompiled chunks in a state that refuses them.
// They allocate: run them inside the trampoline.
void guardStringLibrary(lua_State* L);
void guardBaseLibrary(lua_State* L);
void guardPackageLibrary(lua_State* L);

// lua_objlen at an acceptable index. The length of a number is that of its string
// form, which lua_objlen makes in place: that allocates, but runs no collection step,
// so it needs no protection.
jint objectLength(JNIEnv* env, lua_State* L, int index);
