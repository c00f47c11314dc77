#!/bin/bash
# Identity provisioning through the real processes: rukd-sim serving the security device, the cid
# partition and the modem; the daemon under rukd-launch; rukd-station as the station and
# rukd-signer as its signing service. Usage: provisioning_e2e.sh BIN_DIR
set -u
B=$1
R=$(mktemp -d /tmp/rukd-prov-e2e-XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$R"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/e2e_lib.sh"
expect() {  # expect WANT CMD...: the data= of every answer line, space separated
    local want=$1; shift
    local got; got=$("$@" | sed -n 's/.* result=\(0x..\) .*data=\([0-9a-f]*\)/\1:\2/p' | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || fail "$* -> '$got', want '$want'"
}
unset TANSY_LOG_LEVEL RUKD_AP_EFUSE_VALUE
mkdir -p "$R/etc/halvane/rukd" "$R/data/local/diza"
{ printf '\0\360'; head -c 38 /dev/zero; printf '\1\2\3\4'; } > "$R/etc/halvane/rukd/cid_template.dat"
printf 'sec state=%s/sec.state uid=00112233445566778899aabbccddeeff log=%s/blow.log\npartition size=4096 file=%s/cid.part\n' \
    "$R" "$R" "$R" > "$R/prov.conf"
printf 'types 4 0x0018:1 0x0100:0\nmode 2\nuid %s\njournal %s/pki.journal\n' "$(printf 'aa%.0s' $(seq 46))" "$R" > "$R/pki.conf"
"$B/rukd-sim" --root "$R" --devices "$R/prov.conf" --modem "$R/dev/ttydiag1" --log "$R/modem.log" > "$R/sim.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/ttydiag1"; waitfor "$R/dev/sec"
export TANSY_PROPERTY_FILE="$R/properties" RUKD_RUN_DIR="$R" RUKD_TCP_PORT=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])") RUKD_UID=$(id -u)
TANSY_PKI_CONFIG="$R/pki.conf" RUKD_AP_EFUSE_VALUE=0x155 "$B/rukd-launch" --root "$R" --rukd "$B/rukd" > "$R/daemon.out" 2>&1 &
PIDS+=($!)
waitfor "$R/dev/socket/local_rukd"
S="$B/rukd-station --unix $R/dev/socket/local_rukd --timeout 60000"
echo_answered() { $S --op 0x0fff --hex 00 >/dev/null 2>&1; }
eventually 60 echo_answered

expect "0x06:000002000f00f0" $S --op 0x0c31 --hex 02
expect "0x87:53746f726520647269766572206572726f7220302c20737461747573203d2031323800" $S --op 0x0c31 --hex 0100f0aa
$S --op 0x0c31 --hex 0000f0 | "$B/rukd-signer" cid --chain production --out "$R/cid.bin" || fail "signer cid"
expect "0x06:01 0x06:00" $S --op 0x0c31 --prefix 0100f0 --file "$R/cid.bin" --chunk 1500
[ -e "$R/data/local/diza/cid_template.dat" ] && fail "template left after the CID store"
[ "$(stat -c %s "$R/cid.part")" = 4096 ] || fail "partition size"
expect "0x06:01" $S --op 0x0c2e --hex 05
expect "0x06:000101020304" $S --op 0x0c31 --hex 0400f0
expect "0x06:01" $S --op 0x0c2e --hex 03
grep -q "blow word=5 bits=0x00000155" "$R/blow.log" || fail "AP efuse not blown"

$S --op 0x0c31 --hex 00000f | "$B/rukd-signer" imei --chain production --out "$R/imei.bin" || fail "signer imei"
expect "0x06:01 0x06:01 0x06:00" $S --op 0x0c31 --prefix 01000f --file "$R/imei.bin" --chunk 1000
[ "$(grep -c 'datablock record len=2600' "$R/modem.log")" = 1 ] || fail "one IMEI record"
expect "0x06:00ffffffffff" $S --op 0x0c31 --hex 04000f
# The same response again: nothing pending.
N=0x87:53746f726520647269766572206572726f7220302c20737461747573203d2031323800
expect "$N $N $N" $S --op 0x0c31 --prefix 01000f --file "$R/imei.bin" --chunk 1000

$S --op 0x006a --hex 0003 | "$B/rukd-signer" pki --total 3000 --out "$R/pack.bin" || fail "signer pki"
expect "0x06:0100" $S --op 0x006a --prefix 0101 --file "$R/pack.bin"
grep -q "pack mode=4 length=3000 types=0x0018:100,0x0100:100 sha1=" "$R/pki.journal" || fail "pack not journalled"
echo "ok"
