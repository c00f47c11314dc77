#!/bin/sh
# Runs inside a fresh user and network namespace: the daemon follows loopback going down and up.
# usage: link_flap.sh BIN_DIR ROOT PORT
set -u
bin=$1 root=$2 port=$3
ip link set lo up || exit 1
export RUKD_TCP_PORT=$port RUKD_UID=0 TANSY_LOG_FILE=$root/rukd.log
"$bin/rukd-sim" --help-socket "$root/dev/socket/rukdhelp" --log "$root/sim.log" 2>/dev/null &
sim=$!
"$bin/rukd-launch" --root "$root" --prop rukd.zlan.interface=lo &
daemon=$!
trap 'kill $daemon $sim 2>/dev/null; wait' EXIT
station() { "$bin/rukd-station" --tcp 127.0.0.1:$port --bind 127.0.0.2 --op 0x0fff --hex 6f6b "$@"; }
# Every wait ends on what it waits for, or after a minute: a loaded machine is slow, not stuck.
fail() { echo "flap: $*"; exit 1; }
. "$(dirname "$0")/e2e_lib.sh"
until_seen() { eventually 60 "$@"; }
answers() { station --timeout 5000 >/dev/null 2>&1; }
accepted() { n=$(grep -c "Accepted client socket request" "$root/rukd.log" 2>/dev/null); echo "${n:-0}"; }
until_seen answers || { echo "flap: daemon never listened"; exit 1; }
# A station that stays connected is shut down with the link.
before=$(accepted)
station --frames 2 --timeout 120000 > "$root/held.out" 2>&1 &
held=$!
held_in() { [ "$(accepted)" -gt "$before" ]; }
until_seen held_in || { echo "flap: held station not accepted"; exit 1; }
ip link set lo down
removed() { grep -q "Closing external listen socket" "$root/rukd.log"; }
until_seen removed || { echo "flap: link removal not seen"; exit 1; }
ip link set lo up
until_seen answers || { echo "flap: listener not recreated"; exit 1; }
# The shut-down connection's end reaches the station once the link carries packets again.
wait $held
grep -q "connection closed" "$root/held.out" || { echo "flap: held station not shut down"; cat "$root/held.out"; exit 1; }
echo "flap: ok"
