#!/usr/bin/env bash
# Runs velmora.jar as a user of a bare Java runtime would: in a Debian root of the given release
# (bookworm: Debian 12; bullseye: Debian 11, whose glibc 2.31 is older than the build's) made by
# debootstrap (minbase) with only openjdk-17-jre-headless added, no Lua and no build packages,
# under chroot:
# the console, an embedded program (examples/java/Embed.java), and require of a Lua module and
# of a Lua C module linked with nothing; and the library that links the system's Lua (the one
# the Debian package installs), which cannot load there, named with the classes alone: the
# error must say first which library is missing. The root is kept in CACHE_DIR for later runs.
# Usage: bare-jre.sh CACHE_DIR SUITE VELMORA_JAR EXAMPLES_JAR CMODULE_DIR INSTALLED_LIBRARY CLASSES_JAR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1 suite=$2 jar=$3 examples=$4 cmodules=$5 installed=$6 classes=$7
status=0
root=$("$here/debian-root.sh" "$cache" "$suite" openjdk-17-jre-headless) || status=$?
[ "$status" -eq 0 ] || exit "$status"

work=$(mktemp -d "$root/tmp/velmora-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
inside=${work#"$root"}
cp "$jar" "$work/velmora.jar"
cp "$examples" "$work/examples.jar"
cp "$cmodules"/*.so "$work/"
mkdir "$work/installed"
cp "$installed" "$work/installed/libvelmora.so"
cp "$classes" "$work/classes.jar"
printf 'local M = {}\nfunction M.greet(who) return "hello, " .. who end\nreturn M\n' > "$work/greeting.lua"
fail() { echo "FAIL (bare JRE, $suite): $*" >&2; exit 1; }

# A private mount namespace holds /proc for the Java VM and drops it when the run ends.
in_root() {
  unshare --mount --fork -- bash -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
    _ "$root" "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 "$@"
}
check() {
  local expected=$1; shift
  local out
  out=$(in_root "$@" 2>"$work/err") || fail "$* exited with $?: $(cat "$work/err")"
  [ "$out" = "$expected" ] || fail "$* printed '$out', not '$expected' (stderr: $(cat "$work/err"))"
  [ ! -s "$work/err" ] || fail "$* wrote to standard error: $(cat "$work/err")"
}

in_root sh -c 'ls /usr/lib/*/liblua* /usr/lib/*/libstdc++* 2>/dev/null' | grep -q liblua &&
  fail "the root has a Lua library"
check "Lua 5.1" java -Xcheck:jni -jar "$inside/velmora.jar" -e 'print(_VERSION)'
check "1" java -jar "$inside/velmora.jar" -e 'print(1)'
check "$(printf 'hello, JRE\t42')" java -Xcheck:jni -jar "$inside/velmora.jar" \
  -e "package.path = '$inside/?.lua'; package.cpath = '$inside/?.so'" \
  -e 'print(require("greeting").greet("JRE"), require("tinymod").twice(21))'
out=$(in_root java -Xcheck:jni -cp "$inside/velmora.jar:$inside/examples.jar" Embed 2>"$work/err") ||
  fail "Embed exited with $?: $(cat "$work/err")"
grep -q 'area(3, 4) = 12.0' <<<"$out" && grep -q 'LuaException: raised in Lua, caught in Java' <<<"$out" ||
  fail "Embed printed: $out"
! grep -q WARNING "$work/err" || fail "Embed warned: $(cat "$work/err")"
out=$(in_root java -Dvelmora.library.path="$inside/installed/libvelmora.so" -cp "$inside/classes.jar" \
  org.tarnwickgroup.velmora.console.Console -e 'print(1)' 2>&1) && fail "the system-linked library loaded: $out"
[[ $out == "velmora: libvelmora.so needs liblua5.1-c++.so.0, which is not installed; cannot load the Velmora"* ]] ||
  fail "a missing liblua5.1-c++ was reported as: $out"
echo "bare JRE (Debian $suite minbase + openjdk-17-jre-headless, $(in_root getconf GNU_LIBC_VERSION)):" \
  "console, require of Lua and C modules, Embed, the missing dependency named: passed"
