#!/usr/bin/env bash
# Runs the debugger's tests with the Debug Adapter Protocol's test client: installs the npm
# packages that package-lock.json pins into the build folder (once per lock), then node's test
# runner on debugger.test.js.
# Usage: run.sh BUILD_DIR JAR TESTS_JAR LIBRARY INTERPRETER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
client=$build/debugger-client
if ! cmp -s "$here/package-lock.json" "$client/package-lock.json" || [ ! -d "$client/node_modules" ]; then
  rm -rf "$client"
  mkdir -p "$client"
  cp "$here/package.json" "$here/package-lock.json" "$client/"
  (cd "$client" && npm ci --no-audit --no-fund --loglevel=error)
fi
export VELMORA_JAR=$2 VELMORA_TESTS_JAR=$3 VELMORA_LIBRARY=$4 VELMORA_INTERPRETER=$5
export NODE_PATH=$client/node_modules
exec node --test --test-reporter=spec "$here/debugger.test.js"
