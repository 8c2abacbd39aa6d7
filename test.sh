#!/usr/bin/env bash
# Sets up, builds, and runs every test (JUnit under -Xcheck:jni, through CTest) against the
# C++ build of Lua 5.1 in build/, or, with --luajit, against LuaJIT in build-luajit/.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  "") build=$root/build ;;
  --luajit) build=$root/build-luajit ;;
  *) echo "usage: ./test.sh [--luajit]" >&2; exit 2 ;;
esac
"$root/scripts/build.sh" "$@"
cd "$build"
ctest --output-on-failure
