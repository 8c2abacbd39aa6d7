// The per-state data and the allocator that holds it: memory accounting and limits, the
// environment record's lifetime, and the set of the state's genuine proxies.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "sandbox/sandbox.h"
#include "velmora.h"

ProxySet::~ProxySet() { std::free(slots); }

namespace {

const char kTombstoneTarget = 0;
const void* const kTombstone = &kTombstoneTarget;

// How far the payload of a userdata lies from the start of its allocation: the same for
// every userdata of the interpreter, learnt when the first state is made.
std::atomic<std::ptrdiff_t> userdataOffset{-1};

// Makes a userdata while no Lua code can run (the state is new) and notes where its
// payload lies in the allocation.
int learnUserdataOffset(lua_State* L) {
    StateData* data = stateData(L);
    data->capturing = true;
    data->lastAllocation = nullptr;
    void* payload = lua_newuserdata(L, sizeof(void*));
    data->capturing = false;
    std::ptrdiff_t offset =
        static_cast<const char*>(payload) - static_cast<const char*>(data->lastAllocation);
    userdataOffset.store(offset, std::memory_order_relaxed);
    return 0;
}

void insert(ProxySet* set, const void* key, ProxyState state, ProxyNote note) {
    std::size_t i = ProxySet::slotOf(key, set->capacity);
    while (set->slots[i].key != nullptr && set->slots[i].key != kTombstone) {
        i = (i + 1) & (set->capacity - 1);
    }
    if (set->slots[i].key == nullptr) ++set->filled;
    set->slots[i] = {key, state, note};
    ++set->live;
}

// Makes room for one more key: doubles the table when it is half full with live keys,
// and sweeps the tombstones out when they fill it.
bool reserve(ProxySet* set) {
    if ((set->filled + 1) * 2 <= set->capacity) return true;
    std::size_t capacity = set->capacity == 0 ? 64 : set->capacity;
    while ((set->live + 1) * 2 > capacity / 2) capacity *= 2;
    auto* slots = static_cast<ProxySet::Slot*>(std::calloc(capacity, sizeof(ProxySet::Slot)));
    if (slots == nullptr) return false;
    ProxySet::Slot* oldSlots = std::exchange(set->slots, slots);
    std::size_t oldCapacity = std::exchange(set->capacity, capacity);
    set->live = 0;
    set->filled = 0;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (oldSlots[i].key != nullptr && oldSlots[i].key != kTombstone) {
            insert(set, oldSlots[i].key, oldSlots[i].state, oldSlots[i].note);
        }
    }
    std::free(oldSlots);
    return true;
}

// A proxy whose memory the collector frees: when its finaliser never ran (a script took
// "__gc" out of its metatable), its reference is given back here.
void forgetProxy(StateData* data, const void* payload) {
    ProxySet::Slot* slot = data->proxies.find(payload);
    if (slot == nullptr) return;
    jobject reference = *static_cast<const jobject*>(payload);
    if (slot->state == ProxyState::Live && reference != nullptr && data->env != nullptr) {
        data->env->DeleteGlobalRef(reference);
    }
    slot->key = kTombstone;
    --data->proxies.live;
}

void forgetBlock(StateData* data, void* block, std::size_t size) {
    if (block == data->recordAllocation) {
        data->record = nullptr;
        data->recordAllocation = nullptr;
    }
    std::ptrdiff_t offset = userdataOffset.load(std::memory_order_relaxed);
    if (offset >= 0 && size == static_cast<std::size_t>(offset) + sizeof(jobject) &&
        data->proxies.live != 0) {
        forgetProxy(data, static_cast<char*>(block) + offset);
    }
}

void* allocate(void* ud, void* block, std::size_t oldSize, std::size_t newSize) {
    auto* data = static_cast<StateData*>(ud);
    if (block == nullptr) oldSize = 0;
    if (newSize == 0) {
        if (block != nullptr) {
            forgetBlock(data, block, oldSize);
            data->used -= oldSize;
            std::free(block);
        }
        return nullptr;
    }
    if (newSize > oldSize && data->mayFail && data->limit != 0 &&
        data->used - oldSize + newSize > data->limit) {
        noteMemoryRefused(data);
        return nullptr;
    }
    if (newSize > oldSize && data->limits != nullptr &&
        !chargeAllocation(data, newSize - oldSize)) {
        return nullptr;
    }
    void* grown = std::realloc(block, newSize);
    if (grown == nullptr) return nullptr;
    data->used = data->used - oldSize + newSize;
    if (data->capturing && block == nullptr) data->lastAllocation = grown;
    return grown;
}

int panic(lua_State* L) {
    const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?";
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", message);
    return 0;
}

}  // namespace

lua_State* newState() {
    auto* data = new (std::nothrow) StateData();
    if (data == nullptr) return nullptr;
    lua_State* L = lua_newstate(allocate, data);
    if (L == nullptr) {
        delete data;
        return nullptr;
    }
    lua_atpanic(L, panic);
    data->main = L;
    if (userdataOffset.load(std::memory_order_relaxed) < 0 &&
        lua_cpcall(L, learnUserdataOffset, nullptr) != 0) {
        lua_close(L);
        delete data;
        return nullptr;
    }
    return L;
}

void deleteStateData(StateData* data) { delete data; }

void* userdataAllocation(void* payload) {
    return static_cast<char*>(payload) - userdataOffset.load(std::memory_order_relaxed);
}

bool registerProxy(StateData* data, void* payload) {
    if (!reserve(&data->proxies)) return false;
    insert(&data->proxies, payload, ProxyState::Live, ProxyNote{});
    return true;
}

void markProxyReleased(StateData* data, const void* payload) {
    if (ProxySet::Slot* slot = data->proxies.find(payload)) slot->state = ProxyState::Released;
}

void setProxyNote(StateData* data, const void* payload, ProxyNote note) {
    if (ProxySet::Slot* slot = data->proxies.find(payload)) slot->note = note;
}
