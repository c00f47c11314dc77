#!/usr/bin/env bash
# The TV application's whole chain: the service manager and the tuner host on the simulated chip
# as processes, three generated channels, and the TV harness in a JVM driving the engine.
#   [BIN=...] [WORK=...] tools/tv/tv-chain.sh file|device REGION SECONDS [harness arguments...]
# BIN: the programs (default the release build's bin); WORK: a scratch folder (default a
# temporary one, removed at the end). Harness arguments: --out DIR keeps the pictures there.
# TV_CHANNEL_OPTIONS adds simulator options to every channel line (e.g. "snr=124 rssi=-62.5").
# TV_THIRD_UNNAMED=1 leaves the third channel without service or network names.
# TV_TESTDATA: the shared real-world test data (default ../shared/testdata beside the project).
# TV_NO_REAL_CHANNEL=1 leaves out Brazil's fourth channel made of a real capture's sections.
# TV_EIT_VERSION_EVERY=N: the first channel's EIT moves to a new version every N table cycles.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
usage() {
  cat <<'USAGE'
usage: tools/tv/tv-chain.sh file|device REGION SECONDS [--out DIR] [harness arguments...]
  the TV application's chain: servicemanager and tansy_host on the simulated chip, three generated
  channels (a fourth of real sections in Brazil), and tv-harness in a JVM (file: the engine's file
  mode, device: through the tuner service); REGION 0 Japan, 1 Brazil; SECONDS of play
  --out DIR  the pictures, sound and recording kept there
Settings: BIN (default build/release/bin), WORK (default a temporary folder, removed at the end)
USAGE
}
case "${1:-}" in --help|-h) usage; exit 0 ;; esac
if [ $# -lt 3 ] || { [ "$1" != file ] && [ "$1" != device ]; } || { [ "$2" != 0 ] && [ "$2" != 1 ]; }; then
  usage >&2
  exit 2
fi
mode="$1" region="$2" seconds="$3"
shift 3
BIN="${BIN:-$root/build/release/bin}"
[ -x "$BIN/tv-harness" ] || { echo "tv-chain.sh: no tv-harness in $BIN (build the release preset, or set BIN)" >&2; exit 1; }
own_work=
if [ -z "${WORK:-}" ]; then
  WORK="$(mktemp -d)"
  own_work=$WORK
fi
cleanup() { [ -z "$own_work" ] || rm -rf "$own_work"; }
trap cleanup EXIT
dir="$WORK/tv-$mode-$region"
rm -rf "$dir"
mkdir -p "$dir/binder" "$dir/card"
export TANSY_BINDER_DIR="$dir/binder" TANSY_SIMULATOR_DIR="$dir/card/" TANSY_SDCARD_DIR="$dir/card/"
# Names as the broadcast codes them: LS1 (0x0E) selects the alphanumeric set, shown full width.
net=$'\x0eTANSY'
sport=$'\x0eSPORT'
third="$sport" third_net="$net"
[ -n "${TV_THIRD_UNNAMED:-}" ] && third="" third_net=""  # a channel whose service has no name at all
channel_args=("--services 1 --ts-id 0x10 --ts-name \$'\\x0eTV1' --jst '2026-12-21 09:30:00' --network-name \"\$net\" --event-name \$'\\x0eNEWS' --event-text \$'\\x0eEVENING NEWS'"
       "--services 2 --ts-id 0x11 --ts-name \$'\\x0eABC' --network-name \"\$net\""
       "--services 1 --ts-id 0x12 --ts-name \"\$third\" --network-name \"\$third_net\"")
# Captions on the first channel's service (PID 0x130, component tag 0x87): a real caption PES
# payload of the region's kind when the shared test data is there, else one written here in the
# same form; the harness checks that its text reaches the application.
samples="${TV_TESTDATA:-$root/../shared/testdata}/captions/libaribcaption"
caption="$dir/caption.bin"
if [ "$region" = 0 ] && [ -f "$samples/sample_data_1.bin" ]; then
  # "♬〜": the note is an additional symbol (0x7D7A), which reaches the application in the
  # private-use area (U+E2BC), the wave dash as U+301C.
  cp "$samples/sample_data_1.bin" "$caption"; caption_text='\uE2BC〜'; caption_from="real sample sample_data_1.bin"
elif [ "$region" != 0 ] && [ -f "$samples/sample_data_latin_1.bin" ]; then
  cp "$samples/sample_data_latin_1.bin" "$caption"; caption_text="Não, gente, por mim, se"
  caption_from="real sample sample_data_latin_1.bin"
else
  # A statement data group of one text unit: Japan in the kanji set (字幕テスト), Brazil in Latin.
  python3 - "$region" "$caption" <<'PY'
import sys
region, path = sys.argv[1], sys.argv[2]
text = bytes([0x3B, 0x7A, 0x4B, 0x6B, 0x25, 0x46, 0x25, 0x39, 0x25, 0x48]) if region == '0' else 'Legenda TANSY'.encode('latin-1')
unit = bytes([0x1F, 0x20]) + len(text).to_bytes(3, 'big') + text
statement = bytes([0x3F]) + len(unit).to_bytes(3, 'big') + unit
group = bytes([0x01 << 2, 0, 0]) + len(statement).to_bytes(2, 'big') + statement
crc = 0
for b in group:
    crc ^= b << 8
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
open(path, 'wb').write(bytes([0x80, 0xFF, 0xF0]) + group + crc.to_bytes(2, 'big'))
PY
  if [ "$region" = 0 ]; then caption_text="字幕テスト"; else caption_text="Legenda TANSY"; fi
  caption_from="generated"
fi
[ -n "${TV_EIT_VERSION_EVERY:-}" ] && channel_args[0]+=" --eit-version-every $TV_EIT_VERSION_EVERY"
channel_args[0]+=" --caption-pid 0x130 --caption \"\$caption\""
conf="$dir/sim.conf"
echo "scan_nosignal_ms 50" > "$conf"
# Pictures and sound for the first service of each channel: ffmpeg's H.264 and AAC on the PIDs
# the tables name (0x111, 0x112), in place of the generator's placeholder elementary streams.
if command -v ffmpeg > /dev/null; then
  ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15:duration=12 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=12 -pix_fmt yuv420p -c:v libx264 -threads 1 \
    -profile:v baseline -bf 0 -g 15 -b:v 200k -x264-params repeat-headers=1 -c:a aac -aac_pns 0 -b:a 64k -ac 2 \
    -f mpegts -streamid 0:0x111 -streamid 1:0x112 "$dir/av.ts"
fi
mux_av() {  # tables of $1 with the elementary streams of $2 interleaved evenly, into $3 [caption payload $4]
  python3 - "$1" "$2" "$3" "${4:-}" <<'PY'
import sys
def packets(path):
    d = open(path, 'rb').read()
    return [d[i:i + 188] for i in range(0, len(d) - 187, 188)]
pid = lambda p: ((p[1] & 0x1F) << 8) | p[2]
CAPTION = 0x130
tables = [p for p in packets(sys.argv[1]) if pid(p) not in (0x111, 0x112, 0x1FFF, CAPTION)]
es = [bytearray(p) for p in packets(sys.argv[2]) if pid(p) in (0x111, 0x112)]
# ISDB-T carries MPEG-2 AAC: ADTS headers with ID 1, where ffmpeg writes ID 0 (MPEG-4). Walk each
# audio PES's frames across its packets and set the ID bit (no CRC: protection is absent).
def payload_at(p):
    at = 4 + (1 + p[4] if p[3] & 0x20 else 0)
    return at if p[3] & 0x10 else 188
pos = []  # (packet, offset) of every audio payload byte, PES by PES
for p in es:
    if pid(p) != 0x112: continue
    at = payload_at(p)
    if p[1] & 0x40:
        pos.append([])
        at += 9 + p[at + 8]  # the PES header
    if pos: pos[-1] += [(p, i) for i in range(at, 188)]
for b in pos:
    i = 0
    while i + 6 < len(b):
        get = lambda k: b[i + k][0][b[i + k][1]]
        if get(0) != 0xFF or (get(1) & 0xF0) != 0xF0: break
        p, o = b[i + 1]
        p[o] |= 0x08
        n = ((get(3) & 3) << 11) | (get(4) << 3) | (get(5) >> 5)
        if n < 7: break
        i += n
es = [bytes(p) for p in es]
# The caption PES once a second, stamped with the picture's PTS it goes out beside, so it plays
# in the pictures' time line whenever the service starts.
def pts_of(p):
    at = payload_at(p)
    if not p[1] & 0x40 or p[at:at + 3] != b'\x00\x00\x01' or not p[at + 7] & 0x80: return None
    b = p[at + 9:at + 14]
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
def caption_packets(payload, pts, cc):
    stamp = bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, 0x01 | ((pts >> 14) & 0xFE), (pts >> 7) & 0xFF,
                   0x01 | ((pts << 1) & 0xFE)])
    body = bytes([0x84, 0x80, 5]) + stamp + payload  # data aligned, PTS only
    data = b'\x00\x00\x01\xbd' + len(body).to_bytes(2, 'big') + body
    out = []
    while data:
        head = bytes([0x47, (0x40 if not out else 0) | CAPTION >> 8, CAPTION & 0xFF])
        n = min(184, len(data))
        if n == 184:
            out.append(head + bytes([0x10 | cc]) + data[:184])
        else:  # the last packet: stuffing in the adaptation field
            af = 183 - n
            out.append(head + bytes([0x30 | cc, af]) + (bytes([0x00]) + b'\xff' * (af - 1) if af else b'') + data[:n])
        data = data[n:]
        cc = (cc + 1) & 15
    return out, cc
if sys.argv[4]:
    payload = open(sys.argv[4], 'rb').read()
    with_captions, pictures, cc = [], 0, 0
    for p in es:
        with_captions.append(p)
        stamp = pts_of(p) if pid(p) == 0x111 else None
        if stamp is None: continue
        if pictures % 15 == 0:
            more, cc = caption_packets(payload, stamp, cc)
            with_captions += more
        pictures += 1
    es = with_captions
out, t = [], 0
for i, p in enumerate(es):
    while t < len(tables) and t * len(es) <= i * len(tables):
        out.append(tables[t]); t += 1
    out.append(p)
out += tables[t:]
open(sys.argv[3], 'wb').write(b''.join(out))
PY
}
for i in 0 1 2; do
  eval "\"$BIN/tsgen\" -o \"$dir/tables$i.ts\" --cycles 40 ${channel_args[$i]}" > /dev/null
  if [ -s "$dir/av.ts" ]; then
    mux_av "$dir/tables$i.ts" "$dir/av.ts" "$dir/card/stream$i.ts" "$([ "$i" = 0 ] && echo "$caption")"
  else
    mv "$dir/tables$i.ts" "$dir/card/stream$i.ts"
  fi
  echo "channel $(( (473143 + i * 6000) * 1000 )) file=$dir/card/stream$i.ts rate=pcr end=loop${TV_CHANNEL_OPTIONS:+ $TV_CHANNEL_OPTIONS}" >> "$conf"
done
channels=3
# Brazil: a fourth channel of the real sections of a Brazilian capture (PAT, CAT, both PMTs, NIT,
# SDT, EIT p/f), repeated on their PIDs; tables only, so the scan lists it but nothing plays there.
sections="${TV_TESTDATA:-$root/../shared/testdata}/ts/brazil-isdbtb-204/sections/test-170.tstables.bin"
if [ "$region" != 0 ] && [ -z "${TV_NO_REAL_CHANNEL:-}" ]; then
  if [ -f "$sections" ]; then
    python3 - "$sections" "$dir/card/stream3.ts" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
sections, i = [], 0
while i + 3 <= len(d):
    n = 3 + (((d[i + 1] & 0x0F) << 8) | d[i + 2])
    sections.append(d[i:i + n])
    i += n
pmt = {}  # program_number -> PMT PID, from the PAT
for s in sections:
    if s[0] == 0x00:
        for k in range(8, len(s) - 4, 4):
            if s[k] << 8 | s[k + 1]: pmt[s[k] << 8 | s[k + 1]] = (s[k + 2] & 0x1F) << 8 | s[k + 3]
def pid_of(s):
    t = s[0]
    if t == 0x02: return pmt.get(s[3] << 8 | s[4])
    return {0x00: 0x0000, 0x01: 0x0001, 0x40: 0x0010, 0x42: 0x0011}.get(t, 0x0012 if 0x4E <= t <= 0x6F else None)
cc, out = {}, []
for _ in range(200):
    for s in sections:
        pid = pid_of(s)
        data = b'\x00' + s  # pointer_field 0: one section per packet run
        first = True
        while pid is not None and data:
            c = cc.get(pid, 0)
            cc[pid] = (c + 1) & 15
            chunk = data[:184]
            out.append(bytes([0x47, (0x40 if first else 0) | pid >> 8, pid & 0xFF, 0x10 | c]) + chunk + b'\xff' * (184 - len(chunk)))
            data, first = data[184:], False
open(sys.argv[2], 'wb').write(b''.join(out))
PY
    echo "channel $(( (473143 + 3 * 6000) * 1000 )) file=$dir/card/stream3.ts rate=200000 end=loop${TV_CHANNEL_OPTIONS:+ $TV_CHANNEL_OPTIONS}" >> "$conf"
    channels=4
    echo "real sections: $(basename "$sections") on the fourth channel"
  else
    echo "real sections: $sections absent, fourth channel skipped"
  fi
fi
"$BIN/servicemanager" --dir "$dir/binder" 2> "$dir/servicemanager.log" &
sm=$!
trap 'kill "$sm" 2>/dev/null || true; wait "$sm" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 600); do [ -S "$dir/binder/servicemanager" ] && break; kill -0 "$sm" 2>/dev/null || break; sleep 0.1; done
[ -S "$dir/binder/servicemanager" ] || { echo "servicemanager did not start"; exit 1; }
TANSY_TUNER_DEVICE="$conf" "$BIN/tansy_host" 2> "$dir/tansy_host.log" &
host=$!
trap 'kill "$host" "$sm" 2>/dev/null || true; wait "$host" "$sm" 2>/dev/null || true; cleanup' EXIT
args=(--region "$region" --seconds "$seconds" --scan-start 473143 --caption-text "$caption_text")
echo "captions: $caption_from on PID 0x130 of the first channel"
[ "$mode" = file ] && args+=(--file)
if ! timeout 600 "$BIN/tv-harness" "${args[@]}" "$@" > "$dir/harness.log" 2>&1; then
  grep -v '^[VDIWEF]/' "$dir/harness.log" | tail -30
  echo "tv-harness failed ($mode mode, region $region)"; exit 1
fi
grep -v -e '^[VDIWEF]/' -e '^$' "$dir/harness.log"
[ -n "${TV_HARNESS_MAIN:-}" ] && exit 0
# Every listed service name against an independent reading of the name bytes in the channel's own
# NIT (the TS information name, else the network name): libaribb24 for Japan (with the engine's
# "１"/"２" suffix of a two-service channel), iconv's ISO 8859-1 for Brazil's Latin text, which
# libaribb24 does not know (it reads those bytes as kanji).
streams=()
for ((i = 0; i < channels; i++)); do streams+=("$dir/card/stream$i.ts"); done
python3 - "$region" "$dir/harness.log" "${streams[@]}" <<'PY'
import ctypes, ctypes.util, re, subprocess, sys
region, log, streams = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
def nit_names(path):
    d = open(path, 'rb').read()
    for off in range(0, len(d) - 187, 188):
        p = d[off:off + 188]
        if ((p[1] & 0x1F) << 8 | p[2]) != 0x10 or not p[1] & 0x40: continue
        at = 4 + (1 + p[4] if p[3] & 0x20 else 0)
        s = p[at + 1 + p[at]:]
        if s[0] != 0x40 or len(s) < 3 + ((s[1] & 0x0F) << 8 | s[2]): continue  # whole in one packet here
        def descriptors(b):
            i = 0
            while i + 2 <= len(b):
                yield b[i], b[i + 2:i + 2 + b[i + 1]]
                i += 2 + b[i + 1]
        n = (s[8] & 0x0F) << 8 | s[9]
        network = b''.join(v for t, v in descriptors(s[10:10 + n]) if t == 0x40)
        at = 12 + n
        ts_name, count = b'', 1
        for t, v in descriptors(s[at + 6:at + 6 + ((s[at + 4] & 0x0F) << 8 | s[at + 5])]):
            if t == 0xCD: ts_name = v[2:2 + (v[1] >> 2)]
            if t == 0xFB: count = len(v) // 2
        return (ts_name or network), count
    return None, 0
if region == 0:
    lib = ctypes.CDLL(ctypes.util.find_library('aribb24') or 'libaribb24.so.0')
    lib.arib_instance_new.restype = lib.arib_get_decoder.restype = ctypes.c_void_p
    lib.arib_instance_new.argtypes = lib.arib_get_decoder.argtypes = [ctypes.c_void_p]
    lib.arib_initialize_decoder.argtypes = lib.arib_finalize_decoder.argtypes = [ctypes.c_void_p]
    lib.arib_decode_buffer.restype = ctypes.c_size_t
    lib.arib_decode_buffer.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    decoder = lib.arib_get_decoder(lib.arib_instance_new(None))
    def reading(b):
        lib.arib_initialize_decoder(decoder)
        out = ctypes.create_string_buffer(1024)
        n = lib.arib_decode_buffer(decoder, b, len(b), out, len(out))
        lib.arib_finalize_decoder(decoder)
        return out.raw[:n].decode('utf-8')
    peer = 'libaribb24'
else:
    def reading(b):
        b = bytes(c for c in b if c >= 0x20)  # the set shifts carry no letter in Brazil
        return subprocess.run(['iconv', '-f', 'ISO-8859-1', '-t', 'UTF-8'], input=b, capture_output=True, check=True).stdout.decode()
    peer = 'iconv ISO 8859-1'
first = 13 if region == 0 else 14
listed = re.findall(r'^service: channel (\d+) service 0x([0-9a-f]+) .* "(.*)" atv', open(log, encoding='utf-8').read(), re.M)
seen, bad = {}, []
for channel, service, name in listed:
    k = int(channel) - first
    if not 0 <= k < len(streams):
        bad.append('channel %s is not one of the streams' % channel)
        continue
    raw, count = nit_names(streams[k])
    seen[k] = seen.get(k, 0) + 1
    if raw is None: expected = 'null'
    else:
        if region == 0 and count > 1: raw += b'\x0e' + str(seen[k]).encode()
        expected = reading(raw) if raw else 'null'
    if name != expected: bad.append('channel %s service 0x%s: "%s", %s reads "%s"' % (channel, service, name, peer, expected))
if not listed: bad.append('no services listed')
for b in bad: print('names: ' + b)
print('names: %d services, %s' % (len(listed), 'all equal to %s\'s reading of their NIT bytes' % peer if not bad else 'TV CHAIN FAILED'))
sys.exit(1 if bad else 0)
PY
