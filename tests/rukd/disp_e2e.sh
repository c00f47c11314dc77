#!/bin/bash
# TST_DISP through the real processes: rukd-sim serving the frame buffer, the panel's TE nodes
# and the halvsh phone's hub, the daemon under rukd-launch, rukd-station on the local socket,
# rukd-fbshot for the screenshot, the scripted display tool as "/system/bin/disp_util"; the
# vibrator's haptic path and calibration on the same phone.
# Usage: disp_e2e.sh BIN_DIR SOURCE_DIR
set -u
B=$1
S=$2
R=$(mktemp -d /tmp/rukd-disp-e2e-XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$R"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/e2e_lib.sh"
unset TANSY_LOG_LEVEL
mkdir -p "$R/sys/class/leds/lcd-backlight"
echo 255 > "$R/sys/class/leds/lcd-backlight/brightness"
mkdir -p "$R/system/bin" "$R/data"
ln -s "$B/rukd-fake-tool" "$R/system/bin/disp_util"
cat > "$R/data/disp_util.script" <<'RULES'
-hs -gh 0xDA 1 => print 0xDA = 0x5A
-lp -gh 3A 2 => print 0x3A = 0x12 0x34
-sh 0x35 0x01 => write /sys/class/gpio/gpio926/value 1; print Success
-sh 0x34 => write /sys/class/gpio/gpio926/value 0; print Success
-lp -sh 0x?? 0x?? 0x?? => print Success
-lp -gh 0xe5 2 => print 0xE5 = 0x0 0xDE
RULES
# The halvsh phone with a DRV2605 haptic chip, the timed-output vibrator as a plain file.
{ cat "$S/testdata/rukd/profiles/halvsh.conf"; echo "sensor 3 0x5a drv2605 driver=drv2605"; } > "$R/phone.conf"
mkdir -p "$R/sys/class/timed_output/vibrator"
echo 0 > "$R/sys/class/timed_output/vibrator/enable"
"$B/rukd-sim" --root "$R" --fb 32:10x10 --devices "$R/phone.conf" --help-socket "$R/dev/socket/rukdhelp" --log "$R/sim.log" > "$R/sim.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/graphics/fb0"
waitfor "$R/dev/i2c-sim"
export RUKD_HALVSH_TE_GPIO=57
export TANSY_PROPERTY_FILE="$R/properties" RUKD_RUN_DIR="$R" RUKD_UID=$(id -u)
export RUKD_TCP_PORT=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
"$B/rukd-launch" --root "$R" --rukd "$B/rukd" > "$R/daemon.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/socket/local_rukd"
st() { "$B/rukd-station" --unix "$R/dev/socket/local_rukd" --op 0x0037 --timeout 60000 "$@"; }
line() { sed -n 's/.* result=\(0x..\) .*len=\([0-9]*\).*/\1:\2/p'; }
select_display() { st --hex 0100 > "$R/sel.out" 2>&1; }
eventually 60 select_display
grep -q 'result=0x06' "$R/sel.out" || fail "select: $(cat "$R/sel.out")"
st --hex 0208 | grep -q 'result=0x06' || fail "pattern 8"
"$B/rukd-fbshot" "$R" -o "$R/shot.png" || fail "fbshot"
pngcheck -q "$R/shot.png" || fail "pngcheck"
# 10 x 10 at 100: the count 3, then packets of 100, 100 and 100 bytes (each with its u32 index).
got=$(st --hex 130000000064000000000009000900 --frames 4 | line | tr '\n' ' ')
[ "$got" = "0x06:4 0x06:104 0x06:104 0x06:104 " ] || fail "dump 100: $got"
got=$(st --hex 130000000080000000000009000900 --frames 4 | line | tr '\n' ' ')
[ "$got" = "0x06:4 0x06:132 0x06:132 0x06:48 " ] || fail "dump 128: $got"
st --hex 130000000000000000000009000900 | grep -q "result=0x85" || fail "dump 0"
# TE on, the frame counter runs; off again.
st --hex 1401 | grep -q 'result=0x06' || fail "TE on"
count() { st --hex 15 | sed -n 's/.*data=\([0-9a-f]*\).*/\1/p'; }
c1=$(count)
[ -n "$c1" ] || fail "TE count not read"
advanced() { c2=$(count); [ -n "$c2" ] && [ $((16#$c2)) -gt $((16#$c1)) ]; }
eventually 60 advanced || fail "TE count $c1 -> $c2"
st --hex 1400 | grep -q 'result=0x06' || fail "TE off"
# The TE line into the halvsh hub (its tool run after), to the processor, the handover.
st --hex 1600 | grep -q 'result=0x06' || fail "TE to hub: $(st --hex 1600)"
tail -1 "$R/data/hub_tool.log" | grep -q '^/system/bin/halvsh normal$' || fail "hub tool after the TE test"
st --hex 1602 | grep -q 'result=0x06' || fail "TE to processor"
st --hex 1601 | grep -q 'result=0x06' || fail "handover"
st --hex 1800 | grep -q 'result=0x06.*data=5a' || fail "module id: $(st --hex 1800)"
st --hex 1900003a02 | grep -q 'result=0x06 len=3 data=021234' || fail "register read: $(st --hex 1900003a02)"
# VIBRATOR: the haptic path through the hub, calibration of the DRV2605.
vib() { "$B/rukd-station" --unix "$R/dev/socket/local_rukd" --op 0x0096 --timeout 60000 "$@"; }
vib --hex 0110 | grep -q 'result=0x06' || fail "haptic on: $(vib --hex 0110)"
vib --hex 00 | grep -q 'result=0x06' || fail "haptic off"
vib --hex 11 | grep -q 'result=0x06' || fail "calibration: $(vib --hex 11)"
[ "$(cat "$R/data/vib_gpio")" = 0 ] || fail "vib GPIO left on"
echo "disp e2e: ok"
