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

namespace {

// Beyond these, lookups go to Java as they would without the cache.
constexpr std::size_t kMostClasses = 512;
constexpr std::size_t kMostMembersPerClass = 1024;

struct BridgeData final : StateExtension {
    std::vector<std::unique_ptr<MemberClass>> classes;
    // The member closure slots and the member numbers given so far.
    int closureSlots = 0;
    jint memberNumbers = 0;
};

BridgeData* cacheOf(StateData* data) {
    if (data->bridge == nullptr) data->bridge.reset(new (std::nothrow) BridgeData());
    return static_cast<BridgeData*>(data->bridge.get());
}

// The way to read a field that Java returned with its answer: the field's ID and, for a
// static field, its class; no type (ViaJava) when there was none. Takes the Field and the
// holder out of the array of passed objects.
struct FieldOffer {
    FieldType type = FieldType::ViaJava;
    jfieldID field = nullptr;
    WeakRef<jclass> holder;
};

FieldOffer takeFieldOffer(JNIEnv* env, StateData* data) {
    FieldOffer offer;
    jint type = data->block.offeredField;
    data->block.offeredField = static_cast<jint>(FieldType::ViaJava);
    if (type == static_cast<jint>(FieldType::ViaJava) || data->passedObjects == nullptr) {
        return offer;
    }
    LocalRef<jobject> field(env, env->GetObjectArrayElement(data->passedObjects, 0));
    LocalRef<jobject> holder(env, env->GetObjectArrayElement(data->passedObjects, 1));
    env->SetObjectArrayElement(data->passedObjects, 0, nullptr);
    env->SetObjectArrayElement(data->passedObjects, 1, nullptr);
    if (type <= static_cast<jint>(FieldType::ViaJava) ||
        type > static_cast<jint>(FieldType::String) || field.get() == nullptr) {
        return offer;
    }
    jfieldID id = env->FromReflectedField(field.get());
    if (id == nullptr) {
        env->ExceptionClear();
        return offer;
    }
    if (holder.get() != nullptr) {
        offer.holder.reset(static_cast<jclass>(env->NewWeakGlobalRef(holder.get())));
        if (offer.holder == nullptr) return FieldOffer{};
    }
    offer.type = static_cast<FieldType>(type);
    offer.field = id;
    return offer;
}

// A global reference to a Java string of the name; null when it cannot be made, and the calls
// make one each.
jstring globalJavaName(JNIEnv* env, LuaText name) {
    if (env == nullptr) return nullptr;
    LocalRef<jstring> local(env, newJavaString(env, name.chars, name.length));
    if (local.get() == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    return static_cast<jstring>(env->NewGlobalRef(local.get()));
}

MemberClass* findClass(JNIEnv* env, BridgeData* cache, jclass cls, MemberView view) {
    for (auto& members : cache->classes) {
        if (members->view == view && env->IsSameObject(members->cls, cls)) return members.get();
    }
    if (cache->classes.size() >= kMostClasses) return nullptr;
    WeakRef<jclass> global(static_cast<jclass>(env->NewWeakGlobalRef(cls)));
    if (global == nullptr) return nullptr;
    try {
        auto members = std::make_unique<MemberClass>();
        members->cls = std::move(global);
        members->view = view;
        cache->classes.push_back(std::move(members));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return cache->classes.back().get();
}

}  // namespace

MemberClass* findMemberClass(lua_State* L, StateData* data, JNIEnv* env, int proxyIndex,
                             jobject object, ProxyShape shape, const ProxyNote& note) {
    bool classProxy = shape == ProxyShape::Class;
    const void* payload = lua_touserdata(L, proxyIndex);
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
    if (members != nullptr) setProxyNote(data, payload, ProxyNote{members, note.javaFunction});
    return members;
}

bool isJavaFunctionProxy(lua_State* L, StateData* data, JNIEnv* env, int proxyIndex, jobject object,
                         const ProxyNote& note) {
    if (note.javaFunction) return true;
    if (!isInstance(env, object, java_function_class)) return false;
    if (!noteJavaFunctions()) return true;
    setProxyNote(data, lua_touserdata(L, proxyIndex), ProxyNote{note.members, true});
    return true;
}

Member* findMemberByName(MemberClass* members, std::string_view key) {
    auto found = members->members.find(key);
    if (found == members->members.end()) return nullptr;
    members->lastKey = found->first;
    members->lastFound = &found->second;
    return &found->second;
}

int newMemberClosureSlot(StateData* data) {
    BridgeData* cache = cacheOf(data);
    if (cache == nullptr ||
        cache->closureSlots >= static_cast<int>(kMostClasses * kMostMembersPerClass)) {
        return 0;
    }
    return kFirstMemberClosureSlot + cache->closureSlots++;
}

jint memberNumber(StateData* data, Member& member) {
    if (member.number != 0) return member.number;
    BridgeData* cache = cacheOf(data);
    if (cache == nullptr ||
        cache->memberNumbers >= static_cast<jint>(kMostClasses * kMostMembersPerClass)) {
        return 0;
    }
    member.number = ++cache->memberNumbers;
    return member.number;
}

void clearFieldOffer(lua_State* L) {
    stateData(L)->block.offeredField = static_cast<jint>(FieldType::ViaJava);
}

void learnMember(lua_State* L, MemberClass* members, LuaText name, MemberKind kind) {
    StateData* data = stateData(L);
    FieldOffer offer = takeFieldOffer(data->env, data);
    if (members == nullptr || name.chars == nullptr) return;
    Member member;
    member.kind = kind;
    if (kind == MemberKind::Field) {
        member.type = offer.type;
        member.field = offer.field;
        member.holder = std::move(offer.holder);
    } else {
        member.javaName.reset(globalJavaName(data->env, name));
    }
    std::string_view key(name.chars, name.length);
    auto found = members->members.find(key);
    if (found != members->members.end()) {
        // A class proxy learns more of a name that an object proxy of the Class saw.
        found->second = std::move(member);
        return;
    }
    if (members->members.size() >= kMostMembersPerClass) return;
    try {
        members->names.emplace_back(key);
        members->members.emplace(std::string_view(members->names.back()), std::move(member));
    } catch (const std::bad_alloc&) {
        // Learning is an optimisation: without memory the lookup asks Java next time too.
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
    LocalRef<jclass> strongHolder(env, member.holder == nullptr
                                           ? nullptr
                                           : static_cast<jclass>(env->NewLocalRef(member.holder)));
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
            LocalRef<jstring> text(env,
                                   static_cast<jstring>(readField(env, holder, object, field,
                                                                  &JNIEnv::GetStaticObjectField,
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
