#!/usr/bin/env bash
# Builds and runs the budget benchmark: ./bench/budget/run.sh [--luajit]
# The build directory is build/ (build-luajit/ with --luajit) unless VELMORA_BUILD_DIR names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
if [ "${1:-}" = --luajit ]; then build=$root/build-luajit; fi
build=${VELMORA_BUILD_DIR:-$build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  "$root/scripts/build.sh" ${1:+"$1"}
fi
cmake --build "$build" -j 6 --target velmora velmora-java velmora-budget-bench >/dev/null
exec java -Dvelmora.library.path="$build/libvelmora.so" \
  -cp "$build/velmora.jar:$build/bench/budget/velmora-budget-bench.jar" BudgetBench
