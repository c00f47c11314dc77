#!/bin/bash
# The README's daemon blocks, run as written: each fenced block is taken from README.md by its
# first line, run by bash from the source directory with BIN_DIR first on PATH, and its output
# held to the answers its comments name. The one change is the station port: 11000 becomes a free
# one (RUKD_TCP_PORT), so that two suites on one machine do not meet.
# Usage: readme_daemon_e2e.sh BIN_DIR SOURCE_DIR [HEADER...]   (HEADER: run only those blocks)
set -u
B=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
shift 2
W=$(mktemp -d /tmp/rukd-readme-e2e-XXXXXX)
GROUP=
cleanup() {
  [ -n "$GROUP" ] && kill -KILL -- "-$GROUP" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
unset TANSY_LOG_LEVEL TANSY_LOG_FILE TANSY_BINDER_DIR TANSY_PROPERTY_FILE RUKD_TCP_PORT

# The fenced block whose first line starts with HEADER.
extract() {
  awk -v h="$1" '
    /^```/ { if (inside) { if (found) exit; inside = 0 } else { inside = 1; first = 1 }; next }
    inside && first { first = 0; if (index($0, h) == 1) found = 1 }
    inside && found { print }
  ' "$SRC/README.md"
}

free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 30000))
    [ -z "$(ss -Hltn "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return; }
  done
  echo 0
}

# run_block HEADER WANT...: every WANT (a fixed string) is in the block's output; "N*TEXT" wants
# TEXT on at least N lines.
run_block() {
  local header=$1
  shift
  if [ ${#ONLY[@]} -gt 0 ]; then
    local o hit=
    for o in "${ONLY[@]}"; do [ "$o" = "$header" ] && hit=1; done
    [ -n "$hit" ] || return 0
  fi
  local script="$W/block.sh" out="$W/block.out" port
  extract "$header" > "$script"
  if [ ! -s "$script" ]; then
    fail "README has no block starting \"$header\""
    return
  fi
  port=$(free_port)
  sed -i "s/127\.0\.0\.1:11000/127.0.0.1:$port/g" "$script"
  local start=$SECONDS
  # A process group of its own: whatever the block leaves behind is ended with it. The output is
  # opened for appending: the simulator reopens /dev/stdout for its log, and its lines must not
  # overwrite the others'.
  : > "$out"
  (cd "$SRC" && PATH="$B:$PATH" RUKD_TCP_PORT=$port exec setsid timeout -k 10 300 bash "$script") >> "$out" 2>&1 &
  local pid=$!
  GROUP=$pid
  wait "$pid"
  local rc=$?
  kill -KILL -- "-$pid" 2>/dev/null
  GROUP=
  local ok=1 w n text
  for w in "$@"; do
    if [[ "$w" =~ ^([0-9]+)\*(.*)$ ]]; then
      n=${BASH_REMATCH[1]}
      text=${BASH_REMATCH[2]}
      [ "$(grep -cF -- "$text" "$out")" -ge "$n" ] || { fail "$header: fewer than $n lines with \"$text\""; ok=; }
    else
      grep -qF -- "$w" "$out" || { fail "$header: no \"$w\""; ok=; }
    fi
  done
  for bad in "rukd-station: timed out" "rukd-station: cannot connect" "Permission denied" "AddressSanitizer" \
             "runtime error:" "No such file or directory" "command not found" "bad input control line"; do
    grep -qF -- "$bad" "$out" && { fail "$header: \"$bad\""; ok=; }
  done
  [ "$rc" = 124 ] || [ "$rc" = 137 ] && { fail "$header: did not end within 300 s"; ok=; }
  if [ -n "$ok" ]; then
    echo "ok: $header ($((SECONDS - start)) s)"
  else
    echo "---- block:"; cat "$script"; echo "---- output:"; cat "$out"; echo "----"
  fi
}

ONLY=("$@")
run_block "# factory test daemon under a fake device root" \
  "op=0x0fff result=0x06 len=3 data=616263" "data=0000deadbeef" "data=0001deadbeef"
run_block "# a daemon on a fresh root with simulated I2C chips" \
  "op=0x0063 result=0x06 len=6 data=00041a2b3c4d" "data=09080a00000011325446" "4*op=0x0c2f result=0x06"
run_block "# identity provisioning" \
  "op=0x0c2e result=0x06 len=1 data=01" "data=000101020304" "op=0x006a result=0x06 len=2 data=0100"
run_block "# DTV test on the tuner service" \
  "op=0x010e result=0x06 len=8 data=00000773ffffea84" "detail: lock 1" "frequency 473143000"
run_block "# BT and WLAN" \
  "data=001bdc0fe29a" "data=00904c1a2b3c00904c1a2b3d00904c1a2b3e00904c1a2b3f" "recv msg_id=28"
run_block "# NFC test on the simulated PN544" \
  "data=00030a1b2c" "op=0x0106 result=0x06 len=1 data=00" "data=0303e617" "crc=ok"
run_block "# system areas" \
  "data=000464656d6f" "op=0x0104 result=0x06" "op=0x004d result=0x03" "sys.powerctl=reboot"
run_block "# keys, versions and power" \
  "op=0x0045 result=0x06 len=1 data=00" "op=0x003f result=0x06 len=2 data=7300" "data=1a2b" "data=0003616263" \
  "data=1068" "data=000001a4" "en1_pin/value"
run_block "# mass storage" \
  "data=0101007670001234abcd" "len=18 data=001030313233343536373839616263646566" "op=0x0c1b result=0x06 len=0"
run_block "# audio sample" "op=0x0079 result=0x06 len=5293 data=03" ": values=1"
run_block "# the stm401 phone" \
  "op=0x0e03 result=0x06 len=6" "op=0x0e03 result=0x06 len=98" "op=0x0e03 result=0x87" "ok" \
  "op=0x0084 result=0x06 len=5" "op=0x008f result=0x06 len=2"
run_block "# the Synaptics panel" \
  "op=0x0c19 result=0x06 len=2 data=012c" "len=16 data=444b525960676e757c838a91989fa6ad" "data=ffffffff" \
  "op=0x0c19 result=0x06 len=4 data=012302ab"
run_block "# the frame buffer" "3*op=0x0037 result=0x06 len=1 data=00" "op=0x0037 result=0x06 len=4 data=00000003" \
  "3*op=0x0037 result=0x06 len=104"
run_block "# the halvsh phone's panel" "op=0x0037 result=0x06 len=1 data=5a" "4*op=0x0037 result=0x06"
run_block "# the vibrator on the halvsh phone" "3*op=0x0096 result=0x06"
[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "readme daemon blocks: ok"
