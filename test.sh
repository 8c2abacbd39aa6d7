#!/usr/bin/env bash
# Sets up, builds, and runs every test through CTest: the JUnit tests under -Xcheck:jni (fast,
# slow, and the bridge's under the plain protocol), the examples, the Debian package, the jar on a
# bare Java runtime and on aarch64; against the C++ build of Lua 5.1 in build/, or, with
# --luajit, against Debian's LuaJIT in build-luajit/, or, with --luajit2, against OpenResty's
# LuaJIT branch in build-luajit2/. Without either the tests then run again on the
# newest Java runtime installed when it is newer than 17 (in build-javaN/). With --fast, only the
# fast JUnit tests, on Java 17. Ends with the JUnit summary from CTest's log of each run.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=$root/build
options=()
select=()
for argument in "$@"; do
  case "$argument" in
    --luajit) build=$root/build-luajit; options=(--luajit) ;;
    --luajit2) build=$root/build-luajit2; options=(--luajit2) ;;
    --fast) select=(-L fast) ;;
    *) echo "usage: ./test.sh [--luajit | --luajit2] [--fast]" >&2; exit 2 ;;
  esac
done
status=0
run_tests() {
  cd "$1"
  ctest --output-on-failure "${select[@]}" || status=$?
  count() {
    sed -nE "s/^\[ *([0-9]+) tests $1 *\]\$/\1/p" Testing/Temporary/LastTest.log |
      awk '{ sum += $1 } END { if (NR) print sum }'
  }
  if [ -n "$(count found)" ]; then
    echo "JUnit on $("$java" -version 2>&1 | head -1): $(count found) tests found, run under -Xcheck:jni"
    echo "JUnit: $(count successful) passed, $(count failed) failed, $(count skipped) skipped, $(count aborted) not run by an assumption"
  fi
}
"$root/scripts/build.sh" "${options[@]}"
java=$(sed -nE 's/^Java_JAVA_EXECUTABLE:[A-Z]+=//p' "$build/CMakeCache.txt")
run_tests "$build"
if [ ${#options[@]} -eq 0 ] && [ ${#select[@]} -eq 0 ]; then
  newest=$("$root/scripts/newest-java.sh" 17)
  if [ -z "$newest" ]; then
    echo "no Java runtime newer than 17 under /usr/lib/jvm: the tests ran on Java 17 only"
  else
    home=${newest% *}
    echo "running the tests again on Java ${newest#* } ($home) ..."
    "$root/scripts/build.sh" --java "$home"
    java=$home/bin/java
    run_tests "$root/build-java${newest#* }"
  fi
fi
exit "$status"
