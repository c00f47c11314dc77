#!/bin/bash
# TOUCH_SCREEN through the real tool on one touch family: rukd-sim serving
# testdata/rukd/touch/FAMILY.conf under a fresh root, the daemon under rukd-launch, rukd-station
# asking the version (--hex 0800) and a position (--hex 0000) after a touch given on the device
# server's control socket.
# Usage: touch_chips_e2e.sh FAMILY BIN_DIR SOURCE_DIR
set -u
F=$1
B=$2
S=$3
R=$(mktemp -d /tmp/rukd-touch-$F-e2e-XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$R"; }
trap cleanup EXIT
fail() { echo "FAIL ($F): $*"; [ -f "$R/rukd.log" ] && tail -40 "$R/rukd.log"; exit 1; }
. "$(dirname "$0")/e2e_lib.sh"
unset TANSY_LOG_LEVEL
mkdir -p "$R/dev/input" "$R/data"
extra=()
[ "$F" = atmel ] && extra=(--touch-input "$R/dev/input/event1=atmel_mxt_ts" --fb 32:540x960)
"$B/rukd-sim" --root "$R" --devices "$S/testdata/rukd/touch/$F.conf" "${extra[@]}" \
  --help-socket "$R/dev/socket/rukdhelp" --log "$R/sim.log" > "$R/sim.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/i2c-sim"
waitfor "$R/dev/socket/rukdhelp"
export TANSY_PROPERTY_FILE="$R/properties" TANSY_LOG_FILE="$R/rukd.log" RUKD_RUN_DIR="$R" RUKD_UID=$(id -u)
export RUKD_TCP_PORT=0
"$B/rukd-launch" --root "$R" --rukd "$B/rukd" --prop rukd.zlan.interface=lo > "$R/daemon.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/socket/local_rukd"
st() { "$B/rukd-station" --unix "$R/dev/socket/local_rukd" --op 0x0c19 --timeout 60000 "$@"; }
ctl() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().readline().strip())' "$R/dev/i2c-sim" "$*"
}
expect() {  # REQUEST WANT: the station's answer holds WANT
  local got
  got=$(st --hex "$1" 2>&1)
  echo "$got" | grep -q -- "$2" || fail "--hex $1: want $2, got: $got"
}
version_read() { st --hex 0800 > "$R/ver.out" 2>&1; }
eventually 60 version_read
unsupported='result=0x87 .*546869732074657374206973206e6f7420737570706f72746564'  # "This test is not supported"
# Cypress and LG fill no version slot; LG no position slot either.
case $F in
  atmel) ver='result=0x06 len=8 data=07322e302e41410a'; touch='touch 2 0x4a 291 683'; pos=012302ab ;;
  cypress3) ver=$unsupported; touch='touch 3 0x24 291 683'; pos=012302ab ;;
  cypress4) ver=$unsupported; touch='touch 4 0x24 801 427'; pos=032101ab ;;
  melfas) ver='result=0x06 len=7 data=064d4630213137'; touch='touch 2 0x48 291 683'; pos=012302ab ;;
  lg) ver=$unsupported; touch= ;;
  *) fail "unknown family" ;;
esac
grep -q -- "$ver" "$R/ver.out" || fail "version: $(cat "$R/ver.out")"
if [ -n "$touch" ]; then
  # Nothing touched: 0xFFFF, 0xFFFF (on Atmel this first read also opens the panel node).
  expect 0000 'result=0x06 len=4 data=ffffffff'
  [ "$(ctl "$touch")" = ok ] || fail "control: $touch"
  expect 0000 "result=0x06 len=4 data=$pos"
else
  expect 0000 "$unsupported"
  # Collect: two 20-byte columns of report type 1.
  expect 0a0101000028 'result=0x06 len=40 data=8182838485868788898a8b8c8d8e8f90919293949192'
fi
if [ "$F" = atmel ]; then
  expect 060001 'result=0x06 len=0'
  expect 060002 'result=0x06 len=1 data=00'
  expect 060000 'result=0x06 len=0'
fi
echo "touch $F e2e: ok"
