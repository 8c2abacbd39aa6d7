#!/usr/bin/env bash
# Why a round of the suite's thread table can take twice its time: runs o:inc(i) on 8 states at
# once in rounds and prints each thread's time with the processor it began on, then the calls of
# 8 threads that each drive their own state for six seconds against one thread's.
# Usage: bench/suite/placement.sh (needs the suite built: bench/suite.sh builds it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec java -Dvelmora.library.path="$root/build/libvelmora.so" \
  -Dvelmora.bench.suite.native="$root/build/bench/suite/libvelmora-suite-native.so" \
  -cp "$root/build/velmora.jar:$root/build/bench/suite/velmora-suite.jar:/usr/share/java/rhino.jar" \
  org.tarnwickgroup.velmora.bench.suite.Suite --placement
