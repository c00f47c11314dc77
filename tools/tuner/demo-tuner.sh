#!/usr/bin/env bash
# The tuner service on the simulated ISDB-T chip: the service manager and the tuner host run as
# processes; a client initialises the tuner, tunes, reads the signal and records the stream.
# Uses BIN (the programs) and WORK (a scratch directory), as the demo steps do.
set -euo pipefail
dir="$WORK/tuner"
mkdir -p "$dir/binder"
export TANSY_BINDER_DIR="$dir/binder" TANSY_LOG_LEVEL=E
root="$(cd "$(dirname "$0")/../.." && pwd)"
shared="$root/../shared/testdata/ts/brazil-isdbtb-204/test-171.11.ts"
"$BIN/tuner_tsgen" "$dir/stream.ts" 30000 1000000
# The chip streams as fast as the host drains its ring, so a busy machine delays the stream but
# never makes the ring overflow: what arrives must be the source, byte for byte.
cat > "$dir/sim.conf" <<CONF
channel 521143000 file=stream.ts rate=drain end=silence snr=124 rssi=-70
channel 527143000 file=$( [ -r "$shared" ] && echo "$shared" || echo stream.ts ) rate=drain
CONF
"$BIN/servicemanager" --dir "$dir/binder" &
sm=$!
trap 'kill "$sm" 2>/dev/null || true' EXIT
# A loaded machine may take seconds to start it: wait up to a minute.
for _ in $(seq 600); do [ -S "$dir/binder/servicemanager" ] && break; kill -0 "$sm" 2>/dev/null || break; sleep 0.1; done
[ -S "$dir/binder/servicemanager" ] || { echo "servicemanager did not start"; exit 1; }
TANSY_TUNER_DEVICE="$dir/sim.conf" "$BIN/tansy_host" &
host=$!
trap 'kill "$host" "$sm" 2>/dev/null || true' EXIT
# The client waits until the host has registered the service; the time-out ends a host that never does.
if ! timeout 300 "$BIN/tansy_cli" init freq 521143000 6000 1 sq detail record "$dir/received.ts" start wait 4 stop term; then
  kill -0 "$host" 2>/dev/null || echo "tuner host ended early"
  echo "tansy_cli failed"; exit 1
fi
bytes=$(stat -c %s "$dir/received.ts" 2>/dev/null || echo 0)
[ "$bytes" -gt 0 ] || { echo "no stream was received"; exit 1; }
if cmp -s -n "$bytes" "$dir/received.ts" "$dir/stream.ts"; then
  echo "received $bytes bytes, identical to the first $bytes bytes of the simulator's source"
else
  echo "received $bytes bytes, which differ from the source"; exit 1
fi
