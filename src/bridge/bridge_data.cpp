// What the bridge keeps for a state in C++ memory that the state's data owns, out of the
// reach of scripts: what the state has learnt of the members of the classes that its scripts
// use. Whether a name of a class is a field does not change while the class lives, and the
// state's access policy does not change either, so once Java has answered for a class and a
// name the bridge answers the next lookups itself: a method lookup calls no Java at all, and
// a field of a primitive type or String is read through its field ID. The proxies note their
// class's record, so a lookup finds it in one step.
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/bridge.h"

// The state holds its classes by weak references: a class whose loader is let go may be
// unloaded while the state lives. A lookup comes through a proxy, whose object holds its
// class, so the class of any lookup is alive.
struct MemberClass {
    jclass cls;  // a weak global reference
    MemberView view;
    // The keys view the names, which the deque never moves.
    std::deque<std::string> names;
    std::unordered_map<std::string_view, Member> members;
    // The name found last (a view of the kept name), and its member.
    std::string_view lastKey;
    const Member* lastFound = nullptr;
};

namespace {

// The note of a proxy whose object was found to be a JavaFunction, which its class cannot stop
// being.
const char kJavaFunctionNote = 0;

// Beyond these, lookups go to Java as they would without the cache.
constexpr std::size_t kMostClasses = 512;
constexpr std::size_t kMostMembersPerClass = 1024;

// A field that Java offered to let C read, during the callback that is answering.
struct FieldOffer {
    bool offered = false;
    FieldType type = FieldType::ViaJava;
    jfieldID field = nullptr;
    jclass holder = nullptr;  // a weak global reference, for a static field
};

struct BridgeData final : StateExtension {
    std::vector<std::unique_ptr<MemberClass>> classes;
    FieldOffer offer;
    bool hasKeptException = false;

    void release(JNIEnv* env) override {
        for (auto& members : classes) {
            env->DeleteWeakGlobalRef(members->cls);
            for (auto& entry : members->members) {
                if (entry.second.holder != nullptr) env->DeleteWeakGlobalRef(entry.second.holder);
            }
        }
        classes.clear();
        dropOffer(env);
    }

    void dropOffer(JNIEnv* env) {
        if (offer.holder != nullptr) env->DeleteWeakGlobalRef(offer.holder);
        offer = FieldOffer{};
    }
};

BridgeData* cacheOf(StateData* data) {
    if (data->bridge == nullptr) data->bridge = new (std::nothrow) BridgeData();
    return static_cast<BridgeData*>(data->bridge);
}

MemberClass* findClass(JNIEnv* env, BridgeData* cache, jclass cls, MemberView view) {
    for (auto& members : cache->classes) {
        if (members->view == view && env->IsSameObject(members->cls, cls)) return members.get();
    }
    if (cache->classes.size() >= kMostClasses) return nullptr;
    auto global = static_cast<jclass>(env->NewWeakGlobalRef(cls));
    if (global == nullptr) return nullptr;
    try {
        cache->classes.push_back(std::unique_ptr<MemberClass>(new MemberClass{global, view, {}, {}, {}, nullptr}));
    } catch (const std::bad_alloc&) {
        env->DeleteWeakGlobalRef(global);
        return nullptr;
    }
    return cache->classes.back().get();
}

}  // namespace

MemberClass* memberClassOf(lua_State* L, StateData* data, JNIEnv* env, int proxyIndex,
                           jobject object, bool classProxy, void* note) {
    if (!learnMembers() || object == nullptr) return nullptr;
    const void* payload = lua_touserdata(L, proxyIndex);
    auto* noted = note == &kJavaFunctionNote ? nullptr : static_cast<MemberClass*>(note);
    if (noted != nullptr && (noted->view == MemberView::ClassProxy) == classProxy) return noted;
    BridgeData* cache = cacheOf(data);
    if (cache == nullptr) return nullptr;
    MemberClass* members;
    if (classProxy) {
        members = findClass(env, cache, static_cast<jclass>(object), MemberView::ClassProxy);
    } else if (isInstance(env, object, java_lang_class)) {
        members = findClass(env, cache, static_cast<jclass>(object), MemberView::ClassObject);
    } else {
        LocalRef<jclass> cls(env, env->GetObjectClass(object));
        members = findClass(env, cache, cls.get(), MemberView::Instance);
    }
    if (members != nullptr) setProxyNote(data, payload, members);
    return members;
}

bool isJavaFunctionProxy(lua_State* L, StateData* data, JNIEnv* env, int proxyIndex,
                         jobject object, void* note) {
    if (note == &kJavaFunctionNote) return true;
    if (!isInstance(env, object, java_function_class)) return false;
    if (!noteJavaFunctions()) return true;
    setProxyNote(data, lua_touserdata(L, proxyIndex), const_cast<char*>(&kJavaFunctionNote));
    return true;
}

const Member* findMember(MemberClass* members, LuaText name) {
    if (members == nullptr || name.chars == nullptr) return nullptr;
    // A loop reads one name over and over: the name found last is compared before any hashing.
    std::string_view key(name.chars, name.length);
    if (members->lastFound != nullptr && key == members->lastKey) return members->lastFound;
    auto found = members->members.find(key);
    if (found == members->members.end()) return nullptr;
    members->lastKey = found->first;
    members->lastFound = &found->second;
    return &found->second;
}

void clearFieldOffer(lua_State* L) {
    StateData* data = stateData(L);
    if (data->bridge == nullptr) return;
    BridgeData* cache = cacheOf(data);
    if (cache->offer.offered) cache->dropOffer(data->env);
}

void learnMember(lua_State* L, MemberClass* members, LuaText name, MemberKind kind) {
    StateData* data = stateData(L);
    BridgeData* cache = cacheOf(data);
    if (members == nullptr || cache == nullptr || name.chars == nullptr) return;
    Member member{kind, FieldType::ViaJava, nullptr, nullptr};
    if (kind == MemberKind::Field && cache->offer.offered) {
        member.type = cache->offer.type;
        member.field = cache->offer.field;
        member.holder = cache->offer.holder;
        cache->offer.holder = nullptr;
    }
    cache->dropOffer(data->env);
    std::string_view key(name.chars, name.length);
    auto found = members->members.find(key);
    if (found != members->members.end()) {
        // A class proxy learns more of a name that an object proxy of the Class saw.
        if (found->second.holder != nullptr) data->env->DeleteWeakGlobalRef(found->second.holder);
        found->second = member;
        return;
    }
    if (members->members.size() >= kMostMembersPerClass) {
        if (member.holder != nullptr) data->env->DeleteWeakGlobalRef(member.holder);
        return;
    }
    try {
        members->names.emplace_back(key);
        members->members.emplace(std::string_view(members->names.back()), member);
    } catch (const std::bad_alloc&) {
        // Learning is an optimisation: without memory the lookup asks Java next time too.
        if (member.holder != nullptr) data->env->DeleteWeakGlobalRef(member.holder);
    }
}

namespace {

// A static field's value from its class, an instance field's from the object.
template <typename T>
T readField(JNIEnv* env, jclass holder, jobject object, jfieldID field,
            T (JNIEnv::*getStatic)(jclass, jfieldID), T (JNIEnv::*get)(jobject, jfieldID)) {
    return holder != nullptr ? (env->*getStatic)(holder, field) : (env->*get)(object, field);
}

}  // namespace

int pushFieldValue(lua_State* L, JNIEnv* env, const Member& member, jobject object) {
    // The declaring class of a static field is a superclass of the proxy's class, or the class
    // itself, so it is alive; JNI takes it as a strong reference.
    LocalRef<jclass> strongHolder(
        env, member.holder == nullptr ? nullptr : static_cast<jclass>(env->NewLocalRef(member.holder)));
    jclass holder = strongHolder.get();
    if (member.holder != nullptr && holder == nullptr) raiseError(L, "the field's class is gone");
    jfieldID field = member.field;
    switch (member.type) {
        case FieldType::Boolean:
            lua_pushboolean(L, readField(env, holder, object, field, &JNIEnv::GetStaticBooleanField,
                                         &JNIEnv::GetBooleanField));
            break;
        case FieldType::Byte:
            lua_pushnumber(L, readField(env, holder, object, field, &JNIEnv::GetStaticByteField,
                                        &JNIEnv::GetByteField));
            break;
        case FieldType::Char:
            lua_pushnumber(L, readField(env, holder, object, field, &JNIEnv::GetStaticCharField,
                                        &JNIEnv::GetCharField));
            break;
        case FieldType::Short:
            lua_pushnumber(L, readField(env, holder, object, field, &JNIEnv::GetStaticShortField,
                                        &JNIEnv::GetShortField));
            break;
        case FieldType::Int:
            lua_pushnumber(L, readField(env, holder, object, field, &JNIEnv::GetStaticIntField,
                                        &JNIEnv::GetIntField));
            break;
        case FieldType::Long:
            lua_pushnumber(L, static_cast<lua_Number>(readField(env, holder, object, field,
                                                                &JNIEnv::GetStaticLongField,
                                                                &JNIEnv::GetLongField)));
            break;
        case FieldType::Float:
            lua_pushnumber(L, readField(env, holder, object, field, &JNIEnv::GetStaticFloatField,
                                        &JNIEnv::GetFloatField));
            break;
        case FieldType::Double:
            lua_pushnumber(L, readField(env, holder, object, field, &JNIEnv::GetStaticDoubleField,
                                        &JNIEnv::GetDoubleField));
            break;
        case FieldType::String: {
            LocalRef<jstring> text(env, static_cast<jstring>(readField(
                                            env, holder, object, field, &JNIEnv::GetStaticObjectField,
                                            &JNIEnv::GetObjectField)));
            if (text.get() == nullptr) {
                lua_pushnil(L);
                break;
            }
            UtfChars chars(env, text.get());
            if (chars.get() == nullptr) {
                env->ExceptionClear();
                raiseError(L, "not enough memory");
            }
            lua_pushlstring(L, chars.get(), chars.size());
            break;
        }
        case FieldType::ViaJava:
            raiseError(L, "the field is read through Java");
    }
    return 1;
}

// The way to read a field that Java offers while it answers a lookup of it: the type code
// is the FieldType, `holder` the declaring class of a static field, else null.
JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_LuaState__1offerField(JNIEnv* env, jclass,
                                                                          jobject handle,
                                                                          jobject field,
                                                                          jint type,
                                                                          jclass holder) try {
    lua_State* L = getStateFromCPtr(env, handle);
    if (L == nullptr || field == nullptr) return;
    if (type <= static_cast<jint>(FieldType::ViaJava) || type > static_cast<jint>(FieldType::String)) {
        throwIllegalArgument(env, "no field type %d", static_cast<int>(type));
        return;
    }
    StateData* data = stateData(L);
    BridgeData* cache = cacheOf(data);
    if (cache == nullptr) return;
    cache->dropOffer(env);
    jfieldID id = env->FromReflectedField(field);
    if (id == nullptr) {
        env->ExceptionClear();
        return;
    }
    jclass global = nullptr;
    if (holder != nullptr) {
        global = static_cast<jclass>(env->NewWeakGlobalRef(holder));
        if (global == nullptr) return;
    }
    cache->offer = FieldOffer{true, static_cast<FieldType>(type), id, global};
} catch (...) {
    return jniEntryFailed<void>(env);
}

bool exceptionMayBeKept(const StateData* data) {
    auto* bridge = static_cast<BridgeData*>(data->bridge);
    return bridge == nullptr || bridge->hasKeptException;
}

void noteExceptionKept(lua_State* L, bool kept) {
    BridgeData* bridge = cacheOf(stateData(L));
    if (bridge != nullptr) bridge->hasKeptException = kept;
}
