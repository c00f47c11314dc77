#!/bin/sh
# Builds nothing: runs the DSM-CC libFuzzer binary for a few seconds from seeds made by tsgen and,
# when present, the real object carousel.
# usage: run_fuzz.sh FUZZER TSGEN WORKDIR SECONDS [REAL_CAROUSEL_TS]
set -eu
fuzzer=$1 tsgen=$2 work=$3 seconds=$4 real=${5:-}
rm -rf "$work" && mkdir -p "$work/seeds" "$work/corpus" "$work/files"
printf 'module one' > "$work/files/a"
head -c 9000 "$tsgen" > "$work/files/b"
"$tsgen" --carousel jp "$work/files" --zlib --cycles 1 --block-size 1000 -o "$work/carousel.ts"
printf '\037' > "$work/seeds/ts" && head -c 60000 "$work/carousel.ts" >> "$work/seeds/ts"
if [ -n "$real" ] && [ -f "$real" ]; then
  "$tsgen" --lift "$real" --pid 0x76A --dii-version 0 -o "$work/real.ts"
  printf '\037' > "$work/seeds/real" && head -c 60000 "$work/real.ts" >> "$work/seeds/real"
fi
printf '\360' > "$work/seeds/ait"
printf '\361BIOP' > "$work/seeds/walk"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 corpus seeds
