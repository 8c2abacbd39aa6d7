// The one way in which a function that Lua called reaches Java: the state index, the
// environment, the call, and the translation of a Java exception into a Lua error.
#include <climits>
#include <cstdint>
#include <string>

#include "bridge/bridge.h"
#include "bridge/direct_reads.h"
#include "sandbox/sandbox.h"

namespace {

// While Java works for a coroutine, the state's handle names the coroutine: the Java
// side answers through the LuaState of the main thread, and must find the arguments
// and leave the results on the stack of the thread that called.
struct HandleSwitch {
    jobject handle;
    jlong previous;
};

HandleSwitch pointHandleAtRunningThread(lua_State* L, JNIEnv* env, const StateData* data) {
    if (data->main == L || data->mainHandle == nullptr) return {nullptr, 0};
    jlong previous = handlePeer(env, data->mainHandle);
    auto running = static_cast<jlong>(reinterpret_cast<std::intptr_t>(L));
    if (previous == running) return {nullptr, 0};
    setHandlePeer(env, data->mainHandle, running);
    return {data->mainHandle, previous};
}

void restoreHandle(JNIEnv* env, const HandleSwitch& handleSwitch) {
    if (handleSwitch.handle == nullptr) return;
    setHandlePeer(env, handleSwitch.handle, handleSwitch.previous);
}

// Java code that is not the bridge's own (a class's initialiser run by Class.forName, an
// exception's getMessage) runs with the universe's lock given up, and whatever it does with the
// state on this thread runs on a Lua thread of its own: it may wait for other threads that use
// the state, and it cannot touch the stack of the frame that is running. The bridge's own
// callbacks hold the lock while they work on the stack and give it up around the user code they
// run themselves (Invocation.java).
class ApartFromFrame {
public:
    ApartFromFrame(JNIEnv* env, const StateData* data)
        : env_(env), lock_(data->lock == nullptr ? nullptr : env->NewLocalRef(data->lock)) {
        if (lock_ == nullptr) return;
        suspension_ = env->CallObjectMethod(lock_, lock_suspend_apart_method);
        // A lock that cannot be given up (the state is closing) leaves its exception pending
        // for the call to report.
        if (env->ExceptionCheck()) release();
    }
    // Called with no exception pending: the caller has taken the call's.
    void resume() {
        if (lock_ == nullptr) return;
        env_->CallVoidMethod(lock_, lock_resume_apart_method, suspension_);
        // Taking the lock back throws nothing but a VM error, which cannot be reported here.
        if (env_->ExceptionCheck()) env_->ExceptionClear();
        env_->DeleteLocalRef(suspension_);
        release();
    }
    ~ApartFromFrame() { resume(); }
    ApartFromFrame(const ApartFromFrame&) = delete;
    ApartFromFrame& operator=(const ApartFromFrame&) = delete;

private:
    void release() {
        env_->DeleteLocalRef(lock_);
        lock_ = nullptr;
    }

    JNIEnv* env_;
    jobject lock_;  // a local reference while the lock is given up
    jobject suspension_ = nullptr;
};

// Takes a pending exception; the caller holds the returned local reference.
jthrowable takeException(JNIEnv* env) {
    // ExceptionCheck makes no local reference: the common case, no exception, stays cheap.
    if (!env->ExceptionCheck()) return nullptr;
    jthrowable exception = env->ExceptionOccurred();
    if (exception != nullptr) env->ExceptionClear();
    return exception;
}

// The text of a Java string, or empty when it cannot be read.
std::string textOf(JNIEnv* env, jstring string) {
    std::string text;
    UtfChars chars(env, string);
    if (chars.get() != nullptr) {
        text.assign(chars.get(), chars.size());
    } else {
        env->ExceptionClear();
    }
    return text;
}

// Calls a String-valued method of the exception; null when it returns null or throws.
jstring describe(JNIEnv* env, jthrowable exception, jmethodID method) {
    auto text = static_cast<jstring>(env->CallObjectMethod(exception, method));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    return text;
}

// getMessage(), or toString() when the message is null.
std::string messageOf(JNIEnv* env, StateData* data, jthrowable exception) {
    bool mayFail = data->mayFail;
    jstring message;
    {
        ApartFromFrame apart(env, data);
        if (env->ExceptionCheck()) env->ExceptionClear();
        message = describe(env, exception, get_message_method);
        if (message == nullptr) {
            message = describe(env, exception, throwable_to_string_method);
        }
    }
    // As after every call into Java: the state runs on this thread, in its protection.
    setRunningEnv(data, env);
    data->mayFail = mayFail;
    if (message == nullptr) return "(Java exception without a description)";
    std::string text = textOf(env, message);
    env->DeleteLocalRef(message);
    return text;
}

// Raises the exception's message as a Lua error, keeping the exception for
// velmora.exception(). The exception's local reference is deleted first, so that a script
// catching many exceptions in one native call holds none of them; no JNI work is left for
// the unwinding.
[[noreturn]] void raiseJavaException(lua_State* L, JNIEnv* env, jthrowable exception) {
    if (pushKeptErrorValue(env, L, exception)) {
        env->DeleteLocalRef(exception);
        lua_error(L);
    }
    {
        std::string message = messageOf(env, stateData(L), exception);
        keepJavaException(L, env, exception);
        env->DeleteLocalRef(exception);
        lua_pushlstring(L, message.data(), message.size());
    }
    lua_error(L);
    __builtin_unreachable();
}

enum class CallKind { StaticInt, StaticObject };

constexpr int kMostCallArguments = 5;
constexpr int kMostCallStrings = 2;

struct JavaCall {
    CallKind kind;
    jclass cls;
    jmethodID method;
    jvalue args[kMostCallArguments];
    // Lua strings made into Java strings for the call, each at its argument position.
    LuaText strings[kMostCallStrings];
    int stringArgs[kMostCallStrings];
    int stringCount;

    JavaCall(CallKind kind, jclass cls, jmethodID method)
        : kind(kind), cls(cls), method(method), args(), stringCount(0) {}

    void addString(int position, LuaText text) {
        strings[stringCount] = text;
        stringArgs[stringCount++] = position;
    }
};

// Makes the call's Java strings, each at its argument position; the exception of a string
// that could not be made (null when all were), with the strings made before it left for the
// caller to delete.
jthrowable makeJavaStrings(JNIEnv* env, JavaCall& call, jstring (&javaStrings)[kMostCallStrings]) {
    for (int i = 0; i < call.stringCount; ++i) {
        javaStrings[i] = newJavaString(env, call.strings[i].chars, call.strings[i].length);
        call.args[call.stringArgs[i]].l = javaStrings[i];
        // Only a string that could not be made is null, and its exception is pending.
        if (javaStrings[i] == nullptr) return takeException(env);
    }
    return nullptr;
}

// A call of Java code that is not the bridge's own: it runs apart from the frame, and its
// exception is taken before the lock is taken back.
jobject callApart(JNIEnv* env, StateData* data, const JavaCall& call, jthrowable& exception) {
    ApartFromFrame apart(env, data);
    jobject result = nullptr;
    // Only giving the lock up can leave an exception pending here: the strings' failures
    // were taken before.
    if (!env->ExceptionCheck()) {
        result = env->CallStaticObjectMethodA(call.cls, call.method, call.args);
    }
    exception = takeException(env);
    return result;
}

// Makes the Java strings, calls, and deletes the strings on both paths. The handle
// points at the running coroutine only for the call itself.
jvalue invoke(lua_State* L, JNIEnv* env, StateData* data, JavaCall& call) {
    jstring javaStrings[kMostCallStrings] = {};
    jvalue result{};
    int top = lua_gettop(L);
    forgetJavaException(L, env, data);
    jthrowable exception =
        call.stringCount == 0 ? nullptr : makeJavaStrings(env, call, javaStrings);
    if (exception == nullptr) {
        bool mayFail = data->mayFail;
        HandleSwitch handleSwitch = pointHandleAtRunningThread(L, env, data);
        // The callbacks of VelmoraAPI and a Java function's run are the bridge's own: they
        // answer on this frame's stack. Everything else runs apart from it.
        switch (call.kind) {
            case CallKind::StaticInt:
                result.i = env->CallStaticIntMethodA(call.cls, call.method, call.args);
                exception = takeException(env);
                break;
            case CallKind::StaticObject:
                result.l = callApart(env, data, call, exception);
                break;
        }
        restoreHandle(env, handleSwitch);
        // Other Java threads may have run the state while this one waited in Java; the
        // state runs on this thread again, in the protection it had.
        setRunningEnv(data, env);
        if (data->mayFail != mayFail) data->mayFail = mayFail;
    }
    if (call.stringCount != 0) {
        for (jstring string : javaStrings) {
            if (string != nullptr) env->DeleteLocalRef(string);
        }
    }
    // Only a state with limits can have to end its run.
    if (data->limits != nullptr && runMustEnd(L)) {
        // An end of the run that came while Java worked takes the place of Java's answer.
        if (exception != nullptr) env->DeleteLocalRef(exception);
        lua_settop(L, top);
        endRun(L);
    }
    if (exception != nullptr) {
        // What Java pushed before it failed is no result; the error needs the room.
        lua_settop(L, top);
        raiseJavaException(L, env, exception);
    }
    return result;
}

// Java's count must name values that are on the stack; a count that did not would
// make the interpreter read below the function's frame.
int checkedCount(lua_State* L, jint count) {
    int top = lua_gettop(L);
    if (count < 0 || count > top) {
        lua_pushfstring(L, "Invalid result count from Java: %d (stack height %d)",
                        static_cast<int>(count), top);
        return lua_error(L);
    }
    return count;
}

// The method of the callback; raises when VelmoraAPI lacks it.
jmethodID callbackMethod(lua_State* L, VelmoraCallback callback) {
    jmethodID method = velmora_callback_methods[static_cast<int>(callback)];
    if (method == nullptr) {
        lua_pushfstring(L, "Invalid method org.tarnwickgroup.velmora.VelmoraAPI.%s.",
                        velmora_callbacks[static_cast<int>(callback)].name);
        lua_error(L);
    }
    return method;
}

}  // namespace

void raiseError(lua_State* L, const char* message) {
    lua_pushstring(L, message);
    lua_error(L);
    // lua_error does not return: the C++ build of the interpreter throws.
    __builtin_unreachable();
}

void raiseNoStateIndex(lua_State* L) { raiseError(L, "Impossible to identify luaState id."); }

BridgeEntry enterWithProxy(lua_State* L, const char* notAProxy) {
    int top = lua_gettop(L);
    jint stateIndex = stateIndexOf(L);
    jobject object = proxyObject(L, 1, pushProxyTable(L), notAProxy);
    lua_settop(L, top);
    return {stateIndex, object, requireEnv(L)};
}

void raiseNoEnv(lua_State* L) { raiseError(L, "Invalid JNI Environment."); }

int callVelmora(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex,
                jobject object, LuaText first, LuaText second) {
    JavaCall call(CallKind::StaticInt, velmora_api_class, callbackMethod(L, callback));
    int position = 0;
    call.args[position++].i = stateIndex;
    if (velmora_callbacks[static_cast<int>(callback)].takesObject) call.args[position++].l = object;
    if (first.chars != nullptr) call.addString(position++, first);
    if (second.chars != nullptr) call.addString(position, second);
    return checkedCount(L, invoke(L, env, stateData(L), call).i);
}

int callVelmora(lua_State* L, JNIEnv* env, VelmoraCallback callback, jint stateIndex,
                jobject object, jstring name) {
    JavaCall call(CallKind::StaticInt, velmora_api_class, callbackMethod(L, callback));
    call.args[0].i = stateIndex;
    call.args[1].l = object;
    call.args[2].l = name;
    return checkedCount(L, invoke(L, env, stateData(L), call).i);
}

bool passArguments(lua_State* L, int first, int last, int proxyTable, PassedArguments& passed) {
    int count = last - first + 1;
    if (count < 0 || count > kMostPassedArguments) return false;
    // Only the first `count` arguments are read by invokeMemberWithArguments.
    passed.shape = wire::shapeOf(count);
    for (int i = 0; i < count; ++i) {
        int index = first + i;
        wire::Kind kind;
        DirectValue value = directValue(L, index);
        passed.numbers[i] = value.number;
        passed.objects[i] = nullptr;
        passed.strings[i] = {};
        switch (value.type) {
            case LUA_TNIL:
                kind = wire::kNil;
                break;
            case LUA_TBOOLEAN:
                kind = wire::kBoolean;
                break;
            case LUA_TNUMBER:
                kind = wire::kNumber;
                break;
            case LUA_TSTRING:
                kind = wire::kString;
                passed.strings[i] = value.text;
                break;
            case LUA_TUSERDATA: {
                // A released proxy, or a userdata that is none, takes the stack's way, which
                // reports it.
                if (proxyState(L, index, proxyTable) != ProxyState::Live) return false;
                jobject object = *static_cast<jobject*>(lua_touserdata(L, index));
                kind = object == nullptr ? wire::kNil : wire::kJava;
                passed.objects[i] = object;
                break;
            }
            default:
                return false;
        }
        passed.shape = wire::withKind(passed.shape, i, kind);
    }
    return true;
}

int invokeMemberWithArguments(lua_State* L, StateData* data, JNIEnv* env, jint stateIndex,
                              jobject object, jstring keptName, LuaText name,
                              const PassedArguments& passed, jint member, bool mayBeKept) {
    CallBlock* block = &data->block;
    jobjectArray objects = data->passedObjects;
    int count = wire::countOf(passed.shape);
    for (int i = 0; i < count; ++i) {
        block->numbers[i] = passed.numbers[i];
        jobject value = passed.objects[i];
        if (passed.strings[i].chars != nullptr) {
            jstring string = newJavaString(env, passed.strings[i].chars, passed.strings[i].length);
            if (string == nullptr) {
                jthrowable exception = takeException(env);
                for (int j = 0; j < i; ++j) env->SetObjectArrayElement(objects, j, nullptr);
                raiseJavaException(L, env, exception);
            }
            env->SetObjectArrayElement(objects, i, string);
            env->DeleteLocalRef(string);
        } else if (value != nullptr) {
            env->SetObjectArrayElement(objects, i, value);
        }
    }
    jint answer = wire::kKeptMethodsMissing;
    // The kept call names the state by its runtime, the member by a number that fits beside
    // the shape.
    if (mayBeKept && member > 0 && member <= wire::kMostKeptCallMember &&
        data->runtime != nullptr) {
        JavaCall call(CallKind::StaticInt, velmora_api_class,
                      callbackMethod(L, VelmoraCallback::InvokeKept));
        call.args[0].l = data->runtime.get();
        call.args[1].l = object;
        call.args[2].i = wire::keptCall(passed.shape, member);
        answer = invoke(L, env, data, call).i;
    }
    // Java took nothing of the passed values when it had no methods kept.
    if (answer == wire::kKeptMethodsMissing) {
        JavaCall call(CallKind::StaticInt, velmora_api_class,
                      callbackMethod(L, VelmoraCallback::InvokeMember));
        call.args[0].i = stateIndex;
        call.args[1].l = object;
        if (keptName != nullptr) {
            call.args[2].l = keptName;
        } else {
            call.addString(2, name);
        }
        call.args[3].i = passed.shape;
        call.args[4].i = member;
        answer = invoke(L, env, data, call).i;
    }
    switch (answer) {
        case wire::kAnsweredNumber:
            directPushNumber(L, block->result);
            return 1;
        case wire::kAnsweredBoolean:
            lua_pushboolean(L, block->result != 0);
            return 1;
        case wire::kAnsweredNil:
            lua_pushnil(L);
            return 1;
        default:
            return checkedCount(L, answer);
    }
}

namespace {

// Marks the thread as the one whose Java function runs, for as long as it runs; an error
// raised through the frame restores the outer marks too.
class FunctionCall {
public:
    FunctionCall(StateData* data, lua_State* L)
        : data_(data), outerThread_(data->functionThread), outerYield_(data->yieldThread) {
        data->functionThread = L;
        data->yieldThread = nullptr;
    }
    ~FunctionCall() {
        data_->functionThread = outerThread_;
        data_->yieldThread = outerYield_;
    }
    FunctionCall(const FunctionCall&) = delete;
    FunctionCall& operator=(const FunctionCall&) = delete;

private:
    StateData* data_;
    lua_State* outerThread_;
    lua_State* outerYield_;
};

}  // namespace

int callJavaFunction(lua_State* L, StateData* data, JNIEnv* env, jobject function) {
    jint count;
    bool yields;
    int yieldCount;
    {
        FunctionCall running(data, L);
        // A static call: the method is found once, not in the object's class at every call.
        JavaCall call(CallKind::StaticInt, function_caller_class, java_function_call_method);
        call.args[0].l = function;
        count = invoke(L, env, data, call).i;
        yields = count == wire::kYielding && data->yieldThread == L;
        yieldCount = data->yieldCount;
    }
    // The yield that the function asked for, made here, where the interpreter can raise its
    // own error if the call chain cannot yield after all.
    if (yields) return lua_yield(L, yieldCount);
    return checkedCount(L, count);
}

jstring callAccessRefusal(lua_State* L, JNIEnv* env, jint stateIndex, LuaText name) {
    JavaCall call(CallKind::StaticObject, lua_limits_class, access_refusal_method);
    call.args[0].i = stateIndex;
    call.addString(1, name);
    return static_cast<jstring>(invoke(L, env, stateData(L), call).l);
}

jclass callForName(lua_State* L, JNIEnv* env, LuaText name) {
    if (class_for_name_method == nullptr) raiseError(L, "Invalid method java.lang.Class.forName.");
    JavaCall call(CallKind::StaticObject, java_lang_class, class_for_name_method);
    call.addString(0, name);
    return static_cast<jclass>(invoke(L, env, stateData(L), call).l);
}
