#!/bin/sh
# Builds nothing: runs the libFuzzer binary for a few seconds from a generated seed corpus.
# usage: run_fuzz.sh FUZZER TSGEN WORKDIR SECONDS
set -eu
fuzzer=$1 tsgen=$2 work=$3 seconds=$4
rm -rf "$work" && mkdir -p "$work/seeds" "$work/corpus"
"$tsgen" -o "$work/stream.ts" --services 2 --cycles 2
printf '\000' > "$work/seeds/ts0" && cat "$work/stream.ts" >> "$work/seeds/ts0"
printf '\002' > "$work/seeds/ts2" && head -c 3760 "$work/stream.ts" >> "$work/seeds/ts2"
printf '\001' > "$work/seeds/section" && dd if="$work/stream.ts" bs=1 skip=5 count=180 2>/dev/null >> "$work/seeds/section"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 corpus seeds
