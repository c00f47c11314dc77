#pragma once
// FM radio test through the helper service (message 13).
#include <stdint.h>

#include <mutex>

#define RUKDHELP_CMD_FM 13

// Serialises the FM area (the on/off state and its driver calls) between stations.
std::mutex& TC_CMN_DRV_TST_FM_area_lock();
// 0 off (initial), 1 on; callers hold the area lock.
uint8_t TC_CMN_DRV_TST_FM_get_stored_state();
void TC_CMN_DRV_TST_FM_store_state(uint8_t state);

int TC_CMN_DRV_TST_FM_set_state(uint8_t state, int* status);
int TC_CMN_DRV_TST_FM_set_frequency(uint32_t frequency, int* status);
int TC_CMN_DRV_TST_FM_get_frequency(uint32_t* frequency, int* status);
int TC_CMN_DRV_TST_FM_read_rssi(uint32_t* rssi, int* status);
int TC_CMN_DRV_TST_FM_get_error_string(uint32_t max_len, char* dst);
