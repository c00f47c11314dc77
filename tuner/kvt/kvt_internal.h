#pragma once
// Driver-wide state shared by the driver API, its start/stop and the dispatcher.
#include <stdarg.h>

#include "kvt/kiv_drv.h"
#include "kvt/kivkvt.h"

struct KvtRecord {
    uint8_t atvTuned;
    uint8_t masterTuned;
    uint8_t slaveTuned;
    uint8_t atvMuted;
    uint32_t debugMask;
    uint8_t initialised;
    void* sem;
    uint8_t atvBusy;
    uint8_t streaming;
    uint8_t spare;
    uint8_t fm[64];  // FM working area, used only by fm_post_process
    uint32_t tsbufsize;
    uint8_t tsbuf[KVT_TS_BUFFER_SIZE];
    uint8_t intrInit;
    uint8_t intrEnabled;
    int32_t dsmOn;
    int32_t dsmStatus;
};

struct KvtIsdbtInstance {
    DriverConfig cfg;
    uint8_t flags;  // bit 4: DMA ready
    int32_t pllresync;
    int32_t tvmode;
};

extern KvtRecord _kvt;
extern KvtRecord* kvt;
extern KvtIsdbtInstance* pisdbt;
extern KivOemOps _oem;
extern KivOemOps* poem;
extern KvtTsCallback g_pfdtvtscb;
extern KvtErrorInfo error_info;

void kvt_record_error(int code, const char* function, const char* file, int line);
// Formats into the 128-byte log buffer and prints through the platform print slot.
void kvt_vprint(const char* fmt, va_list ap);
