#pragma once
// State and helpers shared by the chip core's source files.
#include "kvt/kiv_isdbt.h"

struct KivChipState {
    uint32_t chipId;
    uint32_t freqKhz;
    uint32_t c6468, cA06C, cA070;
    uint8_t rf2B;
    uint8_t loSide;  // 22 high side, 104 low side
    int rfMode;
    int tmcc[4];  // mode, guard, code rate, modulation
    int pid0;     // PID 0 sits in a filter slot
};

struct KivIsdbtCore {
    KivIsdbtConfig cfg;
    KivChipState chip[2];  // by chip index: 1 master, 0 slave
    int busError;
    int sleeping;
    uint32_t latchedAt;     // time of the latch, or of the last failed probe of the bus
    int probing;
    uint32_t refusedAt[5];  // per refusal text: when it was last logged, 0 = not since the latch
    uint32_t refusedQuiet[5];
};

extern KivIsdbtCore g_kivIsdbt;

#define KIV_CFG (g_kivIsdbt.cfg)
#define KIV_TWO_CHIPS (g_kivIsdbt.cfg.opmode < KIV_OPMODE_SINGLE)

void kiv_isdbt_log(uint32_t cls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kiv_isdbt_delay(uint32_t ms);
uint32_t kiv_isdbt_time(void);

// Latches the bus error; register access is refused until a probe finds the chip again.
void kiv_isdbt_latch(void);
// Logs a refused access (text index 0-4), at most once a second per text after the first.
void kiv_isdbt_refused(int which, const char* text);

uint32_t kiv_rd32(int cix, uint32_t adr);
int kiv_wr32(int cix, uint32_t adr, uint32_t v);
uint8_t kiv_rd8(int cix, uint32_t adr);
int kiv_wr8(int cix, uint32_t adr, uint8_t v);
uint8_t kiv_rf_rd(int cix, uint8_t reg);
int kiv_rf_wr(int cix, uint8_t reg, uint8_t v);
int kiv_rf_block_write(int cix, uint8_t first, const uint8_t* b, int n);

static inline void kiv_set32(int cix, uint32_t adr, uint32_t bits) { kiv_wr32(cix, adr, kiv_rd32(cix, adr) | bits); }
static inline void kiv_clr32(int cix, uint32_t adr, uint32_t bits) { kiv_wr32(cix, adr, kiv_rd32(cix, adr) & ~bits); }

// Tables.
struct KivChannelRow {
    uint32_t w0, w1, w2, w3;
};
const KivChannelRow* kiv_channel_table(double xtal, int* rows);
extern const uint8_t kiv_rf_init_default[52];
extern const uint8_t kiv_rf_init_325f0[52];
extern const uint32_t kiv_equaliser[20][10];

bool kiv_xtal_is(double xtal, double v);

// Operations implemented in the status file and referenced by the table.
void kiv_isdbt_fill_status_ops(KivIsdbtOps* t);
int kiv_isdbt_chip_init(int cix);
int kiv_isdbt_rf_tune(int cix, const KivTuneRecord* rec);
void kiv_isdbt_restart(int cix);
void kiv_isdbt_pll_calibrate(int cix);
void kiv_isdbt_pll_check(int cix);
void kiv_isdbt_burst_read(int dmaStatus);
void kiv_isdbt_tmcc_config(int cix, const KivTmcc* given);
int kiv_isdbt_wait_lock(int cix, uint32_t t);
