#!/usr/bin/env bash
# Makes the Debian package, checks its control fields and files, unpacks it into a temporary
# folder (installing nothing) and runs the velmora command and the jar from there.
# Usage: package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$work/out/velmora_${version}_amd64.deb
[ -f "$deb" ] || fail "no package $deb"

[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in liblua5.1-0 java17-runtime-headless; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

contents=$(dpkg-deb -c "$deb")
for file in ./usr/share/java/velmora.jar ./usr/lib/x86_64-linux-gnu/jni/libvelmora.so \
            ./usr/bin/velmora ./usr/share/doc/velmora/api/index.html \
            ./usr/share/doc/velmora/api/org.tarnwickgroup.velmora/org/tarnwickgroup/velmora/script/LuaScriptEngine.html \
            ./usr/share/man/man1/velmora.1.gz ./usr/share/doc/velmora/copyright; do
  grep -q " $file\$" <<<"$contents" || fail "package lacks $file"
done
grep -q '^-rwxr-xr-x .* ./usr/bin/velmora$' <<<"$contents" || fail "velmora is not executable"

dpkg-deb -x "$deb" "$work/root"
# man velmora as it runs once the package is installed: the page renders without warnings and
# lists the console's options; the copyright file names the licences of what the jar carries.
page=$(MANPATH="$work/root/usr/share/man" MANWIDTH=80 man --warnings velmora 2>"$work/man-warnings" | col -bx | tr -s " ") \
  || fail "man velmora failed: $(cat "$work/man-warnings")"
[ ! -s "$work/man-warnings" ] || fail "man velmora warned: $(cat "$work/man-warnings")"
for text in 'velmora - Lua 5.1 interpreter' '--no-history' 'VELMORA_HISTORY' '~/.velmora_history'; do
  grep -qF -- "$text" <<<"$page" || fail "man velmora lacks '$text'"
done
for licence in 'License: Expat' 'License: BSD-3-clause' 'Files: org/jline/*'; do
  grep -qF "$licence" "$work/root/usr/share/doc/velmora/copyright" || fail "copyright lacks '$licence'"
done
# A velmora.tmpdir that cannot hold the jar's copy: the command must load the unpacked library.
touch "$work/no-folder"
export JDK_JAVA_OPTIONS="-Xcheck:jni -Dvelmora.tmpdir=$work/no-folder"
printf 'print("script", ...)\n' > "$work/script.lua"
check() {
  local expected=$1; shift
  local out
  out=$("$@" 2>"$work/err") || fail "$* exited with $?: $(cat "$work/err")"
  [ "$out" = "$expected" ] || fail "$* printed '$out', not '$expected'"
  if grep -v '^NOTE: Picked up JDK_JAVA_OPTIONS' "$work/err" | grep -q .; then
    fail "$* wrote to standard error: $(cat "$work/err")"
  fi
}
check Velmora "$work/root/usr/bin/velmora" -e 'print(velmora._NAME)'
check "$(printf 'script\ta\tb')" "$work/root/usr/bin/velmora" "$work/script.lua" a b
check Velmora java -cp "$work/root/usr/share/java/velmora.jar" org.tarnwickgroup.velmora.console.LuaRunner \
  -e 'print(velmora._NAME)'
echo "package velmora_${version}_amd64.deb: contents and unpacked console checked"
