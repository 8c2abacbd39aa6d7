// The JNI references that the library keeps: found once per process, held by global
// references, never released. Every lookup result is checked. Two groups, two rules: the
// core's references (the handle class, LuaException) are bound by the first _open, and a
// failure there leaves the Java exception pending for the caller; the bridge's are bound by
// the first velmora_open, and a class or method of them that is missing ends the process
// with one line on standard error, while a lookup that fails for another reason (a Java
// stack too deep for class loading) leaves its exception pending and is tried again by the
// next velmora_open. A missing VelmoraAPI callback stays unbound and is reported to the
// script that needs it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/bridge.h"
#include "sandbox/sandbox.h"
#include "velmora.h"

jclass cptr_class = nullptr;
jfieldID cptr_peer_field = nullptr;
jclass lua_exception_class = nullptr;
jmethodID lua_exception_constructor = nullptr;
jfieldID lua_exception_error_value_field = nullptr;
bool plain_protocol = false;

namespace {
// The Java VM, known from the first _open on.
std::atomic<JavaVM*> java_vm{nullptr};
}  // namespace

JNIEnv* attachedEnv() {
    JavaVM* vm = java_vm.load(std::memory_order_acquire);
    void* env = nullptr;
    if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

jclass velmora_api_class = nullptr;
jclass java_function_class = nullptr;
jmethodID java_function_method = nullptr;
jclass function_caller_class = nullptr;
jmethodID java_function_call_method = nullptr;
jclass throwable_class = nullptr;
jmethodID get_message_method = nullptr;
jmethodID throwable_to_string_method = nullptr;
jclass java_lang_class = nullptr;
jmethodID class_for_name_method = nullptr;
jmethodID lock_suspend_apart_method = nullptr;
jmethodID lock_resume_apart_method = nullptr;

jclass lua_limits_class = nullptr;
jmethodID access_refusal_method = nullptr;

const VelmoraCallbackTarget velmora_callbacks[kVelmoraCallbackCount] = {
    {"checkField", "(ILjava/lang/Object;Ljava/lang/String;)I", true},
    {"objectIndex", "(ILjava/lang/Object;Ljava/lang/String;)I", true},
    {"classIndex", "(ILjava/lang/Class;Ljava/lang/String;)I", true},
    {"javaNewInstance", "(ILjava/lang/String;)I", false},
    {"javaNew", "(ILjava/lang/Class;)I", true},
    {"javaLoadLib", "(ILjava/lang/String;Ljava/lang/String;)I", false},
    {"createProxyObject", "(ILjava/lang/String;)I", false},
    {"checkIndex", "(ILjava/lang/Object;)I", true},
    {"setField", "(ILjava/lang/Object;Ljava/lang/String;)I", true},
    {"setIndex", "(ILjava/lang/Object;)I", true},
    {"objectToString", "(ILjava/lang/Object;)I", true},
    {"length", "(ILjava/lang/Object;)I", true},
    {"iterate", "(ILjava/lang/Object;)I", true},
    {"instanceOf", "(ILjava/lang/Object;)I", true},
    {"invokeMember", "(ILjava/lang/Object;Ljava/lang/String;II)I", true},
    {"invokeKept", "(Lorg/tarnwickgroup/velmora/StateRuntime;Ljava/lang/Object;I)I", true},
};
jmethodID velmora_callback_methods[kVelmoraCallbackCount] = {};

namespace {

// States may be opened on several threads at once: each group is bound under its lock and
// read without one once its flag is set.
std::mutex bindingCore;
std::atomic<bool> coreBound{false};
std::mutex bindingBridge;
std::atomic<bool> bridgeBound{false};
std::mutex bindingLimits;
std::atomic<bool> limitsBound{false};

// A global reference to the class, or null with the Java exception pending.
jclass globalClass(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (local == nullptr) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

bool bindCore(JNIEnv* env) {
    jclass cptr = globalClass(env, "org/tarnwickgroup/velmora/CPtr");
    jfieldID peer = cptr == nullptr ? nullptr : env->GetFieldID(cptr, "peer", "J");
    jclass exception =
        peer == nullptr ? nullptr : globalClass(env, "org/tarnwickgroup/velmora/LuaException");
    jmethodID constructor = exception == nullptr
                                ? nullptr
                                : env->GetMethodID(exception, "<init>", "(Ljava/lang/String;I)V");
    jfieldID errorValue =
        constructor == nullptr ? nullptr : env->GetFieldID(exception, "errorValue", "J");
    // Reading the field initialises Wire, which reads the property once; a value it refuses
    // fails the _open with its exception.
    LocalRef<jclass> wire(
        env, errorValue == nullptr ? nullptr : env->FindClass("org/tarnwickgroup/velmora/Wire"));
    jfieldID plain =
        wire.get() == nullptr ? nullptr : env->GetStaticFieldID(wire.get(), "PLAIN_PROTOCOL", "Z");
    jboolean plainProtocol =
        plain == nullptr ? JNI_FALSE : env->GetStaticBooleanField(wire.get(), plain);
    if (plain == nullptr || env->ExceptionCheck()) {
        if (cptr != nullptr) env->DeleteGlobalRef(cptr);
        if (exception != nullptr) env->DeleteGlobalRef(exception);
        return false;
    }
    plain_protocol = plainProtocol == JNI_TRUE;
    cptr_class = cptr;
    cptr_peer_field = peer;
    lua_exception_class = exception;
    lua_exception_constructor = constructor;
    lua_exception_error_value_field = errorValue;
    return true;
}

// Without these classes no script can reach Java: the process ends. _Exit, not exit: the
// Java VM's threads go on running while exit would run static destructors and handlers of
// every library under them.
[[noreturn]] void failBinding(const char* line) {
    std::fwrite(line, 1, std::strlen(line), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// A lookup that failed because a class or method is missing (a LinkageError) ends the
// process; one that failed for another reason keeps its exception pending.
bool lookupFailed(JNIEnv* env, const char* line) {
    jthrowable pending = env->ExceptionOccurred();
    if (pending == nullptr) failBinding(line);
    env->ExceptionClear();
    jclass linkageError = env->FindClass("java/lang/LinkageError");
    bool missing = linkageError != nullptr && env->IsInstanceOf(pending, linkageError);
    if (linkageError == nullptr) env->ExceptionClear();
    if (missing) failBinding(line);
    env->DeleteLocalRef(linkageError);
    env->Throw(pending);
    env->DeleteLocalRef(pending);
    return false;
}

bool holdClass(JNIEnv* env, jclass& held, const char* name, const char* notFound,
               const char* notHeld) {
    if (held != nullptr) return true;
    jclass local = env->FindClass(name);
    if (local == nullptr) return lookupFailed(env, notFound);
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) failBinding(notHeld);
    held = global;
    return true;
}

bool findMethod(JNIEnv* env, jmethodID& found, jclass cls, const char* name, const char* signature,
                const char* notFound) {
    if (found != nullptr) return true;
    jmethodID method = env->GetMethodID(cls, name, signature);
    if (method == nullptr) return lookupFailed(env, notFound);
    found = method;
    return true;
}

bool findStaticMethod(JNIEnv* env, jmethodID& found, jclass cls, const char* name,
                      const char* signature, const char* notFound) {
    if (found != nullptr) return true;
    jmethodID method = env->GetStaticMethodID(cls, name, signature);
    if (method == nullptr) return lookupFailed(env, notFound);
    found = method;
    return true;
}

// Binds each reference that is still unbound, in order.
bool bindBridge(JNIEnv* env) {
    if (!holdClass(env, velmora_api_class, "org/tarnwickgroup/velmora/VelmoraAPI",
                   "Could not find VelmoraAPI class\n", "Could not bind to VelmoraAPI class\n") ||
        !holdClass(env, java_function_class, "org/tarnwickgroup/velmora/JavaFunction",
                   "Could not find JavaFunction interface\n",
                   "Could not bind to JavaFunction interface\n") ||
        !findMethod(env, java_function_method, java_function_class, "execute", "()I",
                    "Could not find <execute> method in JavaFunction\n") ||
        !holdClass(env, function_caller_class,
                   "org/tarnwickgroup/velmora/LuaState$UnlockingFunction",
                   "Could not find LuaState.UnlockingFunction class\n",
                   "Could not bind to LuaState.UnlockingFunction class\n") ||
        !findStaticMethod(env, java_function_call_method, function_caller_class, "call",
                          "(Lorg/tarnwickgroup/velmora/JavaFunction;)I",
                          "Could not find <call> method in LuaState.UnlockingFunction\n") ||
        !holdClass(env, throwable_class, "java/lang/Throwable",
                   "Error. Couldn't bind java class java.lang.Throwable\n",
                   "Error. Couldn't bind java class java.lang.Throwable\n") ||
        !findMethod(env, get_message_method, throwable_class, "getMessage", "()Ljava/lang/String;",
                    "Could not find <getMessage> method in java.lang.Throwable\n") ||
        !findMethod(env, throwable_to_string_method, throwable_class, "toString",
                    "()Ljava/lang/String;",
                    "Could not find <toString> method in java.lang.Throwable\n") ||
        !holdClass(env, java_lang_class, "java/lang/Class",
                   "Error. Coundn't bind java class java.lang.Class\n",
                   "Error. Coundn't bind java class java.lang.Class\n")) {
        return false;
    }
    for (int i = 0; i < kVelmoraCallbackCount; ++i) {
        if (velmora_callback_methods[i] != nullptr) continue;
        velmora_callback_methods[i] = env->GetStaticMethodID(
            velmora_api_class, velmora_callbacks[i].name, velmora_callbacks[i].signature);
        if (velmora_callback_methods[i] == nullptr) env->ExceptionClear();
    }
    if (class_for_name_method == nullptr) {
        class_for_name_method = env->GetStaticMethodID(java_lang_class, "forName",
                                                       "(Ljava/lang/String;)Ljava/lang/Class;");
        if (class_for_name_method == nullptr) env->ExceptionClear();
    }
    return true;
}

}  // namespace

bool bindCoreReferences(JNIEnv* env) {
    if (coreBound.load(std::memory_order_acquire)) return true;
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK) return false;
    java_vm.store(vm, std::memory_order_release);
    std::lock_guard<std::mutex> lock(bindingCore);
    if (coreBound.load(std::memory_order_relaxed)) return true;
    if (!bindCore(env)) return false;
    coreBound.store(true, std::memory_order_release);
    return true;
}

bool bindLimitsReferences(JNIEnv* env, jclass limitsClass) {
    if (limitsBound.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(bindingLimits);
    if (limitsBound.load(std::memory_order_relaxed)) return true;
    jmethodID method =
        env->GetStaticMethodID(limitsClass, "refusal", "(ILjava/lang/String;)Ljava/lang/String;");
    if (method == nullptr) return false;
    auto global = static_cast<jclass>(env->NewGlobalRef(limitsClass));
    if (global == nullptr) return false;
    lua_limits_class = global;
    access_refusal_method = method;
    limitsBound.store(true, std::memory_order_release);
    return true;
}

bool bindBridgeReferences(JNIEnv* env) {
    if (bridgeBound.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(bindingBridge);
    if (bridgeBound.load(std::memory_order_relaxed)) return true;
    if (!bindBridge(env)) return false;
    bridgeBound.store(true, std::memory_order_release);
    return true;
}
