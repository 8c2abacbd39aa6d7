#!/usr/bin/env bash
# Runs the script fuzzer: generated Lua programs (proxies, velmora calls, errors, coroutines,
# metatables, finalisers, strings) in child VMs under -Xcheck:jni, for the given seconds
# (default 600) from the given seed (default: the clock). It stops at the first crash, hang,
# JNI warning or broken state, and names the program's seed and file:
#   ./scripts/fuzz.sh [seconds] [seed]
# The program of a seed: java ... org.tarnwickgroup.velmora.FuzzChild --print SEED
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
build=$root/build
exec java -Dvelmora.library.path="$build/libvelmora.so" \
  -cp "$build/velmora.jar:$build/tests/velmora-tests.jar" \
  org.tarnwickgroup.velmora.Fuzz "${1:-600}" "${2:-$(date +%s)}"
