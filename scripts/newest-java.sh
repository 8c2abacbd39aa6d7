#!/usr/bin/env bash
# Prints the home of the newest Java runtime installed under /usr/lib/jvm for this machine's
# architecture, and its major version ("HOME VERSION"), when it is newer than BASELINE
# (default 17); prints nothing otherwise.
set -euo pipefail
baseline=${1:-17}
arch=$(uname -m)
best= best_major=$baseline
for release in /usr/lib/jvm/*/release; do
  [ -f "$release" ] || continue
  grep -qx "OS_ARCH=\"$arch\"" "$release" || continue
  major=$(sed -nE 's/^JAVA_VERSION="([0-9]+).*/\1/p' "$release")
  home=$(cd "$(dirname "$release")" && pwd -P)
  if [ -n "$major" ] && [ "$major" -gt "$best_major" ] && [ -x "$home/bin/java" ]; then
    best=$home best_major=$major
  fi
done
[ -z "$best" ] || echo "$best $best_major"
