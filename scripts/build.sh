#!/usr/bin/env bash
# Configures and builds everything (library, jar, tests, examples, benchmarks) in build/,
# or, with --luajit, against Debian's LuaJIT in build-luajit/, or, with --luajit2, against
# OpenResty's LuaJIT branch (unpacked into the build folder, not installed) in build-luajit2/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
options=()
"$root/scripts/setup.sh"
case "${1:-}" in
  --luajit)
    build=$root/build-luajit
    options=(-DVELMORA_LUAJIT=ON)
    ;;
  --luajit2)
    build=$root/build-luajit2
    options=(-DVELMORA_LUAJIT=ON "-DVELMORA_LUAJIT_PKG_CONFIG_PATH=$("$root/scripts/luajit2.sh" "$build/luajit2")")
    ;;
esac
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
