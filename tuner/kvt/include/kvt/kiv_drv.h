#pragma once
// The driver command dispatcher between the driver API and the chip core, with the bus
// adapters and the burst-read callback that collects TS data into the driver's buffer.
#include <stdint.h>

#include "IsdbtSignalInfo.h"
#include "kvt/kiv_isdbt.h"

#define KIV_TYPE_ATV 1
#define KIV_TYPE_ISDBT 2

enum {
    KIV_CMD_INIT = 0x10001000,
    KIV_CMD_DEINIT = 0x10001001,
    KIV_CMD_CHIP_INIT = 0x10001002,
    KIV_CMD_CHIP_ID = 0x10001003,
    KIV_CMD_RUN = 0x10001004,
    KIV_CMD_REGISTER = 0x10001005,
    KIV_CMD_RF_REGISTER = 0x10001006,
    KIV_CMD_SOFT_RESET = 0x10001007,
    KIV_CMD_STATUS = 0x10001008,
    KIV_CMD_SCAN = 0x10001009,
    KIV_CMD_FM_POST_PROCESS = 0x10001010,
    KIV_CMD_ATV_MUTE = 0x10001012,
    KIV_CMD_START_STREAM = 0x10001015,
    KIV_CMD_STOP_STREAM = 0x10001016,
    KIV_CMD_RESET_AVERAGES = 0x10001018,
    KIV_CMD_RF_MODE = 0x10001019,
    KIV_CMD_FM_SEEK = 0x10001021,
    KIV_CMD_VERSION = 0x20000000,
    KIV_CMD_PLL_CALIBRATION = 0x40001000,
    KIV_CMD_ATV_STATUS = 0x70000000,
    KIV_CMD_SLEEP = 0x80000000u,
    KIV_CMD_WAKEUP = 0x80000001u,
    KIV_CMD_IRQN_PULL_UP = 0x80000002u,
    KIV_CMD_ATV_I2S_ADEC = 0x90000000u,
    KIV_CMD_ATV_DISABLE_VIDEO = 0x90000001u,
    KIV_CMD_ATV_DISABLE_SOUND = 0x90000002u,
    KIV_CMD_ATV_SCAN_LEVEL = 0x90000003u,
    KIV_CMD_TS_TEST_PATTERN = 0x90000004u,
    KIV_CMD_ATV_TEST_PATTERN = 0x90000005u,
    KIV_CMD_INTERRUPT = 0x90000006u,
    KIV_CMD_ATV_FAST_SCAN = 0x90000007u,
    KIV_CMD_ATV_VOLUME = 0x90000008u,
    KIV_CMD_ATV_CHROMA_GAIN = 0x90000009u,
    KIV_CMD_ATV_LUMA_GAIN = 0x9000000au,
    KIV_CMD_DIVERSITY = 0x9000000bu,
    KIV_CMD_RF_COEFFICIENTS = 0x90001000u,
    KIV_CMD_RF_MODE2 = 0x90001001u,
    KIV_CMD_PLL_CALIBRATION2 = 0x90001002u,
    KIV_CMD_DSM = 0x90001003u,
    KIV_CMD_PID_FILTER = 0x90001005u,
    KIV_CMD_PID_FILTER_OFF = 0x90001006u,
    KIV_CMD_ADD_PID = 0x90001007u,
    KIV_CMD_REMOVE_PID = 0x90001008u,
};

typedef struct KivRegisterRecord {
    int32_t op;  // 0 write, 1 read
    int32_t address;
    int32_t width;  // 1 or 4
    int32_t value;
} KivRegisterRecord;

typedef struct KivRfRegisterRecord {
    int32_t op;
    int32_t address;
    int32_t reserved;
    uint8_t value;
} KivRfRegisterRecord;

typedef struct KivScanCommand {
    int32_t frequency;
    int32_t found;
    int32_t timed;
    int32_t reserved;
    double scantime;
    double locktime;
} KivScanCommand;

// Stream record passed with the start and stop commands.
typedef struct KivStreamRecord {
    int32_t transporttype;
    KivTsoConfig tso;
    uint8_t flags;  // bit 4: DMA ready
    int32_t pllresync;
} KivStreamRecord;
#define KIV_FLAG_DMA_READY 0x10

struct DriverConfig;

uint32_t kiv_drv_ctl(uint32_t cmd, int type, int cix, void* arg);

// The burst-read callback the chip core calls with the byte count the chip is about to send.
int kiv_bus_t_burstread(uint32_t n, int dmaStatus);

void kiv_atv_set_luma_gain(int gain);
void kiv_atv_set_luma_offset(int offset);
void kiv_atv_set_chroma_gain(int gain);

// The dispatcher's write position in the TS buffer (tests).
uint32_t kiv_drv_ts_pos(void);
