// ISDB-T chip core: lock and TMCC, measurements, PID filter, diversity, power states and the
// interrupt service that moves TS data out of the chip's DMA ring with SPI burst reads.
#include <math.h>
#include <string.h>

#include "kiv_isdbt_internal.h"

// Lock is bit 7 of 0xA004; get_status_a and get_status_b read other bits of the same register.
// kiv_isdbt_wait_lock and kiv_isdbt_get_status both rely on this test before they use TMCC values.
static int get_tmcc_lock(int cix) { return (kiv_rd32(cix, 0xA004) >> 7) & 1; }

// Sleeps 100 ms before each look at the lock bit, so even a locked chip costs one delay. It gives
// up once more than t + 100 has elapsed: the 900 passed by retune allows a little over 1000. The
// unsigned subtraction keeps the elapsed time right when the clock wraps.
int kiv_isdbt_wait_lock(int cix, uint32_t t) {
    uint32_t t0 = kiv_isdbt_time();
    for (;;) {
        kiv_isdbt_delay(100);
        if (get_tmcc_lock(cix)) return 1;
        if (kiv_isdbt_time() - t0 > t + 100) return 0;
    }
}

static int get_status_a(int cix) { return (kiv_rd32(cix, 0xA004) & 0xF) > 2; }
static int get_status_b(int cix) { return (kiv_rd32(cix, 0xA004) >> 5) & 1; }
static int get_status_c(int cix) { return ((kiv_rd32(cix, 0xA824) >> 20) & 3) == 2; }

// Maps the 3-bit interleave code to a length that halves when the mode bit is set: code 3 gives 8
// in mode 0 and 4 in mode 1. Codes outside 1 to 3 give 0.
static int interleaveLength(int k, int m) {
    switch (k) {
    case 1: return m ? 1 : 2;
    case 2: return m ? 2 : 4;
    case 3: return m ? 4 : 8;
    default: return 0;
    }
}

static void get_tmcc(int cix, KivTmcc* t) {
    if (!t) return;
    uint32_t a048 = kiv_rd32(cix, 0xA048);
    uint32_t a180 = kiv_rd32(cix, 0xA180);
    uint32_t a188 = kiv_rd32(cix, 0xA188);
    uint32_t a18c = kiv_rd32(cix, 0xA18C);
    t->mode = (a048 >> 2) & 1;
    t->gi = a048 & 3;
    t->emerg = (a180 >> 2) & 1;
    t->modulation = a188 & 3;
    t->coderate = (a188 >> 3) & 7;
    t->interleave = interleaveLength((a18c >> 4) & 7, t->mode);
}

// Clears the run bit before changing the window and sets it again afterwards, so the counter
// restarts with the new length. The window is cut to 22 bits and counts units of 256, which
// get_ber_vit multiplies back.
static void bervit_start(int cix, uint32_t window) {
    kiv_clr32(cix, 0xAB40, 2);
    kiv_wr32(cix, 0xAB60, window & 0x3FFFFF);
    kiv_set32(cix, 0xAB40, 2);
}

static void bervit_stop(int cix) { kiv_clr32(cix, 0xAB40, 2); }

// Row of the equaliser table for a TMCC combination, or -1 when it is not a valid one.
static int equaliserRow(int mode, int gi, int mod, int cr) {
    // sub is the position within a group of four rows: modulation 1 uses 0 or 1 by code rate,
    // while modulations 2 and 3 use 2 and 3 and accept code rate 0 only.
    int sub;
    if (mod == 1 && (cr == 0 || cr == 1))
        sub = cr;
    else if ((mod == 2 || mod == 3) && cr == 0)
        sub = mod;
    else
        return -1;
    // Each accepted mode and guard pair owns four consecutive rows, which fills the 20 rows of
    // kiv_equaliser. Mode 1, guard 3, modulation 2, code rate 0 gives 8 + 4 * 2 + 2 = 18.
    if (mode == 0 && gi == 2) return sub;
    if (mode == 0 && gi == 3) return 4 + sub;
    if (mode == 1 && gi >= 1 && gi <= 3) return 8 + 4 * (gi - 1) + sub;
    return -1;
}

// Programs the decoder for a TMCC set, either the one given or, when given is null, the one the
// chip reports now. Without a lock the values read may be meaningless, so callers in this file
// test the lock first. The values used are also kept in the chip state.
void kiv_isdbt_tmcc_config(int cix, const KivTmcc* given) {
    if (KIV_CFG.dco == 2 && KIV_CFG.opmode == KIV_OPMODE_SINGLE) return;
    KivTmcc t;
    if (given)
        t = *given;
    else
        get_tmcc(cix, &t);
    KivChipState& cs = g_kivIsdbt.chip[cix & 1];
    cs.tmcc[0] = t.mode;
    cs.tmcc[1] = t.gi;
    cs.tmcc[2] = t.coderate;
    cs.tmcc[3] = t.modulation;

    // Bit 0 of 0xAC40 is the one set_diversity switches. While it is set, the value in 0xA0D8 and
    // 0xA0DC is not rewritten, so the outcome depends on whether set_diversity ran before this
    // call.
    if (kiv_rd32(cix, 0xAC40) & 1) {
        if (KIV_CFG.opmode == KIV_OPMODE_DIVERSITY) kiv_clr32(cix, 0xA0DC, 0x20);
    } else {
        uint32_t x;
        switch (t.modulation) {
        case 1: x = t.coderate == 0 ? 0x68 : t.coderate == 1 ? 0x8A : 0xFF; break;
        case 2: x = t.coderate == 0 ? 0xD0 : 0xFF; break;
        case 3: x = t.coderate == 0 ? 0x138 : 0xFF; break;
        default:
            x = 0x8A;
            kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, bad modulation (%d), check Tmcc lock...\n", t.modulation);
            break;
        }
        // The value can need nine bits, so it is split: 0x138 puts 0x38 in 0xA0D8 and 1 in the low
        // three bits of 0xA0DC, whose other bits are kept.
        kiv_wr32(cix, 0xA0D8, x & 0xFF);
        kiv_wr32(cix, 0xA0DC, (kiv_rd32(cix, 0xA0DC) & ~7u) | (x >> 8));
    }

    // One row per modulation 1 to 3. The last two columns also set measurement windows: the low
    // four bits of 0xA834 are the exponent get_per uses, and the low three bits of 0xABE4 the one
    // get_ber uses. Changing them changes how the counters are scaled.
    static const uint32_t kMod[3][4] = {
        {0xFF, 0xFF, 0x18, 0x21D}, {0x80, 0x80, 0x19, 0x21E}, {0x40, 0x40, 0x1A, 0x21F}};
    int mi = t.modulation - 1;
    if (mi < 0 || mi > 2) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, bad modulation (%d), Use Qpsk...\n", t.modulation);
        mi = 0;
    }
    kiv_wr32(cix, 0xA230, kMod[mi][0]);
    kiv_wr32(cix, 0xAC44, kMod[mi][1]);
    kiv_wr32(cix, 0xA834, kMod[mi][2]);
    kiv_wr32(cix, 0xABE4, kMod[mi][3]);

    // Must follow the 0xABE4 write above, because the window is derived from it. With 0x21D the
    // field is 5: code rate 0 gives (2 << 15) >> 8 = 256 units, or 65536 after get_ber_vit scales
    // it, and code rate 1 gives (3 << 15) >> 9 = 192 units. Other code rates stop the counter.
    uint32_t w = kiv_rd32(cix, 0xABE4) & 7;
    if (t.coderate == 0)
        bervit_start(cix, (2u << (w + 10)) >> 8);
    else if (t.coderate == 1)
        bervit_start(cix, (3u << (w + 10)) >> 9);
    else
        bervit_stop(cix);

    // Equaliser values are loaded only when dco is 0. A combination without a row is logged and
    // leaves the ten registers as they were, but the rest of the setup still goes ahead.
    if (KIV_CFG.dco == 0) {
        int row = equaliserRow(t.mode, t.gi, t.modulation, t.coderate);
        if (row < 0) {
            kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, bad Tmcc info, check TMCC lock...\n");
        } else {
            for (int i = 0; i < 10; i++) kiv_wr32(cix, 0xA8B8 + 4 * i, kiv_equaliser[row][i]);
        }
    }
    kiv_set32(cix, 0xA800, 0x1006);
}

// Turns an error reading into decibels; a larger reading means a lower result. The single-chip
// value has ten bits and is divided by 4 in integers: 400 gives 100, and 50 - 20 * 2 = 10. The
// combined value is the top byte of 0xAC50, whose scaling by 4 cancels out.
static double get_snr(int cix, int combined) {
    uint32_t v = combined ? (kiv_rd32(cix, 0xAC50) >> 24) * 4 : kiv_rd32(cix, 0xA250) & 0x3FF;
    if (v == 0) return 62.0;
    uint32_t q = v / 4;
    return 50.0 - 20.0 * log10(static_cast<double>(q));
}

static void get_ber(int cix, uint32_t* count, uint32_t* window) {
    uint32_t c = kiv_rd32(cix, 0xABE8);
    // The window is a power of two from 2^13 to 2^20, so it cannot be zero. After
    // kiv_isdbt_tmcc_config has written 0x21D for modulation 1, the field is 5 and the window is
    // 2^18 = 262144.
    uint32_t w = 1u << ((kiv_rd32(cix, 0xABE4) & 7) + 13);
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "BER, count (%d), windows (%d)\n", static_cast<int>(c), static_cast<int>(w));
    if (count) *count = c;
    if (window) *window = w;
}

static void get_per(int cix, uint32_t* count, uint32_t* window) {
    uint32_t v = kiv_rd32(cix, 0xA834);
    uint32_t c = v & 0xF;
    // An exponent of 0 stands for 16, giving a window of 65535. The 0x18 written for modulation 1
    // has a low nibble of 8, so its window is 255. The error count sits in the upper half of the
    // same register.
    if (c == 0) c = 16;
    uint32_t w = (1u << c) - 1;
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "PER, count (%d), windows (%d)\n", static_cast<int>(v >> 16), static_cast<int>(w));
    if (count) *count = v >> 16;
    if (window) *window = w;
}

// Returns 0 and leaves the outputs untouched when the counter is not running, so callers must
// check the result before using them. When bit 4 of 0xAB50 is set it reports 1 out of 1, an error
// rate of 1.0, in place of the counters.
static int get_ber_vit(int cix, uint32_t* count, uint32_t* window) {
    if (!(kiv_rd32(cix, 0xAB40) & 2)) return 0;
    uint32_t c, w;
    if (kiv_rd32(cix, 0xAB50) & 0x10) {
        c = 1;
        w = 1;
    } else {
        c = kiv_rd32(cix, 0xAB6C);
        w = kiv_rd32(cix, 0xAB60) * 256;
        kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "BER(Before Viterbi), count (%d), windows (%d)\n", static_cast<int>(c),
                      static_cast<int>(w));
    }
    if (count) *count = c;
    if (window) *window = w;
    return 1;
}

static void get_rf_status(int cix, IsdbtChipSignalInfo* h) {
    if (!h) return;
    static const double kGain[17] = {-11.9, -6.9, -3.5, -0.9, 2.3,  4.5,  7.8,  9.9, 13.1,
                                     16.6,  19.2, 20.7, 22.6, 25.4, 27.4, 34.5, 39.9};
    static const double kLna[4] = {-2.9, 3.9, 9.9, 12.2};
    uint32_t r = kiv_rd32(cix, 0xA920);
    uint32_t lna = r >> 30;
    uint32_t code = (r >> 25) & 0x1F;
    // Gain codes 1 to 16 index the table directly; any other code falls back to entry 0 and is
    // reported as 0x60. The gain is truncated towards zero when stored, so 2.3 becomes 2 and -11.9
    // becomes -11.
    bool known = code >= 1 && code <= 16;
    double gain = kGain[known ? code : 0];
    h->lnamode = static_cast<int32_t>(lna);
    h->gaindb = static_cast<int32_t>(gain);
    h->gaincode = static_cast<int32_t>(0x60 + (known ? code : 0));
    h->dagc = static_cast<int32_t>(r & 0x1FFFFFF);
    uint32_t raw = kiv_rd32(cix, 0xA924);
    // The level is an 11-bit two's complement number in steps of 1/8. Its magnitude is taken first
    // and the sign put back at the end: 0x7F8 gives 0x800 - 0x7F8 = 8, so x is -1.0 and rssi is
    // -41.0.
    uint32_t v = raw & 0x7FF;
    bool neg = v & 0x400;
    uint32_t m = neg ? (0x800 - v) & 0x7FF : v;
    double x = (m >> 3) + 0.5 * ((m >> 2) & 1) + 0.25 * ((m >> 1) & 1) + 0.125 * (m & 1);
    if (neg) x = -x;
    h->rssi = x - 40.0;
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa924 (%08x)\n", raw);
    (void)kLna[lna & 3];
}

static double get_freq_offset(int cix) {
    // The value is spread over three byte registers, read between writing 1 and 0 to 0xA0D0;
    // get_time_offset uses the same bracket. Keep the reads inside it.
    kiv_wr32(cix, 0xA0D0, 1);
    uint32_t hi = kiv_rd32(cix, 0xA088) & 0xFF, mid = kiv_rd32(cix, 0xA084) & 0xFF, lo = kiv_rd32(cix, 0xA080) & 0xFF;
    kiv_wr32(cix, 0xA0D0, 0);
    int32_t s = static_cast<int32_t>(hi << 16 | mid << 8 | lo);
    // Extends the sign of the 24-bit value: 0xFFC000 becomes -16384, which scales to -1984. Mode 1
    // halves that to -992.
    if (s & 0x800000) s -= 0x1000000;
    double off = s * 1984.0 / 16384.0;
    if (kiv_rd32(cix, 0xA048) & 4) off /= 2.0;
    return off;
}

static double get_time_offset(int cix) {
    kiv_wr32(cix, 0xA0D0, 1);
    uint32_t hi = kiv_rd32(cix, 0xA078) & 0xFF, lo = kiv_rd32(cix, 0xA074) & 0xFF;
    kiv_wr32(cix, 0xA0D0, 0);
    // The cast to 16 bits supplies the sign: 0xFF00 is -256, or about -2.14 after scaling.
    int16_t s = static_cast<int16_t>(hi << 8 | lo);
    return s * 8.3458 / 1000.0;
}

static double get_doppler(int cix) {
    uint32_t a048 = kiv_rd32(cix, 0xA048);
    int m = (a048 >> 2) & 1, g = a048 & 3;
    double f = 0;
    // The factor depends on mode and guard, and pairs not listed keep 0, so their result is zero
    // whatever the register holds. A reading of 5 is the zero point: mode 1, guard 3 and a reading
    // of 25 give 0.775 * 20 = 15.5.
    if (m == 1) f = g == 1 ? 0.9118 : g == 2 ? 0.8612 : g == 3 ? 0.775 : 0;
    if (m == 0) f = g == 2 ? 1.7223 : g == 3 ? 1.5501 : 0;
    return f * (static_cast<double>(kiv_rd32(cix, 0xA414)) - 5.0);
}

static double get_chanlen(int cix) {
    int m = (kiv_rd32(cix, 0xA048) >> 2) & 1;
    // Mode 1 doubles the scale: a reading of 100 gives 65.63 in mode 0 and 131.26 in mode 1.
    return kiv_rd32(cix, 0xA268) * 0.6563 * (m + 1);
}

static int read_dsm_state(void) { return static_cast<int>(kiv_rd32(KIV_CIX_MASTER, 0xAD48) & 7); }
static int read_dsm_lock(void) { return static_cast<int>((kiv_rd32(KIV_CIX_MASTER, 0xAD4C) >> 8) & 1); }

// Programs both chip indexes whatever the operating mode, so it is meant for a two-chip setup.
// Switching off writes just two registers per chip and leaves the other settings in place.
static void dsm_on(int on) {
    int chips[2] = {KIV_CIX_MASTER, KIV_CIX_SLAVE};
    if (on) {
        kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "dsm on\n");
        for (int cix : chips) {
            kiv_wr32(cix, 0x6404, (kiv_rd32(cix, 0x6404) & ~0x1C0u) | 0x40);
            kiv_wr32(cix, 0xAD50, 0x70FF9B);
            kiv_wr32(cix, 0xAD5C, 0x70FF9B);
            kiv_wr32(cix, 0xAD68, 0x17FDA);
            kiv_wr32(cix, 0xAD6C, 0x64000001);
            kiv_wr32(cix, 0xAD74, 0x17FDA);
            kiv_wr32(cix, 0xAD78, 0x64000001);
            kiv_wr32(cix, 0xAD44, 0xAF03FF);
            kiv_wr32(cix, 0xAB20, 0x100);
            kiv_wr32(cix, 0xAB00, 2);
            if (cix == KIV_CIX_MASTER) {
                kiv_wr32(cix, 0xA14C, 0x31);
                kiv_wr32(cix, 0xA000, 0);
                kiv_wr32(cix, 0xA14C, 0x30);
            } else {
                kiv_wr32(cix, 0xA000, 0);
            }
            // Copies the measurement settings that kiv_isdbt_tmcc_config wrote to 0xABE4 and
            // 0xA834 into a second pair of registers. The copy is taken once, so a later change of
            // modulation does not reach it until this runs again.
            kiv_wr32(cix, 0xABA4, kiv_rd32(cix, 0xABE4));
            uint32_t a834 = kiv_rd32(cix, 0xA834);
            kiv_wr32(cix, 0xA830, a834);
            if (cix == KIV_CIX_MASTER) {
                kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa834 (%08x)\n", a834);
                kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "0xa830 (%08x)\n", kiv_rd32(cix, 0xA830));
            }
        }
        // Done in a second loop so that both chips are fully configured before either one gets its
        // final 0xAD40 value.
        for (int cix : chips) kiv_wr32(cix, 0xAD40, 0x2001F);
    } else {
        kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "dsm off\n");
        for (int cix : chips) {
            kiv_wr32(cix, 0xA000, 0x20);
            kiv_wr32(cix, 0xAD40, 0x9E);
        }
    }
}

void kiv_isdbt_dsm_on(int on) { dsm_on(on); }

static void set_diversity(int on) {
    int chips[2] = {KIV_CIX_MASTER, KIV_CIX_SLAVE};
    for (int cix : chips) {
        if (on) {
            // Bit 0 is the flag kiv_isdbt_tmcc_config looks at. Switching on also clears bit 2,
            // which switching off does not set again.
            kiv_wr32(cix, 0xAC40, (kiv_rd32(cix, 0xAC40) | 1) & ~4u);
            kiv_set32(cix, 0x641C, 0x6000);
        } else {
            kiv_clr32(cix, 0xAC40, 1);
            kiv_clr32(cix, 0x641C, 0x6000);
        }
    }
}

static const int kSlotBase = 0xA848;

static int filter_add(int cix, const KivPidEntry* e) {
    if (!e) return 0;
    KivChipState& cs = g_kivIsdbt.chip[cix & 1];
    // An empty slot and one holding PID 0 both read as zero in the low 13 bits, so the registers
    // alone cannot show whether PID 0 is in use. That is why the chip state keeps a separate flag
    // for it.
    bool skip = cs.pid0;
    for (int i = 0; i < 16; i++) {
        uint32_t adr = kSlotBase + 4 * i;
        if (kiv_rd32(cix, adr) & 0x1FFF) continue;
        if (skip) {
            skip = false;
            continue;
        }
        kiv_wr32(cix, adr, static_cast<uint32_t>(e->pid) & 0x1FFF);
        if ((e->pid & 0x1FFF) == 0) cs.pid0 = 1;
        return 1;
    }
    kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, no more filter slot\n");
    return 0;
}

// Frees the first matching slot only. filter_add does not look for duplicates, so a nonzero PID
// added twice must be removed twice.
static int filter_remove(int cix, int pid) {
    KivChipState& cs = g_kivIsdbt.chip[cix & 1];
    for (int i = 0; i < 16; i++) {
        uint32_t adr = kSlotBase + 4 * i;
        if ((kiv_rd32(cix, adr) & 0x1FFF) == (static_cast<uint32_t>(pid) & 0x1FFF)) {
            kiv_wr32(cix, adr, 0);
            if ((pid & 0x1FFF) == 0) cs.pid0 = 0;
            return 1;
        }
    }
    kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, can't find the matched PID\n");
    return 0;
}

static void filter_clear(int cix) {
    for (int i = 0; i < 16; i++) kiv_wr32(cix, kSlotBase + 4 * i, 0);
    g_kivIsdbt.chip[cix & 1].pid0 = 0;
}

static void filter_enable(int cix, const KivPidFilterEnable* e) {
    if (!e) return;
    // 0xA804 also holds the DMA enable bit, the packet count and the test pattern, so only the top
    // two bits may change. Bit 31 alone enables the filter and both bits add remapping; remap has
    // no effect when enable is 0.
    uint32_t v = kiv_rd32(cix, 0xA804) & ~0xC0000000u;
    if (e->enable) v |= e->remap ? 0xC0000000u : 0x80000000u;
    kiv_wr32(cix, 0xA804, v);
}

static void filter_remap(int cix, const KivPidRemap* r) {
    if (!r) return;
    uint32_t v = kiv_rd32(cix, 0xA8A0) & ~3u;
    if (r->enable) {
        if (r->mode == 0) {
            v |= 1;
            // The 16 data bytes go out as big-endian words to descending addresses: bytes 01 02 03
            // 04 at the start of data put 0x01020304 in 0xA8B0, and the last four land in 0xA8A4.
            // The table is written before the mode bits below switch it on.
            static const uint32_t kRegs[4] = {0xA8B0, 0xA8AC, 0xA8A8, 0xA8A4};
            for (int g = 0; g < 4; g++) {
                const uint8_t* d = r->data + 4 * g;
                kiv_wr32(cix, kRegs[g],
                         static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                             static_cast<uint32_t>(d[2]) << 8 | d[3]);
            }
        } else {
            v |= 3;
        }
    }
    kiv_wr32(cix, 0xA8A0, v);
}

// Leaves the sleeping flag alone; callers clear it themselves. The delays are part of the
// sequence, so each chip adds about 176 ms to a wake-up.
static void wakeChip(int cix) {
    kiv_wr8(cix, 0x7001, 1);
    kiv_isdbt_delay(175);
    kiv_wr8(cix, 0x7002, 0x40);
    kiv_isdbt_delay(1);
}

static void power_down(void) {
    if (KIV_TWO_CHIPS) kiv_wr8(KIV_CIX_SLAVE, 0x7001, 0);
    kiv_wr8(KIV_CIX_MASTER, 0x7001, 0);
    g_kivIsdbt.sleeping = 1;
}

// Returns to the frequency kept in the chip state. The decoder is configured only if lock arrives
// in time; otherwise that is left to a later kiv_isdbt_get_status call or to another caller.
static void retune(int cix) {
    KivTuneRecord r = {static_cast<int32_t>(g_kivIsdbt.chip[cix & 1].freqKhz * 1000), 0};
    kiv_isdbt_rf_tune(cix, &r);
    kiv_isdbt_restart(cix);
    if (kiv_isdbt_wait_lock(cix, 900)) kiv_isdbt_tmcc_config(cix, nullptr);
}

static void power_up(int doRetune) {
    wakeChip(KIV_CIX_MASTER);
    if (KIV_TWO_CHIPS) wakeChip(KIV_CIX_SLAVE);
    g_kivIsdbt.sleeping = 0;
    kiv_isdbt_chip_init(KIV_CIX_MASTER);
    if (KIV_TWO_CHIPS) kiv_isdbt_chip_init(KIV_CIX_SLAVE);
    if (doRetune) {
        retune(KIV_CIX_MASTER);
        if (KIV_TWO_CHIPS) retune(KIV_CIX_SLAVE);
    }
}

// State 0 wakes the chips and tunes them again; any other state puts them to sleep. Waking blocks
// for the wake delays, the chip setup and up to about a second of lock waiting per chip.
static void set_power_state(const KivPowerState* st) {
    if (!st) return;
    const int m = KIV_CIX_MASTER;
    if (st->state == 0) {
        wakeChip(m);
        g_kivIsdbt.sleeping = 0;
        // These writes take back settings of the sleep branch: bit 0 of 0xAC00 is cleared again,
        // 0x4000 leaves 0x6448, and the low bits of 0x6458 go from 2 back to 1. They come before
        // kiv_isdbt_chip_init.
        kiv_wr32(m, 0xAC00, 0xE);
        kiv_wr32(m, 0xA14C, 0x30);
        kiv_wr32(m, 0xA000, 0x20);
        kiv_clr32(m, 0x6448, 0x4000);
        kiv_wr32(m, 0x6458, (kiv_rd32(m, 0x6458) & ~2u) | 1);
        kiv_isdbt_chip_init(m);
        retune(m);
        if (KIV_TWO_CHIPS) {
            wakeChip(KIV_CIX_SLAVE);
            kiv_isdbt_chip_init(KIV_CIX_SLAVE);
            retune(KIV_CIX_SLAVE);
        }
        return;
    }
    if (KIV_TWO_CHIPS) kiv_wr8(KIV_CIX_SLAVE, 0x7001, 0);
    static const struct {
        double x;
        uint32_t q, r, p;
    } kSleepPll[] = {{12.0, 1, 0x80, 0x619034C2},   {13.0, 1, 0x80, 0x619002B4},
                     {13.008896, 0, 0x80, 0x619060B2}, {19.2, 1, 0x80, 0x61905F78},
                     {24.576, 0xFF, 0x7F, 0x61903E5E}, {26.0, 1, 0x80, 0x6190015A},
                     {32.0, 3, 0x80, 0x61902256}};
    // Values for a crystal that is not in the table above.
    uint32_t q = 0, r = 0x80, p = 0x61903948;
    for (const auto& e : kSleepPll) {
        if (kiv_xtal_is(KIV_CFG.xtal, e.x)) {
            q = e.q;
            r = e.r;
            p = e.p;
        }
    }
    KivChipState& cs = g_kivIsdbt.chip[m];
    // The chip state remembers what was last written, so the PLL is reprogrammed and recalibrated
    // only when one of these two values differs. The remembered values must be updated together
    // with the registers.
    if (cs.cA06C != q || cs.cA070 != r) {
        kiv_wr32(m, 0xA06C, q);
        kiv_wr32(m, 0xA070, r);
        kiv_wr32(m, 0x6460, 0x471CD540);
        kiv_wr32(m, 0x6468, p);
        kiv_isdbt_pll_calibrate(m);
        cs.cA06C = q;
        cs.cA070 = r;
        cs.c6468 = p;
    }
    kiv_wr32(m, 0x6408, (kiv_rd32(m, 0x6408) & ~7u) | 1);
    kiv_set32(m, 0x6448, 0x4010);
    kiv_wr32(m, 0x6458, (kiv_rd32(m, 0x6458) & ~1u) | 2);
    uint32_t a584 = kiv_rd32(m, 0xA584);
    // Pulses bit 0 of 0xA584; the loop below then waits for bit 3 of the same register. The two
    // sleep values are stored before bit 0 of 0xAC00 is set.
    kiv_wr32(m, 0xA584, a584 | 1);
    kiv_wr32(m, 0xA584, a584 & ~1u);
    kiv_wr32(m, 0xAC08, static_cast<uint32_t>(st->sleep1));
    kiv_wr32(m, 0xAC0C, static_cast<uint32_t>(st->sleep2));
    kiv_set32(m, 0xAC00, 1);
    // The master is switched off and marked as sleeping only after bit 3 appears. If 100 reads
    // pass without it, the error is logged and the sleeping flag stays as it was.
    for (int i = 0; i < 100; i++) {
        if (kiv_rd32(m, 0xA584) & 8) {
            kiv_wr8(m, 0x7001, 0);
            g_kivIsdbt.sleeping = 1;
            return;
        }
    }
    kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, can't put chip to SLEEP, (%08x)\n", kiv_rd32(m, 0xA584));
}

// Performs one SPI transfer whose address and length were already set in 0x7864 and 0x7868.
// dmaStatus is passed on to the burstread callback: isr uses 1 for the first part of a wrapped
// block, 0 for the final or only part, and -1 for the overflow read.
void kiv_isdbt_burst_read(int dmaStatus) {
    if (KIV_CFG.bustype != KIV_BUS_SPI) return;
    kiv_isdbt_log(KIV_ISDBT_LOG_BURST, "kiv_burst_read, dmaStatus (%d)\n", dmaStatus);
    if (!KIV_CFG.burst_rw || !KIV_CFG.burst_w || g_kivIsdbt.busError) {
        kiv_isdbt_refused(4, "Error, kiv_burst_read, can't access chipset...\n");
        return;
    }
    const uint8_t start = 0xC0, end = 0xFF;
    if (KIV_CFG.burst_w(KIV_CIX_MASTER, &start, 1) < 0) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, bus write...\n");
        kiv_isdbt_latch();
        return;
    }
    uint8_t b = 0;
    // The chip answers with 0xFF once it is ready, and up to 101 bytes are read while waiting for
    // it. A failed bus call latches the bus error, whereas a chip that never answers is only
    // logged.
    for (int i = 0; i < 101; i++) {
        if (KIV_CFG.burst_rw(KIV_CIX_MASTER, nullptr, 0, &b, 1) < 0) {
            kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, bus read...\n");
            kiv_isdbt_latch();
            return;
        }
        if (b == 0xFF) break;
    }
    if (b != 0xFF) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Burst Read: no response from the chip...\n");
        return;
    }
    uint8_t c[3];
    for (int i = 0; i < 3; i++) {
        if (KIV_CFG.burst_rw(KIV_CIX_MASTER, nullptr, 0, &c[i], 1) < 0) {
            kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Failed, bus read...\n");
            kiv_isdbt_latch();
            return;
        }
    }
    // The length arrives as three bytes, high byte first: 00 05 E0 is 1504, or eight packets of
    // 188 bytes.
    uint32_t n = static_cast<uint32_t>(c[0]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[2];
    kiv_isdbt_log(KIV_ISDBT_LOG_BURST, "kiv_burst_read, count (%d)\n", static_cast<int>(n));
    // A length of 0 or above the 8192-byte ring size skips the callback, but the end byte is still
    // sent to close the transfer.
    if (n >= 1 && n <= 8192 && KIV_CFG.burstread) KIV_CFG.burstread(n, dmaStatus);
    KIV_CFG.burst_w(KIV_CIX_MASTER, &end, 1);
}

static void isr(KivIrqRecord* rec) {
    if (!rec) {
        kiv_isdbt_log(KIV_ISDBT_LOG_ERROR, "Error, parameter is NULL\n");
        return;
    }
    // A sleeping chip is woken and tuned again before its status is read, so this call can block
    // for a second or more.
    if (g_kivIsdbt.sleeping) {
        KivPowerState st = {0, 0, 0};
        set_power_state(&st);
    }
    const int m = KIV_CIX_MASTER;
    uint32_t s = kiv_rd32(m, 0x6120);
    kiv_isdbt_log(KIV_ISDBT_LOG_BURST, "[Intr]: status (%x)\n", s);
    if (s & (1u << 24)) {
        // Events are acknowledged by writing back the value just read; the other status registers
        // below follow the same pattern.
        kiv_wr32(m, 0xAC04, kiv_rd32(m, 0xAC04));
        rec->w[7] = 1;
    }
    if (s & (1u << 26)) {
        kiv_isdbt_pll_check(m);
        if (KIV_TWO_CHIPS) kiv_isdbt_pll_check(KIV_CIX_SLAVE);
        rec->w[8] = 1;
    }
    if (s & 0xF) {
        kiv_set32(m, 0x6450, s & 0xF);
        // All pending bits of the group are written to 0x6450, but only the lowest is reported: a
        // status of 6 sets w[1] and not w[2].
        for (int i = 0; i < 4; i++) {
            if (s & (1u << i)) {
                rec->w[i] = 1;
                break;
            }
        }
    }
    if (s & 0x10) {
        uint32_t v = kiv_rd32(m, 0xA008);
        kiv_wr32(m, 0xA008, v);
        rec->w[4] = static_cast<int32_t>(v);
    }
    if (!(s & 0x20)) return;
    uint32_t v = kiv_rd32(m, 0xAB4C);
    kiv_wr32(m, 0xAB4C, v);
    rec->w[5] = static_cast<int32_t>(v);
    uint32_t d = kiv_rd32(m, 0xA818);
    kiv_wr32(m, 0xA818, d);
    // These two flags are produced by the loop below, so the chip's own bits in those positions
    // are masked out to keep them from being mistaken for them.
    uint32_t w6 = d & ~(KIV_IRQ_TS_OVERFLOW | KIV_IRQ_RETUNE);
    rec->w[6] = static_cast<int32_t>(w6);
    if (!(d & 0x10) || !(kiv_rd32(m, 0xA804) & 0x100)) return;
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "Dma Start...(0x%x)\n", d);
    // The ring holds at most two whole blocks; the bound only guards against a chip that
    // keeps reporting pending data.
    for (int guard = 0; guard < 64 && !g_kivIsdbt.busError; guard++) {
        // b is the block size, a count of 188-byte TS packets, and p is the start position in
        // 4-byte words. tail is what remains before the ring ends, at least 4 bytes because p is
        // at most 2047.
        uint32_t b = ((kiv_rd32(m, 0xA804) >> 10) & 0x7F) * 188;
        uint32_t p = kiv_rd32(m, 0xA83C) & 0x7FF;
        uint32_t tail = 8192 - 4 * p;
        kiv_isdbt_log(KIV_ISDBT_LOG_BURST, "esz (%d), adr(0x%x), tsz(%d)\n", static_cast<int>(tail), 0x60050 + 4 * p,
                      static_cast<int>(b));
        if (b == 0 || b > 8192) break;
        if (!(d & 0x800)) {
            kiv_wr32(m, 0x7864, 0x60050 + 4 * p);
            uint32_t rem = b;
            // A block running past the end of the ring is read in two parts. With b = 1504 and p =
            // 1800, tail is 992: the first read takes 992 bytes and the second takes 512 from the
            // ring start at 0x60050.
            if (tail < b) {
                kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "wrap around\n");
                kiv_wr32(m, 0x7868, tail);
                kiv_isdbt_burst_read(1);
                kiv_wr32(m, 0x7864, 0x60050);
                rem = b - tail;
            }
            kiv_wr32(m, 0x7868, rem);
            kiv_isdbt_burst_read(0);
        } else {
            w6 |= KIV_IRQ_TS_OVERFLOW;
            rec->w[6] = static_cast<int32_t>(w6);
            kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "*** TS OverFlow ***\n");
            // On overflow the block's data is not delivered. DMA is disabled, only the last word
            // of the block is read with status -1, and DMA is enabled again.
            kiv_clr32(m, 0xA804, 0x100);
            // Finds the block's last four bytes, allowing for the wrap: with 512 bytes past the
            // ring end the address is 0x60050 + 508 = 0x6024C.
            uint32_t adr = tail < b ? 0x60050 + (b - tail) - 4 : 0x60050 + 4 * p + b - 4;
            kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "start address...(0x%x)\n", adr);
            kiv_wr32(m, 0x7864, adr);
            kiv_wr32(m, 0x7868, 4);
            kiv_isdbt_burst_read(-1);
            kiv_set32(m, 0xA804, 0x100);
        }
        // The fresh status decides whether the next round reads normally or takes the overflow
        // path. State 2 below means another round is needed.
        d = kiv_rd32(m, 0xA818);
        kiv_wr32(m, 0xA818, d);
        uint32_t fsm = (kiv_rd32(m, 0xA80C) >> 12) & 3;
        kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "Fsm Status...(%d)\n", static_cast<int>(fsm));
        if (fsm != 2) {
            kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "Dma done...\n");
            if (w6 & KIV_IRQ_TS_OVERFLOW) kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "Dma done... pirq->dirq.u.overflow == 1\n");
            break;
        }
        // Overflow followed by yet more pending data ends the loop and asks the caller to retune
        // through the record, rather than reading on.
        if (w6 & KIV_IRQ_TS_OVERFLOW) {
            w6 |= KIV_IRQ_RETUNE;
            rec->w[6] = static_cast<int32_t>(w6);
            kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "[CHECK] break due to overflow... escapeloop\n");
            break;
        }
    }
}

static void ts_test_pattern(int pattern) {
    uint32_t v = kiv_rd32(KIV_CIX_MASTER, 0xA804);
    // Bit 24 is set for every pattern, including 0. Only the low three bits of pattern are used.
    v = (v & ~(7u << 25)) | (static_cast<uint32_t>(pattern) & 7) << 25 | (1u << 24);
    kiv_wr32(KIV_CIX_MASTER, 0xA804, v);
}

// Fills in only the operations of this file and leaves other entries of the table as they are.
// Most of these functions are static, so the table is how outside code reaches them.
void kiv_isdbt_fill_status_ops(KivIsdbtOps* t) {
    t->tmcc_config = kiv_isdbt_tmcc_config;
    t->wait_lock = kiv_isdbt_wait_lock;
    t->get_status_a = get_status_a;
    t->get_status_b = get_status_b;
    t->get_tmcc_lock = get_tmcc_lock;
    t->get_status_c = get_status_c;
    t->get_snr = get_snr;
    t->get_ber = get_ber;
    t->get_per = get_per;
    t->power_down = power_down;
    t->power_up = power_up;
    t->set_power_state = set_power_state;
    t->get_rf_status = get_rf_status;
    t->get_freq_offset = get_freq_offset;
    t->get_time_offset = get_time_offset;
    t->set_diversity = set_diversity;
    t->get_tmcc = get_tmcc;
    t->isr = isr;
    t->get_doppler = get_doppler;
    t->get_chanlen = get_chanlen;
    t->bervit_stop = bervit_stop;
    t->get_ber_vit = get_ber_vit;
    t->dsm_on = dsm_on;
    t->read_dsm_state = read_dsm_state;
    t->read_dsm_lock = read_dsm_lock;
    t->filter_add = filter_add;
    t->filter_remove = filter_remove;
    t->filter_clear = filter_clear;
    t->filter_enable = filter_enable;
    t->filter_remap = filter_remap;
    t->ts_test_pattern = ts_test_pattern;
}

// h->brief is an input and must be set before the call; a brief call skips the slower measurements
// and leaves their fields untouched. The pointers inside ctx are used without a check and must be
// valid.
void kiv_isdbt_get_status(int cix, IsdbtChipSignalInfo* h, const KivStatusContext* ctx) {
    if (!h || !ctx) return;
    bool brief = h->brief != 0;
    bool diversityMaster = KIV_CFG.opmode == KIV_OPMODE_DIVERSITY && cix == KIV_CIX_MASTER;
    kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "kiv_isdbt_get_status: cix=[%d]\n", cix);
    kiv_isdbt_pll_check(cix);
    h->lock = get_tmcc_lock(cix);
    if (!h->lock) kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "kiv_isdbt_get_status, tmcclock = 0\n");
    if (h->lock) {
        // The first call that finds a lock without a valid snapshot configures the decoder and
        // records the TMCC values as the reference for the comparison below.
        if (*ctx->snapshotValid != 1) {
            kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "kiv_isdbt_get_status: pd->decoder_initialized != 1\n");
            kiv_isdbt_tmcc_config(cix, nullptr);
            get_tmcc(cix, ctx->snapshot);
            *ctx->snapshotValid = 1;
        }
        KivTmcc t;
        get_tmcc(cix, &t);
        const KivTmcc& s = *ctx->snapshot;
        // emerg is left out of the comparison, so a change of that flag reaches h->emerg_flag
        // without reprogramming the decoder.
        if (t.mode != s.mode || t.gi != s.gi || t.coderate != s.coderate || t.modulation != s.modulation ||
            t.interleave != s.interleave) {
            kiv_isdbt_log(KIV_ISDBT_LOG_SIGNAL, "kiv_isdbt_get_status: calling the decoder...\n");
            kiv_isdbt_tmcc_config(cix, nullptr);
        }
        h->tmcc_mode = t.mode;
        h->tmcc_gi = t.gi;
        h->tmcc_coderate = t.coderate;
        h->tmcc_modulation = t.modulation;
        h->tmcc_interleave = t.interleave;
        h->emerg_flag = t.emerg;
        if (!brief) {
            h->doppler = get_doppler(cix);
            h->chanlen = get_chanlen(cix);
        }
    }
    if (diversityMaster) {
        h->dsnr = get_snr(cix, 1);
        h->dsmstate = read_dsm_state();
        h->dsmlock = read_dsm_lock();
    } else {
        h->dsnr = get_snr(cix, 0);
    }
    kiv_isdbt_log(KIV_ISDBT_LOG_DETAIL, "lock (%d), snr (%f)\n", h->lock, h->dsnr);
    // The count is read once so that all averages of this call use the same n. It grows only on
    // full calls, although a brief call still updates the average in avg[1].
    uint32_t n = *ctx->count;
    uint32_t c, w;
    if (!brief) {
        if (get_ber_vit(cix, &c, &w) && w != 0) {
            h->dbervitinst = static_cast<double>(c) / w;
            h->dbervitavg = IsdbtSignalInfo_Average(ctx->avg[0], h->dbervitinst, n);
        } else {
            // With no usable counter both rates become 1.0, the worst value, and the stored
            // average is overwritten with it too.
            h->dbervitinst = 1.0;
            h->dbervitavg = 1.0;
        }
        ctx->avg[0] = h->dbervitavg;
    }
    get_ber(cix, &c, &w);
    h->dberinst = w ? static_cast<double>(c) / w : 1.0;
    h->dberavg = IsdbtSignalInfo_Average(ctx->avg[1], h->dberinst, n);
    ctx->avg[1] = h->dberavg;
    if (!brief) {
        get_per(cix, &c, &w);
        h->dperinst = w ? static_cast<double>(c) / w : 1.0;
        h->dperavg = IsdbtSignalInfo_Average(ctx->avg[2], h->dperinst, n);
        ctx->avg[2] = h->dperavg;
        *ctx->count = n + 1;
    }
    get_rf_status(cix, h);
    if (!brief) {
        h->freqoffset = get_freq_offset(cix);
        h->timeoffset = get_time_offset(cix);
        // Only the master fills acqtimes: five scaled register values followed by their sum in the
        // sixth entry. For the slave the array keeps what the caller passed in.
        if (cix == KIV_CIX_MASTER) {
            static const uint32_t kRegs[5] = {0xA8E0, 0xA8E4, 0xA8E8, 0xA8EC, 0xA8F0};
            double sum = 0;
            for (int i = 0; i < 5; i++) {
                h->acqtimes[i] = kiv_rd32(cix, kRegs[i]) / 2031.7460317460316;
                sum += h->acqtimes[i];
            }
            h->acqtimes[5] = sum;
        }
        if (KIV_CFG.opmode == KIV_OPMODE_DIVERSITY) {
            h->dsmreg0 = static_cast<int32_t>(kiv_rd32(KIV_CIX_MASTER, 0xAD48));
            h->dsmreg1 = static_cast<int32_t>(kiv_rd32(KIV_CIX_MASTER, 0xAD4C));
            h->dsmreg2 = static_cast<int32_t>(kiv_rd32(KIV_CIX_MASTER, 0xACC8));
        }
    }
    h->frequency = ctx->frequency;
    IsdbtSignalInfo_Finish(h);
}
