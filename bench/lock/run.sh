#!/usr/bin/env bash
# Builds and runs the benchmark of the lock's hand-off: ./bench/lock/run.sh [BUILD_DIR ...]
# Each case runs in a VM of its own (median ns/call of 15 rounds of 2,000,000 calls). With
# build directories (each holding a built library, jar and this benchmark), runs every case
# against each in turn instead of building build/, to compare them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" -j "$(nproc)" --target velmora velmora-java velmora-lock-bench >/dev/null
  builds=("$root/build")
fi
for case in 0 1 2 3; do
  for build in "${builds[@]}"; do
    printf '%-40s ' "$(basename "$(dirname "$build")")/$(basename "$build")"
    java ${JAVA_OPTS:-} -Dvelmora.library.path="$build/libvelmora.so" \
      -cp "$build/velmora.jar:$build/bench/lock/velmora-lock-bench.jar" \
      org.tarnwickgroup.velmora.LockHandOffBench "$case"
  done
done
