// Java strings of the member names that scripts look up. Making a Java string costs
// about as much as the call into Java that needs it, and a script uses the same few
// names over and over, so each state keeps the last ones it used, in a block owned by
// a userdata in its proxy table; the block's finaliser gives the references back.
#include <cstdint>
#include <cstring>

#include "bridge/bridge.h"

namespace {

constexpr int kSlotCount = 64;
constexpr std::size_t kLongestName = 31;

struct KeptName {
    jstring string;  // a global reference, or null for an empty slot
    unsigned char length;
    char text[kLongestName];
};

struct NameCache {
    // The block's own address: no userdata but one made here holds it, which keeps
    // the finaliser and the lookups off a userdata that a script dressed as a cache.
    const NameCache* self;
    // Set by the finaliser. A finaliser that lua_close runs later may still call Java,
    // and what the cache took then would never be given back, so it keeps no more.
    bool released;
    KeptName slots[kSlotCount];
};

NameCache* cacheAt(lua_State* L, int index) {
    // A light userdata has a pointer but no length.
    auto* cache = static_cast<NameCache*>(lua_touserdata(L, index));
    if (cache == nullptr || lua_objlen(L, index) != sizeof(NameCache)) return nullptr;
    return cache->self == cache ? cache : nullptr;
}

int releaseNames(lua_State* L) {
    NameCache* cache = cacheAt(L, 1);
    if (cache == nullptr) return 0;
    JNIEnv* env = requireEnv(L);
    cache->released = true;
    for (KeptName& slot : cache->slots) {
        if (slot.string != nullptr) env->DeleteGlobalRef(slot.string);
        slot.string = nullptr;
    }
    return 0;
}

// The same Lua string stays at one address while it lives, so its address picks the
// slot; the text decides whether the slot holds it.
KeptName& slotFor(NameCache* cache, const char* name) {
    auto address = reinterpret_cast<std::uintptr_t>(name);
    return cache->slots[((address >> 4) ^ (address >> 10)) % kSlotCount];
}

}  // namespace

void keepJavaNames(lua_State* L) {
    auto* cache = static_cast<NameCache*>(
        keepFinalisedBlock(L, kJavaNamesSlot, sizeof(NameCache), guarded<releaseNames>,
                           [](lua_State* S, int index) { return cacheAt(S, index) != nullptr; }));
    if (cache != nullptr) cache->self = cache;
}

jstring keptJavaName(lua_State* L, JNIEnv* env, int proxyTable, LuaText text) {
    const char* name = text.chars;
    std::size_t length = text.length;
    if (!keepMemberNames() || name == nullptr || length > kLongestName || proxyTable == 0) {
        return nullptr;
    }
    lua_rawgeti(L, proxyTable, kJavaNamesSlot);
    NameCache* cache = cacheAt(L, -1);
    lua_settop(L, -2);
    if (cache == nullptr || cache->released) return nullptr;
    KeptName& slot = slotFor(cache, name);
    if (slot.string != nullptr && slot.length == length &&
        std::memcmp(slot.text, name, length) == 0) {
        return slot.string;
    }
    jstring local = newJavaString(env, name, length);
    if (local == nullptr) {
        // The caller makes the string again and reports the failure.
        env->ExceptionClear();
        return nullptr;
    }
    auto global = static_cast<jstring>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) return nullptr;
    if (slot.string != nullptr) env->DeleteGlobalRef(slot.string);
    slot.string = global;
    slot.length = static_cast<unsigned char>(length);
    std::memcpy(slot.text, name, length);
    return global;
}
