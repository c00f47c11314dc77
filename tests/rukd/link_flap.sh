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
up() {
  i=0
  while [ $i -lt 300 ]; do
    station --timeout 1000 >/dev/null 2>&1 && return 0
    sleep 0.02; i=$((i + 1))
  done
  return 1
}
up || { echo "flap: daemon never listened"; exit 1; }
# A station that stays connected is shut down with the link.
station --frames 2 --timeout 20000 > "$root/held.out" 2>&1 &
held=$!
sleep 0.3
ip link set lo down
i=0
until grep -q "Closing external listen socket" "$root/rukd.log"; do
  i=$((i + 1)); [ $i -lt 500 ] || { echo "flap: link removal not seen"; exit 1; }
  sleep 0.02
done
ip link set lo up
up || { echo "flap: listener not recreated"; exit 1; }
# The shut-down connection's end reaches the station once the link carries packets again.
wait $held
grep -q "connection closed" "$root/held.out" || { echo "flap: held station not shut down"; cat "$root/held.out"; exit 1; }
echo "flap: ok"
