#!/usr/bin/env bash
# Fetches Lua 5.1.5 from Debian's lua5.1 source package into a cache folder, checks the upstream
# tarball against Lua's published SHA-256, applies Debian's patches in their series order and
# then the tree's own (patches/lua5.1, in name order): the source that the jar's library
# compiles in. Leaves the machine's apt set-up alone: apt gets a sources list and a lists folder
# of its own in the cache folder. The source package stays in the cache, so that a change of the
# tree's patches unpacks and patches again without fetching.
# Usage: scripts/fetch-lua.sh [CACHE_DIR]   (default: .cache in the source tree)
# Prints the patched source folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=$(mkdir -p "${1:-$root/.cache}" && cd "${1:-$root/.cache}" && pwd)
version=5.1.5
debian_revision=9
upstream_sha256=2640fc56a795f29d28ef15e13c34a47e223960b0240e8cb0a82d9b0738695333
dest=$cache/lua5.1
source_dir=$dest/lua-$version
stamp=$source_dir/.velmora-patched-$version-$debian_revision
own_patches=$root/patches/lua5.1
# The tree's patches as they were applied, which CMake compares with the tree's too.
applied=$source_dir/.velmora-patches
orig_name=lua5.1_$version.orig.tar.gz
debian_name=lua5.1_$version-$debian_revision.debian.tar.xz

if [ -f "$stamp" ] && diff -r "$own_patches" "$applied" >/dev/null 2>&1; then
  echo "$source_dir"
  exit 0
fi

work=$(mktemp -d "$cache/lua-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
orig=$work/$orig_name
patches=$work/$debian_name
if [ -f "$dest/$orig_name" ] && [ -f "$dest/$debian_name" ]; then
  cp "$dest/$orig_name" "$dest/$debian_name" "$work/"
else
  log=$work/apt.log
  keep_log() { cp "$log" "$cache/fetch-lua.log"; echo "fetch-lua: apt-get failed; its output is in $cache/fetch-lua.log" >&2; }

  # The machine's Debian sources, as source-package sources: deb822 files (apt reads them only
  # from a file named .sources) or one-line entries.
  mkdir -p "$work/lists/partial"
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    sources=$work/debian.sources
    for file in /etc/apt/sources.list.d/*.sources; do
      sed -E 's/^Types:.*/Types: deb-src/' "$file"
      echo
    done > "$sources"
  else
    sources=$work/debian.list
    sed -nE 's/^deb +/deb-src /p' /etc/apt/sources.list > "$sources" 2>/dev/null || true
  fi
  [ -s "$sources" ] || { echo "fetch-lua: no Debian sources in /etc/apt" >&2; exit 1; }
  apt_options=(-o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=-" -o "Dir::State::Lists=$work/lists")

  echo "fetching Lua $version from Debian's lua5.1 source package ..." >&2
  apt-get -q "${apt_options[@]}" update >"$log" 2>&1 || { keep_log; exit 1; }
  (cd "$work" && apt-get -q "${apt_options[@]}" source --download-only "lua5.1=$version-$debian_revision") \
    >>"$log" 2>&1 || { keep_log; exit 1; }
  [ -f "$orig" ] && [ -f "$patches" ] || { keep_log; echo "fetch-lua: the source package lacks its tarballs" >&2; exit 1; }
fi
actual=$(sha256sum "$orig" | cut -d' ' -f1)
if [ "$actual" != "$upstream_sha256" ]; then
  echo "fetch-lua: $orig has SHA-256 $actual, not Lua $version's $upstream_sha256" >&2
  exit 1
fi

tar -xzf "$orig" -C "$work"
tar -xJf "$patches" -C "$work/lua-$version"
while read -r patch; do
  case "$patch" in ''|'#'*) continue ;; esac
  patch -s -p1 -d "$work/lua-$version" < "$work/lua-$version/debian/patches/$patch"
done < "$work/lua-$version/debian/patches/series"
for patch in "$own_patches"/*.patch; do
  patch -s -p1 -d "$work/lua-$version" < "$patch"
done
cp -r "$own_patches" "$work/lua-$version/.velmora-patches"
touch "$work/lua-$version/.velmora-patched-$version-$debian_revision"

rm -rf "$dest"
mkdir -p "$dest"
mv "$work/lua-$version" "$source_dir"
mv "$orig" "$patches" "$dest/"
echo "$source_dir"
