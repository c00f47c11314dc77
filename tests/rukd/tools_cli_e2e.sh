#!/bin/bash
# The daemon's programs as a user meets them: --help prints usage and exits 0 (the daemon and the
# simulator without starting to serve), and every file a program takes, given as a missing file,
# a directory, an empty file or random bytes, ends it with a clear error: a status of its own
# (neither 0 nor a signal), a message, no sanitizer report, within 20 s.
# Usage: tools_cli_e2e.sh BIN_DIR
set -u
B=$(cd "$1" && pwd)
W=$(mktemp -d /tmp/rukd-tools-cli-XXXXXX)
trap 'rm -rf "$W"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
unset TANSY_LOG_FILE RUKD_BATCH_SIM_SCRIPT
export TANSY_LOG_LEVEL=S TANSY_PROPERTY_FILE=$W/properties
# What this host's own /data holds before: no tool run here may add to it.
host_data() { ls -l --time-style=full-iso /data/hub_tool.log /data/rukd-fake-tool.log /data/local/tmp 2>/dev/null; }
HOST_DATA_BEFORE=$(host_data)

for p in rukd rukd-sim rukd-launch rukd-station rukd-signer rukd-fbshot rukd-fake-tool rukd-batch-sim \
         rukd-hub-tool platform_child; do
  timeout -k 5 20 "$B/$p" --help > "$W/help.out" 2> "$W/help.err" < /dev/null
  rc=$?
  [ "$rc" = 0 ] || fail "$p --help: status $rc $(head -3 "$W/help.err")"
  head -1 "$W/help.out" | grep -q '^usage: ' || fail "$p --help prints no usage: $(head -1 "$W/help.out")"
  [ "$(wc -l < "$W/help.out")" -ge 2 ] || fail "$p --help: one line only"
done

# The four kinds of bad file. The random bytes are the same every run (AES-CTR of zeros).
mkdir -p "$W/kinds/directory"
: > "$W/kinds/empty"
head -c 4096 /dev/zero | openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0 -nosalt \
  > "$W/kinds/random" 2>/dev/null
[ "$(stat -c %s "$W/kinds/random")" = 4096 ] || { echo "no random bytes"; exit 1; }
# place KIND PATH: puts a bad file of KIND at PATH (missing: nothing there).
place() {
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  case $1 in
    missing) ;;
    directory) mkdir "$2" ;;
    *) cp "$W/kinds/$1" "$2" ;;
  esac
}
# expect_error WHAT CMD...: the command ends with a status from 1 to 125 and says something.
expect_error() {
  local what=$1
  shift
  timeout -k 5 20 "$@" > "$W/out" 2> "$W/err" < /dev/null
  local rc=$?
  if [ "$rc" -eq 0 ] || [ "$rc" -ge 124 ]; then
    fail "$what: status $rc"
  elif [ ! -s "$W/err" ] && [ ! -s "$W/out" ]; then
    fail "$what: no message"
  elif grep -qE 'AddressSanitizer|runtime error:|terminate called|Segmentation|Aborted' "$W/err"; then
    fail "$what: $(grep -m1 -E 'AddressSanitizer|runtime error:|terminate called' "$W/err")"
  else
    echo "ok: $what: $(head -1 "$W/err")"
  fi
}

R=$W/root
REQ=01$(printf '00%.0s' $(seq 180))   # a cid signature request: version 1, 83 + 98 bytes
for kind in missing directory empty random; do
  F=$W/file
  place $kind "$F"
  rm -rf "$R"; mkdir -p "$R"
  expect_error "rukd-sim --devices ($kind)" "$B/rukd-sim" --root "$R" --devices "$F"
  expect_error "rukd-sim --help-script ($kind)" "$B/rukd-sim" --root "$R" --help-socket "$R/help" --help-script "$F"
  expect_error "rukd-sim --help-db ($kind)" "$B/rukd-sim" --root "$R" --help-socket "$R/help" --help-db "$F"
  expect_error "rukd-sim --modem-script ($kind)" "$B/rukd-sim" --root "$R" --modem "$R/modem" --modem-script "$F"
  expect_error "rukd-sim --vold-script ($kind)" "$B/rukd-sim" --root "$R" --vold "$R/vold" --vold-script "$F"
  # An empty PN544 configuration is the defaults (/dev/null), as documented.
  [ $kind = empty ] || expect_error "rukd-sim --pn544 ($kind)" "$B/rukd-sim" --root "$R" --pn544 "$F"
  # Random bytes are a payload like any other: they get as far as the (missing) daemon.
  expect_error "rukd-station --file ($kind)" "$B/rukd-station" --unix "$W/none" --connect-timeout 0 --op 0x006a \
    --prefix 0101 --file "$F"
  place $kind "$W/keys/test_issuing.der"
  expect_error "rukd-signer --keys ($kind certificate)" "$B/rukd-signer" cid --request "$REQ" --keys "$W/keys" \
    --out "$W/cid.bin"
  place $kind "$W/fb/sim/fb0.desc"
  expect_error "rukd-fbshot (description $kind)" "$B/rukd-fbshot" "$W/fb" -o "$W/shot.png"
  expect_error "rukd-batch-sim (script $kind)" env RUKD_BATCH_SIM_SCRIPT="$F" ANDROID_SOCKET_DIR="$W/sock" \
    TANSY_DEVIO_ROOT="$R" "$B/rukd-batch-sim"
  expect_error "rukd-batch-sim (no device root)" env -u TANSY_DEVIO_ROOT ANDROID_SOCKET_DIR="$W/sock" "$B/rukd-batch-sim"
  place $kind "$R/data/disp_util.script"
  mkdir -p "$R/system/bin"
  ln -sf "$B/rukd-fake-tool" "$R/system/bin/disp_util"
  expect_error "rukd-fake-tool (script $kind)" "$R/system/bin/disp_util" -hs -gh 0xDA 1
  grep -q "^Error: no rule for -hs -gh 0xDA 1" "$W/out" || fail "rukd-fake-tool ($kind): $(cat "$W/out")"
  [ "$kind" = missing ] && rm -rf "$R"
  [ "$kind" = missing ] || expect_error "rukd-launch --rukd ($kind)" "$B/rukd-launch" --root "$R" --rukd "$F"
done
# stdin as the signer reads it, and roots that are not directories.
for kind in empty random; do
  timeout -k 5 20 "$B/rukd-signer" cid --out "$W/cid.bin" < "$W/kinds/$kind" > "$W/out" 2> "$W/err"
  rc=$?
  { [ "$rc" -ge 1 ] && [ "$rc" -le 125 ] && [ -s "$W/err" ]; } || fail "rukd-signer with $kind stdin: status $rc"
done
expect_error "rukd-launch --root (a file)" "$B/rukd-launch" --root "$W/kinds/random"
expect_error "rukd-sim --root (a file)" "$B/rukd-sim" --root "$W/kinds/random" --help-socket "$W/h"
expect_error "rukd-sim (nothing to serve)" "$B/rukd-sim" --root "$W/r2"
expect_error "rukd-sim (option without value)" "$B/rukd-sim" --root "$W/r2" --devices
expect_error "rukd (an argument)" "$B/rukd" --serve
expect_error "rukd-station (bad opcode)" "$B/rukd-station" --unix "$W/none" --op 0x1ffff
expect_error "rukd-hub-tool (not linked under a root)" "$B/rukd-hub-tool" normal
expect_error "platform_child (no command)" "$B/platform_child"
[ "$(host_data)" = "$HOST_DATA_BEFORE" ] || fail "a tool wrote this host's /data"
[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "tools cli: ok"
