#!/usr/bin/env bash
# Sets up, builds, and runs every test through CTest: the JUnit tests under -Xcheck:jni (fast,
# slow, and the bridge's under the plain protocol), the examples, the Debian package; against
# the C++ build of Lua 5.1 in build/, or, with --luajit, against LuaJIT in build-luajit/. With
# --fast, only the fast JUnit tests. Ends with the JUnit summary from CTest's log.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=$root/build
options=()
select=()
for argument in "$@"; do
  case "$argument" in
    --luajit) build=$root/build-luajit; options=(--luajit) ;;
    --fast) select=(-L fast) ;;
    *) echo "usage: ./test.sh [--luajit] [--fast]" >&2; exit 2 ;;
  esac
done
"$root/scripts/build.sh" "${options[@]}"
cd "$build"
status=0
ctest --output-on-failure "${select[@]}" || status=$?
count() {
  sed -nE "s/^\[ *([0-9]+) tests $1 *\]\$/\1/p" Testing/Temporary/LastTest.log |
    awk '{ sum += $1 } END { if (NR) print sum }'
}
if [ -n "$(count found)" ]; then
  echo "JUnit: $(count found) tests found, run under -Xcheck:jni"
  echo "JUnit: $(count successful) passed, $(count failed) failed, $(count skipped) skipped, $(count aborted) not run by an assumption"
fi
exit "$status"
