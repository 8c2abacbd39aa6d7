// The codes that cross between the library and Java, as javac -h writes them from the Java
// class Wire, where each is defined once, and the one encoder and decoder of a shape in C.
#pragma once

#include "org_tarnwickgroup_velmora_Wire.h"

namespace wire {

constexpr int kMostPassedValues = org_tarnwickgroup_velmora_Wire_MOST_PASSED_VALUES;
constexpr int kShapeCountBits = org_tarnwickgroup_velmora_Wire_SHAPE_COUNT_BITS;
constexpr int kShapeKindBits = org_tarnwickgroup_velmora_Wire_SHAPE_KIND_BITS;

// The kinds of a passed value.
enum Kind : int {
    kNil = org_tarnwickgroup_velmora_Wire_KIND_NIL,
    kBoolean = org_tarnwickgroup_velmora_Wire_KIND_BOOLEAN,
    kNumber = org_tarnwickgroup_velmora_Wire_KIND_NUMBER,
    kString = org_tarnwickgroup_velmora_Wire_KIND_STRING,
    kJava = org_tarnwickgroup_velmora_Wire_KIND_JAVA,
};

// The member callbacks' answers besides a count of pushed values: no field (classIndex: nor a
// method), and classIndex's for a method.
constexpr int kNotAField = org_tarnwickgroup_velmora_Wire_NOT_A_FIELD;
constexpr int kAMethod = org_tarnwickgroup_velmora_Wire_A_METHOD;
constexpr int kNotAnArray = org_tarnwickgroup_velmora_Wire_NOT_AN_ARRAY;

// VelmoraAPI.invokeMember's answers besides a count of pushed values.
constexpr int kAnsweredNumber = org_tarnwickgroup_velmora_Wire_ANSWERED_NUMBER;
constexpr int kAnsweredBoolean = org_tarnwickgroup_velmora_Wire_ANSWERED_BOOLEAN;
constexpr int kAnsweredNil = org_tarnwickgroup_velmora_Wire_ANSWERED_NIL;
// VelmoraAPI.invokeKept's answer for a member whose methods Java has not kept.
constexpr int kKeptMethodsMissing = org_tarnwickgroup_velmora_Wire_KEPT_METHODS_MISSING;
// VelmoraAPI.invokeKept takes a shape and a member number in one value (keptCall).
constexpr int kKeptCallMemberShift = org_tarnwickgroup_velmora_Wire_KEPT_CALL_MEMBER_SHIFT;
constexpr int kMostKeptCallMember = org_tarnwickgroup_velmora_Wire_MOST_KEPT_CALL_MEMBER;

// Anchors._call's answers besides a count of results on the stack.
constexpr int kFailed = org_tarnwickgroup_velmora_Wire_FAILED;
constexpr int kNotCalled = org_tarnwickgroup_velmora_Wire_NOT_CALLED;
constexpr int kPassedResults = org_tarnwickgroup_velmora_Wire_PASSED_RESULTS;

// What Anchors._callStatus tells of an Anchors._callNumber that answered NaN, besides
// failedWith(status).
constexpr int kAnsweredNaN = org_tarnwickgroup_velmora_Wire_ANSWERED_NAN;
constexpr int kNotANumber = org_tarnwickgroup_velmora_Wire_NOT_A_NUMBER;

// How C reads a field; ViaJava for a field whose value Java converts.
enum class FieldType : unsigned char {
    ViaJava = org_tarnwickgroup_velmora_Wire_FIELD_VIA_JAVA,
    Boolean = org_tarnwickgroup_velmora_Wire_FIELD_BOOLEAN,
    Byte = org_tarnwickgroup_velmora_Wire_FIELD_BYTE,
    Char = org_tarnwickgroup_velmora_Wire_FIELD_CHAR,
    Short = org_tarnwickgroup_velmora_Wire_FIELD_SHORT,
    Int = org_tarnwickgroup_velmora_Wire_FIELD_INT,
    Long = org_tarnwickgroup_velmora_Wire_FIELD_LONG,
    Float = org_tarnwickgroup_velmora_Wire_FIELD_FLOAT,
    Double = org_tarnwickgroup_velmora_Wire_FIELD_DOUBLE,
    String = org_tarnwickgroup_velmora_Wire_FIELD_STRING,
};

// The libraries that a sandbox opens on request, as bits.
enum Library : unsigned {
    kLibraryIo = org_tarnwickgroup_velmora_Wire_LIBRARY_IO,
    kLibraryOs = org_tarnwickgroup_velmora_Wire_LIBRARY_OS,
    kLibraryPackage = org_tarnwickgroup_velmora_Wire_LIBRARY_PACKAGE,
    kLibraryDebug = org_tarnwickgroup_velmora_Wire_LIBRARY_DEBUG,
};

// Why the run of a sandboxed state was ended.
enum class Trip : int {
    None = org_tarnwickgroup_velmora_Wire_TRIP_NONE,
    Budget = org_tarnwickgroup_velmora_Wire_TRIP_BUDGET,
    Interrupt = org_tarnwickgroup_velmora_Wire_TRIP_INTERRUPT,
    Memory = org_tarnwickgroup_velmora_Wire_TRIP_MEMORY,
};

// What _yield answers and a JavaFunction returns to have its coroutine yield.
constexpr int kYielding = org_tarnwickgroup_velmora_Wire_YIELDING;

// Anchors._call's answer for a call whose error has the Lua status.
constexpr int failedWith(int status) { return kFailed - status; }

// A shape of `count` values, all nil until withKind sets their kinds.
constexpr int shapeOf(int count) { return count; }

constexpr int withKind(int shape, int i, Kind kind) {
    return shape | static_cast<int>(kind) << (kShapeCountBits + kShapeKindBits * i);
}

// The shape and member number of an invokeKept call; the member from 1 to kMostKeptCallMember.
constexpr int keptCall(int shape, int member) { return shape | member << kKeptCallMemberShift; }
static_assert(kKeptCallMemberShift == kShapeCountBits + kMostPassedValues * kShapeKindBits,
              "the member number above every bit of a shape");

constexpr int countOf(int shape) { return shape & ((1 << kShapeCountBits) - 1); }

constexpr Kind kindOf(int shape, int i) {
    return static_cast<Kind>((shape >> (kShapeCountBits + kShapeKindBits * i)) &
                             ((1 << kShapeKindBits) - 1));
}

}  // namespace wire
