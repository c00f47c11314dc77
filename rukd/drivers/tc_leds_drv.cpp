#include "tc_leds_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <devio/devio.h>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gLedsErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
const char* const kBacklight = "/sys/class/leds/lcd-backlight/brightness";
}  // namespace

int TC_CMN_DRV_LEDS_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gLedsErr);
}

int TC_CMN_DRV_LEDS_set_backlight(int on) {
    int fd = devio_open(kBacklight, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "open failed, errno = %d (%s)", errno, strerror(errno));
        return 1;
    }
    const char* v = on ? "255" : "0";
    ssize_t n = devio_write(fd, v, strlen(v));
    devio_close(fd);
    return n == static_cast<ssize_t>(strlen(v)) ? 0 : 1;
}

int TC_CMN_DRV_LEDS_enable_led(uint32_t type, uint32_t action, uint32_t config, int* status) {
    (void)config;
    *status = 1;
    if (action == 0 && type == 1) {
        *status = TC_CMN_DRV_LEDS_set_backlight(1) ? 1 : 0;
    } else if (action == 0) {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "TC_CMN_DRV_LEDS_enable_led ERROR: Led type %d not supported by driver",
                               static_cast<int>(type));
    } else {
        TC_CMN_DRV_ERR_STR_set(&gLedsErr, "TC_CMN_DRV_LEDS_enable_led ERROR: Invalid enable action");
    }
    return 0;
}

int TC_CMN_DRV_LEDS_disable_led(uint32_t type, int* status) {
    if (type == 1) {
        *status = TC_CMN_DRV_LEDS_set_backlight(0) ? 1 : 0;
    } else {
        *status = 2;
    }
    return 0;
}
