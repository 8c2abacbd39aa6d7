#!/usr/bin/env bash
# Sets up, builds, and runs every test through CTest: the JUnit tests under -Xcheck:jni, the
# examples, the Debian package; against the C++ build of Lua 5.1 in build/, or, with
# --luajit, against Debian's LuaJIT in build-luajit/, or, with --luajit2, against OpenResty's
# LuaJIT branch in build-luajit2/. Ends with the JUnit summary from CTest's log.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  "") build=$root/build ;;
  --luajit) build=$root/build-luajit ;;
  --luajit2) build=$root/build-luajit2 ;;
  *) echo "usage: ./test.sh [--luajit | --luajit2]" >&2; exit 2 ;;
esac
"$root/scripts/build.sh" "$@"
cd "$build"
status=0
ctest --output-on-failure || status=$?
count() {
  sed -nE "s/^\[ *([0-9]+) tests $1 *\]\$/\1/p" Testing/Temporary/LastTest.log | head -1
}
if [ -n "$(count found)" ]; then
  echo "JUnit: $(count found) tests found, run under -Xcheck:jni"
  echo "JUnit: $(count successful) passed, $(count failed) failed, $(count skipped) skipped, $(count aborted) not run by an assumption"
fi
exit "$status"
