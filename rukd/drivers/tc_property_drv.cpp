/*
 * Reads and sets Android system properties, reporting a missing or rejected property through
 * status with result 0, and keeping the failure text in a slot of its own.
 */
#include "tc_property_drv.h"

#include <cutils/properties.h>

#include <cstdlib>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
}

int TC_CMN_DRV_PROPERTY_get(const char* name, char** value, int* status) {
    *status = 1;
    *value = nullptr;
    // The size equals the PROPERTY_VALUE_MAX that property_get may fill, so it must not shrink.
    char* buf = static_cast<char*>(calloc(1, TC_PROPERTY_VALUE_MAX));
    if (!buf) return 2;
    // With an empty default, an absent property and an empty one both give length 0 and end here,
    // with *value still null.
    if (property_get(name, buf, "") <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Property %s not exist or no value", name);
        free(buf);
        return 0;
    }
    TC_LOG_INFO("Property %s value is %s", name, buf);
    *value = buf;
    *status = 0;
    return 0;
}

int TC_CMN_DRV_PROPERTY_set(const char* name, const char* value, int* status) {
    *status = 1;
    if (property_set(name, value) != 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to set property %s", name);
        return 0;
    }
    TC_LOG_INFO("property %s is successfully set to %s", name, value);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_PROPERTY_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
