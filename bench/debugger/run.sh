#!/usr/bin/env bash
# Sets up, builds and runs the benchmark of the debugger's hook: ./bench/debugger/run.sh
# First the floor (an empty call hook in the library's interpreter), then the debugger itself.
# The build directory is build/ unless VELMORA_BUILD_DIR names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmora-jar velmora-debugger-bench velmora-hook-floor >/dev/null
"$build/bench/debugger/velmora-hook-floor"
exec java -Dvelmora.library.path="$build/libvelmora.so" \
  -cp "$build/velmora.jar:$build/bench/debugger/velmora-debugger-bench.jar" \
  org.tarnwickgroup.velmora.bench.DebuggerHookBench "$@"
