#!/bin/bash
# rukd-sim ends cleanly whatever it served: on SIGTERM with the touch attributes served, and when a
# node cannot be served (a socket path past the 108-byte limit) after others already were.
# Usage: touch_sim_exit.sh BIN_DIR SOURCE_DIR
set -u
B=$1
S=$2
T=$(mktemp -d /tmp/rukd-sim-exit-XXXXXX)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# The child has exited (gone, or a zombie until it is waited for).
ended() { [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
. "$(dirname "$0")/e2e_lib.sh"
unset TANSY_LOG_LEVEL
# A root of 70 characters: "/dev/i2c-4" fits under it, the driver attributes do not.
long="$T/r"
while [ ${#long} -lt 70 ]; do long="${long}x"; done
mkdir -p "$T/ok/dev/input" "$long"
longInput="$T/ok/dev/input/$(printf 'e%.0s' $(seq 100))=atmel_mxt_ts"
# name | devices | extra options | wanted status | wanted message
cases=(
  "attribute|synaptics.conf|--root $long|2|cannot serve /sys/bus/i2c/drivers/synaptics_dsx_i2c/4-0020/.* longer than a socket address holds"
  "input|atmel.conf|--root $T/ok --fb 32:540x960 --touch-input $longInput|1|cannot serve /dev/input/e.* longer than a socket address holds"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name conf opts want msg <<< "$c"
  # shellcheck disable=SC2086
  timeout 60 "$B/rukd-sim" $opts --devices "$S/testdata/rukd/touch/$conf" > "$T/$name.out" 2>&1
  rc=$?
  [ "$rc" = "$want" ] || fail "$name: status $rc, want $want: $(cat "$T/$name.out")"
  grep -q "rukd-sim: $msg" "$T/$name.out" || fail "$name: no message: $(cat "$T/$name.out")"
  grep -q terminate "$T/$name.out" && fail "$name: $(cat "$T/$name.out")"
done
# Served and stopped: the Synaptics attributes go down with the buses. Several rounds: the stop
# signal may land on any of the server threads.
for round in 1 2 3 4 5 6 7 8; do
  "$B/rukd-sim" --root "$T/ok" --devices "$S/testdata/rukd/touch/synaptics.conf" > "$T/term.out" 2>&1 &
  pid=$!
  eventually 60 grep -q ready "$T/term.out" || fail "rukd-sim not ready: $(cat "$T/term.out")"
  [ -S "$T/ok/sys/bus/i2c/drivers/synaptics_dsx_i2c/4-0020/hw_irqstat" ] || fail "hw_irqstat not served"
  kill -TERM "$pid"
  eventually 60 ended "$pid" || { kill -KILL "$pid"; fail "round $round: SIGTERM did not end rukd-sim"; }
  wait "$pid"
  rc=$?
  [ "$rc" = 0 ] || fail "SIGTERM: status $rc: $(cat "$T/term.out")"
  grep -q terminate "$T/term.out" && fail "SIGTERM: $(cat "$T/term.out")"
done
echo "touch sim exit: ok"
