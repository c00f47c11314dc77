/*
 * Drives a TV tuner through a binder service: test mode on and off, tuning, and signal readings.
 * Each of these first calls TC_CMN_DRV_DTV_get_service, which reuses the shared gService handle or
 * looks the service up within a time limit. They return TC_CMN_DRV_OK even on failure; the outcome
 * is in *status, which stays 1 until the service call succeeds. Nothing here takes the area lock,
 * so the caller has to hold it around these operations.
 */
#include "tc_dtv_drv.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "../engine/tc_log.h"
#include "ITansyService.h"
#include "IsdbtSignalInfo.h"
#include "TansyService.h"
#include "tc_cmn_drv.h"

using android::ITansyService;
using android::sp;

namespace {
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
sp<ITansyService> gService;  // guarded by the area lock
uint8_t gMode = 0;

const size_t kBerOffset = 128;
const size_t kPerOffset = 160;
const size_t kRssiOffset = 192;

// Copies the bytes out because a plain byte buffer promises no alignment for a double.
double recordDouble(const uint8_t* rec, size_t off) {
    double d;
    memcpy(&d, rec + off, sizeof d);
    return d;
}

// A handle whose service died is dropped so the next operation looks the new one up.
void dropIfDead() {
    if (gService != nullptr && !android::IInterface::asBinder(gService)->isBinderAlive()) {
        TC_LOG_INFO("tansy service died, dropping the handle");
        gService = nullptr;
    }
}
}  // namespace

std::timed_mutex& TC_CMN_DRV_DTV_area_lock() {
    static std::timed_mutex m;
    return m;
}

// RUKD_DTV_LOOKUP_MS replaces the 5000 ms default only if the whole string is a number from 0 to
// 600000: "250" gives 250, while "250ms" and "700000" fall back to 5000.
int TC_CMN_DRV_DTV_lookup_ms() {
    const char* v = getenv("RUKD_DTV_LOOKUP_MS");
    if (v && *v) {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        if (end && !*end && n >= 0 && n <= 600000) return static_cast<int>(n);
    }
    return 5000;
}

uint8_t TC_CMN_DRV_DTV_get_mode() { return gMode; }
void TC_CMN_DRV_DTV_store_mode(uint8_t mode) { gMode = mode; }

// Clamps before the cast, because converting a NaN or an out-of-range double to an integer is
// undefined in C++. Fractions are cut off, so 12.9 gives 12.
uint32_t TC_CMN_DRV_DTV_to_u32(double v) {
    if (isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

int32_t TC_CMN_DRV_DTV_to_s32(double v) {
    if (isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int TC_CMN_DRV_DTV_get_service() {
    dropIfDead();
    if (gService == nullptr) {
        TC_LOG_INFO("js = null, getting tansyservice");
        // Bounded: an unbounded wait would outlive the handler's time-out and pile up threads.
        sp<ITansyService> s = android::TansyService::getTansyServiceWithin(TC_CMN_DRV_DTV_lookup_ms());
        gService = s;
        if (gService == nullptr) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Can't find tansy service");
            return 0;
        }
        TC_LOG_INFO("got tansyservice");
    }
    return 1;
}

int TC_CMN_DRV_DTV_set_test_mode(uint8_t state, int* status) {
    *status = 1;
    if (!TC_CMN_DRV_DTV_get_service()) return TC_CMN_DRV_OK;
    if (state != 0) {
        // Non-zero means success here, as for Device_Terminate and Device_SetFrequency;
        // Device_GetDetailSignalQuality is the opposite and returns 0 on success.
        if (gService->Device_Initialize(nullptr, nullptr) != 0) {
            *status = 0;
        } else {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Device_Initialize failed");
            dropIfDead();
        }
    } else {
        if (gService->Device_Terminate() != 0) {
            *status = 0;
            // With the handle given up after a successful terminate, the next operation looks the
            // service up again.
            gService = nullptr;
        } else {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Device_Terminate failed");
            dropIfDead();
        }
    }
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_DTV_tune_channel(uint8_t channel, int* status) {
    *status = 1;
    if (!TC_CMN_DRV_DTV_get_service()) return TC_CMN_DRV_OK;
    // Channel 14 gives 473143000. Even channel 255 gives 1919143000, which still fits int32_t.
    int32_t frequency = static_cast<int32_t>(channel) * 6000000 + 389143000;
    TC_LOG_INFO("frequency = %d", frequency);
    if (gService->Device_SetFrequency(frequency, 6000, 1) != 0) {
        *status = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Device_SetFrequency failed, frequency = %d", frequency);
        dropIfDead();
    }
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_DTV_read_signal(uint32_t* ber, int32_t* rssi, uint32_t* per, int* status) {
    *ber = 0;
    *rssi = 0;
    *per = 0;
    *status = 1;
    if (!TC_CMN_DRV_DTV_get_service()) return TC_CMN_DRV_OK;
    uint8_t rec[ISDBT_SIGNAL_INFO_SIZE];
    memset(rec, 0, sizeof rec);
    // A failed call must not pass its zeroed record off as a measurement.
    int32_t r = gService->Device_GetDetailSignalQuality(rec, ISDBT_SIGNAL_INFO_SIZE);
    if (r != 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Device_GetDetailSignalQuality failed, result = %d", r);
        dropIfDead();
        return TC_CMN_DRV_OK;
    }
    // The doubles are scaled to integers below: an error rate of 0.25 becomes 25000000, and an
    // rssi of -70.5 becomes -7050.
    double dper = recordDouble(rec, kPerOffset);
    double dber = recordDouble(rec, kBerOffset);
    double drssi = recordDouble(rec, kRssiOffset);
    TC_LOG_INFO("dperinst = %f", dper);
    TC_LOG_INFO("dberinst = %f", dber);
    TC_LOG_INFO("rssi = %f", drssi);
    *ber = TC_CMN_DRV_DTV_to_u32(dber * 100000000.0);
    *per = TC_CMN_DRV_DTV_to_u32(dper * 100000000.0);
    *rssi = TC_CMN_DRV_DTV_to_s32(drssi * 100.0);
    *status = 0;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_DTV_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
