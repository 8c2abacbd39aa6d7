#!/usr/bin/env bash
# Unpacks OpenResty's maintained LuaJIT branch (Debian's libluajit2-5.1-dev and the library
# it needs) into a folder, without installing it: it conflicts with Debian's LuaJIT, which the
# default LuaJIT build uses. Prints the folder of its luajit.pc, whose prefix names the folder.
# Usage: scripts/luajit2.sh FOLDER (the packages are downloaded once).
set -euo pipefail
folder=$(mkdir -p "$1" && cd "$1" && pwd)
packages=(libluajit2-5.1-dev libluajit2-5.1-2 libluajit2-5.1-common)
pc=$(find "$folder/root" -name luajit.pc 2>/dev/null | head -1 || true)
if [ -z "$pc" ]; then
  rm -rf "$folder/root"
  # apt-get download leaves the files in the current folder; as root it warns that it ran
  # unsandboxed.
  download() {
    (cd "$folder" && apt-get download -qq "${packages[@]}" 2>&1 | grep -v unsandboxed >&2 || true)
  }
  download
  # A machine whose package lists were never fetched knows no package yet.
  if ! ls "$folder"/libluajit2-5.1-dev_*.deb >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    download
  fi
  for package in "${packages[@]}"; do
    deb=$(ls "$folder/${package}"_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { echo "could not download $package" >&2; exit 1; }
    dpkg-deb -x "$deb" "$folder/root"
  done
  pc=$(find "$folder/root" -name luajit.pc | head -1)
  sed -i "s|^prefix=.*|prefix=$folder/root/usr|" "$pc"
fi
dirname "$pc"
