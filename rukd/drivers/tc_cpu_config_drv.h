#pragma once
// CPU_CONFIG and CONFIG_ID drivers: scaling limits, second core, PVS, highest frequency; the
// configuration id read through halvbox and set through the helper service (then a restart).
#include <stdint.h>

int TC_CMN_DRV_CPU_CONFIG_get_error_string(uint32_t max_len, char* dst);
int TC_CMN_DRV_CPU_CONFIG_write_file(const char* path, const char* text);
int TC_CMN_DRV_CPU_CONFIG_set_freq(uint8_t limit, uint8_t index, int* status);
int TC_CMN_DRV_CPU_CONFIG_set_cpu1_online(uint8_t on, int* status);
int TC_CMN_DRV_CPU_CONFIG_read_pvs(uint8_t type, uint8_t* value, int* status);
int TC_CMN_DRV_CPU_CONFIG_get_max_freq(uint32_t* freq, int* status);

int TC_CMN_DRV_CONFIG_ID_get_error_string(uint32_t max_len, char* dst);
int TC_CMN_DRV_CONFIG_ID_get(uint32_t* id, int* status);
int TC_CMN_DRV_CONFIG_ID_set(uint32_t id, int* status);
