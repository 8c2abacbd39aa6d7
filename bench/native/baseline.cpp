// The cheapest native call there is: the cost every Velmora native pays before it
// does any work.
#include "org_tarnwickgroup_velmora_bench_Baseline.h"

JNIEXPORT void JNICALL Java_org_tarnwickgroup_velmora_bench_Baseline_nothing(JNIEnv*, jclass) {}
