// Proxies as Java values in scripts: pushing them from Java, reading members,
// calling methods and calling Java functions.
#include <cstdio>
#include <cstring>

#include "bridge/bridge.h"
#include "bridge/direct_reads.h"

namespace {

const char kNotAJavaFunction[] = "Called Java object is not a JavaFunction\n";

// A copy of a member name that outlives a call into Java, which may take the Lua string off
// the stack, followed by a zero byte as a Lua string is; a name too long to copy is not kept
// (no text).
class SavedName {
public:
    explicit SavedName(LuaText name) {
        if (name.length < sizeof chars_) {
            std::memcpy(chars_, name.chars, name.length);
            chars_[name.length] = '\0';
            text_ = {chars_, name.length};
        }
    }
    LuaText text() const { return text_; }

private:
    char chars_[64];
    LuaText text_;
};

// proxyTableOfMetamethod, which finds the table in the metamethod's first upvalue, read directly.
int metamethodProxyTable(lua_State* L, const DirectUpvalues& upvalues) {
    return directIsTable(upvalues, 1) ? lua_upvalueindex(1) : proxyTableOfMetamethod(L);
}

// Calls a member callback with its name: the kept Java string, or else the text.
int callMember(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex, jobject object,
               LuaText name, jstring keptName) {
    return keptName != nullptr ? callVelmora(L, env, callback, stateIndex, object, keptName)
                               : callVelmora(L, env, callback, stateIndex, object, name);
}

// The proxy in slot 1 of an __index metamethod, tested for the marker: by the direct reads, or
// else through the API, which raises notAProxy for a value that is none and leaves the proxy's
// metatable on the stack, at `metatable` (0 when the direct reads found it, in
// `directMetatable`).
struct MetamethodSelf {
    jobject object;
    const void* directMetatable;
    int metatable;
};

// Inline as the direct reads are: every lookup begins with it.
[[gnu::always_inline]] inline MetamethodSelf metamethodSelf(lua_State* L, StateData* data,
                                                            const DirectUpvalues& upvalues,
                                                            int proxyTable, const char* notAProxy,
                                                            ProxyNote* note) {
    DirectProxy proxy = directLiveProxy(L, 1, data, note, upvalues, kMetamethodMarkerUpvalue);
    if (proxy.metatable != nullptr) return {proxy.object, proxy.metatable, 0};
    jobject object =
        proxyObjectWithMetatable(L, 1, proxyTable, notAProxy, note, data, kMetamethodMarkerUpvalue);
    return {object, nullptr, lua_gettop(L)};
}

// The method-call closure: calls the method that its first upvalue names on argument 1, which
// the colon syntax makes the proxy; the second is the proxy table. One closure serves each
// name in a state. Simple arguments go to Java with the call.
int objectIndexReturn(lua_State* L) {
    int arguments = directTop(L);
    DirectUpvalues upvalues = directUpvalues(L);
    int proxyTable = directIsTable(upvalues, 2) || lua_istable(L, lua_upvalueindex(2))
                         ? lua_upvalueindex(2)
                         : pushProxyTable(L);
    StateData* data = directStateData(L);
    jint stateIndex = stateIndexOf(L, data);
    // The arguments ran after the lookup and may have released the proxy or changed its
    // metatable, so the call tests it again. A function proxy has no members to call.
    ProxyNote note;
    DirectProxy self = directLiveProxy(L, 1, data, &note, upvalues, kMethodMarkerUpvalue);
    jobject object = self.object;
    if (self.metatable == nullptr ||
        !directMetatableHas(data, upvalues, self.metatable, kMethodIndexUpvalue)) {
        object = proxyObjectWithMetatable(L, 1, proxyTable, "Not a valid OO function call.", &note,
                                          data, kMethodMarkerUpvalue);
        pushBridgeName(L, proxyTable, kIndexNameSlot, kMethodIndexUpvalue);
        lua_rawget(L, -2);
        if (lua_isnil(L, -1)) raiseError(L, "Not a OO function call.");
    }
    // The upvalue is the name's string. Lua 5.1's debug library cannot touch a C function's
    // upvalues; a script that replaced it on LuaJIT names no method.
    LuaText name = directString(upvalues, 1);
    if (name.chars == nullptr) name = textAt(L, lua_upvalueindex(1));
    JNIEnv* env = requireEnv(L, data);
    // The member that the proxy's class learnt under the name holds its Java string.
    Member* member = findMember(note.members, name);
    jstring keptName = member != nullptr && member->javaName != nullptr
                           ? member->javaName.get()
                           : keptJavaName(L, env, proxyTable, name);
    PassedArguments passed;
    bool passing =
        passArgumentsWithCall(data) && passArguments(L, 2, arguments, proxyTable, passed);
    if (directTop(L) != arguments) lua_settop(L, arguments);
    if (passing) {
        // A member numbered before may have its methods kept in Java; a new one has none.
        bool numbered = member != nullptr && member->number != 0;
        jint number = member == nullptr ? 0
                      : numbered        ? member->number
                                        : memberNumber(data, *member);
        return invokeMemberWithArguments(L, data, env, stateIndex, object, keptName, name, passed,
                                         number, numbered);
    }
    return callMember(L, env, VelmoraCallback::ObjectIndex, stateIndex, object, name, keptName);
}

// Pushes the method closure of the name at the index: the state's own for the name, made
// and kept on first use.
void pushMethodClosure(lua_State* L, int proxyTable, int name) {
    if (proxyTable != 0) {
        lua_rawgeti(L, proxyTable, kMethodClosuresSlot);
        if (lua_istable(L, -1)) {
            lua_pushvalue(L, name);
            lua_rawget(L, -2);
            if (lua_tocfunction(L, -1) == guarded<objectIndexReturn>) {
                lua_remove(L, -2);
                return;
            }
            lua_settop(L, -2);
            lua_pushvalue(L, name);
            lua_pushvalue(L, name);
            lua_pushvalue(L, proxyTable);
            pushBridgeNames(L, proxyTable, kMarkerNameSlot, kIndexNameSlot);
            lua_pushcclosure(L, guarded<objectIndexReturn>, 4);
            lua_pushvalue(L, -1);
            lua_insert(L, -4);
            lua_rawset(L, -3);
            lua_settop(L, -2);
            return;
        }
        lua_settop(L, -2);
    }
    lua_pushvalue(L, name);
    lua_pushcclosure(L, guarded<objectIndexReturn>, 1);
}

// pushMemberClosure when the kept closure cannot be read directly: through the API, or made
// and kept.
void pushMemberClosureThroughApi(lua_State* L, StateData* data, int proxyTable, Member& member,
                                 int keyIndex) {
    if (proxyTable == 0) {
        pushMethodClosure(L, proxyTable, keyIndex);
        return;
    }
    if (member.closureSlot != 0) {
        lua_rawgeti(L, proxyTable, member.closureSlot);
        // A script with the debug library can reach the table; only a closure of the bridge
        // is one.
        if (lua_tocfunction(L, -1) == guarded<objectIndexReturn>) return;
        lua_settop(L, -2);
    }
    pushMethodClosure(L, proxyTable, keyIndex);
    if (member.closureSlot == 0) member.closureSlot = newMemberClosureSlot(data);
    if (member.closureSlot == 0) return;
    lua_pushvalue(L, -1);
    lua_rawseti(L, proxyTable, member.closureSlot);
}

// pushMethodClosure for a name that the state learnt as the member: its closure, kept in the
// member's slot of the proxy table by the first lookup, is read from there in one step.
[[gnu::always_inline]] inline void pushMemberClosure(lua_State* L, StateData* data,
                                                     const DirectUpvalues& upvalues, int proxyTable,
                                                     Member& member, int keyIndex) {
    if (proxyTable != 0 && member.closureSlot != 0 &&
        directPushClosure(L, upvalues, proxyTable, member.closureSlot,
                          guarded<objectIndexReturn>)) {
        return;
    }
    pushMemberClosureThroughApi(L, data, proxyTable, member, keyIndex);
}

// Records the string at keyIndex as the method name in the proxy's metatable at the absolute
// index. A loop calls one method over and over: a name that is there already is not written.
void noteMethodName(lua_State* L, int keyIndex, int proxyTable, int metatable) {
    pushBridgeName(L, proxyTable, kFunctionCalledNameSlot, kMetamethodFunctionCalledUpvalue);
    lua_pushvalue(L, -1);
    lua_rawget(L, metatable);
    if (lua_rawequal(L, -1, keyIndex)) {
        lua_settop(L, -3);
        return;
    }
    lua_settop(L, -2);
    lua_pushvalue(L, keyIndex);
    lua_rawset(L, metatable);
}

// noteMethodName for the proxy in slot 1, whose metatable is at the index or, when that is 0,
// is pushed.
void noteMethodNameOfProxy(lua_State* L, int keyIndex, int proxyTable, int metatable) {
    if (metatable == 0) {
        lua_getmetatable(L, 1);
        metatable = lua_gettop(L);
    }
    noteMethodName(L, keyIndex, proxyTable, metatable);
}

// noteMethodName for the proxy in slot 1, whose metatable is at the index or, when that is 0,
// the one that directLiveProxy found, pushed only when the name must be written.
[[gnu::always_inline]] inline void noteMethodName(lua_State* L, int keyIndex, int proxyTable,
                                                  int metatable, StateData* data,
                                                  const DirectUpvalues& upvalues,
                                                  const void* directMetatable) {
    if (metatable == 0 && directMetatableHolds(L, data, upvalues, directMetatable,
                                               kMetamethodFunctionCalledUpvalue, keyIndex)) {
        return;
    }
    noteMethodNameOfProxy(L, keyIndex, proxyTable, metatable);
}

// Records the key at keyIndex as the method name of the proxy in slot 1 and pushes the
// method closure, which the caller returns. The key is read again, since Java may have run
// in between; when Java has taken it away, the lookup fails with badKey.
int pushMethod(lua_State* L, int keyIndex, int proxyTable, const char* badKey) {
    if (lua_tolstring(L, keyIndex, nullptr) == nullptr) raiseError(L, badKey);
    if (!lua_getmetatable(L, 1)) raiseError(L, "Invalid MetaTable.");
    noteMethodName(L, keyIndex, proxyTable, lua_gettop(L));
    lua_settop(L, -2);
    pushMethodClosure(L, proxyTable, keyIndex);
    return 1;
}

}  // namespace

int objectIndex(lua_State* L) {
    int keyIndex = directTop(L);
    DirectUpvalues upvalues = directUpvalues(L);
    int proxyTable = metamethodProxyTable(L, upvalues);
    StateData* data = directStateData(L);
    jint stateIndex = stateIndexOf(L, data);
    LuaText key = keyIndex == 0 ? LuaText{} : directString(L, keyIndex);
    if (key.chars == nullptr) {
        if (keyIndex != 0 && lua_type(L, keyIndex) == LUA_TNUMBER) {
            // An element of an array; for other objects Java answers 0 and the number is a name.
            jobject object = proxyObject(L, 1, proxyTable, "Not a valid Java Object.");
            JNIEnv* env = requireEnv(L);
            lua_settop(L, keyIndex);
            int count = callVelmora(L, env, VelmoraCallback::CheckIndex, stateIndex, object);
            if (count != wire::kNotAnArray) return count;
            proxyTable = proxyTableOfMetamethod(L);
        }
        key = keyIndex == 0 ? LuaText{} : textAt(L, keyIndex);
        if (key.chars == nullptr) raiseError(L, "Invalid Function call.");
    }
    ProxyNote note;
    // The metatable, tested for the marker, also records the name of a method found below.
    MetamethodSelf proxy =
        metamethodSelf(L, data, upvalues, proxyTable, "Not a valid Java Object.", &note);
    jobject object = proxy.object;
    int metatable = proxy.metatable;
    JNIEnv* env = requireEnv(L, data);
    MemberClass* members = memberClassOf(L, data, env, 1, object, ProxyShape::Object, note);
    Member* member = findMember(members, key);
    if (answerFromMemberCache(member, ProxyShape::Object)) {
        // Java answered for this class and name before, and its answer cannot change.
        forgetJavaException(L, env, data);
        if (member->kind != MemberKind::Field) {
            noteMethodName(L, keyIndex, proxyTable, metatable, data, upvalues,
                           proxy.directMetatable);
            pushMemberClosure(L, data, upvalues, proxyTable, *member, keyIndex);
            return 1;
        }
        return pushFieldValue(L, env, *member, object);
    }
    jstring keptKey = keptJavaName(L, env, proxyTable, key);
    SavedName name(key);
    lua_settop(L, keyIndex);
    clearFieldOffer(L);
    int count = callMember(L, env, VelmoraCallback::CheckField, stateIndex, object, key, keptKey);
    bool field = count != wire::kNotAField;
    learnMember(L, members, name.text(), field ? MemberKind::Field : MemberKind::NotField);
    return field ? count : pushMethod(L, keyIndex, pushProxyTable(L), "Invalid Function call.");
}

int classIndex(lua_State* L) {
    int arguments = directTop(L);
    DirectUpvalues upvalues = directUpvalues(L);
    int proxyTable = metamethodProxyTable(L, upvalues);
    StateData* data = directStateData(L);
    jint stateIndex = stateIndexOf(L, data);
    ProxyNote note;
    // The metatable, tested for the marker, also records the name of a method found below.
    MetamethodSelf proxy =
        metamethodSelf(L, data, upvalues, proxyTable, "Not a valid java class.", &note);
    jobject cls = proxy.object;
    int metatable = proxy.metatable;
    LuaText key = arguments < 2 ? LuaText{} : directString(L, 2);
    if (key.chars == nullptr) key = arguments < 2 ? LuaText{} : textAt(L, 2);
    if (key.chars == nullptr) raiseError(L, "Not a valid field call.");
    JNIEnv* env = requireEnv(L, data);
    // Java receives it as a Class: any other object would break the VM's type safety. A proxy
    // whose members were noted as a class's was tested so before, and holds the same object.
    if (!notedAsClass(note) && !isInstance(env, cls, java_lang_class)) {
        raiseError(L, "Not a valid java class.");
    }
    MemberClass* members = memberClassOf(L, data, env, 1, cls, ProxyShape::Class, note);
    Member* member = findMember(members, key);
    if (answerFromMemberCache(member, ProxyShape::Class)) {
        forgetJavaException(L, env, data);
        switch (member->kind) {
            case MemberKind::Method:
                noteMethodName(L, 2, proxyTable, metatable, data, upvalues, proxy.directMetatable);
                pushMemberClosure(L, data, upvalues, proxyTable, *member, 2);
                return 1;
            case MemberKind::Neither:
                raiseError(L, "Name is not a static field or function.");
            default:
                return pushFieldValue(L, env, *member, nullptr);
        }
    }
    jstring keptKey = keptJavaName(L, env, proxyTable, key);
    SavedName name(key);
    lua_settop(L, arguments);
    clearFieldOffer(L);
    int count = callMember(L, env, VelmoraCallback::ClassIndex, stateIndex, cls, key, keptKey);
    learnMember(L, members, name.text(),
                count == wire::kNotAField ? MemberKind::Neither
                : count == wire::kAMethod ? MemberKind::Method
                                          : MemberKind::Field);
    if (count == wire::kNotAField) raiseError(L, "Name is not a static field or function.");
    return count == wire::kAMethod ? pushMethod(L, 2, pushProxyTable(L), "Not a valid field call.")
                                   : count;
}

int javaFunctionCall(lua_State* L) {
    int arguments = directTop(L);
    StateData* data = directStateData(L);
    ProxyNote note;
    // The marker's name, and the proxy table when the function is tested through the API,
    // come from the metamethod's upvalues: no registry lookup on the way to Java.
    DirectProxy proxy =
        directLiveProxy(L, 1, data, &note, directUpvalues(L), kMetamethodMarkerUpvalue);
    jobject function = proxy.object;
    if (proxy.metatable == nullptr) {
        function = proxyObjectWithMetatable(L, 1, proxyTableOfMetamethod(L), "Not a java Function.",
                                            &note, data, kMetamethodMarkerUpvalue);
        lua_settop(L, arguments);
    }
    JNIEnv* env = requireEnv(L, data);
    if (java_function_call_method == nullptr) {
        raiseError(L, "Java functions cannot be called before the velmora module is opened.");
    }
    // The proxy's note answers without a call once it says so.
    if (!note.javaFunction && !isJavaFunctionProxy(L, data, env, 1, function, note)) {
        std::fwrite(kNotAJavaFunction, 1, sizeof kNotAJavaFunction - 1, stderr);
        return 0;
    }
    return callJavaFunction(L, data, env, function);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushJavaObject(
    JNIEnv* env, jclass, jobject handle, jobject object) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    protect(env, L, 0, 1, [env, object](lua_State* S) {
        pushProxy(S, env, object, ProxyShape::Object);
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1pushJavaFunction(
    JNIEnv* env, jclass, jobject handle, jobject function) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr) return;
    protect(env, L, 0, 1, [env, function](lua_State* S) {
        pushProxy(S, env, function, ProxyShape::Function);
        return 1;
    });
} catch (...) {
    return jniEntryFailed<void>(env);
}
