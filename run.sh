#!/usr/bin/env bash
# Sets up, builds, and runs a Lua script with the standard libraries open and the
# velmora module installed: ./run.sh [script.lua [arguments...]] (./velmora does the rest).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh" --jar >/dev/null
[ $# -gt 0 ] || set -- "$root/examples/hello.lua"
exec "$root/velmora" "$@"
