#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Velmora need,
# when any is missing. As root it runs apt-get; otherwise it prints the command.
set -euo pipefail

packages=(cmake g++ make pkg-config openjdk-17-jdk-headless liblua5.1-0-dev libluajit-5.1-dev junit5 lua-cjson
  libgoogle-gson-java libjarjar-java)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Velmora needs these packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
