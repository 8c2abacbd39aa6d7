// The Lua-to-Java bridge: proxies of Java objects, classes and functions, their
// metamethods, the callback into Java and the velmora module. The functions below that take
// no JNIEnv for Java's sake run inside Lua (metamethods, module functions) and report
// failures by raising a Lua error; they never return after raising.
#pragma once

#include <cstdio>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmora.h"

// Cached JNI references of the bridge (jni_refs.cpp).

// The bridge's: the companion classes that Lua calls back, bound by the first velmora_open.
// A missing class or method ends the process with one line on standard error; a lookup that
// failed for another reason leaves its exception pending (false) and is tried again.
extern jclass velmora_api_class;
extern jclass java_function_class;
// JavaFunction.execute, which every Java function runs: bound first, so that a jar whose
// interface lacks it fails at binding with its own line.
extern jmethodID java_function_method;
// LuaState.UnlockingFunction.call(JavaFunction): the static method through which the bridge
// runs a Java function's execute, null until bound.
extern jclass function_caller_class;
extern jmethodID java_function_call_method;
extern jclass throwable_class;
extern jmethodID get_message_method;
extern jmethodID throwable_to_string_method;
extern jclass java_lang_class;
extern jmethodID class_for_name_method;  // null when Class.forName cannot be found
bool bindBridgeReferences(JNIEnv* env);

// The static callbacks of VelmoraAPI; a callback that the class lacks stays null in
// velmora_callback_methods and is reported when a script needs it.
enum class VelmoraCallback {
    CheckField,
    ObjectIndex,
    ClassIndex,
    JavaNewInstance,
    JavaNew,
    JavaLoadLib,
    CreateProxyObject,
    CheckIndex,
    SetField,
    SetIndex,
    ObjectToString,
    Length,
    Iterate,
    InstanceOf,
    InvokeMember,
    InvokeKept,
};
constexpr int kVelmoraCallbackCount = static_cast<int>(VelmoraCallback::InvokeKept) + 1;

struct VelmoraCallbackTarget {
    const char* name;
    const char* signature;
    bool takesObject;  // the object follows the state index
};
extern const VelmoraCallbackTarget velmora_callbacks[kVelmoraCallbackCount];
extern jmethodID velmora_callback_methods[kVelmoraCallbackCount];

// Raises a Lua error whose value is the bare message, without a position.
[[noreturn]] void raiseError(lua_State* L, const char* message);

// The entry of every function of the bridge that Lua calls: a C++ exception of the
// library's own (std::bad_alloc from a std::string, say) becomes a Lua error raised after
// its handler has ended, instead of unwinding into the interpreter, which would report it
// with a meaningless status. Lua's own errors are no std::exception and pass through.
template <lua_CFunction Function>
int guarded(lua_State* L) {
    char failure[128];
    try {
        return Function(L);
    } catch (const std::bad_alloc&) {
        std::snprintf(failure, sizeof failure, "not enough memory");
    } catch (const std::exception& e) {
        std::snprintf(failure, sizeof failure, "%s", e.what());
    }
    raiseError(L, failure);
}

// The state index given by velmora_open; raises "Impossible to identify luaState id."
// when there is none.
[[noreturn]] void raiseNoStateIndex(lua_State* L);
inline jint stateIndexOf(lua_State* L, const StateData* data) {
    if (!data->hasStateIndex) raiseNoStateIndex(L);
    return data->stateIndex;
}
inline jint stateIndexOf(lua_State* L) { return stateIndexOf(L, stateData(L)); }

// What most functions of the bridge begin with, for the proxy in slot 1: the state index,
// the proxy's Java object and the environment. The stack is left as Lua passed it.
struct BridgeEntry {
    jint stateIndex;
    jobject object;
    JNIEnv* env;
};

// Raises `notAProxy` when slot 1 holds no proxy of the state, and "Java object has been
// released" when its reference is gone.
BridgeEntry enterWithProxy(lua_State* L, const char* notAProxy);

// The environment record's JNIEnv; raises "Invalid JNI Environment." when there is none.
[[noreturn]] void raiseNoEnv(lua_State* L);
inline JNIEnv* requireEnv(lua_State* L, const StateData* data) {
    if (data->env == nullptr) raiseNoEnv(L);
    return data->env;
}
inline JNIEnv* requireEnv(lua_State* L) { return requireEnv(L, stateData(L)); }

// The bytes of a Lua string, zero bytes included; no text at all when `chars` is null.
struct LuaText {
    const char* chars = nullptr;
    std::size_t length = 0;
};

// The string (or number, converted in place) at the index, or no text.
inline LuaText textAt(lua_State* L, int index) {
    LuaText text;
    text.chars = lua_tolstring(L, index, &text.length);
    return text;
}

// Calls a VelmoraAPI callback with the state index, the object (for the callbacks that
// take one) and the given strings (no text for none), and returns Java's count of
// results. A Java exception becomes a Lua error carrying its message.
int callVelmora(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex,
                jobject object, LuaText first = {}, LuaText second = {});

// callVelmora for a member callback (CheckField, ObjectIndex, ClassIndex) whose name
// comes as a Java string already: a kept name, see keptJavaName.
int callVelmora(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex,
                jobject object, jstring name);

// A method call whose arguments go to Java with the call itself, so that Java need not read
// them from the stack: up to four of them, each nil, a boolean or a number (as a double in the
// state's call block), a string (as a Java string) or a live proxy (its object), the last two
// in the state's array of passed objects. The shape packs their count and kinds; the stack
// keeps the arguments, so Java may still read them there.
constexpr int kMostPassedArguments = kMostPassedValues;

struct PassedArguments {
    int shape;
    double numbers[kMostPassedArguments];
    jobject objects[kMostPassedArguments];
    LuaText strings[kMostPassedArguments];
};

// The decisions of the fast path, one predicate each. Under the plain protocol each answers
// false, and every crossing takes the way that the protocol itself describes: a method call
// makes two callbacks (checkField, then objectIndex), every member read calls Java, every
// argument and result crosses on the Lua stack, and every name is a new Java string.

// Whether a method call from Lua passes its arguments with the call (invokeMemberWithArguments).
inline bool passArgumentsWithCall(const StateData* data) {
    return !plain_protocol && data->passedObjects != nullptr;
}

// Whether the state learns what Java answered about the members of classes (memberClassOf).
inline bool learnMembers() { return !plain_protocol; }

// Whether a member name goes to Java as a kept string (keptJavaName).
inline bool keepMemberNames() { return !plain_protocol; }

// Whether a function proxy notes that its object is a JavaFunction (isJavaFunctionProxy).
inline bool noteJavaFunctions() { return !plain_protocol; }

// Reads the arguments from `first` to `last`; false when they cannot be passed so.
bool passArguments(lua_State* L, int first, int last, int proxyTable, PassedArguments& passed);

// Calls VelmoraAPI.invokeMember for the method `name` of the object with the passed
// arguments and the member's number (0 for none), and returns the number of results on the
// stack. The state's call block must be bound. When Java may have kept the member's methods
// (`mayBeKept`), VelmoraAPI.invokeKept is asked first, without the name.
int invokeMemberWithArguments(lua_State* L, StateData* data, JNIEnv* env, jint stateIndex,
                              jobject object, jstring keptName, LuaText name,
                              const PassedArguments& passed, jint member, bool mayBeKept);

// Gives the state its store of Java strings of member names, in the proxy table; part
// of velmora_open, so that no store is made while lua_close runs finalisers, which would
// never give its references back. Allocates: run it inside Lua or under protect.
void keepJavaNames(lua_State* L);

// The Java string of a member name, kept in the state's store with the proxy table at
// the index, or null when the name cannot be kept; the caller then passes the text. The
// reference stays valid until the next call of this function on the state, so it is
// handed to Java at once. Allocates nothing in Lua.
jstring keptJavaName(lua_State* L, JNIEnv* env, int proxyTable, LuaText name);

// Runs the Java function (JavaFunction.execute(), through LuaState.UnlockingFunction.call) and
// returns its count of results.
int callJavaFunction(lua_State* L, StateData* data, JNIEnv* env, jobject function);

// Class.forName(name) as a new local reference.
jclass callForName(lua_State* L, JNIEnv* env, LuaText name);

// LuaLimits.refusal(stateIndex, name): null when a sandbox may bind the class, else the
// refusal, as a new local reference.
jstring callAccessRefusal(lua_State* L, JNIEnv* env, jint stateIndex, LuaText name);

// Java object proxies (proxy.cpp).

// Pushes the state's proxy table and returns its absolute index; before the first proxy
// it pushes nil and returns 0. A function that Lua calls reads it once and hands the
// index to the calls below that take a proxyTable, which then read no registry.
int pushProxyTable(lua_State* L);

// The proxy table for a metamethod of the proxies, which holds it as its upvalue: the
// upvalue's pseudo-index, or, for a function made without it, pushProxyTable's index.
int proxyTableOfMetamethod(lua_State* L);

// The slots of the state's proxy table, in one place. First the names that the bridge reads
// raw tables with, kept as interned strings so that pushing one needs no string to be made
// and hashed at every call; then the state's store of Java strings of member names
// (names.cpp), its method closures, one per member name, in a table with weak values
// (members.cpp), the holder of the latest failed call's exception (exceptions.cpp), and from
// kFirstSharedSlot on the metamethods that all proxies of the state share (proxy.cpp); after
// them, the method closures that the members learnt by the state keep, one slot a member, so that
// a lookup answered from the member pushes its closure with one read of the table.
constexpr int kSharedMetamethodCount = 10;

enum ProxySlot : int {
    kMarkerNameSlot = 1,
    kStateIndexNameSlot,
    kFunctionCalledNameSlot,
    kIndexNameSlot,
    kJavaNamesSlot,
    kMethodClosuresSlot,
    kJavaExceptionSlot,
    kFirstSharedSlot,
    kFirstMemberClosureSlot = kFirstSharedSlot + kSharedMetamethodCount,
};

// The registry key under which velmora_open mirrors the state index for scripts.
constexpr char kStateIndexKey[] = "VelmoraStateIndex";

// Makes the state's proxy table when it has none and pushes it; returns its absolute
// index. Allocates: run it inside Lua or under protect.
int pushOrMakeProxyTable(lua_State* L);

// Pushes the name as the proxy table at the index keeps it or, when there is no table
// (0) or it lacks the name, made anew (which allocates).
void pushBridgeName(lua_State* L, int proxyTable, ProxySlot name);

// The upvalues that hold names, so that the functions on the method path push them without
// reading a table: the metamethods of the proxies hold the proxy table, the marker's name and
// "__FunctionCalled"; a method closure its member name, the proxy table, the marker's name and
// "__index".
enum NameUpvalue : int {
    kMetamethodMarkerUpvalue = 2,
    kMetamethodFunctionCalledUpvalue = 3,
    kMethodMarkerUpvalue = 3,
    kMethodIndexUpvalue = 4,
};

// pushBridgeName from the upvalue of the running function, when that holds a string: a script
// on LuaJIT can replace a C function's upvalues.
void pushBridgeName(lua_State* L, int proxyTable, ProxySlot name, NameUpvalue upvalue);

// Pushes the names of the slots as pushBridgeName does: the upvalues of a new closure.
void pushBridgeNames(lua_State* L, int proxyTable, ProxySlot first, ProxySlot second);

// Whether the value at the index is a genuine proxy of this state, and whether its
// reference has been given back. Pushes at most three values and pops them again;
// allocates nothing, so it is safe outside any protected call. The second form tests
// against the proxy table at the index and pushes at most two values.
ProxyState proxyState(lua_State* L, int index);
ProxyState proxyState(lua_State* L, int index, int proxyTable, ProxyNote* note = nullptr,
                      const StateData* data = nullptr);

// The marker test: 1 when the value at the index is a proxy, else 0.
int isJavaObject(lua_State* L, int index);

// The object held by the proxy at the index, tested against the proxy table at
// proxyTable, and the proxy's note when `note` is given. Raises `notAProxy` when the value is
// no proxy and "Java object has been released" when its reference is gone.
jobject proxyObject(lua_State* L, int index, int proxyTable, const char* notAProxy,
                    ProxyNote* note = nullptr, const StateData* data = nullptr);

// proxyObject for the method path, which reads the metatable again: the same tests and errors,
// with one fetch of the metatable, left pushed for the caller.
jobject proxyObjectWithMetatable(lua_State* L, int index, int proxyTable, const char* notAProxy,
                                 ProxyNote* note, const StateData* data, NameUpvalue markerName);

// The three shapes of proxy, by the metamethods their metatables hold.
enum class ProxyShape { Object, Class, Function };

// Pushes a new proxy of the shape, with a metatable of its own holding the shape's
// metamethods (each one function value shared by all proxies of the state) and the marker,
// and returns its block, still empty. The maker stores the global reference there once
// nothing can raise any more, so a failed construction strands no reference.
jobject* pushProxyShell(lua_State* L, ProxyShape shape);

// Makes sure that the proxy table's slot holds a block that `holds` accepts: the holders of
// Java references that the state keeps there. When it does not, puts a new userdata of `size`
// zeroed bytes there, whose metatable holds the finaliser as "__gc", and returns its block for
// the caller to fill in; else returns null. Leaves the stack as it was. Allocates: run it
// inside Lua or under protect.
void* keepFinalisedBlock(lua_State* L, ProxySlot slot, std::size_t size, lua_CFunction finaliser,
                         bool (*holds)(lua_State* L, int index));

// Pushes a new proxy holding a global reference to the object (null stays null).
void pushProxy(lua_State* L, JNIEnv* env, jobject object, ProxyShape shape);

// The exception of the latest call from Lua into Java, for velmora.exception(): a global
// reference held by a block in the proxy table. Every call forgets the previous one as it
// begins; a failed call keeps its exception. Neither allocates in Lua.
void forgetKeptJavaException(lua_State* L, JNIEnv* env);
void keepJavaException(lua_State* L, JNIEnv* env, jthrowable exception);

// Inline, since every call begins with it: most calls succeed, and the state's data says when
// there is nothing to forget.
inline void forgetJavaException(lua_State* L, JNIEnv* env, const StateData* data) {
    if (data->javaExceptionKept) forgetKeptJavaException(L, env);
}

// Gives the state its holder of the kept exception; velmora_open calls it, as keepJavaNames.
// Allocates: run it inside Lua or under protect.
void keepJavaExceptions(lua_State* L);

// Pushes a proxy of the exception kept by the latest failed call, or nil.
void pushJavaException(lua_State* L);

// True when the object is non-null and an instance of the class (null when unbound).
bool isInstance(JNIEnv* env, jobject object, jclass cls);

// What the state has learnt of the members of the classes that scripts use (bridge_data.cpp):
// whether a name is a field, which cannot change while the class lives, so that a lookup
// need not ask Java again; and for a field of a primitive type or String, how to read it
// from C.

// The three ways in which scripts see the members of a class: through an object of the
// class, through a Class object held by an object proxy (the class's static fields, then
// the methods of Class), and through a class proxy.
enum class MemberView { Instance, ClassObject, ClassProxy };

enum class MemberKind : unsigned char {
    Field,
    NotField,  // no field: a method of the name or nothing at all
    Method,    // a static method, or one of Class (class proxies)
    Neither,   // neither a static field nor a method (class proxies)
};

using wire::FieldType;

struct Member {
    MemberKind kind = MemberKind::NotField;
    FieldType type = FieldType::ViaJava;
    jfieldID field = nullptr;
    WeakRef<jclass> holder;  // for a static field: its class
    // For any other member: its name as a Java string, made once, for the calls of the method.
    GlobalRef<jstring> javaName;
    // The proxy table's slot that keeps the method closure of the name (see
    // kFirstMemberClosureSlot), 0 until the first lookup answered from here keeps it.
    int closureSlot = 0;
    // The member's number for Java, which keeps the methods found for it under that number (see
    // VelmoraAPI.invokeMember); 0 until the first call of the method gives it one.
    jint number = 0;
};

// The state holds its classes by weak references: a class whose loader is let go may be
// unloaded while the state lives. A lookup comes through a proxy, whose object holds its
// class, so the class of any lookup is alive. Defined here for the lookups' inline first steps
// below; bridge_data.cpp alone makes and changes them.
struct MemberClass {
    WeakRef<jclass> cls;
    MemberView view;
    // The keys view the names, which the deque never moves.
    std::deque<std::string> names;
    std::unordered_map<std::string_view, Member> members;
    // The name found last (a view of the kept name), and its member.
    std::string_view lastKey;
    Member* lastFound = nullptr;
};

// memberClassOf for a proxy whose note holds no record for its shape: finds or makes one.
MemberClass* findMemberClass(lua_State* L, StateData* data, JNIEnv* env, int proxyIndex,
                             jobject object, ProxyShape shape, const ProxyNote& noted);

// The member record of the class of the object of a proxy of the shape (an object proxy, whose
// object may be a Class, or a class proxy), found or made, and noted on the proxy; null when
// the object is null or the state keeps no more classes. `noted` is the proxy's note (see
// proxyObject).
inline MemberClass* memberClassOf(lua_State* L, StateData* data, JNIEnv* env, int proxyIndex,
                                  jobject object, ProxyShape shape, const ProxyNote& noted) {
    if (!learnMembers() || object == nullptr) return nullptr;
    MemberClass* members = noted.members;
    bool classProxy = shape == ProxyShape::Class;
    if (members != nullptr && (members->view == MemberView::ClassProxy) == classProxy) {
        return members;
    }
    return findMemberClass(L, data, env, proxyIndex, object, shape, noted);
}

// Whether the proxy's note says that its object is a Class: its members are a class's.
inline bool notedAsClass(const ProxyNote& note) {
    return note.members != nullptr && note.members->view != MemberView::Instance;
}

// Whether the proxy's object is a JavaFunction: IsInstanceOf the first time, noted on the proxy
// for the next ones. `note` is the proxy's note.
bool isJavaFunctionProxy(lua_State* L, StateData* data, JNIEnv* env, int proxyIndex, jobject object,
                         const ProxyNote& note);

// findMember by the name's hash.
Member* findMemberByName(MemberClass* members, std::string_view key);

// The member of the name, or null when the state has not learnt it. A loop reads one name over
// and over: the name found last is compared first, byte by byte, as names are short.
inline Member* findMember(MemberClass* members, LuaText name) {
    if (members == nullptr || name.chars == nullptr) return nullptr;
    Member* last = members->lastFound;
    if (last != nullptr && members->lastKey.size() == name.length) {
        const char* kept = members->lastKey.data();
        std::size_t i = 0;
        while (i < name.length && kept[i] == name.chars[i]) ++i;
        if (i == name.length) return last;
    }
    return findMemberByName(members, std::string_view(name.chars, name.length));
}

// A slot of the proxy table of its own for a member's method closure, from
// kFirstMemberClosureSlot on; 0 when there is none to give.
int newMemberClosureSlot(StateData* data);

// The member's number for Java, given on first use; 0 when there is none to give.
jint memberNumber(StateData* data, Member& member);

// Whether a lookup through a proxy of the shape answers from the member that the state learnt,
// without calling Java: a method, or a field that C reads itself (through a class proxy, a
// static field only); never for a member not learnt.
inline bool answerFromMemberCache(const Member* member, ProxyShape shape) {
    if (member == nullptr) return false;
    if (shape == ProxyShape::Class) {
        return member->kind != MemberKind::NotField &&
               (member->kind != MemberKind::Field || member->holder != nullptr);
    }
    return member->kind != MemberKind::Field || member->type != FieldType::ViaJava;
}

// Learns the member's kind; for a field, takes the way to read it that Java returned with the
// answer of the callback that just ran (the type in the call block, the Field and its holder
// in the array of passed objects), if any. Allocates nothing in Lua.
void learnMember(lua_State* L, MemberClass* members, LuaText name, MemberKind kind);

// Forgets any field offered so far: called before a callback that may offer one.
void clearFieldOffer(lua_State* L);

// Pushes the field's value as Java's conversion would, and returns 1.
int pushFieldValue(lua_State* L, JNIEnv* env, const Member& member, jobject object);

// Member access and calls (members.cpp).
int objectIndex(lua_State* L);
int classIndex(lua_State* L);
int javaFunctionCall(lua_State* L);

// Proxies as Lua values (metamethods.cpp): assignment, equality, text, concatenation and
// length.
int proxyNewIndex(lua_State* L);
int proxyEq(lua_State* L);
int proxyToString(lua_State* L);
int proxyConcat(lua_State* L);
int proxyLen(lua_State* L);

// The functions of the velmora module table (functions.cpp).
int javaBindClass(lua_State* L);
int javaNew(lua_State* L);
int javaNewInstance(lua_State* L);
int javaLoadLib(lua_State* L);
int createProxy(lua_State* L);
int javaIterate(lua_State* L);
int javaException(lua_State* L);
int javaInstanceOf(lua_State* L);
