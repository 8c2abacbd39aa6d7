#!/usr/bin/env bash
# Builds the library with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
# (against the system's C++ build of Lua 5.1) and runs the fast tests against it; with
# --all, every test. The JVM runs with the sanitizer runtime preloaded and the options that
# leave the VM its own signals (cmake/Quality.cmake, CONTRIBUTING.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan
select=(-L fast)
case "${1:-}" in
  "") ;;
  --all) select=() ;;
  *) echo "usage: scripts/sanitize.sh [--all]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh" --test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON \
  -DVELMORA_BUNDLED_LUA=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j 6
cd "$build"
ctest --output-on-failure "${select[@]}"
