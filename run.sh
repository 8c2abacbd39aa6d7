#!/usr/bin/env bash
# Sets up, builds, and runs a Lua script with the standard libraries open and the
# velmora module installed: ./run.sh [script.lua [arguments...]]
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh" >/dev/null
script=${1:-$root/examples/hello.lua}
[ $# -gt 0 ] && shift
exec java -Dvelmora.library.path="$root/build/libvelmora.so" \
  -cp "$root/build/velmora.jar" org.tarnwickgroup.velmora.LuaRunner "$script" "$@"
