#!/usr/bin/env bash
# Runs clang-tidy with the checked-in .clang-tidy on every C++ source of the library, against
# the compile commands of build/ (or of the build folder given), which it configures and builds
# first; any finding fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
"$root/scripts/setup.sh" --test
clang_tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$clang_tidy" ] || { echo "tidy.sh: clang-tidy is missing (scripts/setup.sh --test installs it)" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The generated JNI headers, which the sources include, come with the library.
cmake --build "$build" --target velmora -j 6 >/dev/null
cd "$root"
# The library is compiled for GCC's link-time optimisation, some of whose flags clang ignores.
findings=$(git ls-files -- 'src/*.cpp' |
  xargs -P 6 -n 4 "$clang_tidy" -p "$build" --quiet --extra-arg=-Wno-ignored-optimization-argument 2>&1 |
  grep -v '^[0-9]* warnings\? generated\.$' || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "tidy.sh: clang-tidy found the above" >&2
  exit 1
fi
echo "tidy.sh: clean"
