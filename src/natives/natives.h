// Helpers shared by the stack, value, table, control and auxiliary natives: the checks
// that keep a wrong argument from Java away from the Lua API, and the placing of
// operands for the protected trampoline.
#pragma once

#include "velmora.h"

// lua_pcall of the function below the nargs topmost values, with the message handler
// at stack slot `handler` (0 for none). On a coroutine the call runs inside the
// trampoline: the interpreter lets a Lua function called from the bottom of a
// coroutine's stack yield once that coroutine has been resumed, and such a yield out of
// a call that Java made would leave the coroutine broken. One C level up, the
// interpreter and the Java-side yield both refuse it. Gives the status; on a coroutine
// whose trampoline cannot be entered, LUA_ERRRUN with a LuaException pending and the
// function and its arguments gone.
int callFromJava(JNIEnv* env, lua_State* L, int nargs, int nresults, int handler);

// Pushes the message handler that adds debug.traceback's traceback to an error message, when
// the state has the debug library (tracebacks.cpp); false, with a LuaException pending, when
// it could not be made.
bool pushTracebackHandler(JNIEnv* env, lua_State* L);

// That handler's C function, which the table of held values keeps too (anchors.cpp), so that a
// call of a held value finds both in one lookup.
int addTraceback(lua_State* L);

// Whether L is the main thread of its state.
inline bool isMainThread(lua_State* L) { return stateData(L)->main == L; }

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

// The string at `index` and its length, converting a number in place; null for any
// other value, and null with a LuaException pending when the conversion raised.
const char* toStringInPlace(JNIEnv* env, lua_State* L, int index, std::size_t* length);

// Put guards in place of the library functions through which a script could crash the
// interpreter (library_guards.cpp), right after the library is opened: the string
// library's pattern matchers refuse patterns on which they would recurse too deeply;
// the base library's `load`, `loadstring`, `loadfile` and `dofile`, and the package
// library's loader of Lua files, refuse precompiled chunks in a state that refuses them.
// They allocate: run them inside the trampoline.
void guardStringLibrary(lua_State* L);
void guardBaseLibrary(lua_State* L);
void guardTableLibrary(lua_State* L);
void guardPackageLibrary(lua_State* L);

// Replace the library functions that crash Lua 5.1 itself on inputs a script can give
// (interpreter_guards.cpp): the base library's `unpack` with a huge range, `debug.setlocal`
// into the frame of a C function. They allocate: run them inside the trampoline.
void guardUnpack(lua_State* L);
void guardDebugLibrary(lua_State* L);

// lua_objlen at an acceptable index. The length of a number is that of its string
// form, which lua_objlen makes in place: that allocates, but runs no collection step,
// so it needs no protection.
jint objectLength(JNIEnv* env, lua_State* L, int index);
