// The core of the Velmora native library: per-state data and the allocator, handles and
// the environment record, the native stack, the protected trampoline, the checks of Java
// callers' arguments and the Java exceptions that report them, and the string guards. The
// natives (src/natives) and the bridge (src/bridge, whose own header is bridge/bridge.h)
// both stand on it and never include each other.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <lua.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "org_tarnwickgroup_velmora_LuaState.h"
#include "wire.h"

// ---------------------------------------------------------------------------
// Owners of JNI references beyond a native call

// The environment of the calling thread, which the Java VM has attached: every thread that runs
// the library's code has come from Java. Null before the first _open.
JNIEnv* attachedEnv();

// A global or weak global JNI reference and its one owner: it is deleted when the owner is
// reset or destroyed, through the calling thread's environment. It converts to the reference
// itself, so that JNI calls take it as they take a raw one.
template <typename T, void (JNIEnv::*Delete)(jobject)>
class JniRef {
public:
    JniRef() = default;
    explicit JniRef(T ref) : ref_(ref) {}
    ~JniRef() { reset(); }
    JniRef(const JniRef&) = delete;
    JniRef& operator=(const JniRef&) = delete;
    JniRef(JniRef&& other) noexcept : ref_(other.release()) {}
    JniRef& operator=(JniRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    T get() const { return ref_; }
    operator T() const { return ref_; }

    // Deletes the reference held, if any, and holds `ref` instead.
    void reset(T ref = nullptr) {
        if (ref_ != nullptr) {
            // Only a thread that came from Java holds a reference, so it has an environment.
            if (JNIEnv* env = attachedEnv()) (env->*Delete)(ref_);
        }
        ref_ = ref;
    }

    // Gives the reference up to the caller, who deletes it.
    T release() { return std::exchange(ref_, nullptr); }

private:
    T ref_ = nullptr;
};

template <typename T>
using GlobalRef = JniRef<T, &JNIEnv::DeleteGlobalRef>;
template <typename T>
using WeakRef = JniRef<T, &JNIEnv::DeleteWeakGlobalRef>;

// ---------------------------------------------------------------------------
// Per-state data (state_data.cpp)

// What the library must be able to trust about a state lives here, in C, where no script
// can write it: the state's allocator holds it as its user data, so any thread of the
// state finds it in one step. The registry entries that scripts can see (the environment
// record, the state index) are mirrors of it.

// The block through which simple values travel between Java and C without a JNI call each:
// up to four numbers (and booleans as 0 or 1) passed to a call or answered by it, and one
// number answered by a call from Lua into Java. Java views it as a direct buffer, and reads and
// writes it only inside a native or callback of the state, on the thread that holds the lock,
// while the state lives. Strings and objects travel in the state's array of passed objects.
constexpr int kMostPassedValues = wire::kMostPassedValues;
// A field lookup's answer may come with the way to read the field from C, its wire::FieldType
// in `offeredField` (the Field and its holder in the array of passed objects).
struct CallBlock {
    double numbers[kMostPassedValues];
    double result;
    jint offeredField;
};
static_assert(offsetof(CallBlock, result) == org_tarnwickgroup_velmora_Wire_ANSWER_OFFSET,
              "Java writes the answer where Wire.ANSWER_OFFSET says");
static_assert(offsetof(CallBlock, offeredField) ==
                  org_tarnwickgroup_velmora_Wire_FIELD_OFFER_OFFSET,
              "Java writes the offered field's type where Wire.FIELD_OFFER_OFFSET says");

// Data that a part of the library above the core keeps for a state, freed with the state's
// data.
struct StateExtension {
    virtual ~StateExtension() = default;
};

// What a userdata is to the library: none of its proxies, a live proxy, or a proxy whose
// reference has been given back.
enum class ProxyState { None, Live, Released };

// What the bridge noted on a genuine proxy, which goes with the proxy and which no script can
// reach: the record of its object's class (the bridge's, opaque here), and whether its object
// is a JavaFunction.
struct MemberClass;
struct ProxyNote {
    MemberClass* members = nullptr;
    bool javaFunction = false;
};

// Open addressing over payload addresses; a slot whose key is the tombstone was freed. Its
// lookup is inline: every call from Lua into Java tests its proxy here, once or twice.
struct ProxySet {
    struct Slot {
        const void* key;
        ProxyState state;
        ProxyNote note;
    };
    // The table, from calloc so that a new one is all empty slots.
    Slot* slots = nullptr;
    std::size_t capacity = 0;  // a power of two
    std::size_t live = 0;      // keys present
    std::size_t filled = 0;    // keys present and tombstones

    ProxySet() = default;
    ~ProxySet();
    ProxySet(const ProxySet&) = delete;
    ProxySet& operator=(const ProxySet&) = delete;

    static std::size_t slotOf(const void* key, std::size_t capacity) {
        auto address = reinterpret_cast<std::uintptr_t>(key);
        return ((address >> 4) * 0x9E3779B97F4A7C15ull >> 20) & (capacity - 1);
    }

    // The slot of the key, or null when the set does not hold it.
    Slot* find(const void* key) const {
        if (live == 0) return nullptr;
        for (std::size_t i = slotOf(key, capacity);; i = (i + 1) & (capacity - 1)) {
            Slot& slot = slots[i];
            if (slot.key == key) return &slot;
            if (slot.key == nullptr) return nullptr;
        }
    }
};

struct StateData {
    lua_State* main = nullptr;
    // A global reference to the main thread's handle, which a callback running on a
    // coroutine points at the coroutine while Java works.
    GlobalRef<jobject> mainHandle;
    // A weak reference to the universe's lock, which the calls into Java that are not the
    // bridge's own give up around the call (see callback.cpp); weak, so that a state that Java
    // drops can still be collected.
    WeakRef<jobject> lock;
    // A weak reference to the main state's StateRuntime, which the calls of kept methods pass
    // to Java instead of the state index, so that Java need not find the state by its index.
    WeakRef<jobject> runtime;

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
    ProxySet proxies;

    // Where the bridge's direct reads of a proxy's metatable found each of their names last
    // (bridge/direct_reads.h): a hint that every read tests before it hashes.
    const void* metatableNodes[3] = {};

    // The thread of the innermost Java function that Lua called, and the yield it asked
    // for: the function's C side yields once Java has returned.
    lua_State* functionThread = nullptr;
    lua_State* yieldThread = nullptr;
    int yieldCount = 0;

    // Whether the bridge may hold the exception of a failed call from Lua into Java (for
    // velmora.exception()): a call that follows one that succeeded has none to forget.
    bool javaExceptionKept = false;

    // The serial of the error value kept while an error crosses Java back into Lua (0 for
    // none); the value itself is in the registry.
    jlong errorSerial = 0;

    // The registry reference of the protected trampoline (protect.cpp), where finding it is
    // an array read; 0 before it is made. Java or a script may free or overwrite the
    // reference: pushTrampoline checks what it finds there.
    int trampolineReference = 0;

    // Why the last call of a number from Java answered NaN (a wire code): Java asks only then.
    int numberCallStatus = 0;

    // Hooks for limits that a sandboxed state sets; opaque here. Java owns the block: it frees
    // it once neither the state nor Java can use it.
    void* limits = nullptr;

    // What the bridge keeps for the state: what it has learnt of the members of classes.
    std::unique_ptr<StateExtension> bridge;

    // What a debugger keeps for the state (natives/debugger.cpp); null while none is ready.
    std::unique_ptr<StateExtension> debugger;

    // The call block, and the array of passed objects (a global reference), once Java has
    // bound them; null before.
    CallBlock block{};
    GlobalRef<jobjectArray> passedObjects;
};

// Records the payload of a new userdata as a genuine proxy of the state; false when
// there is no memory for it.
bool registerProxy(StateData* data, void* payload);

// The allocation that holds the payload of a userdata.
void* userdataAllocation(void* payload);

// What the payload of a userdata is among the state's proxies; for a proxy, its note too
// (see setProxyNote) when `note` is given.
inline ProxyState findProxy(const StateData* data, const void* payload, ProxyNote* note = nullptr) {
    const ProxySet::Slot* slot = data->proxies.find(payload);
    if (slot == nullptr) return ProxyState::None;
    if (note != nullptr) *note = slot->note;
    return slot->state;
}

// Marks the proxy as released: its reference has been deleted.
void markProxyReleased(StateData* data, const void* payload);

// Notes what the bridge learnt of a genuine proxy; findProxy gives it back.
void setProxyNote(StateData* data, const void* payload, ProxyNote note);

// A new state with the library's allocator and its data; null when memory fails.
lua_State* newState();

// Frees the data of a state after lua_close, and with it everything the data owns.
void deleteStateData(StateData* data);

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
    explicit MayFail(lua_State* L) : MayFail(stateData(L)) {}
    explicit MayFail(StateData* data) : data_(data), outer_(data->mayFail) {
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
// record while the record lives. The record always holds what data->env holds (both are
// written together, and a new record is made with the env just stored), so nothing is written
// when the env is the same: every call from Lua into Java ends here, and the record is a small
// block of the Lua heap whose cache line other states' threads may be reading.
inline void setRunningEnv(StateData* data, JNIEnv* env) {
    if (data->env == env) return;
    data->env = env;
    if (data->record != nullptr) *data->record = env;
}

// ---------------------------------------------------------------------------
// Cached JNI references (jni_refs.cpp), all bound there: found once per process, held by
// global references, never released; null before they are bound. The bridge's and the
// sandbox's are declared in their own headers.

// The core's: the handle class and its field, LuaException, its constructor (String, int)
// and its field for the serial of a kept error value. Bound by the first _open, through
// which every state begins, so that they are found at a shallow Java stack and never deep
// in a callback, where loading a class can fail. False, with the Java exception pending,
// when one cannot be bound; the next call tries again.
extern jclass cptr_class;
extern jfieldID cptr_peer_field;
extern jclass lua_exception_class;
extern jmethodID lua_exception_constructor;
extern jfieldID lua_exception_error_value_field;
bool bindCoreReferences(JNIEnv* env);

// The protocol switch, mirrored from Wire.PLAIN_PROTOCOL (the system property
// velmora.protocol) by the first _open: true when every crossing takes the plain way.
extern bool plain_protocol;

// UniverseLock.suspendApart and resumeApart, bound by the first LuaState._bindJava.
extern jmethodID lock_suspend_apart_method;
extern jmethodID lock_resume_apart_method;

// ---------------------------------------------------------------------------
// The boundary of the exported natives (checks.cpp)

// Every exported native is a function-try-block whose one handler returns this:
//
//     JNIEXPORT jint JNICALL Java_..._name(JNIEnv* env, ...) try {
//         ...
//     } catch (...) {
//         return jniEntryFailed<jint>(env);
//     }
//
// so that no C++ exception (std::bad_alloc from a std::string, say) unwinds into the Java VM:
// it becomes a pending Java exception instead (OutOfMemoryError for bad_alloc, else
// IllegalStateException with its text), and the native returns zero, false or null. Lua's own
// errors never reach it: every Lua call that can raise runs under protect.
void throwForCurrentException(JNIEnv* env) noexcept;

template <typename T>
T jniEntryFailed(JNIEnv* env) noexcept {
    throwForCurrentException(env);
    if constexpr (!std::is_void_v<T>) return T{};
}

// ---------------------------------------------------------------------------
// Handles and the environment record (handle.cpp)

// Stores env in the state's record, creating the record when it is absent.
// Returns false, with a LuaException pending, when creating it raised.
bool pushJNIEnv(JNIEnv* env, lua_State* L);

// Reads the state named by a CPtr and stores the caller's environment in the
// state's record. Returns null, with a LuaException pending, only when the record
// had to be made and making it raised a Lua error. Inline: every native begins with it.
inline lua_State* getStateFromCPtr(JNIEnv* env, jobject handle) {
    auto address = static_cast<std::intptr_t>(env->GetLongField(handle, cptr_peer_field));
    auto* L = reinterpret_cast<lua_State*>(address);
    StateData* data = stateData(L);
    // A memory error raised now would escape to Java: nothing fails until a protected
    // call says otherwise.
    data->mayFail = false;
    if (data->record == nullptr) return pushJNIEnv(env, L) ? L : nullptr;
    setRunningEnv(data, env);
    return L;
}

// The environment of the thread that last entered a native on the state, or null
// before the first entry.
JNIEnv* getEnvFromState(lua_State* L);

// The address a handle holds, and storing one into it.
jlong handlePeer(JNIEnv* env, jobject handle);
void setHandlePeer(JNIEnv* env, jobject handle, jlong peer);

// A new CPtr naming the state or thread (or none for null), or null with the Java
// VM's exception pending when it cannot be allocated.
jobject makeHandle(JNIEnv* env, lua_State* L);

// Marks the state as running Lua code on the calling Java thread while the guard
// lives. Every native that may run Lua code (and so Java functions) holds one, so that
// such a function cannot close the state under the code that called it. The guard also
// knows the floor of the thread's native stack (native_stack.cpp): it reaches the
// thread's record once, and a native that enters Lua under it checks the stack for free.
class RunningState {
public:
    explicit RunningState(lua_State* L) : RunningState(stateData(L)) {}
    explicit RunningState(const StateData* data);
    ~RunningState() { *innermost_ = outer_; }
    RunningState(const RunningState&) = delete;
    RunningState& operator=(const RunningState&) = delete;

    // Whether at least `bytes` of native stack remain below the caller's frame.
    bool stackRemains(std::size_t bytes) const {
        auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        return stackFloor_ == 0 || (here > stackFloor_ && here - stackFloor_ >= bytes);
    }

private:
    friend bool isRunningOnThisThread(lua_State* L);
    // The thread's slot of its innermost guard, which the destructor restores.
    const RunningState** innermost_;
    const StateData* data_;
    const RunningState* outer_;
    // The lowest usable address of the thread's native stack, or 0 when unknown.
    std::uintptr_t stackFloor_;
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
constexpr std::size_t kStackToEnterLua = 256 * 1024;
// How much a library function that calls back into Lua needs left for each level.
constexpr std::size_t kStackPerReentry = 48 * 1024;

// Whether at least `bytes` of native stack remain below the caller's frame on this thread.
bool nativeStackRemains(std::size_t bytes);

// Raises "C stack overflow" as the interpreter does when fewer than `bytes` remain.
void checkNativeStack(lua_State* L, std::size_t bytes);

// One level of a library function that calls back into Lua, open while the object lives.
// Opening it raises "C stack overflow" when fewer than kStackPerReentry bytes remain, and on
// LuaJIT also when this thread has as many levels open as Lua 5.1 allows nested C calls:
// LuaJIT counts no C levels, and its frames are so small that a recursion through library
// functions would otherwise run for many thousands of levels before the stack ran low.
class ReentryLevel {
public:
    explicit ReentryLevel(lua_State* L);
    ~ReentryLevel();
    ReentryLevel(const ReentryLevel&) = delete;
    ReentryLevel& operator=(const ReentryLevel&) = delete;
};

// ---------------------------------------------------------------------------
// Errors towards Java (protect.cpp)

// The body of a protected call: it sees the operands at stack indices 1..n and
// returns its number of results, as a lua_CFunction does.
using ProtectedBody = int (*)(lua_State* L, void* args);

// Runs body under lua_pcall on the state and gives the status of the call. The topmost
// `operands` values move into the call; its results (`results` of them, or all with
// LUA_MULTRET) are left where the operands stood, or on a Lua error the error value
// alone. -1 when the call cannot begin: the operands are gone, the rest of the stack is
// intact, and a LuaException is pending.
int runProtected(JNIEnv* env, lua_State* L, int operands, int results, ProtectedBody body,
                 void* args);

// runProtected that turns a Lua error into a pending LuaException carrying the Lua
// message, and then leaves the stack as it was without the operands; false on error.
bool callProtected(JNIEnv* env, lua_State* L, int operands, int results, ProtectedBody body,
                   void* args);

// The ProtectedBody that runs a lambda passed as its argument.
template <typename Body>
int runBody(lua_State* L, void* body) {
    return (*static_cast<Body*>(body))(L);
}

// callProtected for a lambda: `body(L)` returns its number of results.
template <typename Body>
bool protect(JNIEnv* env, lua_State* L, int operands, int results, Body&& body) {
    return callProtected(env, L, operands, results, runBody<std::remove_reference_t<Body>>, &body);
}

// runProtected for a lambda.
template <typename Body>
int protectStatus(JNIEnv* env, lua_State* L, int operands, int results, Body&& body) {
    return runProtected(env, L, operands, results, runBody<std::remove_reference_t<Body>>, &body);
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

// ---------------------------------------------------------------------------
// Checks of a Java caller's arguments, and the Java exceptions that report them (checks.cpp)

// Throws a new instance of the named Java exception class.
void throwJava(JNIEnv* env, const char* className, const char* message);

// Each throws its Java exception with a printf-style message and returns false, so that a
// check can end with `return throwIllegalArgument(...)`.
bool throwIllegalArgument(JNIEnv* env, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool throwIllegalState(JNIEnv* env, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool throwIndexOutOfBounds(JNIEnv* env, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool throwOutOfMemory(JNIEnv* env, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Stack-index checks by the Lua API's rules: an acceptable index may lie above the top (it
// reads as no value), a valid one must name a slot. The registry and globals pseudo-indices
// always pass; the environment index passes only while a function is running; upvalue
// indices never (no function of the library's has upvalues that Java may touch). Each
// check below gives false with an IllegalArgumentException pending when it fails.
bool checkAcceptableIndex(JNIEnv* env, lua_State* L, int index);
bool checkValidIndex(JNIEnv* env, lua_State* L, int index);

// A valid index that names a real stack slot (no pseudo-index), as lua_insert and
// lua_remove need.
bool checkStackSlot(JNIEnv* env, lua_State* L, int index);

// At least `count` values on the stack for the operation to consume.
bool checkOperands(JNIEnv* env, lua_State* L, int count);

// A valid index holding a table, as the raw accessors need.
bool checkTable(JNIEnv* env, lua_State* L, int index);

// A type code between LUA_TNONE and LUA_TTHREAD.
bool checkTypeCode(JNIEnv* env, int type);

// A new top for lua_settop: a shrink stays within the stack, a growth has room (else a
// LuaException is pending).
bool checkNewTop(JNIEnv* env, lua_State* L, int index);

// Whether enough native stack is left to run Lua code; otherwise a LuaException
// "C stack overflow" is pending.
bool checkStackToEnterLua(JNIEnv* env);

// The same for a native that holds a guard of its running state, which knows the stack's
// floor already.
bool throwStackOverflow(JNIEnv* env);
inline bool checkStackToEnterLua(JNIEnv* env, const RunningState& running) {
    return running.stackRemains(kStackToEnterLua) || throwStackOverflow(env);
}

// Assures room for `extra` more slots; false, with a LuaException pending, when the
// stack cannot grow that far.
bool checkRoom(JNIEnv* env, lua_State* L, int extra);

// The index as seen from the bottom of the stack, so that it survives pushes;
// pseudo-indices and positive indices are returned as they are.
inline int absoluteIndex(lua_State* L, int index) {
    return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}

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
