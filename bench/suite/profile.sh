#!/usr/bin/env bash
# Where the time of one case of the suite goes: runs the case alone (Suite --profile) under
# perf, sorts the main thread's samples into the steps of a crossing by the function each falls
# in, and prints each step's share and its ns per call (the share times the run's own ns per
# call), then the functions that took most.
# Usage: bench/suite/profile.sh CASE [SECONDS]
#   CASE: velmora-NAME or floor-NAME, NAME a loop of the suite's scripts (loopInc, loopField,
#   loopMax, loopFunction), call (the one-native call from Java; velmora-boxedCall is
#   LuaObject.call), natives (the five-native call) or getTop (a plain native); default 5 seconds.
# Needs perf (Debian's linux-perf, run as root) and the suite built (bench/suite.sh builds it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
case=${1:?usage: bench/suite/profile.sh CASE [SECONDS]}
seconds=${2:-5}
work=$(mktemp -d)
pid=
trap 'rm -rf "$work"; [ -z "$pid" ] || rm -f "/tmp/perf-$pid.map"' EXIT
# The JVM writes the names of its compiled code to /tmp/perf-PID.map at exit, where perf looks.
perf record -q -F 2999 -o "$work/perf.data" -- bash -c 'echo $$ >"$0"; exec "$@"' "$work/pid" \
  java -XX:+UnlockDiagnosticVMOptions -XX:+DumpPerfMapAtExit -XX:+PreserveFramePointer \
  -Dvelmora.library.path="$root/build/libvelmora.so" \
  -Dvelmora.bench.suite.native="$root/build/bench/suite/libvelmora-suite-native.so" \
  -cp "$root/build/velmora.jar:$root/build/bench/suite/velmora-suite.jar:/usr/share/java/rhino.jar" \
  org.tarnwickgroup.velmora.bench.suite.Suite --profile "$case" "$seconds" >"$work/ns"
pid=$(cat "$work/pid")
ns=$(cat "$work/ns")
perf report -i "$work/perf.data" --comms java --no-children --sort dso,sym --stdio -q 2>/dev/null \
  | awk -v ns="$ns" -v case="$case" '
    function step(dso, sym) {
      if (dso ~ /^\[JIT\]$/ || dso ~ /^perf-[0-9]+\.map$/ || dso ~ /^\[unknown\]$/) {
        if (sym ~ /velmora\.bench\.suite\.(Target|Upcall)|java\.lang\.Math/) return "Java: the method called"
        if (sym ~ /UniverseLock|java\.util\.concurrent\.locks/) return "Java: the lock"
        if (sym ~ /suite\.Floor[.$]/) return "Java: the floor'"'"'s Java side (lock, callbacks)"
        if (sym ~ /org\.tarnwickgroup\.velmora\.bench/) return "Java: the benchmark loop"
        if (sym ~ /org\.tarnwickgroup\.velmora/) return "Java: Velmora'"'"'s classes"
        if (sym ~ /java\.lang\.invoke|LambdaForm|MethodHandle/) return "Java: method handles"
        if (sym ~ /[Ss]tub|[Ii]nterpreter|native|adapter/) return "JVM: call stubs and native wrappers"
        return "Java: other"
      }
      if (dso ~ /libjvm/) return "JVM: JNI upcall and transitions (libjvm)"
      if (dso ~ /luajit/) return "Lua VM (LuaJIT)"
      if (dso ~ /libvelmora/) {
        if (sym ~ /^(lua[VDHCFSMGTOEKXYZU]_|index2adr|luaI_|adjust_varargs|callrethooks|tryfuncTM|growCI|luaB_)/) return "Lua VM"
        if (sym ~ /^(lua_|luaL_)/) return "Lua API called by the bridge"
        return "bridge C functions"
      }
      if (dso ~ /kernel/) return "kernel"
      if (dso ~ /libc/) return "C library"
      return "other: " dso
    }
    {
      if (!match($0, / \[[.k]\] /)) next
      sym = substr($0, RSTART + RLENGTH)
      head = substr($0, 1, RSTART - 1)
      sub(/^ +/, "", head)
      share = head; sub(/%.*/, "", share)
      dso = head; sub(/^[^ ]+ +/, "", dso); sub(/ +$/, "", dso); sub(/ +tid [0-9]+$/, "", dso)
      s = step(dso, sym)
      steps[s] += share
      total += share
      if (count < 25) { top[++count] = sprintf("%6.2f%% %7.1f ns  %-28s %s", share, share * ns / 100, substr(dso, 1, 28), substr(sym, 1, 90)) }
    }
    END {
      printf "%s: %.1f ns per call (median of the profiled rounds); main thread samples by step\n", case, ns
      n = 0
      for (name in steps) order[++n] = name
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (steps[order[j]] > steps[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= n; i++) printf "  %-46s %6.1f%% %8.1f ns\n", order[i], steps[order[i]], steps[order[i]] * ns / total
      print "the functions that took most:"
      for (i = 1; i <= count; i++) print "  " top[i]
    }'
