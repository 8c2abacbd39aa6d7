// The exception of the latest failed call from Lua into Java, held for velmora.exception()
// by a block that a userdata in the proxy table owns; the block's finaliser gives the
// reference back. A failure only swaps references, so it allocates nothing in Lua.
#include "bridge/bridge.h"

namespace {

struct KeptException {
    // The block's own address, as in the store of member names: no other userdata holds it.
    const KeptException* self;
    // Set by the finaliser; what the holder took afterwards would never be given back.
    bool released;
    jthrowable exception;  // a global reference, or null
};

KeptException* holderAt(lua_State* L, int index) {
    auto* kept = static_cast<KeptException*>(lua_touserdata(L, index));
    if (kept == nullptr || lua_objlen(L, index) != sizeof(KeptException)) return nullptr;
    return kept->self == kept ? kept : nullptr;
}

// The state's holder, or null before velmora_open or after its finaliser.
KeptException* holderOf(lua_State* L) {
    int proxyTable = pushProxyTable(L);
    KeptException* kept = nullptr;
    if (proxyTable != 0) {
        lua_rawgeti(L, proxyTable, kJavaExceptionSlot);
        kept = holderAt(L, -1);
        lua_settop(L, -2);
    }
    lua_settop(L, -2);
    return kept != nullptr && !kept->released ? kept : nullptr;
}

int releaseException(lua_State* L) {
    KeptException* kept = holderAt(L, 1);
    if (kept == nullptr) return 0;
    JNIEnv* env = requireEnv(L);
    kept->released = true;
    if (kept->exception != nullptr) env->DeleteGlobalRef(kept->exception);
    kept->exception = nullptr;
    return 0;
}

}  // namespace

void keepJavaExceptions(lua_State* L) {
    auto* kept = static_cast<KeptException*>(
        keepFinalisedBlock(L, kJavaExceptionSlot, sizeof(KeptException), guarded<releaseException>,
                           [](lua_State* S, int index) { return holderAt(S, index) != nullptr; }));
    if (kept != nullptr) kept->self = kept;
}

void forgetKeptJavaException(lua_State* L, JNIEnv* env) {
    KeptException* kept = holderOf(L);
    if (kept != nullptr && kept->exception != nullptr) {
        env->DeleteGlobalRef(kept->exception);
        kept->exception = nullptr;
    }
    stateData(L)->javaExceptionKept = false;
}

void keepJavaException(lua_State* L, JNIEnv* env, jthrowable exception) {
    KeptException* kept = holderOf(L);
    if (kept == nullptr) return;
    if (kept->exception != nullptr) env->DeleteGlobalRef(kept->exception);
    kept->exception = static_cast<jthrowable>(env->NewGlobalRef(exception));
    stateData(L)->javaExceptionKept = true;
}

void pushJavaException(lua_State* L) {
    KeptException* kept = holderOf(L);
    if (kept == nullptr || kept->exception == nullptr) {
        lua_pushnil(L);
        return;
    }
    JNIEnv* env = requireEnv(L);
    jobject* block = pushProxyShell(L, ProxyShape::Object);
    // The holder may have changed while the proxy was made: a collection step can run it.
    kept = holderOf(L);
    if (kept != nullptr) *block = env->NewGlobalRef(kept->exception);
}
