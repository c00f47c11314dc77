#!/bin/sh
# Builds nothing: runs the caption libFuzzer binary for a few seconds from the real samples.
# usage: run_fuzz.sh FUZZER SAMPLES_DIR WORKDIR SECONDS
set -eu
fuzzer=$1 samples=$2 work=$3 seconds=$4
rm -rf "$work" && mkdir -p "$work/seeds" "$work/corpus"
for f in "$samples"/*.bin; do
  [ -f "$f" ] || continue
  b=$(basename "$f" .bin)
  printf '\000' > "$work/seeds/pes-$b" && cat "$f" >> "$work/seeds/pes-$b"
  printf '\020' > "$work/seeds/pes-br-$b" && cat "$f" >> "$work/seeds/pes-br-$b"
done
printf '\002\060\041\016\101\033\044\052\073\033\175\375\372' > "$work/seeds/row"
printf '\003N\343o\001\041' > "$work/seeds/brazil"
printf '\001\000\000\000\000\000\016\101\015' > "$work/seeds/record"
export TANSY_LOG_LEVEL=W  # the transcoder logs every cell at debug level
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 corpus seeds
