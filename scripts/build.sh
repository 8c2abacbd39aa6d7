#!/usr/bin/env bash
# Configures and builds in build/, or, with --luajit, against Debian's LuaJIT in build-luajit/,
# or, with --luajit2, against OpenResty's LuaJIT branch (unpacked into the build folder, not
# installed) in build-luajit2/.
# Usage: scripts/build.sh [--luajit | --luajit2] [--jar] [--java HOME]
#   --jar        only what running scripts needs (the jar and its library): no JUnit, no tests;
#   --java HOME  the tests run on the Java runtime in HOME (compiled by this machine's JDK as
#                ever), in build-javaN/ for its major version N, without the cross build.
# Without --jar it builds everything (library, jar, tests, examples, benchmarks) and sets up
# what the tests need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
options=()
setup=(--test)
targets=()
luajit2=false
while [ $# -gt 0 ]; do
  arg=$1
  shift
  case "$arg" in
    --luajit) build=$root/build-luajit; options+=(-DVELMORA_LUAJIT=ON) ;;
    --luajit2) build=$root/build-luajit2; luajit2=true ;;
    --jar) setup=(); targets=(--target velmora-jar); options+=(-DBUILD_TESTING=OFF) ;;
    --java)
      home=${1:?--java needs a Java home}
      shift
      major=$(sed -nE 's/^JAVA_VERSION="([0-9]+).*/\1/p' "$home/release")
      build=$root/build-java$major
      options+=(-DJava_JAVA_EXECUTABLE="$home/bin/java" -DVELMORA_CROSS_AARCH64=OFF) ;;
    *) echo "usage: scripts/build.sh [--luajit | --luajit2] [--jar] [--java HOME]" >&2; exit 2 ;;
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
