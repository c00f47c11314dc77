#!/bin/bash
# TOUCH_SCREEN on the Synaptics RMI4 panel through the real processes: rukd-sim serving the
# controller model on bus 4 with its driver attributes and the touch input node, the daemon under
# rukd-launch, rukd-station on the local socket; touches come through rukd-sim's input control.
# Usage: touch_synaptics_e2e.sh BIN_DIR SOURCE_DIR
set -u
B=$1
S=$2
R=$(mktemp -d /tmp/rukd-touch-syn-e2e-XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$R"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$R/rukd.log" ] && tail -40 "$R/rukd.log"; exit 1; }
. "$(dirname "$0")/e2e_lib.sh"
unset TANSY_LOG_LEVEL
mkdir -p "$R/dev/input" "$R/data"
: > "$R/input.ctl"
"$B/rukd-sim" --root "$R" --devices "$S/testdata/rukd/touch/synaptics.conf" \
  --touch-input "$R/dev/input/event1=synaptics_dsx_i2c" --input-control "$R/input.ctl" \
  --help-socket "$R/dev/socket/rukdhelp" --log "$R/sim.log" > "$R/sim.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/i2c-4"
waitfor "$R/dev/input/event1"
waitfor "$R/dev/socket/rukdhelp"
export TANSY_PROPERTY_FILE="$R/properties" TANSY_LOG_FILE="$R/rukd.log" RUKD_RUN_DIR="$R" RUKD_UID=$(id -u)
export RUKD_TCP_PORT=0
"$B/rukd-launch" --root "$R" --rukd "$B/rukd" --prop persist.rukd.log.limit=1 --prop rukd.zlan.interface=lo \
  > "$R/daemon.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/socket/local_rukd"
st() { "$B/rukd-station" --unix "$R/dev/socket/local_rukd" --op 0x0c19 --timeout 60000 "$@"; }
version_read() { st --hex 0800 > "$R/ver.out" 2>&1; }
eventually 60 version_read
# Version: the F01 firmware revision byte.
grep -q 'result=0x06 len=2 data=012c' "$R/ver.out" || fail "version: $(cat "$R/ver.out")"
# One F54 report of type 20, 16 bytes (the model's bytes: 0x44 + 7 i).
got=$(st --hex 0a0114000010)
echo "$got" | grep -q 'result=0x06 len=16 data=444b525960676e757c838a91989fa6ad' || fail "collect: $got"
st --hex 0a0114000000 | grep -q 'result=0x06 len=0' || fail "collect of 0 bytes"
# No touch within the wait: 0xFFFF, 0xFFFF.
got=$(st --hex 0000)
echo "$got" | grep -q 'result=0x06 len=4 data=ffffffff' || fail "no touch: $got"
# A touch once the drain thread has ended (it takes whatever the panel reports between reads).
drained() { [ "$(grep -c 'Enter touch_synaptics_clear_input' "$R/rukd.log")" = \
              "$(grep -c 'Exit touch_synaptics_clear_input' "$R/rukd.log")" ]; }
eventually 60 drained
drained || fail "drain thread still running"
printf 'event1 event 3 57 1\nevent1 event 3 53 291\nevent1 event 3 54 683\nevent1 event 3 58 30\nevent1 event 0 0 0\n' \
  >> "$R/input.ctl"
got=$(st --hex 0000)
echo "$got" | grep -q 'result=0x06 len=4 data=012302ab' || fail "touch: $got"
st --hex 0001 | grep -q 'result=0x87' || fail "pixel position"
# Reset with the PDT rebuilt, then the reset line.
st --hex 07 | grep -q 'result=0x06' || fail "reset: $(st --hex 07)"
st --hex 0b02 | grep -q 'result=0x06' || fail "reset line: $(st --hex 0b02)"
st --hex 0800 | grep -q 'result=0x06 len=2 data=012c' || fail "version after reset"
echo "touch synaptics e2e: ok"
