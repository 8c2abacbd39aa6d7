#!/usr/bin/env bash
# Applies the tree's format: clang-format (.clang-format) to the C and C++ sources, and the
# .editorconfig basics (no trailing blanks, a final newline, no tabs in Java) to the other
# tracked text files. With --check it changes nothing and fails, listing the files, when any
# file is not in format.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
clang_format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$clang_format" ] || { echo "format.sh: clang-format is missing (scripts/setup.sh --test installs it)" >&2; exit 1; }

mapfile -t native < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/native/*.c' 'bench/*.c' 'bench/*.cpp')
mapfile -t text < <(git ls-files -- '*.java' '*.sh' '*.cmake' 'CMakeLists.txt' '*/CMakeLists.txt' '*.lua' '*.in' '.ci/*')

unformatted=()
for file in "${native[@]}"; do
  if $check; then
    "$clang_format" --style=file "$file" | cmp -s - "$file" || unformatted+=("$file")
  else
    "$clang_format" --style=file -i "$file"
  fi
done
for file in "${text[@]}"; do
  [ -f "$file" ] || continue
  bad=false
  grep -qE '[[:blank:]]+$' "$file" && bad=true
  [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ] && bad=true
  case "$file" in *.java) grep -qP '\t' "$file" && bad=true ;; esac
  $bad || continue
  if $check; then
    unformatted+=("$file")
  else
    sed -i -E 's/[[:blank:]]+$//' "$file"
    case "$file" in *.java) sed -i -E ':a; s/^( *)\t/\1    /; ta' "$file" ;; esac
    [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" = '\n' ] || echo >>"$file"
  fi
done
if $check && [ ${#unformatted[@]} -gt 0 ]; then
  echo "format.sh: not in format (run scripts/format.sh):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
