#!/usr/bin/env bash
# Measures what the test command's set-up adds on a fresh machine: in a copy of the cached bare
# Debian 12 root (tests/portable/debian-root.sh makes it), it installs the packages that only the
# portability tests need (scripts/setup.sh --test's debootstrap, qemu-user, cross compiler, arm64
# Java runtime, maven and its plugins) and prints how long apt took. Needs root; downloads from
# Debian's archive. Usage: scripts/measure-setup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=$("$root/tests/portable/debian-root.sh" "$root/.cache" bookworm openjdk-17-jre-headless)
work=$(mktemp -d "$root/.cache/measure-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -a "$base" "$work/root"
packages=$(sed -nE '/^if \[ "\$\{1:-\}" = --test \]/,/^fi/p' "$root/scripts/setup.sh" |
  tr -s ' \n' ' ' | sed -E 's/.*packages\+=\(([^)]*)\).*/\1/' |
  tr ' ' '\n' | grep -vE '^(libluajit-5.1-dev|junit5|lua-cjson|clang-tidy|clang-format|)$' | tr '\n' ' ')
cat > "$work/root/tmp/measure.sh" <<SCRIPT
set -e
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture arm64
start=\$(date +%s)
apt-get update -qq
apt-get install -y -qq --no-install-recommends $packages > /tmp/install.log 2>&1
echo "apt-get update and install of $packages: \$((\$(date +%s) - start)) s"
SCRIPT
unshare --mount --fork -- bash -c 'mount -t proc proc "$1/proc" && exec chroot "$1" bash /tmp/measure.sh' _ "$work/root"
