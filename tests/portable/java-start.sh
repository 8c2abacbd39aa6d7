#!/usr/bin/env bash
# Starts the jar on a Java runtime in each way users start it and asserts that it prints what
# the script prints and nothing else (no WARNING of the runtime's about native access, which
# Java 24 and later print when a library loads without it): java -jar, the module path with
# native access granted to the module, the class path with it granted to ALL-UNNAMED, and the
# source tree's launcher.
# Usage: java-start.sh JAVA VELMORA_JAR [LAUNCHER]
set -euo pipefail
java=$1 jar=$2 launcher=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$("$java" -version 2>&1 | head -1)
check() {
  local out
  out=$("$@" 2>"$work/err") || { echo "FAIL: $* exited with $?: $(cat "$work/err")" >&2; exit 1; }
  [ "$out" = 1 ] || { echo "FAIL: $* printed '$out', not '1'" >&2; exit 1; }
  if [ -s "$work/err" ]; then
    echo "FAIL: $* wrote to standard error on $version:" >&2
    cat "$work/err" >&2
    exit 1
  fi
}
check "$java" -jar "$jar" -e 'print(1)'
check "$java" --enable-native-access=org.tarnwickgroup.velmora -p "$jar" -m org.tarnwickgroup.velmora -e 'print(1)'
check "$java" --enable-native-access=ALL-UNNAMED -cp "$jar" org.tarnwickgroup.velmora.console.Console -e 'print(1)'
if [ -n "$launcher" ]; then
  check env JAVA="$java" "$launcher" -e 'print(1)'
fi
echo "$version: java -jar, the module path, the class path${launcher:+ and the launcher} start without a warning"
