/*
 * Serves the device mode and unique id from a Config loaded on each call, with a configured
 * failure taking precedence over argument checks.
 */
#include <zelt/zelt.h>

#include <cstdlib>
#include <cstring>

#include "pki_config.h"

extern "C" {

uint32_t ZELT_DEVICE_GetMode(uint32_t* mode) {
    pkistub::Config c = pkistub::load();
    long v;
    if (pkistub::failing(c, "ZELT_DEVICE_GetMode", &v)) return static_cast<uint32_t>(v);
    if (!mode) return 1;
    *mode = c.mode;
    return 0;
}

uint32_t ZELT_DEVICE_GetUniqueID(uint8_t** data, uint32_t* length) {
    pkistub::Config c = pkistub::load();
    long v;
    if (pkistub::failing(c, "ZELT_DEVICE_GetUniqueID", &v)) return static_cast<uint32_t>(v);
    if (!data || !length || c.uid.empty()) return 1;
    *data = static_cast<uint8_t*>(malloc(c.uid.size()));
    if (!*data) return 1;
    memcpy(*data, c.uid.data(), c.uid.size());
    *length = static_cast<uint32_t>(c.uid.size());
    return 0;
}

}  // extern "C"
