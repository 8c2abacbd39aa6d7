#!/usr/bin/env bash
# Configures and builds in build/, or, with --luajit, against LuaJIT in build-luajit/.
# Usage: scripts/build.sh [--luajit] [--jar]
#   --jar  only what running scripts needs (the jar and its library): no JUnit, no tests.
# Without --jar it builds everything (library, jar, tests, examples, benchmarks) and sets up
# what the tests need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
options=()
setup=(--test)
targets=()
for arg in "$@"; do
  case "$arg" in
    --luajit) build=$root/build-luajit; options+=(-DVELMORA_LUAJIT=ON) ;;
    --jar) setup=(); targets=(--target velmora-jar); options+=(-DBUILD_TESTING=OFF) ;;
    *) echo "usage: scripts/build.sh [--luajit] [--jar]" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || options+=(-DBUILD_TESTING=ON)
"$root/scripts/setup.sh" "${setup[@]}"
echo "building in $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
