#pragma once
// The ISDB-T chip core: register access, initialisation, RF tuning, measurements, PID filter,
// power states and the interrupt service. It reaches the hardware only through the function
// pointers of its configuration and exposes itself only as a table of operations.
#include <stdint.h>

#include "IsdbtSignalInfo.h"

#define KIV_CIX_MASTER 1
#define KIV_CIX_SLAVE 0

#define KIV_BUS_I2C 1
#define KIV_BUS_SPI 2
#define KIV_BUS_I2C_ALT 3

#define KIV_TRANSPORT_TSIF 0
#define KIV_TRANSPORT_SPI 2

#define KIV_OPMODE_DIVERSITY 0
#define KIV_OPMODE_PIP 1
#define KIV_OPMODE_SINGLE 2

// Chip-core log classes.
#define KIV_ISDBT_LOG_ERROR 2
#define KIV_ISDBT_LOG_SIGNAL 16
#define KIV_ISDBT_LOG_DETAIL 64
#define KIV_ISDBT_LOG_BURST 1024

typedef int (*KivBusReadWrite)(int cix, const uint8_t* tx, int txlen, uint8_t* rx, int rxlen);
typedef int (*KivBusWrite)(int cix, const uint8_t* tx, int len);
typedef void (*KivDelay)(uint32_t ms);
typedef uint32_t (*KivTime)(void);
typedef void (*KivPrint)(const char* text);
typedef int (*KivBurstReadCallback)(uint32_t n, int dmaStatus);

// The chip configuration (80 bytes on the phone's 32-bit ABI).
typedef struct KivIsdbtConfig {
    int32_t bustype;
    int32_t transporttype;
    int32_t reserved0;
    int32_t opmode;
    int32_t rfoption;
    uint32_t logmask;
    KivBusReadWrite bus_rw;
    KivBusWrite bus_w;
    KivDelay delay;
    KivTime time;
    KivPrint print;
    KivBusReadWrite burst_rw;
    KivBusWrite burst_w;
    KivBurstReadCallback burstread;
    int32_t initoption;
    int32_t reserved1;
    double xtal;  // crystal frequency, MHz
    int32_t dco;
    int32_t ldoby;
} KivIsdbtConfig;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KivIsdbtConfig) == 80, "chip configuration");
#endif

// The TS-output configuration (18 words c0..c17).
typedef struct KivTsoConfig {
    int32_t mode;       // c0
    int32_t tstype;     // c1
    int32_t clkrate;    // c2
    int32_t clkedge;    // c3
    int32_t gatedclk;   // c4
    int32_t reserved5;  // c5
    int32_t dmaon;      // c6 (0xA804 bit 8)
    int32_t blocksize;  // c7: TS packets per block
    int32_t reserved8;  // c8
    int32_t reserved9;  // c9
    int32_t datapol;    // c10
    int32_t validpol;   // c11
    int32_t syncpol;    // c12
    int32_t reserved13[5];
} KivTsoConfig;
static_assert(sizeof(KivTsoConfig) == 72, "18 words");

typedef struct KivTuneRecord {
    int32_t frequency;  // Hz
    int32_t highside;
} KivTuneRecord;

typedef struct KivTmcc {
    int32_t mode;
    int32_t gi;
    int32_t coderate;
    int32_t modulation;
    int32_t interleave;
    int32_t emerg;
} KivTmcc;

// Interrupt record filled by isr (nine words).
typedef struct KivIrqRecord {
    int32_t w[9];
} KivIrqRecord;
static_assert(sizeof(KivIrqRecord) == 36, "interrupt record");
#define KIV_IRQ_TS_OVERFLOW (1u << 7)  // in w[6]
#define KIV_IRQ_RETUNE (1u << 9)       // in w[6]

// Interrupt configuration (only DMA ready and PLL re-sync are used in this system).
typedef struct KivIrqConfig {
    int32_t dmaready;
    int32_t pllresync;
} KivIrqConfig;

typedef struct KivPidFilterEnable {
    int32_t enable;
    int32_t remap;
} KivPidFilterEnable;

typedef struct KivPidEntry {
    int32_t pid;
    int32_t rpid;
    int32_t remap;
} KivPidEntry;

typedef struct KivPidRemap {
    int32_t enable;
    int32_t mode;
    uint8_t data[16];
} KivPidRemap;

typedef struct KivAuxConfig {
    int32_t flag0, flag1, flag2;
    int32_t value4;
    int32_t value10;
} KivAuxConfig;

typedef struct KivPowerState {
    int32_t state;
    int32_t sleep1;
    int32_t sleep2;
} KivPowerState;

typedef struct KivScanRecord {
    int32_t frequency;
    int32_t found;
} KivScanRecord;

// The table of 60 chip operations (slot 58 stays empty).
typedef struct KivIsdbtOps {
    int (*chip_init)(int cix);                                             // 0
    int (*probe)(int cix);                                                 // 1
    uint32_t (*get_chip_id)(int cix);                                      // 2
    uint8_t (*read_reg8)(int cix, uint32_t adr);                           // 3
    int (*write_reg8)(int cix, uint32_t adr, uint8_t v);                   // 4
    uint32_t (*read_reg32)(int cix, uint32_t adr);                         // 5
    int (*write_reg32)(int cix, uint32_t adr, uint32_t v);                 // 6
    uint8_t (*read_rf)(int cix, uint8_t reg);                              // 7
    int (*write_rf)(int cix, uint8_t reg, uint8_t v);                      // 8
    int (*rf_tune)(int cix, const KivTuneRecord* rec);                     // 9
    void (*restart)(int cix);                                              // 10
    void (*tmcc_config)(int cix, const KivTmcc* given);                    // 11: null = from the chip
    int (*wait_lock)(int cix, uint32_t t);                                 // 12
    int (*get_status_a)(int cix);                                          // 13
    int (*get_status_b)(int cix);                                          // 14
    int (*get_tmcc_lock)(int cix);                                         // 15
    int (*get_status_c)(int cix);                                          // 16
    int (*scan_alias)(KivScanRecord* rec);                                 // 17
    int (*scan)(KivScanRecord* rec);                                       // 18
    double (*scan_time)(void);                                             // 19
    void (*soft_reset)(int cix);                                           // 20
    double (*get_snr)(int cix, int combined);                              // 21
    void (*get_ber)(int cix, uint32_t* count, uint32_t* window);           // 22
    void (*get_per)(int cix, uint32_t* count, uint32_t* window);           // 23
    void (*power_down)(void);                                              // 24
    void (*power_up)(int retune);                                          // 25
    void (*set_power_state)(const KivPowerState* st);                      // 26
    void (*set_rf_coefficients)(int cix, const double* d);                 // 27
    void (*get_rf_status)(int cix, IsdbtChipSignalInfo* half);             // 28
    double (*get_freq_offset)(int cix);                                    // 29
    double (*get_time_offset)(int cix);                                    // 30
    void (*set_dac)(int enable, uint32_t value);                           // 31
    void (*set_aux_config)(int cix, const KivAuxConfig* cfg);              // 32
    void (*set_diversity)(int on);                                         // 33
    void (*set_rf_mode)(int cix, int mode);                                // 34
    void (*tscfg)(const KivTsoConfig* c);                                  // 35
    void (*tsctl)(int on);                                                 // 36
    void (*get_tmcc)(int cix, KivTmcc* out);                               // 37
    void (*pll_calibrate)(int cix);                                        // 38
    void (*isr)(KivIrqRecord* rec);                                        // 39
    double (*get_doppler)(int cix);                                        // 40
    double (*get_chanlen)(int cix);                                        // 41
    void (*irq_config)(const KivIrqConfig* cfg);                           // 42
    void (*bervit_stop)(int cix);                                          // 43
    int (*get_ber_vit)(int cix, uint32_t* count, uint32_t* window);        // 44
    void (*pll_check)(int cix);                                            // 45
    void (*dsm_on)(int on);                                                // 46
    int (*read_dsm_state)(void);                                           // 47
    int (*read_dsm_lock)(void);                                            // 48
    int (*filter_add)(int cix, const KivPidEntry* e);                      // 49
    int (*filter_remove)(int cix, int pid);                                // 50
    void (*filter_clear)(int cix);                                         // 51
    void (*filter_enable)(int cix, const KivPidFilterEnable* e);           // 52
    void (*filter_remap)(int cix, const KivPidRemap* r);                   // 53
    void (*acq_times)(int cix, double* six);                               // 54
    void (*set_rf_switch)(int cix, int v);                                 // 55
    void (*spidma)(int on);                                                // 56
    void (*bus_workaround)(void);                                          // 57
    void* reserved58;                                                      // 58
    void (*ts_test_pattern)(int pattern);                                  // 59
} KivIsdbtOps;
static_assert(sizeof(KivIsdbtOps) == 60 * sizeof(void*), "60 slots");

// Clears the chip core's state, copies the configuration and fills the table (each if given).
// What the status command needs of the dispatcher: the TMCC snapshot of the last lock, the
// chip's frequency and its running-average state.
typedef struct KivStatusContext {
    KivTmcc* snapshot;
    int32_t* snapshotValid;
    int32_t frequency;
    uint32_t* count;
    double* avg;  // before-Viterbi BER, BER, PER, two spare
} KivStatusContext;
void kiv_isdbt_get_status(int cix, IsdbtChipSignalInfo* half, const KivStatusContext* ctx);

void kiv_isdbt_common_init(const KivIsdbtConfig* config, KivIsdbtOps* table);
void kiv_spi_workaround(const KivIsdbtConfig* config);
void kiv_isdbt_dsm_on(int on);

// Test and tool access to the core's latch.
int kiv_isdbt_bus_error(void);

// One pause of a register poll that started at t0 (the core's clock) and ends once more than
// limitMs have passed: 1 after waiting a few milliseconds (the last wait ends just past the
// limit), 0 without waiting once the limit has passed. A bus transaction takes microseconds,
// so reading back to back would keep a core busy for nothing.
int kiv_isdbt_pause_until(uint32_t t0, uint32_t limitMs);
