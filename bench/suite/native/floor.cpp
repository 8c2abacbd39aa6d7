// The least that a bridge of Velmora's design does per crossing, with none of Velmora's code:
// proxies are userdata holding a global reference, whose metatable's __index C function finds
// a member in a table of the class (a method's closure, or a field's number); the method
// closure checks its proxy, passes the numbers through a block of C memory that Java views as
// a direct buffer, and makes one CallStaticIntMethodA upcall, in which Java gives the state's
// lock up around the method. Natives called from Java read the state's address from a handle
// object; the Java side takes the lock around them. Enough to time it, not a bridge: errors
// end as short Lua errors or Java exceptions.
#include <jni.h>

#include <cstdlib>
#include <lua.hpp>

#include "org_tarnwickgroup_velmora_bench_suite_Floor.h"

namespace {

constexpr int kMostArguments = 2;
constexpr int kAnswerSlot = kMostArguments;

// What the state keeps for the closures: found through their upvalue.
struct FloorData {
    jint index;   // the Java side's number of the state
    JNIEnv* env;  // of the thread that runs Lua now
    double block[kMostArguments + 1];
    jfieldID field;
};

jclass floorClass;
jmethodID invokeMember;
jmethodID callFunction;
jfieldID handlePeer;

lua_State* stateOf(JNIEnv* env, jobject handle) {
    return reinterpret_cast<lua_State*>(env->GetLongField(handle, handlePeer));
}

FloorData* dataOf(lua_State* L) {
    void* data;
    lua_getallocf(L, &data);
    return static_cast<FloorData*>(data);
}

void* allocate(void*, void* block, size_t, size_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

// Raises a Java exception that the upcall left as a Lua error.
void raisePending(lua_State* L, JNIEnv* env) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        luaL_error(L, "Java exception in the upcall");
    }
}

// The object of the proxy at the index, checked against the metatable at another.
jobject proxyAt(lua_State* L, int index, int metatable) {
    auto* object = static_cast<jobject*>(lua_touserdata(L, index));
    if (object == nullptr || !lua_getmetatable(L, index) || !lua_rawequal(L, -1, metatable)) {
        luaL_error(L, "not a proxy");
    }
    lua_pop(L, 1);
    return *object;
}

// A method's closure: upvalues the state's data, the member's number, the proxies' metatable.
int callMethod(lua_State* L) {
    auto* data = static_cast<FloorData*>(lua_touserdata(L, lua_upvalueindex(1)));
    jobject receiver = proxyAt(L, 1, lua_upvalueindex(3));
    int arguments = lua_gettop(L) - 1;
    if (arguments > kMostArguments) luaL_error(L, "too many arguments");
    for (int i = 0; i < arguments; ++i) {
        data->block[i] = luaL_checknumber(L, i + 2);
    }
    jvalue args[3];
    args[0].i = data->index;
    args[1].i = static_cast<jint>(lua_tointeger(L, lua_upvalueindex(2)));
    args[2].l = receiver;
    JNIEnv* env = data->env;
    jint results = env->CallStaticIntMethodA(floorClass, invokeMember, args);
    // Another thread may have run Lua while the lock was given up.
    data->env = env;
    raisePending(L, env);
    lua_pushnumber(L, data->block[kAnswerSlot]);
    return results;
}

// __index: upvalues the class's members, the state's data, the proxies' metatable.
int indexProxy(lua_State* L) {
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    if (lua_isfunction(L, -1)) return 1;
    if (!lua_isnumber(L, -1)) return luaL_error(L, "no member %s", lua_tostring(L, 2));
    auto* data = static_cast<FloorData*>(lua_touserdata(L, lua_upvalueindex(2)));
    jobject object = proxyAt(L, 1, lua_upvalueindex(3));
    lua_pushnumber(L, data->env->GetIntField(object, data->field));
    return 1;
}

// A Java function: upvalues the state's data and the function's number. Java gives the lock up
// and its calls on the state take it back, each as a native.
int callJavaFunction(lua_State* L) {
    auto* data = static_cast<FloorData*>(lua_touserdata(L, lua_upvalueindex(1)));
    jvalue args[2];
    args[0].i = data->index;
    args[1].i = static_cast<jint>(lua_tointeger(L, lua_upvalueindex(2)));
    JNIEnv* env = data->env;
    jint results = env->CallStaticIntMethodA(floorClass, callFunction, args);
    data->env = env;
    raisePending(L, env);
    return results;
}

int closeProxy(lua_State* L) {
    dataOf(L)->env->DeleteGlobalRef(*static_cast<jobject*>(lua_touserdata(L, 1)));
    return 0;
}

// Leaves a metatable whose __index finds the members of the table below it; pops the table.
void makeMetatable(lua_State* L, FloorData* data) {
    lua_newtable(L);
    lua_insert(L, -2);
    lua_pushlightuserdata(L, data);
    lua_pushvalue(L, -3);
    lua_pushcclosure(L, indexProxy, 3);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, closeProxy);
    lua_setfield(L, -2, "__gc");
}

// Sets members[name] to a method closure of the member's number; the metatable is on top.
void addMethod(lua_State* L, FloorData* data, const char* name, int member) {
    lua_getfield(L, -1, "__index");
    lua_getupvalue(L, -1, 1);
    lua_pushlightuserdata(L, data);
    lua_pushinteger(L, member);
    lua_pushvalue(L, -5);
    lua_pushcclosure(L, callMethod, 3);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
}

void pushProxy(lua_State* L, JNIEnv* env, jobject object, int metatable) {
    auto* slot = static_cast<jobject*>(lua_newuserdata(L, sizeof(jobject)));
    *slot = env->NewGlobalRef(object);
    lua_pushvalue(L, metatable);
    lua_setmetatable(L, -2);
}

void throwLuaError(JNIEnv* env, lua_State* L) {
    jclass error = env->FindClass("java/lang/IllegalStateException");
    if (error != nullptr) env->ThrowNew(error, lua_tostring(L, -1));
    lua_pop(L, 1);
}

}  // namespace

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_init(JNIEnv* env,
                                                                             jclass cls,
                                                                             jclass handle) {
    floorClass = static_cast<jclass>(env->NewGlobalRef(cls));
    invokeMember = env->GetStaticMethodID(cls, "invokeMember", "(IILjava/lang/Object;)I");
    callFunction = env->GetStaticMethodID(cls, "callFunction", "(II)I");
    handlePeer = env->GetFieldID(handle, "peer", "J");
}

// A state that has run the script with the proxy of the target, the Java function and the
// proxy of a class with one static method as its arguments (o, f, Math), each member numbered
// as the Java side numbers them.
JNIEXPORT jlong JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_open(JNIEnv* env, jclass,
                                                                              jint index,
                                                                              jobject target,
                                                                              jstring script) {
    auto* data = new FloorData{index, env, {}, nullptr};
    data->field = env->GetFieldID(env->GetObjectClass(target), "field", "I");
    lua_State* L = lua_newstate(allocate, data);
    luaL_openlibs(L);
    lua_newtable(L);
    lua_pushinteger(L, 0);
    lua_setfield(L, -2, "field");
    makeMetatable(L, data);
    addMethod(L, data, "inc", 0);
    int objects = lua_gettop(L);
    lua_newtable(L);
    makeMetatable(L, data);
    addMethod(L, data, "max", 1);
    int classes = lua_gettop(L);
    const char* chars = env->GetStringUTFChars(script, nullptr);
    int status = luaL_loadstring(L, chars);
    env->ReleaseStringUTFChars(script, chars);
    if (status != 0) {
        throwLuaError(env, L);
        return reinterpret_cast<jlong>(L);
    }
    pushProxy(L, env, target, objects);
    lua_pushlightuserdata(L, data);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, callJavaFunction, 2);
    pushProxy(L, env, nullptr, classes);
    if (lua_pcall(L, 3, 0, 0) != 0) throwLuaError(env, L);
    lua_settop(L, 0);
    return reinterpret_cast<jlong>(L);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_close(JNIEnv* env, jclass,
                                                                              jobject handle) {
    lua_State* L = stateOf(env, handle);
    FloorData* data = dataOf(L);
    data->env = env;
    lua_close(L);
    delete data;
}

JNIEXPORT jobject JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_block(JNIEnv* env,
                                                                                 jclass,
                                                                                 jobject handle) {
    return env->NewDirectByteBuffer(dataOf(stateOf(env, handle))->block, sizeof(FloorData::block));
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_ref(JNIEnv* env, jclass,
                                                                            jobject handle,
                                                                            jstring name) {
    lua_State* L = stateOf(env, handle);
    const char* chars = env->GetStringUTFChars(name, nullptr);
    lua_getglobal(L, chars);
    env->ReleaseStringUTFChars(name, chars);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// The one-native call from Java: the function that Java holds, one number in and out.
JNIEXPORT jdouble JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_call(JNIEnv* env, jclass,
                                                                                jobject handle,
                                                                                jint ref,
                                                                                jdouble x) {
    lua_State* L = stateOf(env, handle);
    dataOf(L)->env = env;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushnumber(L, x);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        throwLuaError(env, L);
        return 0;
    }
    double result = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return result;
}

// Plain natives: the handle read and one Lua call each.
JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_getTop(JNIEnv* env, jclass,
                                                                               jobject handle) {
    return lua_gettop(stateOf(env, handle));
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_setTop(JNIEnv* env, jclass,
                                                                               jobject handle,
                                                                               jint top) {
    lua_settop(stateOf(env, handle), top);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_getGlobal(JNIEnv* env,
                                                                                  jclass,
                                                                                  jobject handle,
                                                                                  jstring name) {
    lua_State* L = stateOf(env, handle);
    char chars[64];
    jsize bytes = env->GetStringUTFLength(name);
    if (bytes >= static_cast<jsize>(sizeof chars)) return;
    env->GetStringUTFRegion(name, 0, env->GetStringLength(name), chars);
    chars[bytes] = '\0';
    lua_getglobal(L, chars);
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_pushNumber(JNIEnv* env,
                                                                                   jclass,
                                                                                   jobject handle,
                                                                                   jdouble number) {
    lua_pushnumber(stateOf(env, handle), number);
}

JNIEXPORT jdouble JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_toNumber(JNIEnv* env,
                                                                                    jclass,
                                                                                    jobject handle,
                                                                                    jint index) {
    return lua_tonumber(stateOf(env, handle), index);
}

JNIEXPORT jint JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Floor_pcall(JNIEnv* env, jclass,
                                                                              jobject handle,
                                                                              jint arguments,
                                                                              jint results) {
    lua_State* L = stateOf(env, handle);
    dataOf(L)->env = env;
    return lua_pcall(L, arguments, results, 0);
}
