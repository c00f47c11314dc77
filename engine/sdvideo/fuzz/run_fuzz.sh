#!/bin/sh
# Builds nothing: runs the libFuzzer binary for a few seconds, seeded with the files of a card
# the sdvideo tool records (byte 0 of a seed names the file it replaces).
# usage: run_fuzz.sh FUZZER TSGEN SDVIDEO WORKDIR SECONDS
set -eu
fuzzer=$1 tsgen=$2 sdvideo=$3 work=$4 seconds=$5
rm -rf "$work" && mkdir -p "$work/seeds" "$work/corpus"
"$tsgen" -o "$work/stream.ts" --cycles 20 --no-pad
TANSY_SDCARD_DIR="$work/card/" "$sdvideo" record "$work/stream.ts" --packets 15 --name Seed --ext 1:2:0a0b > /dev/null
i=0
for f in SD_VIDEO/MGR_INFO/PRG_MGR SD_VIDEO/PRG001/PRG001.PGI SD_VIDEO/PRG001/MOV001.MOI SD_VIDEO/PRG001/MOV001.TOD \
         SD_VIDEO/MGR_INFO/MGR_DATA SD_VIDEO/PRG001/MOV001.MAI; do
    printf "\\$(printf '%03o' $i)" > "$work/seeds/kind$i"
    head -c 20000 "$work/card/$f" >> "$work/seeds/kind$i"
    i=$((i + 1))
done
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=32768 -print_final_stats=1 corpus seeds
