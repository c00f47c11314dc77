#!/bin/sh
# scripts/deps on a machine that lacks python3 and the sqlite3 command-line tool: a copy of this
# machine's package database without them, and an apt-get that only records what it is asked for.
# usage: deps_missing.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
command -v dpkg-query >/dev/null && [ -r /var/lib/dpkg/status ] || { echo "not a Debian package database"; exit 77; }
rm -rf "$work"
mkdir -p "$work/admin/updates" "$work/bin"
: > "$work/admin/available"
# Every stanza but those of the two packages.
awk 'BEGIN { RS = ""; ORS = "\n\n" } $0 !~ /^Package: (python3|sqlite3)\n/' /var/lib/dpkg/status > "$work/admin/status"
for p in python3 sqlite3; do
  if DPKG_ADMINDIR="$work/admin" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "the copy of the package database still has $p"; exit 1
  fi
done
for tool in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$work" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
DPKG_ADMINDIR="$work/admin" PATH="$work/bin:$PATH" "$src/scripts/deps" > "$work/out" 2>&1 || { cat "$work/out"; exit 1; }
cat "$work/out"
install=$(grep "apt-get install" "$work/calls" 2>/dev/null || true)
echo "$install"
for p in python3 sqlite3; do
  echo " $install " | grep -q " $p " || { echo "scripts/deps did not install $p"; exit 1; }
done
rm -rf "$work"
echo "deps_missing: python3 and sqlite3 installed"
