#!/usr/bin/env bash
# Builds and runs the benchmark of the lock's hand-off: ./bench/lock/run.sh [BUILD_DIR ...]
# With build directories (each holding a built library, jar and this benchmark), runs it once
# against each in turn instead of building build/: run it several times, so that the builds
# take turns, to compare them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" -j "$(nproc)" --target velmora velmora-java velmora-lock-bench >/dev/null
  builds=("$root/build")
fi
for build in "${builds[@]}"; do
  echo "build: $build"
  java ${JAVA_OPTS:-} -Dvelmora.library.path="$build/libvelmora.so" \
    -cp "$build/velmora.jar:$build/bench/lock/velmora-lock-bench.jar" \
    org.tarnwickgroup.velmora.LockHandOffBench
done
