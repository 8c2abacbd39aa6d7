#!/usr/bin/env bash
# Compares two builds on the native-call and the Lua-to-Java benchmarks, runs interleaved on
# the same machine: ./bench/compare.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]
# Each build directory must hold a built library, jar and benchmarks (bench/run.sh or
# scripts/build.sh makes them). Each round runs both benchmarks once per build, the builds
# taking turns in alternating order; the table gives, per case, the median ns/call over the
# rounds for each build and their ratio (after / before).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]" >&2
  exit 2
fi
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-5}
results=$(mktemp)
trap 'rm -f "$results"' EXIT

for build in "$before" "$after"; do
  for file in libvelmora.so velmora.jar bench/velmora-bench.jar \
      bench/libvelmora-bench-baseline.so bench/bridge/velmora-bridge-bench.jar; do
    [ -e "$build/$file" ] || { echo "$build/$file is missing: build it first" >&2; exit 2; }
  done
done

# Runs both benchmarks against one build; prints "label<TAB>case<TAB>ns" per case.
run_build() {
  local label=$1 build=$2
  {
    java -Dvelmora.library.path="$build/libvelmora.so" \
      -cp "$build/velmora.jar:$build/bench/velmora-bench.jar" \
      org.tarnwickgroup.velmora.bench.NativeCallBench "$build/bench/libvelmora-bench-baseline.so"
    java -Dvelmora.library.path="$build/libvelmora.so" \
      -cp "$build/velmora.jar:$build/bench/bridge/velmora-bridge-bench.jar" \
      org.tarnwickgroup.velmora.bench.BridgeCallBench
  } | awk -v label="$label" '
    $1 == "operation" || /^\(/ || NF < 3 { next }
    { name = $1; for (i = 2; i <= NF - 2; i++) name = name " " $i
      printf "%s\t%s\t%s\n", label, name, $(NF - 1) }'
}

for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    run_build before "$before" >>"$results"
    run_build after "$after" >>"$results"
  else
    run_build after "$after" >>"$results"
    run_build before "$before" >>"$results"
  fi
  echo "round $round of $rounds done" >&2
done

echo "before: $before"
echo "after:  $after"
awk -F '\t' '
  function median(label, name,    count, i, j, t, v) {
    count = runs[label, name]
    for (i = 1; i <= count; i++) v[i] = ns[label, name, i]
    for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
  }
  { if (!(($2) in seen)) { seen[$2] = 1; order[++cases] = $2 }
    ns[$1, $2, ++runs[$1, $2]] = $3 }
  END {
    printf "%-66s %10s %10s %7s\n", "case (median ns/call over rounds)", "before", "after", "ratio"
    for (c = 1; c <= cases; c++) {
      b = median("before", order[c]); a = median("after", order[c])
      printf "%-66s %10.1f %10.1f %7.2f\n", order[c], b, a, (b > 0 ? a / b : 0)
    }
  }' "$results"
echo "(each build's runs per round, alternating order; $rounds rounds)"
