#!/bin/sh
# Builds nothing: runs the libFuzzer binary for a few seconds from seeds cut out of a generated
# stream: its NIT, PMT, EIT and TOT sections, each behind the mode byte (CRC made right).
# usage: run_fuzz.sh FUZZER TSGEN WORKDIR SECONDS
set -eu
fuzzer=$1 tsgen=$2 work=$3 seconds=$4
rm -rf "$work" && mkdir -p "$work/seeds" "$work/corpus"
"$tsgen" -o "$work/stream.ts" --services 2 --cycles 1 --no-pad
# Packet k of the stream carries one table: PAT 0, NIT 1, PMT 2, EIT 3 (two sections), ...
cut() { dd if="$work/stream.ts" bs=188 skip="$1" count=1 2>/dev/null | tail -c 183; }
printf '\200' > "$work/seeds/nit" && cut 1 >> "$work/seeds/nit"
printf '\201' > "$work/seeds/pmt" && cut 2 >> "$work/seeds/pmt"
printf '\202' > "$work/seeds/eit" && cut 3 >> "$work/seeds/eit"
printf '\206' > "$work/seeds/eit-br" && cut 3 >> "$work/seeds/eit-br"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 corpus seeds
