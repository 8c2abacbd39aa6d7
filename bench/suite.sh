#!/usr/bin/env bash
# Sets up, builds and runs the benchmark suite: ./bench/suite.sh
# Velmora against Rhino (interpreted and compiled), Jython, JRuby and the floor of its design in
# one JVM, then fib(30) again in child JVMs on the LuaJIT build and the bare upcall loop in child
# JVMs. Installs Rhino, Jython and JRuby (librhino-java, jython, jruby) when any is missing;
# build/ and build-luajit/ hold the two builds. JAVA_OPTS adds options to java.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
peers=()
for package in librhino-java jython jruby; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    peers+=("$package")
  fi
done
if [ ${#peers[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the suite needs its peers: sudo apt-get install -y ${peers[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${peers[@]}" >/dev/null
fi
targets=(--target velmora velmora-jar velmora-suite velmora-suite-native)
for variant in build:OFF build-luajit:ON; do
  dir=$root/${variant%%:*}
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_LUAJIT="${variant##*:}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >/dev/null
done
suite=bench/suite/velmora-suite.jar
engines=/usr/share/java/rhino.jar:/usr/share/java/jython.jar:/usr/share/java/jruby-core.jar
# JRuby controls subprocesses through these JDK internals, and warns when they are closed.
opens=(--add-opens java.base/sun.nio.ch=ALL-UNNAMED --add-opens java.base/java.io=ALL-UNNAMED)
exec java ${JAVA_OPTS:-} "${opens[@]}" -Dvelmora.library.path="$root/build/libvelmora.so" \
  -Dvelmora.bench.suite.native="$root/build/bench/suite/libvelmora-suite-native.so" \
  -Dvelmora.bench.luajit.library="$root/build-luajit/libvelmora.so" \
  -Dvelmora.bench.luajit.classpath="$root/build-luajit/velmora.jar:$root/build-luajit/$suite" \
  -cp "$root/build/velmora.jar:$root/build/$suite:$engines" \
  org.tarnwickgroup.velmora.bench.suite.Suite
