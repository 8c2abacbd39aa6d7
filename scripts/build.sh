#!/usr/bin/env bash
# Configures and builds everything (library, jar, tests, examples, benchmarks) in build/,
# or, with --luajit, against LuaJIT in build-luajit/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
options=()
if [ "${1:-}" = --luajit ]; then
  build=$root/build-luajit
  options=(-DVELMORA_LUAJIT=ON)
fi
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
