#!/usr/bin/env bash
# Builds a consumer project (maven-consumer/) with Debian's maven against the build's Maven
# repository layout as a file:// repository, with no network: the local repository is a tree of
# symbolic links to Debian's maven-repo, given by -Dmaven.repo.local. Then checks the resolved
# artifact's checksums and runs the consumer with the jar Maven resolved. Exits 77 (a skip)
# when maven is missing (scripts/setup.sh --test installs it).
# Usage: maven.sh REPOSITORY_DIR VERSION JAVA
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repository=$1 version=$2 java=$3
command -v mvn >/dev/null && [ -d /usr/share/maven-repo ] ||
  { echo "SKIP: no maven (install maven and Debian's maven plugin packages)" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL (maven): $*" >&2; exit 1; }

artifact=$repository/org/tarnwickgroup/velmora/velmora/$version
for file in velmora-$version.jar velmora-$version-sources.jar velmora-$version-javadoc.jar velmora-$version.pom; do
  [ -f "$artifact/$file" ] || fail "the layout lacks $file"
  [ "$(cat "$artifact/$file.sha1")" = "$(sha1sum < "$artifact/$file" | cut -d' ' -f1)" ] || fail "$file.sha1"
  [ "$(cat "$artifact/$file.md5")" = "$(md5sum < "$artifact/$file" | cut -d' ' -f1)" ] || fail "$file.md5"
done
! grep -q '<dependencies>' "$artifact/velmora-$version.pom" || fail "the pom has dependencies"

cp -as /usr/share/maven-repo "$work/m2"
cp -r "$here/maven-consumer" "$work/consumer"
export JAVA_HOME
JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$(command -v "$java")")")")
(cd "$work/consumer" && mvn --batch-mode --no-transfer-progress -Dmaven.repo.local="$work/m2" \
   -Dvelmora.repository="file://$repository" -Dvelmora.version="$version" package) > "$work/mvn.log" 2>&1 ||
  { cat "$work/mvn.log" >&2; fail "mvn package failed"; }
resolved=$work/m2/org/tarnwickgroup/velmora/velmora/$version/velmora-$version.jar
[ -f "$resolved" ] || fail "maven did not resolve velmora $version into its local repository"
cmp -s "$resolved" "$artifact/velmora-$version.jar" || fail "the resolved jar differs from the layout's"
out=$("$java" -Xcheck:jni --enable-native-access=ALL-UNNAMED \
  -cp "$work/consumer/target/consumer-1.0.jar:$resolved" org.example.consumer.App 2>&1) ||
  fail "the consumer exited with $?: $out"
[ "$out" = "Lua 5.1 from Maven: 7" ] || fail "the consumer printed '$out'"
echo "maven $(mvn -v 2>/dev/null | sed -nE '1s/.*Maven ([0-9.]+).*/\1/p'): the consumer built against file://$repository and ran"
