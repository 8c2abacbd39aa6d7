#!/usr/bin/env bash
# Sets up, builds and runs the benchmark of calls from Lua into Java: ./bench/bridge/run.sh
# The build directory is build/ unless VELMORA_BUILD_DIR names another. Arguments go to the
# benchmark (words that pick the cases to run); JAVA_OPTS adds options to java, such as
# -XX:+PreserveFramePointer for perf.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmora velmora-java velmora-bridge-bench >/dev/null
exec java ${JAVA_OPTS:-} -Dvelmora.library.path="$build/libvelmora.so" \
  -cp "$build/velmora.jar:$build/bench/bridge/velmora-bridge-bench.jar" \
  org.tarnwickgroup.velmora.bench.BridgeCallBench "$@"
