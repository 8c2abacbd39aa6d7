#!/usr/bin/env bash
# What the interpreter's checks of its operands cost a default state: default-cost.lua run by
# the console of two builds, in interleaved rounds; the median CPU seconds per part and the
# ratio (after / before). ./bench/budget/default-cost.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
rounds=${3:-7}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((round = 0; round < rounds; round++)); do
  for label in before after; do
    build=$1
    [ "$label" = after ] && build=$2
    java --enable-native-access=ALL-UNNAMED -Dvelmora.library.path="$build/libvelmora.so" \
      -jar "$build/velmora.jar" "$here/default-cost.lua" | sed "s/^/$label\t/" >> "$results"
  done
done
awk -F'\t' '
  { times[$1, $2] = times[$1, $2] " " $3; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
  function median(list,   values, count, i, j, t) {
    count = split(list, values, " ")
    for (i = 2; i <= count; i++) for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
      t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
    return values[int((count + 1) / 2)]
  }
  END {
    printf "%-20s %10s %10s %7s\n", "part", "before s", "after s", "ratio"
    for (i = 1; i <= n; i++) {
      b = median(times["before", order[i]]); a = median(times["after", order[i]])
      printf "%-20s %10.4f %10.4f %7.3f\n", order[i], b, a, a / b
    }
  }' "$results"
