#!/usr/bin/env bash
# Sets up, builds, and runs every test (JUnit under -Xcheck:jni, through CTest).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure
