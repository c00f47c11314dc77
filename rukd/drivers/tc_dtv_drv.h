#pragma once
// Digital-TV tuner test: the tuner service reached as a binder client.
#include <stdint.h>

#include <mutex>

// Serialises the DTV area (service handle, test mode, lookups) between stations.
std::timed_mutex& TC_CMN_DRV_DTV_area_lock();
// Longest wait for the tuner service to appear (RUKD_DTV_LOOKUP_MS, default 5000).
int TC_CMN_DRV_DTV_lookup_ms();
// The test mode last set by command 0 (0 initially); callers hold the area lock.
uint8_t TC_CMN_DRV_DTV_get_mode();
void TC_CMN_DRV_DTV_store_mode(uint8_t mode);

int TC_CMN_DRV_DTV_get_service();
int TC_CMN_DRV_DTV_set_test_mode(uint8_t state, int* status);
int TC_CMN_DRV_DTV_tune_channel(uint8_t channel, int* status);
int TC_CMN_DRV_DTV_read_signal(uint32_t* ber, int32_t* rssi, uint32_t* per, int* status);
int TC_CMN_DRV_DTV_get_error_string(uint32_t max_len, char* dst);

// Conversions of the signal record's doubles: toward zero, saturating, NaN to 0.
uint32_t TC_CMN_DRV_DTV_to_u32(double v);
int32_t TC_CMN_DRV_DTV_to_s32(double v);
