#pragma once
// The detailed signal-quality record of the tuner chip driver. It crosses processes as raw
// bytes (the reply of Device_GetDetailSignalQuality), so its layout is a wire format:
// little-endian, 32-bit ARM alignment, IEEE 754 doubles. Bytes 0-255 describe the master
// chip, 256-511 the slave chip of a two-chip configuration.
#include <stddef.h>
#include <stdint.h>

typedef struct IsdbtChipSignalInfo {
    int32_t lock;            // 0: 1 when the demodulator reports lock
    int32_t dagc;            // 4: digital AGC, 1/1024 units
    int32_t lnamode;         // 8
    int32_t gaindb;          // 12: RF gain of the gain code, whole dB
    int32_t gaincode;        // 16: 0x60 + gain code
    uint8_t reserved20[4];   // 20
    double acqtimes[6];      // 24: master, detailed only: five timers and their sum
    int32_t tmcc_mode;       // 72
    int32_t tmcc_gi;         // 76
    int32_t tmcc_modulation; // 80
    int32_t tmcc_coderate;   // 84
    int32_t tmcc_interleave; // 88
    uint8_t reserved92[4];   // 92
    double dsnr;             // 96: dB
    double dbervitavg;       // 104: detailed only
    double dbervitinst;      // 112: detailed only
    double dberavg;          // 120
    double dberinst;         // 128
    uint8_t reserved136[16]; // 136
    double dperavg;          // 152: detailed only
    double dperinst;         // 160: detailed only
    uint8_t reserved168[8];  // 168
    double freqoffset;       // 176: detailed only, Hz
    double timeoffset;       // 184: detailed only
    double rssi;             // 192: dBm, never below -100.0
    double doppler;          // 200: detailed only, Hz
    double chanlen;          // 208: detailed only
    int32_t dsmstate;        // 216: master half, diversity only
    int32_t dsmlock;         // 220
    int32_t dsmreg0;         // 224: detailed, diversity only
    int32_t dsmreg1;         // 228
    int32_t dsmreg2;         // 232
    int32_t frequency;       // 236: Hz of the last tune or scan of this chip
    int32_t sqindicator;     // 240: 0..100
    int32_t emerg_flag;      // 244
    int32_t brief;           // 248: input: 1 brief acquisition, 0 detailed
    uint8_t reserved252[4];  // 252
} IsdbtChipSignalInfo;

typedef struct IsdbtSignalInfo {
    IsdbtChipSignalInfo master;  // bytes 0-255
    IsdbtChipSignalInfo slave;   // bytes 256-511
} IsdbtSignalInfo;

#define ISDBT_SIGNAL_INFO_SIZE 512

#ifdef __cplusplus
#define ISDBT_SI_ASSERT(f, off) static_assert(offsetof(IsdbtChipSignalInfo, f) == (off), #f)
#else
#define ISDBT_SI_ASSERT(f, off) _Static_assert(offsetof(IsdbtChipSignalInfo, f) == (off), #f)
#endif
ISDBT_SI_ASSERT(lock, 0);
ISDBT_SI_ASSERT(dagc, 4);
ISDBT_SI_ASSERT(lnamode, 8);
ISDBT_SI_ASSERT(gaindb, 12);
ISDBT_SI_ASSERT(gaincode, 16);
ISDBT_SI_ASSERT(acqtimes, 24);
ISDBT_SI_ASSERT(tmcc_mode, 72);
ISDBT_SI_ASSERT(tmcc_gi, 76);
ISDBT_SI_ASSERT(tmcc_modulation, 80);
ISDBT_SI_ASSERT(tmcc_coderate, 84);
ISDBT_SI_ASSERT(tmcc_interleave, 88);
ISDBT_SI_ASSERT(dsnr, 96);
ISDBT_SI_ASSERT(dbervitavg, 104);
ISDBT_SI_ASSERT(dbervitinst, 112);
ISDBT_SI_ASSERT(dberavg, 120);
ISDBT_SI_ASSERT(dberinst, 128);
ISDBT_SI_ASSERT(dperavg, 152);
ISDBT_SI_ASSERT(dperinst, 160);
ISDBT_SI_ASSERT(freqoffset, 176);
ISDBT_SI_ASSERT(timeoffset, 184);
ISDBT_SI_ASSERT(rssi, 192);
ISDBT_SI_ASSERT(doppler, 200);
ISDBT_SI_ASSERT(chanlen, 208);
ISDBT_SI_ASSERT(dsmstate, 216);
ISDBT_SI_ASSERT(dsmlock, 220);
ISDBT_SI_ASSERT(dsmreg0, 224);
ISDBT_SI_ASSERT(dsmreg1, 228);
ISDBT_SI_ASSERT(dsmreg2, 232);
ISDBT_SI_ASSERT(frequency, 236);
ISDBT_SI_ASSERT(sqindicator, 240);
ISDBT_SI_ASSERT(emerg_flag, 244);
ISDBT_SI_ASSERT(brief, 248);
#undef ISDBT_SI_ASSERT
#ifdef __cplusplus
static_assert(sizeof(IsdbtChipSignalInfo) == 256, "half size");
static_assert(offsetof(IsdbtSignalInfo, slave) == 256, "slave half");
static_assert(sizeof(IsdbtSignalInfo) == ISDBT_SIGNAL_INFO_SIZE, "record size");
#endif

// Diversity status texts, indexed by the status of IsdbtSignalInfo_DsmStatus.
#define ISDBT_DSM_IDLE 0
#define ISDBT_DSM_DIVERSITY 1
#define ISDBT_DSM_MASTER_ONLY 2
#define ISDBT_DSM_SLAVE_ONLY 3

#ifdef __cplusplus
extern "C" {
#endif
// The signal-quality indicator (0..100) from lock, rssi (already clamped) and dsnr.
int32_t IsdbtSignalInfo_SqIndicator(int32_t lock, double rssi, double dsnr);
// Clamps rssi to -100.0 and fills sqindicator.
void IsdbtSignalInfo_Finish(IsdbtChipSignalInfo* half);
// Diversity status 0..3 from the master's lock, dsmstate and dsmlock.
int32_t IsdbtSignalInfo_DsmStatus(int32_t mlock, int32_t dsmstate, int32_t dsmlock);
// Running average: (x + n*a) / (n + 1).
double IsdbtSignalInfo_Average(double a, double x, uint32_t n);
#ifdef __cplusplus
}
#endif
