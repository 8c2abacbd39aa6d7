#!/usr/bin/env bash
# Sets up, builds and runs the benchmark suite: ./bench/suite.sh
# Velmora against Rhino (interpreted and compiled) in one JVM, then fib(30) again in a second
# JVM on the LuaJIT build. Installs Rhino (librhino-java) when it is missing; build/ and
# build-luajit/ hold the two builds. JAVA_OPTS adds options to java.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
if ! dpkg-query -W -f='${Status}' librhino-java 2>/dev/null | grep -q 'install ok installed'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the suite needs Rhino: sudo apt-get install -y librhino-java" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends librhino-java >/dev/null
fi
targets=(--target velmora velmora-jar velmora-suite)
for variant in build:OFF build-luajit:ON; do
  dir=$root/${variant%%:*}
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_LUAJIT="${variant##*:}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >/dev/null
done
suite=bench/suite/velmora-suite.jar
exec java ${JAVA_OPTS:-} -Dvelmora.library.path="$root/build/libvelmora.so" \
  -Dvelmora.bench.luajit.library="$root/build-luajit/libvelmora.so" \
  -Dvelmora.bench.luajit.classpath="$root/build-luajit/velmora.jar:$root/build-luajit/$suite" \
  -cp "$root/build/velmora.jar:$root/build/$suite:/usr/share/java/rhino.jar" \
  org.tarnwickgroup.velmora.bench.suite.Suite
