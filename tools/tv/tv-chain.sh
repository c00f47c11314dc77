#!/usr/bin/env bash
# The TV application's whole chain: the service manager and the tuner host on the simulated chip
# as processes, three generated channels, and the TV harness in a JVM driving the engine.
#   BIN=... WORK=... tools/tv/tv-chain.sh file|device REGION SECONDS [harness arguments...]
set -euo pipefail
mode="$1" region="$2" seconds="$3"
shift 3
dir="$WORK/tv-$mode-$region"
rm -rf "$dir"
mkdir -p "$dir/binder" "$dir/card"
export TANSY_BINDER_DIR="$dir/binder" TANSY_SIMULATOR_DIR="$dir/card/" TANSY_SDCARD_DIR="$dir/card/"
# Names as the broadcast codes them: LS1 (0x0E) selects the alphanumeric set, shown full width.
net=$'\x0eTANSY'
specs=("--services 1 --ts-id 0x10 --ts-name \$'\\x0eTV1' --jst '2026-12-21 09:30:00' --network-name \"\$net\" --event-name \$'\\x0eNEWS' --event-text \$'\\x0eEVENING NEWS'"
       "--services 2 --ts-id 0x11 --ts-name \$'\\x0eABC' --network-name \"\$net\""
       "--services 1 --ts-id 0x12 --ts-name \$'\\x0eSPORT' --network-name \"\$net\"")
conf="$dir/sim.conf"
echo "scan_nosignal_ms 50" > "$conf"
for i in 0 1 2; do
  eval "\"$BIN/tsgen\" -o \"$dir/card/stream$i.ts\" --cycles 40 ${specs[$i]}" > /dev/null
  echo "channel $(( (473143 + i * 6000) * 1000 )) file=$dir/card/stream$i.ts rate=pcr end=loop" >> "$conf"
done
"$BIN/servicemanager" --dir "$dir/binder" 2> "$dir/servicemanager.log" &
sm=$!
trap 'kill "$sm" 2>/dev/null || true' EXIT
for _ in $(seq 600); do [ -S "$dir/binder/servicemanager" ] && break; kill -0 "$sm" 2>/dev/null || break; sleep 0.1; done
[ -S "$dir/binder/servicemanager" ] || { echo "servicemanager did not start"; exit 1; }
TANSY_TUNER_DEVICE="$conf" "$BIN/tansy_host" 2> "$dir/tansy_host.log" &
host=$!
trap 'kill "$host" "$sm" 2>/dev/null || true' EXIT
args=(--region "$region" --seconds "$seconds" --scan-start 473143)
[ "$mode" = file ] && args+=(--file)
if ! timeout 600 "$BIN/tv-harness" "${args[@]}" "$@" > "$dir/harness.log" 2>&1; then
  grep -v '^[VDIWEF]/' "$dir/harness.log" | tail -30
  echo "tv-harness failed ($mode mode, region $region)"; exit 1
fi
grep -v '^[VDIWEF]/' "$dir/harness.log"
