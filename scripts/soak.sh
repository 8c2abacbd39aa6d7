#!/usr/bin/env bash
# Runs the soak tests at their full sizes (10,000,000 calls each way, 1,000,000 proxies,
# 100,000 states) under -Xcheck:jni and prints their figures: ./scripts/soak.sh [divisor]
# A divisor runs a fraction of the sizes (the test command runs 20).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
build=$root/build
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# A heap of fixed size, touched from the start, so that resident memory does not follow its
# growing, shrinking and first use.
java -Xcheck:jni -ea -Xms256m -Xmx256m -XX:+AlwaysPreTouch -Dvelmora.library.path="$build/libvelmora.so" -Dvelmora.soak.scale="${1:-1}" \
  -jar "$(ls /usr/share/java/junit-platform-console-standalone*.jar | head -n 1)" \
  --disable-banner --details=summary --details-theme=ascii \
  --class-path "$build/velmora.jar:$build/tests/velmora-tests.jar" \
  --select-class org.tarnwickgroup.velmora.SoakTest >"$log" 2>&1 || status=$?
grep -E '^soak ' "$log" || true
if [ "$status" -ne 0 ] || grep -qE 'WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method|JNI call made' "$log"; then
  cat "$log"
  exit 1
fi
