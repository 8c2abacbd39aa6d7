// The ceiling of a call from C into Java: a loop in C that calls a static Java method with a
// kept method id, and nothing else.
#include <jni.h>

#include "org_tarnwickgroup_velmora_bench_suite_Upcall.h"

namespace {
jmethodID increment;
}

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Upcall_init(JNIEnv* env,
                                                                              jclass cls) {
    increment = env->GetStaticMethodID(cls, "increment", "(I)I");
}

JNIEXPORT jlong JNICALL Java_org_tarnwickgroup_velmora_bench_suite_Upcall_loop(JNIEnv* env,
                                                                               jclass cls, jint n) {
    jlong sum = 0;
    jvalue argument;
    for (jint i = 0; i < n; ++i) {
        argument.i = i;
        sum += env->CallStaticIntMethodA(cls, increment, &argument);
    }
    return sum;
}
