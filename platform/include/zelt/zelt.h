#pragma once
// libzelt stand-in: the device's security mode and unique id. Results 0 on success.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELT_MODE_PRODUCTION 1
#define ZELT_MODE_ENGINEERING 2

uint32_t ZELT_DEVICE_GetMode(uint32_t* mode);
// *data is malloc'd (the caller frees it).
uint32_t ZELT_DEVICE_GetUniqueID(uint8_t** data, uint32_t* length);

#ifdef __cplusplus
}
#endif
