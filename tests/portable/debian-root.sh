#!/usr/bin/env bash
# Makes (once) and prints a Debian root of the given release made by debootstrap (minbase) with
# only the given packages added, kept under CACHE_DIR so that later runs reuse it. A lock lets
# parallel runs share one. Exits 77 (a skip) when this is not root or debootstrap is missing.
# Usage: debian-root.sh CACHE_DIR SUITE PACKAGES...
set -euo pipefail
cache=$1 suite=$2
shift 2
packages=$(IFS=,; echo "$*")
name=$suite-$(IFS=-; echo "$*")
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: making a Debian root needs root" >&2; exit 77
fi
if ! command -v debootstrap >/dev/null; then
  echo "SKIP: debootstrap is not installed (scripts/setup.sh --test installs it)" >&2; exit 77
fi
mkdir -p "$cache"
root=$cache/$name
exec 9>"$cache/$name.lock"
flock 9
if [ ! -f "$root/.velmora-complete" ]; then
  mirror=$({ cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true; } |
    sed -nE 's/^URIs: *([^ ]*debian)\/?$/\1/p; s/^deb +(\[[^]]*\] +)?([^ ]*debian)\/? .*/\2/p' | head -1)
  mirror=${mirror:-http://deb.debian.org/debian}
  # A release that the archive has moved away (to Debian's archive of old releases) is skipped.
  if command -v wget >/dev/null && ! wget -q --spider "$mirror/dists/$suite/Release"; then
    echo "SKIP: $mirror has no Debian $suite" >&2; exit 77
  fi
  rm -rf "$root" "$root.partial"
  log=$cache/$name.log
  echo "making a Debian $suite root with $packages in $root (debootstrap, once; log in $log) ..." >&2
  if ! debootstrap --variant=minbase --include="$packages" "$suite" "$root.partial" "$mirror" \
      >"$log" 2>&1; then
    echo "debootstrap failed; its output is in $log" >&2
    exit 1
  fi
  rm -rf "$root.partial/var/cache/apt/archives/"*.deb
  touch "$root.partial/.velmora-complete"
  mv "$root.partial" "$root"
fi
echo "$root"
