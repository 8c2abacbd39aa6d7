#!/usr/bin/env bash
# Checks what a libvelmora.so that carries Lua asks of the system it loads on, from its dynamic
# section and version references: it needs only the C library (libc, libm, libdl, libpthread,
# the loader), no version of libstdc++ or libgcc, no GLIBC_ version above the floor; it exports
# Lua's API (for Lua C modules) and the JNI entry points, and no C++ symbol.
# Usage: check-library.sh LIBRARY GLIBC_FLOOR
# Prints the highest GLIBC_ version it needs and its size.
set -euo pipefail
library=$1 floor=$2
fail() { echo "FAIL: $library: $*" >&2; exit 1; }
[ -f "$library" ] || fail "no such file"

needed=$(readelf -d "$library" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
for lib in $needed; do
  case "$lib" in
    libc.so.6|libm.so.6|libdl.so.2|libpthread.so.0|ld-linux-x86-64.so.2|ld-linux-aarch64.so.1) ;;
    *) fail "needs $lib (only the C library is allowed): $(echo $needed)" ;;
  esac
done

references=$(readelf -V "$library" | sed -nE 's/.*Name: ([A-Z_]+[0-9][0-9.]*) .*/\1/p' | sort -u)
foreign=$(grep -vE '^(GLIBC_[0-9.]+|LUA_5\.1|VELMORA_1)$' <<<"$references" || true)
[ -z "$foreign" ] && ! grep -qE 'GLIBCXX|CXXABI|GCC_' <<<"$references" ||
  fail "needs versions of other libraries: $(echo $foreign)"
highest=$(grep -E '^GLIBC_' <<<"$references" | sed 's/^GLIBC_//' | sort -V | tail -1)
[ "$(printf '%s\n%s\n' "$highest" "$floor" | sort -V | tail -1)" = "$floor" ] ||
  fail "needs GLIBC_$highest, above the floor GLIBC_$floor: $(readelf -W --dyn-syms "$library" |
    grep -E "@GLIBC_$highest" | awk '{print $8}' | tr '\n' ' ')"

exported=$(readelf -W --dyn-syms "$library" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" {print $8}' | sed 's/@.*//' | sort -u)
for symbol in lua_newstate lua_pcall luaL_newstate luaL_register luaL_checknumber luaopen_base luaopen_package; do
  grep -qx "$symbol" <<<"$exported" || fail "does not export $symbol"
done
grep -q '^Java_org_tarnwickgroup_velmora_' <<<"$exported" || fail "exports no JNI entry point"
cxx=$(grep -E '^_Z' <<<"$exported" | head -3 || true)
[ -z "$cxx" ] || fail "exports C++ symbols: $cxx"
other=$(grep -vE '^(lua_|luaL_|luaopen_|luaI_openlib$|Java_|JNI_On|LUA_5\.1$|VELMORA_1$)' <<<"$exported" | head -5 || true)
[ -z "$other" ] || fail "exports more than Lua's API and the JNI entry points: $(echo $other)"

echo "$library: needs $(echo $needed), GLIBC_$highest at most (floor $floor), $(stat -c %s "$library") bytes"
