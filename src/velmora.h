// Shared helpers of the Velmora native library: handle reading and the environment
// record, the protected trampoline, Java exceptions, string guards and the cached
// references of the Lua-to-Java bridge. Natives (src/natives) and the bridge
// (src/bridge) both stand on this header and never include each other.
#pragma once

#include <jni.h>

#include <cstddef>
#include <lua.hpp>

#include "org_tarnwickgroup_velmora_LuaState.h"

// ---------------------------------------------------------------------------
// Per-state data (state_data.cpp)

// What the library must be able to trust about a state lives here, in C, where no script
// can write it: the state's allocator holds it as its user data, so any thread of the
// state finds it in one step. The registry entries that scripts can see (the environment
// record, the state index) are mirrors of it.
struct ProxySet;

struct StateData {
    lua_State* main = nullptr;
    // A global reference to the main thread's handle, which a callback running on a
    // coroutine points at the coroutine while Java works.
    jobject mainHandle = nullptr;

    // The environment of the Java thread that runs the state now, and the block of the
    // environment record, while the record lives.
    JNIEnv* env = nullptr;
    JNIEnv** record = nullptr;
    void* recordAllocation = nullptr;

    // The index the Java side gave the state, once the velmora module is installed.
    bool hasStateIndex = false;
    jint stateIndex = 0;

    // Memory: bytes in use, and the limit beyond which the allocator refuses to grow the
    // state (0 for none). A refusal raises a Lua memory error, so the allocator refuses
    // only while `mayFail` says that such an error is caught by a protected call: every
    // native entry clears it, the protected calls set it for their duration.
    std::size_t used = 0;
    std::size_t limit = 0;
    bool mayFail = false;

    // While set, the allocator notes the block of each new allocation in `lastAllocation`:
    // the first state learns from it where a userdata's payload lies in its block.
    bool capturing = false;
    void* lastAllocation = nullptr;

    // The genuine proxies of the state, by payload address.
    ProxySet* proxies = nullptr;

    // The thread of the innermost Java function that Lua called, and the yield it asked
    // for: the function's C side yields once Java has returned.
    lua_State* functionThread = nullptr;
    lua_State* yieldThread = nullptr;
    int yieldCount = 0;

    // The serial of the error value kept while an error crosses Java back into Lua (0 for
    // none); the value itself is in the registry.
    jlong errorSerial = 0;

    // Hooks for limits that a sandboxed state sets; opaque here.
    void* limits = nullptr;
};

// What a userdata is to the library: none of its proxies, a live proxy, or a proxy whose
// reference has been given back.
enum class ProxyState { None, Live, Released };

// Records the payload of a new userdata as a genuine proxy of the state; false when
// there is no memory for it.
bool registerProxy(StateData* data, void* payload);

// The allocation that holds the payload of a userdata.
void* userdataAllocation(void* payload);

// What the payload of a userdata is among the state's proxies.
ProxyState findProxy(const StateData* data, const void* payload);

// Marks the proxy as released: its reference has been deleted.
void markProxyReleased(StateData* data, const void* payload);

// A new state with the library's allocator and its data; null when memory fails.
lua_State* newState();

// Frees the data of a state after lua_close.
void deleteStateData(JNIEnv* env, StateData* data);

// The data of the state to which the thread belongs.
inline StateData* stateData(lua_State* L) {
    void* data = nullptr;
    lua_getallocf(L, &data);
    return static_cast<StateData*>(data);
}

// Lets the allocator refuse memory for as long as it lives: for the duration of a
// protected Lua API call, whose memory error the call itself catches.
class MayFail {
public:
    explicit MayFail(lua_State* L) : data_(stateData(L)), outer_(data_->mayFail) {
        data_->mayFail = true;
    }
    ~MayFail() { data_->mayFail = outer_; }
    MayFail(const MayFail&) = delete;
    MayFail& operator=(const MayFail&) = delete;

private:
    StateData* data_;
    bool outer_;
};

// Stores the environment of the thread that runs the state, and mirrors it into the
// record while the record lives.
inline void setRunningEnv(StateData* data, JNIEnv* env) {
    data->env = env;
    if (data->record != nullptr) *data->record = env;
}

// ---------------------------------------------------------------------------
// Handles and the environment record (handle.cpp)

// Reads the state named by a CPtr and stores the caller's environment in the
// state's record. Returns null, with a LuaException pending, only when the record
// had to be made and making it raised a Lua error.
lua_State* getStateFromCPtr(JNIEnv* env, jobject handle);

// Stores env in the state's record, creating the record when it is absent.
// Returns false, with a LuaException pending, when creating it raised.
bool pushJNIEnv(JNIEnv* env, lua_State* L);

// The environment of the thread that last entered a native on the state, or null
// before the first entry.
JNIEnv* getEnvFromState(lua_State* L);

// The address a handle holds, and storing one into it.
jlong handlePeer(JNIEnv* env, jobject handle);
void setHandlePeer(JNIEnv* env, jobject handle, jlong peer);

// A new CPtr naming the state or thread (or none for null), or null with the Java
// VM's exception pending when it cannot be allocated.
jobject makeHandle(JNIEnv* env, lua_State* L);

// Bind, once per process, the classes whose objects the natives make: CPtr
// (handle.cpp) and LuaException (protect.cpp). _open, through which every state
// begins, calls them, so the classes are looked up at a shallow Java stack and never
// deep in a callback, where loading a class can fail. False, with the Java exception
// pending, when a class cannot be bound; the next call tries again.
bool bindHandleClass(JNIEnv* env);
bool bindExceptionClass(JNIEnv* env);

// Marks the state as running Lua code on the calling Java thread while the guard
// lives. Every native that may run Lua code (and so Java functions) holds one, so that
// such a function cannot close the state under the code that called it.
class RunningState {
public:
    explicit RunningState(lua_State* L)
        : registry_(lua_topointer(L, LUA_REGISTRYINDEX)), outer_(innermost_) {
        innermost_ = this;
    }
    ~RunningState() { innermost_ = outer_; }
    RunningState(const RunningState&) = delete;
    RunningState& operator=(const RunningState&) = delete;

private:
    friend bool isRunningOnThisThread(lua_State* L);
    // The guards of this Java thread, innermost first.
    static thread_local const RunningState* innermost_;
    const void* registry_;
    const RunningState* outer_;
};

// Whether Lua code of the state (through any of its threads) runs further down the
// calling Java thread's stack.
bool isRunningOnThisThread(lua_State* L);

// ---------------------------------------------------------------------------
// The native stack (native_stack.cpp)

// The interpreter's limit of nested C calls assumes a far deeper native stack than a
// Java thread has, so the library checks what is left where Lua re-enters itself with
// large frames, and where Java enters Lua.

// How much native stack a native needs left to start running Lua code.
constexpr std::size_t kStackToEnterLua = 192 * 1024;
// How much a library function that calls back into Lua needs left for each level.
constexpr std::size_t kStackPerReentry = 48 * 1024;

// Whether at least `bytes` of native stack remain below the caller's frame on this thread.
bool nativeStackRemains(std::size_t bytes);

// Raises "C stack overflow" as the interpreter does when fewer than `bytes` remain.
void checkNativeStack(lua_State* L, std::size_t bytes);

// ---------------------------------------------------------------------------
// Errors towards Java (protect.cpp)

// The body of a protected call: it sees the operands at stack indices 1..n and
// returns its number of results, as a lua_CFunction does.
using ProtectedBody = int (*)(lua_State* L, void* args);

// Runs body under lua_pcall on the state. The topmost `operands` values move into
// the call; its results (`results` of them, or all with LUA_MULTRET) are left where
// the operands stood. On a Lua error the operands are gone, the rest of the stack is
// intact, a LuaException carrying the Lua message is pending and the result is
// false.
bool callProtected(JNIEnv* env, lua_State* L, int operands, int results,
                   ProtectedBody body, void* args);

// callProtected for a lambda: `body(L)` returns its number of results.
template <typename Body>
bool protect(JNIEnv* env, lua_State* L, int operands, int results, Body&& body) {
    return callProtected(
        env, L, operands, results,
        [](lua_State* state, void* b) { return (*static_cast<Body*>(b))(state); },
        &body);
}

// Throws org.tarnwickgroup.velmora.LuaException(message, status), of the message's
// `length` bytes (followed by a zero byte) or of the zero-terminated message.
void throwLuaException(JNIEnv* env, const char* message, std::size_t length, int status);
void throwLuaException(JNIEnv* env, const char* message, int status);

// Pops the error value on top of the stack and throws it as a LuaException: a
// string or a number gives its text, any other value the interpreter's usual words.
void throwLuaError(JNIEnv* env, lua_State* L, int status);

// When the exception is the LuaException that this state threw last for an error of Lua
// code further down the stack, pushes the error value it stands for and returns true:
// a table stays the same table on its way back into Lua.
bool pushKeptErrorValue(JNIEnv* env, lua_State* L, jthrowable exception);

// Throws a new instance of the named Java exception class.
void throwJava(JNIEnv* env, const char* className, const char* message);

// Stack-index checks for the Java caller, by the Lua API's rules: an acceptable
// index may lie above the top (it reads as no value), a valid one must name a slot.
// The registry and globals pseudo-indices always pass; the environment index passes
// only while a function is running. On failure an IllegalArgumentException is
// pending and the result is false.
bool checkAcceptableIndex(JNIEnv* env, lua_State* L, int index);
bool checkValidIndex(JNIEnv* env, lua_State* L, int index);

// Assures room for `extra` more slots; false, with a LuaException pending, when the
// stack cannot grow that far.
bool checkRoom(JNIEnv* env, lua_State* L, int extra);

// ---------------------------------------------------------------------------
// Strings (strings.cpp)

// The Java string of the `length` bytes at `chars`, which a zero byte follows, as one
// follows every Lua string. Valid modified UTF-8 without a zero byte goes through
// NewStringUTF; other bytes are decoded as UTF-8: a zero byte as U+0000, four-byte
// sequences as surrogate pairs, encoded surrogates as their code unit and each byte that
// starts no well-formed sequence as U+FFFD, so no Lua string can hand the Java VM an
// ill-formed one. Null for a null pointer; null with an exception pending on failure: a
// LuaException "string too long for Java (N bytes)" for more bytes than a jsize counts,
// an OutOfMemoryError when memory runs out.
jstring newJavaString(JNIEnv* env, const char* chars, std::size_t length);

// newJavaString of a zero-terminated text.
jstring newJavaString(JNIEnv* env, const char* chars);

// The text of a Java string in UTF-8, followed by a zero byte: U+0000 as a zero byte,
// supplementary characters as four-byte sequences, unpaired surrogates as their
// three-byte encoding, so that the text comes back whole from newJavaString. Short text
// stays inside the object; when there is no memory for longer text, get() is null and an
// OutOfMemoryError is pending.
class UtfChars {
public:
    UtfChars(JNIEnv* env, jstring string);
    ~UtfChars();
    UtfChars(const UtfChars&) = delete;
    UtfChars& operator=(const UtfChars&) = delete;

    const char* get() const { return chars_; }
    std::size_t size() const { return size_; }
    // Whether the text holds a zero byte, which C strings cannot carry.
    bool hasNul() const;

private:
    char* chars_;
    std::size_t size_ = 0;
    char inline_[256];
};

// A copy of the first `length` bytes of a Java byte array. Short arrays stay inside the
// object; when there is no memory for a longer copy, get() is null and an
// OutOfMemoryError is pending.
class ByteElements {
public:
    ByteElements(JNIEnv* env, jbyteArray array, std::size_t length);
    ~ByteElements();
    ByteElements(const ByteElements&) = delete;
    ByteElements& operator=(const ByteElements&) = delete;

    const char* get() const { return bytes_; }

private:
    char* bytes_;
    char inline_[256];
};

// A JNI local reference deleted on leaving the scope.
template <typename T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~LocalRef() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    T get() const { return ref_; }

private:
    JNIEnv* env_;
    T ref_;
};

// ---------------------------------------------------------------------------
// The Lua-to-Java bridge (src/bridge). The functions below that take no JNIEnv for
// Java's sake run inside Lua (metamethods, module functions) and report failures by
// raising a Lua error; they never return after raising.

// Cached references (module.cpp): bound once per process by the first velmora_open
// and never released; null before that.
extern jclass velmora_api_class;
extern jclass java_function_class;
extern jmethodID java_function_method;
extern jclass throwable_class;
extern jmethodID get_message_method;
extern jclass java_lang_class;

// Raises a Lua error whose value is the bare message, without a position.
[[noreturn]] void raiseError(lua_State* L, const char* message);

// The static callbacks of VelmoraAPI (callback.cpp).
enum class VelmoraCallback {
    CheckField,
    ObjectIndex,
    ClassIndex,
    JavaNewInstance,
    JavaNew,
    JavaLoadLib,
    CreateProxyObject,
};

// Binds the callback method identifiers, Class.forName and the CPtr class of the
// handle; part of the first velmora_open. A missing callback stays unbound and is
// reported when a script needs it.
void bindCallbackTargets(JNIEnv* env);

// The state index given by velmora_open; raises "Impossible to identify luaState id."
// when there is none.
jint stateIndexOf(lua_State* L);

// The environment record's JNIEnv; raises "Invalid JNI Environment." when there is none.
JNIEnv* requireEnv(lua_State* L);

// Calls a VelmoraAPI callback with the state index, the object (for the callbacks that
// take one) and the given strings (null for none), and returns Java's count of
// results. A Java exception becomes a Lua error carrying its message.
int callVelmora(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex,
                jobject object, const char* first = nullptr, const char* second = nullptr);

// callVelmora for a member callback (CheckField, ObjectIndex, ClassIndex) whose name
// comes as a Java string already: a kept name, see keptJavaName.
int callVelmora(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex,
                jobject object, jstring name);

// Gives the state its store of Java strings of member names, in the proxy table; part
// of velmora_open, so that no store is made while lua_close runs finalisers, which would
// never give its references back. Allocates: run it inside Lua or under protect.
void keepJavaNames(lua_State* L);

// The Java string of a member name, kept in the state's store with the proxy table at
// the index, or null when the name cannot be kept; the caller then passes the text. The
// reference stays valid until the next call of this function on the state, so it is
// handed to Java at once. Allocates nothing in Lua.
jstring keptJavaName(lua_State* L, JNIEnv* env, int proxyTable, const char* name);

// Calls JavaFunction.execute() on the function and returns its count of results.
int callJavaFunction(lua_State* L, JNIEnv* env, jobject function);

// Class.forName(name) as a new local reference.
jclass callForName(lua_State* L, JNIEnv* env, const char* name);

// Java object proxies (proxy.cpp).

// Pushes the state's proxy table and returns its absolute index; before the first proxy
// it pushes nil and returns 0. A function that Lua calls reads it once and hands the
// index to the calls below that take a proxyTable, which then read no registry.
int pushProxyTable(lua_State* L);

// Names that the bridge reads raw tables with. The proxy table keeps them as interned
// strings, under these slots, so that pushing one needs no string to be made and
// hashed at every call.
enum class BridgeName { Marker = 1, StateIndex, FunctionCalled };

// The proxy table's slot for the state's Java strings of member names (names.cpp).
constexpr int kJavaNamesSlot = static_cast<int>(BridgeName::FunctionCalled) + 1;

// Pushes the name as the proxy table at the index keeps it or, when there is no table
// (0) or it lacks the name, made anew (which allocates).
void pushBridgeName(lua_State* L, int proxyTable, BridgeName name);

// Whether the value at the index is a genuine proxy of this state, and whether its
// reference has been given back. Pushes at most three values and pops them again;
// allocates nothing, so it is safe outside any protected call. The second form tests
// against the proxy table at the index and pushes at most two values.
ProxyState proxyState(lua_State* L, int index);
ProxyState proxyState(lua_State* L, int index, int proxyTable);

// The marker test: 1 when the value at the index is a proxy, else 0.
int isJavaObject(lua_State* L, int index);

// The object held by the proxy at the index, tested against the proxy table at
// proxyTable. Raises `notAProxy` when the value is no proxy and "Java object has been
// released" when its reference is gone.
jobject proxyObject(lua_State* L, int index, int proxyTable, const char* notAProxy);

// Pushes a new proxy whose metatable holds `field` = function, "__gc" and the marker,
// and returns its block, still empty. The maker stores the global reference there once
// nothing can raise any more, so a failed construction strands no reference.
jobject* pushProxyShell(lua_State* L, const char* field, lua_CFunction function);

// Pushes a new proxy holding a global reference to the object (null stays null).
void pushProxy(lua_State* L, JNIEnv* env, jobject object, const char* field,
               lua_CFunction function);

// True when the object is non-null and an instance of the class (null when unbound).
bool isInstance(JNIEnv* env, jobject object, jclass cls);

// Member access and calls (members.cpp).
int objectIndex(lua_State* L);
int classIndex(lua_State* L);
int javaFunctionCall(lua_State* L);

// The functions of the velmora module table (functions.cpp).
int javaBindClass(lua_State* L);
int javaNew(lua_State* L);
int javaNewInstance(lua_State* L);
int javaLoadLib(lua_State* L);
int createProxy(lua_State* L);
