#!/usr/bin/env bash
# Runs the jar's linux-aarch64 library for real: Debian's arm64 Java runtime
# (openjdk-17-jre-headless:arm64) under qemu-user, its bin/java run by qemu-aarch64 directly:
# the console, the embedded program (examples/java/Embed.java), thread scenarios of the tests'
# child and a handful of the bridge's JUnit classes. Exits 77 (a skip) when qemu-aarch64 or the
# arm64 runtime is missing (scripts/setup.sh --test installs them).
# Usage: aarch64.sh VELMORA_JAR EXAMPLES_JAR TESTS_JAR JUNIT_CONSOLE_JAR TEST_LUA_DIR
set -euo pipefail
jar=$1 examples=$2 tests=$3 junit=$4 lua=$5
java=
for candidate in /usr/lib/jvm/*-arm64/bin/java; do
  [ -x "$candidate" ] && java=$candidate && break
done
command -v qemu-aarch64 >/dev/null || { echo "SKIP: no qemu-aarch64 (install qemu-user)" >&2; exit 77; }
[ -n "$java" ] || { echo "SKIP: no arm64 Java runtime (install openjdk-17-jre-headless:arm64)" >&2; exit 77; }
unzip -l "$jar" | grep -q 'native/linux-aarch64/libvelmora.so' || {
  echo "FAIL: $jar carries no linux-aarch64 library" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL (aarch64): $*" >&2; exit 1; }
arm() { qemu-aarch64 "$java" -Xcheck:jni -Dvelmora.tmpdir="$work" "$@"; }

out=$(arm -XshowSettings:properties -version 2>&1 | sed -nE 's/^ *os.arch = //p')
[ "$out" = aarch64 ] || fail "the arm64 runtime reports os.arch '$out'"
out=$(arm -jar "$jar" -e 'print(_VERSION)' -e 'print(pcall(error, "raised"))' 2>"$work/err") ||
  fail "the console exited with $?: $(cat "$work/err")"
[ "$out" = "$(printf 'Lua 5.1\nfalse\traised')" ] || fail "the console printed '$out'"
[ ! -s "$work/err" ] || fail "the console wrote to standard error: $(cat "$work/err")"

out=$(arm -cp "$jar:$examples" Embed 2>&1) || fail "Embed exited with $?: $out"
grep -q 'LuaException: raised in Lua, caught in Java' <<<"$out" || fail "Embed printed: $out"
! grep -q WARNING <<<"$out" || fail "Embed warned: $out"

scenario() {
  local expected=$2 out
  out=$(arm -cp "$jar:$tests" org.tarnwickgroup.velmora.ThreadsChild "$1" 2>&1) || fail "'$1' exited with $?: $out"
  [ "$out" = "$(printf "$expected")" ] || fail "'$1' printed '$out'"
}
scenario "eight threads and a script" 'count exact\nno failures\nusable'
scenario "Java function waits for a thread using the state" \
  'other thread saw 0 slots, the call 4\n500500 other thread saw 0 slots, the call 1\nusable'

arm -ea -Dvelmora.test.lua="$lua" -jar "$junit" --disable-banner --details=summary --details-theme=ascii \
  --fail-if-no-tests --class-path "$jar:$tests" \
  --select-class org.tarnwickgroup.velmora.BridgeCallTest --select-class org.tarnwickgroup.velmora.BridgeProxyTest \
  --select-class org.tarnwickgroup.velmora.ErrorBoundaryTest --select-class org.tarnwickgroup.velmora.TableTest > "$work/junit" 2>&1 ||
  { cat "$work/junit" >&2; fail "the JUnit classes failed"; }
grep -qE 'WARNING in native method|FATAL ERROR in native method|JNI call made' "$work/junit" &&
  { cat "$work/junit" >&2; fail "a JNI warning"; }
passed=$(sed -nE 's/^\[ *([0-9]+) tests successful *\]$/\1/p' "$work/junit")
echo "aarch64 under qemu-user ($java): console, Embed, two thread scenarios, $passed bridge tests: passed"
