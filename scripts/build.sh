#!/usr/bin/env bash
# Configures and builds in build/, or, with --luajit, against Debian's LuaJIT in build-luajit/,
# or, with --luajit2, against OpenResty's LuaJIT branch (unpacked into the build folder, not
# installed) in build-luajit2/.
# Usage: scripts/build.sh [--luajit | --luajit2] [--jar]
#   --jar  only what running scripts needs (the jar and its library): no JUnit, no tests.
# Without --jar it builds everything (library, jar, tests, examples, benchmarks) and sets up
# what the tests need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
options=()
setup=(--test)
targets=()
luajit2=false
for arg in "$@"; do
  case "$arg" in
    --luajit) build=$root/build-luajit; options+=(-DVELMORA_LUAJIT=ON) ;;
    --luajit2) build=$root/build-luajit2; luajit2=true ;;
    --jar) setup=(); targets=(--target velmora-jar); options+=(-DBUILD_TESTING=OFF) ;;
    *) echo "usage: scripts/build.sh [--luajit | --luajit2] [--jar]" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || options+=(-DBUILD_TESTING=ON)
"$root/scripts/setup.sh" "${setup[@]}"
if $luajit2; then
  options+=(-DVELMORA_LUAJIT=ON "-DVELMORA_LUAJIT_PKG_CONFIG_PATH=$("$root/scripts/luajit2.sh" "$build/luajit2")")
fi
echo "building in $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
