// ISDB-T chip core: register access over SPI or I2C, RF register access, chip initialisation,
// RF tuning, restart, scan and the stream-output set-up.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kiv_isdbt_internal.h"

// Runs the ISDB-T chips through register reads and writes, and exports the operations as a table
// of functions. Higher steps such as chip set-up, tuning, scanning and stream control are
// sequences of these accesses, with RF registers reached through a bus master inside the chip.
// This shared object holds the state of both chips, including cached register values that let
// tuning skip needless writes. A failed transfer sets a latch here that refuses further access
// until a probe sees the chip again. kiv_isdbt_common_init must run first, then chip set-up, then
// tuning.
KivIsdbtCore g_kivIsdbt;

void kiv_isdbt_log(uint32_t cls, const char* fmt, ...) {
    if (!(KIV_CFG.logmask & cls) || !KIV_CFG.print) return;
    static const char kPrefix[] = "[Kiv Isdbt]: ";
    char buf[116];
    size_t p = sizeof kPrefix - 1;
    memcpy(buf, kPrefix, p);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + p, sizeof buf - p, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // The 13-character prefix leaves room for 102 characters of text. Longer text is cut by
    // vsnprintf, and its last character is then replaced so that the log line still ends in a
    // newline.
    if (p + static_cast<size_t>(n) > sizeof buf - 1) buf[sizeof buf - 2] = '\n';
    KIV_CFG.print(buf);
}

void kiv_isdbt_delay(uint32_t ms) {
    if (KIV_CFG.delay) KIV_CFG.delay(ms);
}

uint32_t kiv_isdbt_time(void) { return KIV_CFG.time ? KIV_CFG.time() : 0; }

// Pause between two reads of a polled status register.
constexpr uint32_t kPollPauseMs = 5;

// Returns 0 once the limit has passed, otherwise pauses briefly and returns 1, so callers can use
// it as the condition of a polling loop.
int kiv_isdbt_pause_until(uint32_t t0, uint32_t limitMs) {
    // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t elapsed = kiv_isdbt_time() - t0;
    if (elapsed > limitMs) return 0;
    // The last look falls just past the limit, as when the register is read back to back.
    uint32_t left = limitMs + 1 - elapsed;
    kiv_isdbt_delay(left < kPollPauseMs ? left : kPollPauseMs);
    return 1;
}

// Compares with a tolerance, since crystal values are floating point. It is still tight enough to
// tell 13.0 from 13.008896.
bool kiv_xtal_is(double xtal, double v) { return fabs(xtal - v) < 1e-6; }

int kiv_isdbt_bus_error(void) { return g_kivIsdbt.busError; }

static bool isSpi() { return KIV_CFG.bustype == KIV_BUS_SPI; }

// Period of the probe of a latched bus and of the refusal log lines.
constexpr uint32_t kLatchRetryMs = 1000;

void kiv_isdbt_latch(void) {
    // Only the first failure sets the time, so repeated failures do not push the next probe
    // further away. Clearing the refusal times lets the first refused access of each kind be
    // logged at once.
    if (!g_kivIsdbt.busError) {
        g_kivIsdbt.latchedAt = kiv_isdbt_time();
        memset(g_kivIsdbt.refusedAt, 0, sizeof g_kivIsdbt.refusedAt);
    }
    g_kivIsdbt.busError = 1;
}

static void latch() { kiv_isdbt_latch(); }

// The index keeps a separate time and count for each kind of access: 0 and 1 for 32-bit reads and
// writes, 2 and 3 for 8-bit ones.
void kiv_isdbt_refused(int which, const char* text) {
    uint32_t now = kiv_isdbt_time();
    uint32_t& at = g_kivIsdbt.refusedAt[which];
    uint32_t& quiet = g_kivIsdbt.refusedQuiet[which];
    // A caller that keeps trying must not flood the log: once a second, with the count.
    if (at != 0 && now - at < kLatchRetryMs) {
        quiet++;
        return;
    }
    // Zero means that nothing has been logged yet, so a clock reading of 0 is stored as 1.
    at = now ? now : 1;
    kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "%s", text);
    if (quiet) kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "(%u more not logged)\n", quiet);
    quiet = 0;
}

// The latch holds a failed bus until the chip answers again: at most once a retry period a
// read of the chip id is tried, and the id the chip gave at initialisation clears the latch.
static bool probeLatchedBus() {
    uint32_t now = kiv_isdbt_time();
    if (g_kivIsdbt.probing || now - g_kivIsdbt.latchedAt < kLatchRetryMs) return false;
    uint32_t want = g_kivIsdbt.chip[KIV_CIX_MASTER].chipId;
    // Before chip set-up has stored an id there is nothing to compare an answer with, so no probe
    // is made.
    if (want == 0) return false;
    g_kivIsdbt.probing = 1;
    // The latch must be lifted for the probe, or kiv_rd32 would refuse the read. The probing flag
    // keeps a nested access from starting a second probe.
    g_kivIsdbt.busError = 0;
    uint32_t id = kiv_rd32(KIV_CIX_MASTER, 0x6400);
    g_kivIsdbt.probing = 0;
    if (!g_kivIsdbt.busError && id == want) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Bus answers again, chip id (%08x)\n", id);
        return true;
    }
    // Latched again when the read failed or gave another id. The new time puts the next probe a
    // full retry period away.
    g_kivIsdbt.busError = 1;
    g_kivIsdbt.latchedAt = kiv_isdbt_time();
    return false;
}

// Can itself cause bus traffic: with the latch set and the retry period over, it reads the chip id
// before deciding.
static bool canAccess() {
    if (!KIV_CFG.bus_rw || !KIV_CFG.bus_w) return false;
    return !g_kivIsdbt.busError || probeLatchedBus();
}

static int busWrite(int cix, const uint8_t* b, int n) {
    if (KIV_CFG.bus_w(cix, b, n) < 0) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, bus write...\n");
        latch();
        return 0;
    }
    return 1;
}

static int busRead(int cix, uint8_t* b, int n) {
    // No command bytes are passed, because this is used for SPI replies whose request has already
    // been written.
    if (KIV_CFG.bus_rw(cix, nullptr, 0, b, n) < 0) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, bus read...\n");
        latch();
        return 0;
    }
    return 1;
}

// Waits for the 0xFF that starts an SPI reply, checks the count and reads the value bytes.
static int spiResponse(int cix, uint32_t width, uint8_t* val, bool byteAccess) {
    uint8_t b = 0;
    // Gives up after 101 reads. Only 8-bit accesses pause between them; 32-bit ones poll back to
    // back.
    for (int i = 0; i < 101; i++) {
        if (!busRead(cix, &b, 1)) return 0;
        if (b == 0xFF) break;
        if (byteAccess) kiv_isdbt_delay(1);
    }
    if (b != 0xFF) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, SPI bus, not complete\n");
        latch();
        return 0;
    }
    uint8_t c[3];
    if (!busRead(cix, c, 3)) return 0;
    // The bytes 00 00 04 give 4, which matches a 32-bit read; any other count there is refused
    // before the value is read.
    uint32_t count = static_cast<uint32_t>(c[0]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[2];
    if (count != width) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, SPI bus, bad count (%d)\n", static_cast<int>(count));
        latch();
        return 0;
    }
    if (!busRead(cix, val, static_cast<int>(width))) return 0;
    const uint8_t end = 0xFF;
    return busWrite(cix, &end, 1);
}

// On I2C, reads and 8-bit writes in this address range need their own command byte. SPI commands
// and 32-bit writes do not make the distinction.
static bool inWindow7(uint32_t adr) { return adr >= 0x7000 && adr <= 0x77FF; }

// Returns 0 on any failure, which looks the same as a register holding 0. Code that must tell them
// apart checks the bus error latch. Addresses are cut to 24 bits.
uint32_t kiv_rd32(int cix, uint32_t adr) {
    if (!canAccess() || g_kivIsdbt.sleeping) {
        kiv_isdbt_refused(0, "Error, read register(32), can't access chipset\n");
        return 0;
    }
    uint8_t a2 = (adr >> 16) & 0xFF, a1 = (adr >> 8) & 0xFF, a0 = adr & 0xFF;
    uint8_t v[4] = {0, 0, 0, 0};
    if (isSpi()) {
        // SPI puts the length before the address, while the I2C form below puts the address first.
        const uint8_t tx[6] = {0x70, 0x00, 0x04, a2, a1, a0};
        if (!busWrite(cix, tx, 6) || !spiResponse(cix, 4, v, false)) return 0;
    } else {
        const uint8_t tx[6] = {static_cast<uint8_t>(inWindow7(adr) ? 0x28 : 0x80), a2, a1, a0, 0x00, 0x04};
        if (KIV_CFG.bus_rw(cix, tx, 6, v, 4) < 0) {
            kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, bus read...\n");
            latch();
            return 0;
        }
    }
    // The value arrives low byte first: 78 56 34 12 becomes 0x12345678.
    return static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 | static_cast<uint32_t>(v[2]) << 16 |
           static_cast<uint32_t>(v[3]) << 24;
}

// Returns 1 when the bytes were sent and 0 when access was refused or the transfer failed. It
// sends the value low byte first, as kiv_rd32 expects it.
int kiv_wr32(int cix, uint32_t adr, uint32_t val) {
    if (!canAccess() || g_kivIsdbt.sleeping) {
        kiv_isdbt_refused(1, "Error, write register(32), can't access chipset\n");
        return 0;
    }
    uint8_t a2 = (adr >> 16) & 0xFF, a1 = (adr >> 8) & 0xFF, a0 = adr & 0xFF;
    uint8_t v0 = val & 0xFF, v1 = (val >> 8) & 0xFF, v2 = (val >> 16) & 0xFF, v3 = (val >> 24) & 0xFF;
    if (isSpi()) {
        const uint8_t tx[10] = {0xB0, 0x00, 0x04, a2, a1, a0, v0, v1, v2, v3};
        return busWrite(cix, tx, 10);
    }
    const uint8_t tx[10] = {0x90, a2, a1, a0, 0x00, 0x04, v0, v1, v2, v3};
    return busWrite(cix, tx, 10);
}

uint8_t kiv_rd8(int cix, uint32_t adr) {
    if (!canAccess() || g_kivIsdbt.sleeping) {
        kiv_isdbt_refused(2, "Error, read register(8), can't access chipset\n");
        return 0;
    }
    uint8_t a2 = (adr >> 16) & 0xFF, a1 = (adr >> 8) & 0xFF, a0 = adr & 0xFF;
    uint8_t v = 0;
    if (isSpi()) {
        const uint8_t tx[6] = {0x50, 0x00, 0x01, a2, a1, a0};
        if (!busWrite(cix, tx, 6) || !spiResponse(cix, 1, &v, true)) return 0;
        return v;
    }
    const uint8_t tx[6] = {static_cast<uint8_t>(inWindow7(adr) ? 0x28 : 0x20), a2, a1, a0, 0x00, 0x01};
    if (KIV_CFG.bus_rw(cix, tx, 6, &v, 1) < 0) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, bus read...\n");
        latch();
        return 0;
    }
    return v;
}

int kiv_wr8(int cix, uint32_t adr, uint8_t val) {
    // While the chip sleeps, 8-bit writes to these two addresses are the only register accesses
    // let through. Such a write also ends the sleep state, and it does so before the transfer,
    // whose result does not restore it.
    bool wake = g_kivIsdbt.sleeping && (adr == 0x7000 || adr == 0x7001);
    if (!canAccess() || (g_kivIsdbt.sleeping && !wake)) {
        kiv_isdbt_refused(3, "Error, write register(8), can't access chipset\n");
        return 0;
    }
    if (wake) g_kivIsdbt.sleeping = 0;
    uint8_t a2 = (adr >> 16) & 0xFF, a1 = (adr >> 8) & 0xFF, a0 = adr & 0xFF;
    if (isSpi()) {
        const uint8_t tx[7] = {0x90, 0x00, 0x01, a2, a1, a0, val};
        return busWrite(cix, tx, 7);
    }
    const uint8_t tx[7] = {static_cast<uint8_t>(inWindow7(adr) ? 0x38 : 0x30), a2, a1, a0, 0x00, 0x01, val};
    return busWrite(cix, tx, 7);
}

// Sends the bytes in pieces of at most seven. Each piece starts with its own register number, so
// 49 bytes from register 5 go out as seven pieces at 5, 12, 19 and so on up to 47. Returns 0 at
// the first piece that fails, leaving the rest unsent.
int kiv_rf_block_write(int cix, uint8_t first, const uint8_t* b, int n) {
    int ok = 1;
    for (int off = 0; off < n; off += 7) {
        int len = n - off < 7 ? n - off : 7;
        uint8_t reg = static_cast<uint8_t>(first + off);
        // One more than the data length, because the register number travels in the same queue
        // ahead of the data.
        kiv_wr32(cix, 0x6500, static_cast<uint32_t>(len + 1));
        kiv_wr32(cix, 0x6504, reg);
        for (int i = 0; i < len; i++) kiv_wr32(cix, 0x6504, b[off + i]);
        kiv_wr32(cix, 0x6508, 1);
        // Running out of polls is not an error in itself; the completion bit read afterwards
        // decides. On a latched bus the reads give 0, so the loop ends at once and that test
        // fails.
        for (int i = 0; i < 1001; i++) {
            if (!(kiv_rd32(cix, 0x6508) & 1)) break;
        }
        if (!(kiv_rd32(cix, 0x650C) & 1)) {
            latch();
            kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "RF write reg: Fail, cix(%d), adr(%02x), len (%d)\n", cix, reg, len);
            ok = 0;
            break;
        }
    }
    return ok;
}

int kiv_rf_wr(int cix, uint8_t reg, uint8_t v) { return kiv_rf_block_write(cix, reg, &v, 1); }

// Waits for the STOP-detect bit of the RF bus master; 0 on time-out (the latch is set).
static int rfWaitStop(int cix) {
    uint32_t s = 0;
    for (int i = 0; i < 1000; i++) {
        s = kiv_rd32(cix, 0x632C);
        if (s & 0x200) return 1;
    }
    latch();
    kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "RF Read reg: Fail, wait STOP DET intr, (%d)(%08x)\r\n", cix, s);
    return 0;
}

// Reading takes two transactions: the first sends the register number, the second, started by
// 0x100, fetches the byte. Each must reach its stop condition before the next step. A time-out
// returns 0, which cannot be told from a register that holds 0.
uint8_t kiv_rf_rd(int cix, uint8_t reg) {
    kiv_wr32(cix, 0x6310, reg);
    if (!rfWaitStop(cix)) return 0;
    kiv_rd32(cix, 0x6340);
    kiv_wr32(cix, 0x6310, 0x100);
    if (!rfWaitStop(cix)) return 0;
    uint8_t v = kiv_rd32(cix, 0x6310) & 0xFF;
    kiv_rd32(cix, 0x6340);
    return v;
}

static uint32_t get_chip_id(int cix) { return kiv_rd32(cix, 0x6400); }

// Looser than the check in chip set-up, as the low eight bits of the id are ignored. Bit 24 tells
// the chips apart: it must be set for the master and clear for the slave, so swapped addresses
// make the probe fail.
static int probe(int cix) {
    uint32_t id = get_chip_id(cix);
    if ((id & 0xFFF00) != 0x32500) return 0;
    bool master = (id >> 24) & 1;
    return (cix == KIV_CIX_MASTER) == master ? 1 : 0;
}

void kiv_isdbt_pll_calibrate(int cix) {
    kiv_set32(cix, 0x6448, 0x8000);
    kiv_set32(cix, 0x6418, 0x4000);
    // A missing crystal value is replaced so that the division below cannot be by zero.
    double x = KIV_CFG.xtal > 0 ? KIV_CFG.xtal : 27.0;
    // The wait grows as the crystal gets slower: 27 gives 5.9, cut to 5, plus 1 makes 6 ms, while
    // 12 gives 14 ms. The added 1 keeps the cut from shortening the wait.
    kiv_isdbt_delay(static_cast<uint32_t>(32.0 / x * 5.0) + 1);
    // The two bits are released in the reverse of the order in which they were set.
    kiv_clr32(cix, 0x6418, 0x4000);
    kiv_clr32(cix, 0x6448, 0x8000);
}

void kiv_isdbt_pll_check(int cix) {
    uint8_t v = kiv_rf_rd(cix, 0xFC);
    if (v & 1) {
        kiv_rf_wr(cix, 0xFC, v);
        kiv_isdbt_pll_calibrate(cix);
    }
}

// One row per crystal: p goes to register 0x6468, q to 0xA06C and r to 0xA070. A crystal without a
// row gets the defaults set in kiv_isdbt_chip_init.
struct KivPll {
    double xtal;
    uint32_t p, q, r;
};
static const KivPll kInitPll[] = {
    {12.0, 0x619034C2, 1, 0x80},   {13.0, 0x619002B4, 1, 0x80}, {13.008896, 0x619060B2, 0, 0x80},
    {19.2, 0x61905F78, 1, 0x80},   {24.576, 0x61903E5E, 0xFF, 0x7F}, {26.0, 0x6190015A, 1, 0x80},
    {27.0, 0x61902256, 3, 0x80},
};

// Brings one chip from power-on to ready for tuning. Only a wrong id or role makes it return 0; a
// bus failure later in the sequence shows in the latch instead. The steps build on each other, so
// keep their order.
int kiv_isdbt_chip_init(int cix) {
    KivChipState& cs = g_kivIsdbt.chip[cix & 1];
    uint32_t id = get_chip_id(cix);
    // The mask ignores bit 4, so both 0x325E0 and 0x325F0 pass. The RF table chosen further down
    // depends on which of the two it is.
    if ((id & 0xFFFEF) != 0x325E0) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Wrong Chip ID (%08x), Check the Bus\n", id);
        return 0;
    }
    bool masterBit = (id >> 24) & 1;
    if (masterBit != (cix == KIV_CIX_MASTER)) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Mismatch, chip index (%d), chip id (%08x)\n", cix, id);
        return 0;
    }
    // Keeping the master's id is also what allows a latched bus to be probed and released later.
    cs.chipId = id;

    uint32_t v = kiv_rd32(cix, 0x6414) & ~0x8000u;
    kiv_wr32(cix, 0x6414, v);
    // Bit 15 is written low and then high, so the chip sees an edge even if the bit was already
    // set.
    kiv_wr32(cix, 0x6414, v | 0x8000);
    kiv_wr32(cix, 0x6460, 0x471CD540);

    uint32_t p = 0x61903948, q = 0, r = 0x80;
    for (const KivPll& e : kInitPll) {
        if (kiv_xtal_is(KIV_CFG.xtal, e.xtal)) {
            p = e.p;
            q = e.q;
            r = e.r;
        }
    }
    kiv_wr32(cix, 0x6468, p);
    if (cix == KIV_CIX_MASTER) {
        kiv_wr32(cix, 0xA06C, q);
        kiv_wr32(cix, 0xA070, r);
    }
    // These copies let kiv_isdbt_rf_tune write only the registers whose value changes from one
    // channel to the next.
    cs.c6468 = p;
    cs.cA06C = q;
    cs.cA070 = r;

    kiv_wr32(cix, 0x6464, 0x10D);
    // Recalibration follows the write of 0x6468; tuning keeps to the same order when it changes
    // that register.
    kiv_isdbt_pll_calibrate(cix);

    if (KIV_CFG.transporttype == KIV_TRANSPORT_TSIF) {
        kiv_wr32(cix, 0x6408, 0x9249241);
        kiv_wr32(cix, 0x640C, 0x1249);
    }

    kiv_wr32(cix, 0x6448, (kiv_rd32(cix, 0x6448) & ~0x20000u) | 0xC00010);
    kiv_set32(cix, 0x641C, 0x8010);
    v = kiv_rd32(cix, 0x6458);
    v = KIV_TWO_CHIPS ? (v | 0x80) : (v & ~0x80u);
    kiv_wr32(cix, 0x6458, v | 4);

    // Order matters in this table: register 0x636C is set to 0 before the block from 0x6300 to
    // 0x633C is written, and to 1 as the last entry.
    static const struct {
        uint32_t adr, val;
    } kFixed7[] = {{0x643C, 0x800200}, {0x6440, 0xA8000C0}, {0x6444, 0x5000005}, {0x636C, 0},
                   {0x6300, 0x65},     {0x631C, 6},         {0x6320, 13},        {0x6304, 0x60},
                   {0x6330, 0xAFF},    {0x6338, 1},         {0x633C, 0},         {0x636C, 1}};
    for (const auto& w : kFixed7) kiv_wr32(cix, w.adr, w.val);

    v = kiv_rd32(cix, 0x644C);
    // The masks that follow keep bit 12, so a non-zero option leaves it as the chip had it.
    if (KIV_CFG.initoption == 0) v &= ~0x1000u;
    if (KIV_TWO_CHIPS)
        v &= (cix == KIV_CIX_MASTER) ? 0xF8039FFCu : 0xF8039FE8u;
    else
        v &= 0xF80396FFu;
    kiv_wr32(cix, 0x644C, v | 0x2480000);

    kiv_rf_wr(cix, 0x00, 0xBF);
    const uint8_t* table = ((id & 0xFFFFF) == 0x325F0) ? kiv_rf_init_325f0 : kiv_rf_init_default;
    // Fills RF registers 5 to 53. Register 0x2B is therefore entry 38 of the table, and it is
    // remembered on the next line for tuning.
    kiv_rf_block_write(cix, 5, table, 49);
    cs.rf2B = table[0x2B - 5];

    if (kiv_xtal_is(KIV_CFG.xtal, 12.0) || kiv_xtal_is(KIV_CFG.xtal, 13.0) || kiv_xtal_is(KIV_CFG.xtal, 13.008896))
        kiv_rf_wr(cix, 0x1F, 0xB8);
    else if (kiv_xtal_is(KIV_CFG.xtal, 32.0))
        kiv_rf_wr(cix, 0x1F, 0xF8);
    if (KIV_CFG.rfoption) kiv_rf_wr(cix, 0x30, 0xFB);

    static const uint8_t kCoef[20] = {0x00, 0x99, 0x00, 0xA0, 0x00, 0xA5, 0x00, 0x2D, 0x00, 0x28,
                                      0x00, 0x22, 0x03, 0xFC, 0x03, 0xFC, 0x00, 0x89, 0x01, 0x2C};
    // Default coefficients for registers 0xDD to 0xF0, as high and low byte pairs in the format of
    // set_rf_coefficients. The first pair, 0x00 0x99, is 153 quarters, or 38.25.
    for (int i = 0; i < 20; i++) kiv_rf_wr(cix, static_cast<uint8_t>(0xDD + i), kCoef[i]);

    // Read from the chip so that the first tune knows whether the oscillator side has to be
    // switched.
    cs.loSide = kiv_rf_rd(cix, 0x84);
    // These three values, with 0xA640 set to 1 in the table below, are the normal mode that
    // scanModeEnd restores after a scan.
    kiv_rf_wr(cix, 0xF6, 0xA0);
    kiv_rf_wr(cix, 0xF7, 0x86);
    kiv_rf_wr(cix, 0xF8, 0x01);
    kiv_rf_wr(cix, 0x81, static_cast<uint8_t>((kiv_rf_rd(cix, 0x81) & 0xFE) | 0x60));

    static const struct {
        uint32_t adr, val;
    } kFixed13[] = {{0xA6C0, 0x2D812C}, {0xA640, 1},       {0xA6A4, 0xA7},    {0xA928, 0x1138},
                    {0xA934, 0x3EDFBC}, {0xA938, 0x37F3},  {0xA93C, 0x1881E}, {0xA940, 0x2E04A},
                    {0xA944, 0x48076},  {0xA948, 0x590A6}, {0xA94C, 0x6D0C5}, {0xA950, 0x8E8EE},
                    {0xA954, 0x150},    {0xA3A8, 0x52},    {0xA3AC, 0x52},    {0xA39C, 0x52},
                    {0xA3A0, 0x52},     {0xA604, 0x20},    {0xA0B8, 0x40},    {0xA200, 0x30}};
    for (const auto& w : kFixed13) kiv_wr32(cix, w.adr, w.val);

    // Bits 16 to 18 are cleared first so that the field ends up as exactly 3, whatever it held
    // before.
    v = kiv_rd32(cix, 0xA800) & ~0x70000u;
    if (KIV_CFG.ldoby) v &= ~0x400u;
    kiv_wr32(cix, 0xA800, v | 0x30000);
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa804 (%08x)\n", kiv_rd32(cix, 0xA804));

    bool single = KIV_CFG.opmode == KIV_OPMODE_SINGLE;
    // Option 2 takes effect only with a single chip; in a two-chip mode it is skipped here and in
    // the block below.
    if (KIV_CFG.dco == 1 || (KIV_CFG.dco == 2 && single)) kiv_set32(cix, 0xA804, 0x80000);
    if (KIV_CFG.dco == 2 && single) {
        kiv_clr32(cix, 0xA224, 4);
        kiv_wr32(cix, 0xA834, 0x19);
        kiv_wr32(cix, 0xABE4, 0x21E);
        kiv_set32(cix, 0xA800, 0x1006);
        kiv_wr32(cix, 0xA0D8, 0x38);
        kiv_wr32(cix, 0xA0DC, (kiv_rd32(cix, 0xA0DC) & ~7u) | 1);
    }
    kiv_rf_wr(cix, 0xFC, 1);
    kiv_rf_wr(cix, 0xFB, 1);
    return 1;
}

// The reference is not simply the crystal frequency: 12 and 13 are doubled, and a crystal missing
// from the list gets 16000. The synthesiser ratio in kiv_isdbt_rf_tune is divided by this value.
static double referenceKhz(double xtal) {
    static const struct {
        double x, ref;
    } kRef[] = {{12.0, 24000}, {13.0, 26000}, {13.008896, 26017.792}, {19.2, 19200},
                {24.576, 24576}, {26.0, 26000}, {27.0, 27000}};
    for (const auto& e : kRef)
        if (kiv_xtal_is(xtal, e.x)) return e.ref;
    return 16000;
}

// A row covers the channels after the previous row's last one up to and including its own, so rows
// must stay sorted. Channel 12 is above 11 and lands in the second row.
struct KivBand {
    int last;
    uint32_t x, y;
};
static const KivBand kBands[] = {{11, 0x10425EF, 114}, {18, 0x10C29EA, 118}, {24, 0x11029E4, 122},
                                 {30, 0x12433DF, 128}, {36, 0x12433DE, 128}, {39, 0x12C37DA, 131},
                                 {42, 0x12835D8, 126}, {45, 0x11C31D9, 121}, {47, 0x1142DDA, 116},
                                 {55, 0x10C29DA, 111}};

// Sets the synthesiser, the per-channel clock values and the band values for one chip. It returns
// 0 without touching the chip if the record is missing or the frequency is outside 473143000 to
// 803143000; both ends are accepted. It does not restart the demodulator, so callers follow it
// with kiv_isdbt_restart.
int kiv_isdbt_rf_tune(int cix, const KivTuneRecord* rec) {
    if (!rec) return 0;
    KivChipState& cs = g_kivIsdbt.chip[cix & 1];
    int32_t f = rec->frequency;
    if (f < 473143000 || f > 803143000) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Out Of Frequency Range...(%d)\n", f);
        return 0;
    }
    uint32_t khz = static_cast<uint32_t>(f) / 1000;
    cs.freqKhz = khz;
    double lo;
    if (rec->highside) {
        // The side registers are written only when the side differs from the remembered one.
        if (cs.loSide != 22) {
            kiv_rf_wr(cix, 0x84, 22);
            kiv_rf_wr(cix, 0x85, 0xF8);
            cs.loSide = 22;
        }
        lo = khz + 380.0;
    } else {
        if (cs.loSide != 104) {
            kiv_rf_wr(cix, 0x84, 104);
            kiv_rf_wr(cix, 0x85, 0x08);
            cs.loSide = 104;
        }
        lo = khz - 380.0;
    }
    // With a 27 crystal and 473143 kHz on the low side, lo is 472763 and n is 70.03896. The whole
    // part 70 goes into the first byte. The fraction becomes 653690, or 0x9F97A, whose lowest four
    // bits are dropped, giving bytes 0x97, 0x9F and 0x00.
    double n = 4.0 * lo / referenceKhz(KIV_CFG.xtal);
    uint32_t i = static_cast<uint32_t>(n);
    uint32_t fr = static_cast<uint32_t>((n - i) * 16777216.0);
    const uint8_t syn[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>((fr >> 4) & 0xFF),
                            static_cast<uint8_t>((fr >> 12) & 0xFF), static_cast<uint8_t>((fr >> 20) & 0xFF)};
    kiv_rf_block_write(cix, 1, syn, 4);

    // Channels are 6000 kHz apart, so 479143 gives index 1 and the upper limit gives 55. The range
    // check above keeps the subtraction from going below zero.
    int c = static_cast<int>((khz - 473143) / 6000);
    int rows = 0;
    const KivChannelRow* table = kiv_channel_table(KIV_CFG.xtal, &rows);
    if (c < 56 && c < rows) {
        const KivChannelRow& row = table[c];
        if (cs.rf2B != row.w3) {
            kiv_rf_wr(cix, 0x2B, static_cast<uint8_t>(row.w3));
            cs.rf2B = static_cast<uint8_t>(row.w3);
        }
        if (cs.cA06C != row.w1) {
            kiv_wr32(cix, 0xA06C, row.w1);
            cs.cA06C = row.w1;
        }
        if (cs.cA070 != row.w2) {
            kiv_wr32(cix, 0xA070, row.w2);
            cs.cA070 = row.w2;
        }
        if (cs.c6468 != row.w0) {
            kiv_wr32(cix, 0x6468, row.w0);
            cs.c6468 = row.w0;
            // Needed only when 0x6468 changes, which saves the calibration wait on most rows that
            // share a value with the previous channel.
            kiv_isdbt_pll_calibrate(cix);
        }
    } else {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Out of Frequency Range, frequency(%d)\n", f);
    }
    uint32_t x = 0, y = 0;
    for (const KivBand& b : kBands) {
        if (c <= b.last) {
            x = b.x;
            y = b.y;
            break;
        }
    }
    kiv_wr32(cix, 0xA92C, x);
    kiv_wr32(cix, 0xA930, y);
    return 1;
}

// Halts the demodulator so that settings can change under it. demodRun writes the same three
// registers with their running values, so each stop needs a matching run.
static void demodStop(int cix) {
    kiv_rf_wr(cix, 0x81, 0x63);
    kiv_wr32(cix, 0xA14C, 0x31);
    kiv_wr32(cix, 0xA000, 0);
}

static void demodRun(int cix) {
    kiv_rf_wr(cix, 0x81, 0x62);
    kiv_wr32(cix, 0xA14C, 0x30);
    kiv_wr32(cix, 0xA000, 0x20);
}

void kiv_isdbt_restart(int cix) {
    demodStop(cix);
    // The link between the two chips is set up while the demodulator is stopped. soft_reset leaves
    // this part out and only stops and starts.
    if (KIV_TWO_CHIPS) {
        kiv_wr32(cix, 0xAC40, (kiv_rd32(cix, 0xAC40) & ~4u) | 1);
        kiv_wr32(cix, 0xAD00, 0x104);
        kiv_wr32(cix, 0xAD08, 0x104);
        kiv_set32(cix, 0x641C, 0x6000);
    }
    demodRun(cix);
}

static void soft_reset(int cix) {
    demodStop(cix);
    demodRun(cix);
}

static void scanModeEnd(void) {
    kiv_rf_wr(KIV_CIX_MASTER, 0xF6, 0xA0);
    kiv_rf_wr(KIV_CIX_MASTER, 0xF7, 0x86);
    kiv_rf_wr(KIV_CIX_MASTER, 0xF8, 0x01);
    kiv_wr32(KIV_CIX_MASTER, 0xA640, 1);
}

// How long a scan waits for the chip's verdict on a channel.
constexpr uint32_t kScanWaitMs = 600;

// Tries one frequency on each chip in use and returns a mask of those that found a signal, or 0.
// It switches the master into a scan mode, so paths that leave after this point go through
// scanModeEnd.
static int scan(KivScanRecord* rec) {
    if (!rec) return 0;
    int chips[2] = {KIV_CIX_MASTER, KIV_CIX_SLAVE};
    int nchips = KIV_TWO_CHIPS ? 2 : 1;
    kiv_wr32(KIV_CIX_MASTER, 0xA640, 0);
    kiv_rf_wr(KIV_CIX_MASTER, 0xF6, 0x20);
    kiv_rf_wr(KIV_CIX_MASTER, 0xF7, 0x4E);
    kiv_rf_wr(KIV_CIX_MASTER, 0xF8, 0x00);
    for (int k = 0; k < nchips; k++) demodStop(chips[k]);
    // Bits 28 and 26 are the found and not-found verdicts polled below. They are written while the
    // demodulators are stopped, before the new run can report.
    for (int k = 0; k < nchips; k++) kiv_set32(chips[k], 0xA818, 0x14000000);
    KivTuneRecord tr = {rec->frequency, 0};
    for (int k = 0; k < nchips; k++) {
        // A frequency the synthesiser was not set to can be neither found nor locked.
        if (!kiv_isdbt_rf_tune(chips[k], &tr)) {
            scanModeEnd();
            return 0;
        }
    }
    for (int k = 0; k < nchips; k++) kiv_isdbt_restart(chips[k]);
    kiv_isdbt_delay(10);
    int found = 0, answered = 0;
    uint32_t t0 = kiv_isdbt_time();
    for (;;) {
        for (int k = 0; k < nchips; k++) {
            // A chip that has given its verdict is not read again.
            if (answered & (1 << k)) continue;
            uint32_t s = kiv_rd32(chips[k], 0xA818);
            if (s & 0x10000000) {
                found |= 1 << k;
                answered |= 1 << k;
            } else if (s & 0x04000000) {
                answered |= 1 << k;
            }
        }
        // One chip is done with any verdict. With two, the first find is enough, but a miss waits
        // for the other: if the slave misses, answered is 2 and polling goes on until the master
        // reports or time runs out.
        if (nchips == 1 ? answered != 0 : (answered == 3 || found != 0)) break;
        // Reads return 0 on a latched bus, so no verdict could arrive; waiting out the limit would
        // be pointless.
        if (g_kivIsdbt.busError) break;
        if (!kiv_isdbt_pause_until(t0, kScanWaitMs)) break;
    }
    scanModeEnd();
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa818 (%08x)\n", kiv_rd32(KIV_CIX_MASTER, 0xA818));
    return found;
}

static double scan_time(void) {
    uint32_t v = kiv_rd32(KIV_CIX_MASTER, 0xA8F4);
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa8f4 (%08x)\n", v);
    return v / 2000.0;
}

// Fills five times from five registers and puts their sum in the sixth place, so the array needs
// room for six values.
static void acq_times(int cix, double* six) {
    static const uint32_t kRegs[5] = {0xA8E0, 0xA8E4, 0xA8E8, 0xA8EC, 0xA8F0};
    double sum = 0;
    for (int i = 0; i < 5; i++) {
        six[i] = kiv_rd32(cix, kRegs[i]) / 2031.7460317460316;
        sum += six[i];
    }
    six[5] = sum;
}

static void setBit(uint32_t* v, int bit, int on) {
    if (on)
        *v |= 1u << bit;
    else
        *v &= ~(1u << bit);
}

// Changes only the named bits of two registers and keeps the others. Both registers belong to the
// master; the slave is touched only when the first word is 1.
static void tscfg(const KivTsoConfig* c) {
    if (!c) return;
    // The record is read as a row of 32-bit words, 18 in all. Reordering, inserting or resizing
    // its fields would silently send values to the wrong register bits.
    const int32_t* w = reinterpret_cast<const int32_t*>(c);
    uint32_t v = kiv_rd32(KIV_CIX_MASTER, 0xA838);
    static const int kBits[8] = {0, 1, 2, 3, 4, 5, 8, 10};
    for (int i = 0; i < 8; i++) setBit(&v, kBits[i], w[10 + i] != 0);
    kiv_wr32(KIV_CIX_MASTER, 0xA838, v);
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa838 (%08x)\n", v);

    v = kiv_rd32(KIV_CIX_MASTER, 0xA804);
    // Clears bit 0 as well as bit 1, so the output stays off after set-up until tsctl(1) sets it.
    v &= ~3u;
    if (w[1]) v |= 2;
    // Replaces a three-bit field at bits 2 to 4: a word of 5 becomes 0x14, and larger values are
    // cut to three bits.
    v = (v & ~0x1Cu) | (static_cast<uint32_t>(w[2] & 7) << 2);
    setBit(&v, 5, w[3] != 0);
    setBit(&v, 6, w[4] != 0);
    setBit(&v, 7, w[5] != 0);
    setBit(&v, 8, w[6] != 0);
    // This seven-bit field is the packet count that spidma reads back to work out the size of a
    // block.
    v = (v & ~(0x7Fu << 10)) | (static_cast<uint32_t>(w[7] & 0x7F) << 10);
    setBit(&v, 19, KIV_CFG.dco != 0);
    setBit(&v, 20, w[8] != 0);
    setBit(&v, 21, w[9] != 0);
    v &= ~(1u << 24);
    kiv_wr32(KIV_CIX_MASTER, 0xA804, v);
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa804 (%08x)\n", v);

    if (w[0] == 1) {
        // The slave is prepared before the master. On both, register 0xAC40 goes through 0 before
        // it is set to 3, and bit 30 of 0xA800 then ends up set on the master only.
        kiv_wr32(KIV_CIX_SLAVE, 0xA804, (kiv_rd32(KIV_CIX_SLAVE, 0xA804) & ~0x3Eu) | 0xC5);
        kiv_wr32(KIV_CIX_SLAVE, 0xAC40, 0);
        kiv_wr32(KIV_CIX_SLAVE, 0xAC40, 3);
        kiv_wr32(KIV_CIX_MASTER, 0xAC40, 0);
        kiv_wr32(KIV_CIX_MASTER, 0xAC40, 3);
        kiv_set32(KIV_CIX_MASTER, 0xA800, 0x40000000);
        kiv_clr32(KIV_CIX_SLAVE, 0xA800, 0x40000000);
    }
}

static void tsctl(int on) {
    uint32_t a = kiv_rd32(KIV_CIX_MASTER, 0xA804);
    // Bit 1 chooses which pins are switched. Turning off uses the same masks as turning on, so the
    // setting must not change in between, or other bits would be undone than were set.
    bool b1 = a & 2;
    if (on) {
        kiv_set32(KIV_CIX_MASTER, 0x641C, b1 ? 0x1F80 : 0x1F00);
        kiv_clr32(KIV_CIX_MASTER, 0x6448, b1 ? 0x800000 : 0x400000);
        a |= 1;
    } else {
        kiv_clr32(KIV_CIX_MASTER, 0x641C, b1 ? 0x1F80 : 0x1F00);
        kiv_set32(KIV_CIX_MASTER, 0x6448, b1 ? 0x800000 : 0x400000);
        a &= ~1u;
    }
    kiv_wr32(KIV_CIX_MASTER, 0xA804, a);
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa804 (%08x)\n", a);
}

// Stops the demodulator and the DMA, empties blocks that are still waiting, then enables the DMA
// again if asked. The demodulator runs again at the end in both cases.
static void spidma(int on) {
    const int m = KIV_CIX_MASTER;
    demodStop(m);
    kiv_clr32(m, 0xA804, 0x100);
    // Goes on while the two-bit state field reads 2. The limit of 64 blocks and the bus error test
    // end the loop if the state does not change.
    for (int guard = 0; ((kiv_rd32(m, 0xA80C) >> 12) & 3) == 2 && !g_kivIsdbt.busError && guard < 64; guard++) {
        uint32_t b = ((kiv_rd32(m, 0xA804) >> 10) & 0x7F) * 188;
        uint32_t p = kiv_rd32(m, 0xA83C);
        // The buffer is a ring of 8192 bytes and tail is the room left before its end. For a block
        // of 1880 bytes, position 100 gives offset 400 + 1880 = 2280. Position 2000 leaves only
        // 192, so the offset wraps to 1880 - 192 = 1688.
        uint32_t tail = 8192 - 4 * (p & 0x7FF);
        uint32_t adr = tail < b ? b + 0x6004C - tail : 4 * (p & 0x7FF) + b + 0x6004C;
        kiv_wr32(m, 0x7864, adr);
        kiv_wr32(m, 0x7868, 4);
        // The drained tail is discarded, never kept in front of the next stream.
        kiv_isdbt_burst_read(-1);
    }
    if (on) kiv_set32(m, 0xA804, 0x100);
    demodRun(m);
}

// The enable register is overwritten as a whole at the end, so a configuration with both options
// zero turns off both interrupts. The status registers are written before that.
static void irq_config(const KivIrqConfig* cfg) {
    if (!cfg) return;
    const int m = KIV_CIX_MASTER;
    uint32_t en = 0;
    if (cfg->dmaready) {
        kiv_wr32(m, 0xA818, 0xFFFFFFFF);
        kiv_wr32(m, 0xAB4C, kiv_rd32(m, 0xAB4C));
        kiv_wr32(m, 0xAB50, kiv_rd32(m, 0xAB50));
        kiv_wr32(m, 0xA810, 0x10);
        en |= 0x20;
    }
    if (cfg->pllresync) en |= 0x4000000;
    kiv_wr32(m, 0x6100, en);
}

static void set_rf_mode(int cix, int m) {
    uint8_t v = kiv_rf_rd(cix, 0xF3);
    KivChipState& cs = g_kivIsdbt.chip[cix & 1];
    // Modes 0 to 3 go into bits 1 and 2 with bit 0 set, so mode 2 makes the low three bits 101.
    // Other values only clear bit 0 and leave the old mode bits in place.
    if (m >= 0 && m <= 3) {
        v = static_cast<uint8_t>((v & ~0x07) | 1 | (m << 1));
        cs.rfMode = 1;
    } else {
        v &= static_cast<uint8_t>(~1);
        cs.rfMode = 0;
    }
    kiv_rf_wr(cix, 0xF3, v);
}

static void set_dac(int enable, uint32_t value) {
    const int m = KIV_CIX_MASTER;
    kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "Dac - enable (%d), val (%d)\n", enable, static_cast<int>(value));
    if (enable) {
        kiv_rf_wr(m, 0x30, kiv_rf_rd(m, 0x30) & 0x9F);
        // The value is cut to seven bits and placed at bits 7 to 13; bit 5 switches the output on
        // and is the one cleared when disabling.
        kiv_wr32(m, 0x6448, (kiv_rd32(m, 0x6448) & ~0x3F80u) | (value & 0x7F) << 7 | 0x20);
    } else {
        kiv_rf_wr(m, 0x30, kiv_rf_rd(m, 0x30) | 0x60);
        kiv_clr32(m, 0x6448, 0x20);
    }
}

static void set_aux_config(int cix, const KivAuxConfig* a) {
    if (!a) return;
    uint32_t v = kiv_rd32(cix, 0x6404);
    if (!(v & 1)) kiv_wr32(cix, 0x6404, v | 1);
    v = kiv_rd32(cix, 0x6490);
    setBit(&v, 0, a->flag0 != 0);
    setBit(&v, 1, a->flag1 != 0);
    setBit(&v, 2, a->flag2 != 0);
    // The masks keep an oversized value from spilling into its neighbour: four bits at 5 to 8,
    // then ten bits at 9 to 18.
    v = (v & ~(0xFu << 5)) | (static_cast<uint32_t>(a->value4) & 0xF) << 5;
    v = (v & ~(0x3FFu << 9)) | (static_cast<uint32_t>(a->value10) & 0x3FF) << 9;
    kiv_wr32(cix, 0x6490, v);
}

static void set_rf_coefficients(int cix, const double* d) {
    if (!d) return;
    // The caller's array is not in register order; idx gives the entry that belongs to each
    // register pair.
    static const struct {
        uint8_t reg;
        int idx;
    } kMap[10] = {{0xDD, 3}, {0xDF, 4}, {0xE1, 5}, {0xE3, 2}, {0xE5, 1},
                  {0xE7, 0}, {0xE9, 6}, {0xEB, 7}, {0xED, 8}, {0xEF, 9}};
    for (const auto& e : kMap) {
        // Coefficients are stored in quarters: 38.25 becomes 153, or 0x099, split into 0x00 and
        // 0x99. Negative values become 0, and the register pair holds twelve bits.
        double x = d[e.idx] * 4.0;
        uint32_t v = x > 0 ? static_cast<uint32_t>(x) : 0;
        kiv_rf_wr(cix, e.reg, static_cast<uint8_t>((v >> 8) & 0x0F));
        kiv_rf_wr(cix, static_cast<uint8_t>(e.reg + 1), static_cast<uint8_t>(v & 0xFF));
    }
}

static void set_rf_switch(int cix, int v) {
    uint8_t r = kiv_rf_rd(cix, 0x00);
    // The bit works the other way round: a non-zero argument clears bit 5 and zero sets it.
    kiv_rf_wr(cix, 0x00, v ? (r & ~0x20) : (r | 0x20));
}

static void applyBusWorkaround(void) {
    kiv_clr32(KIV_CIX_MASTER, 0x644C, 0x4000);
    kiv_wr32(KIV_CIX_MASTER, 0x6408, (kiv_rd32(KIV_CIX_MASTER, 0x6408) & 0xF8FFFFFF) | 0x06000000);
}

static void bus_workaround(void) {
    if (KIV_CFG.bustype == KIV_BUS_I2C) applyBusWorkaround();
}

// Applies the change whatever the bus type, unlike the table entry, which does so only on I2C. A
// given configuration replaces the active one; null keeps it.
void kiv_spi_workaround(const KivIsdbtConfig* config) {
    if (config) KIV_CFG = *config;
    applyBusWorkaround();
}

static uint8_t read_reg8(int cix, uint32_t adr) { return kiv_rd8(cix, adr); }
static int write_reg8(int cix, uint32_t adr, uint8_t v) { return kiv_wr8(cix, adr, v); }
static uint32_t read_reg32(int cix, uint32_t adr) { return kiv_rd32(cix, adr); }
static int write_reg32(int cix, uint32_t adr, uint32_t v) { return kiv_wr32(cix, adr, v); }
static uint8_t read_rf(int cix, uint8_t reg) { return kiv_rf_rd(cix, reg); }
static int write_rf(int cix, uint8_t reg, uint8_t v) { return kiv_rf_wr(cix, reg, v); }

// Clears all chip state, including the bus latch, the stored ids and the cached register values,
// so each chip needs its set-up again afterwards. It does not access the bus itself.
void kiv_isdbt_common_init(const KivIsdbtConfig* config, KivIsdbtOps* t) {
    memset(&g_kivIsdbt, 0, sizeof g_kivIsdbt);
    if (config) KIV_CFG = *config;
    if (!t) return;
    // Entries that are not assigned stay null. The final call adds operations defined elsewhere,
    // so it has to come after this clearing.
    memset(t, 0, sizeof *t);
    t->chip_init = kiv_isdbt_chip_init;
    t->probe = probe;
    t->get_chip_id = get_chip_id;
    t->read_reg8 = read_reg8;
    t->write_reg8 = write_reg8;
    t->read_reg32 = read_reg32;
    t->write_reg32 = write_reg32;
    t->read_rf = read_rf;
    t->write_rf = write_rf;
    t->rf_tune = kiv_isdbt_rf_tune;
    t->restart = kiv_isdbt_restart;
    t->scan_alias = scan;
    t->scan = scan;
    t->scan_time = scan_time;
    t->soft_reset = soft_reset;
    t->set_rf_coefficients = set_rf_coefficients;
    t->set_dac = set_dac;
    t->set_aux_config = set_aux_config;
    t->set_rf_mode = set_rf_mode;
    t->tscfg = tscfg;
    t->tsctl = tsctl;
    t->pll_calibrate = kiv_isdbt_pll_calibrate;
    t->irq_config = irq_config;
    t->pll_check = kiv_isdbt_pll_check;
    t->acq_times = acq_times;
    t->set_rf_switch = set_rf_switch;
    t->spidma = spidma;
    t->bus_workaround = bus_workaround;
    kiv_isdbt_fill_status_ops(t);
}
