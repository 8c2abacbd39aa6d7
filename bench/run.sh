#!/usr/bin/env bash
# Sets up, builds and runs the native-call benchmark: ./bench/run.sh
# The build directory is build/ unless VELMORA_BUILD_DIR names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmora velmora-java velmora-bench velmora-bench-baseline >/dev/null
exec java -Dvelmora.library.path="$build/libvelmora.so" \
  -cp "$build/velmora.jar:$build/bench/velmora-bench.jar" \
  org.tarnwickgroup.velmora.bench.NativeCallBench "$build/bench/libvelmora-bench-baseline.so"
