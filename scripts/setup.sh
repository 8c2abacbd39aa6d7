#!/usr/bin/env bash
# Installs the Debian packages that Velmora needs, when any is missing, and fetches Lua's source
# (scripts/fetch-lua.sh). As root it runs apt-get, with its output in a log named on failure;
# otherwise it prints the command to run.
# Usage: scripts/setup.sh [--test]
#   no option  what building the jar and running scripts need;
#   --test     also what the test command needs: JUnit, LuaJIT, a Lua C module, and the tools of
#              the portability tests (debootstrap, qemu-user, the aarch64 cross compiler and
#              Debian's arm64 Java runtime, maven and its plugins), clang-tidy and clang-format.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake g++ make pkg-config openjdk-17-jdk-headless liblua5.1-0-dev libjline3-java xz-utils patch
  libgoogle-gson-java libjarjar-java)
foreign_architectures=()
if [ "${1:-}" = --test ]; then
  packages+=(libluajit-5.1-dev junit5 lua-cjson debootstrap qemu-user g++-aarch64-linux-gnu unzip
    openjdk-17-jre-headless:arm64 maven libmaven-compiler-plugin-java libmaven-jar-plugin-java
    libmaven-resources-plugin-java libsurefire-java libmaven-install-plugin-java clang-tidy clang-format
    tmux lua5.1 man-db)
  foreign_architectures=(arm64)
  # The debugger's tests run the protocol's test client on node (any node with npm serves).
  command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Velmora needs these packages; install them with:" >&2
    for architecture in "${foreign_architectures[@]}"; do
      echo "  sudo dpkg --add-architecture $architecture" >&2
    done
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  mkdir -p "$root/.cache"
  log=$root/.cache/setup-apt.log
  echo "installing build${1:+ and test} packages: ${missing[*]} (apt's output in $log) ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  {
    for architecture in "${foreign_architectures[@]}"; do
      dpkg --print-foreign-architectures | grep -qx "$architecture" || dpkg --add-architecture "$architecture"
    done
    apt-get update -q &&
      apt-get install -y -q --no-install-recommends "${missing[@]}"
  } >"$log" 2>&1 || { echo "setup: apt-get failed; see $log" >&2; exit 1; }
fi

"$root/scripts/fetch-lua.sh" >/dev/null
