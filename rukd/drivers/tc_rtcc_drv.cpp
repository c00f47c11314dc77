/*
 * Converts between days and seconds since 2000 and calendar time, for the clock device and for the
 * system time, and switches the radio. Clock reads and writes go to the device by ioctl; setting
 * the system time and switching RF go through the helper service instead. A request first writes a
 * failure code to *status and clears it to 0 when the work has succeeded, so an early return needs
 * no status of its own. Clock failures and RF failures keep their texts in separate slots.
 */
#include "tc_rtcc_drv.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gRtcSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
TC_CMN_DRV_ERR_STR_SLOT gRfSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// UTC calendar time of a days/seconds value, or false.
bool calendarOf(const TC_CMN_DRV_RTCC_VALUE_T* value, struct tm* out) {
    // Seconds are not limited to one day; a surplus rolls into the following days. Days 1 and
    // seconds 3661 give 946684800 + 86400 + 3661 = 946774861, which is 2000-01-02 01:01:01.
    time_t t = static_cast<time_t>(value->days) * 86400 + value->seconds + TC_RTCC_EPOCH_2000;
    if (!gmtime_r(&t, out)) {
        TC_CMN_DRV_ERR_STR_set(&gRtcSlot, "gmtime return NULL!\n");
        return false;
    }
    return true;
}
}  // namespace

int TC_CMN_DRV_RTCC_get(TC_CMN_DRV_RTCC_VALUE_T* value, int* status) {
    *status = 1;
    int fd = devio_open(TC_RTCC_DEVICE, O_RDWR);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gRtcSlot, "Unable to open rtc dev driver: fd = %d, errno = %d (%s)", fd, e,
                               strerror(e));
        return 0;
    }
    struct rtc_time rt;
    memset(&rt, 0, sizeof rt);
    int r = devio_ioctl(fd, RTC_RD_TIME, &rt);
    // Kept before devio_close, which may change errno.
    int e = errno;
    devio_close(fd);
    if (r < 0) {
        TC_CMN_DRV_ERR_STR_set(&gRtcSlot, "IOCTL RTC_RD_TIME failed, ret_val = %d, errno = %d (%s)", r, e,
                               strerror(e));
        return 0;
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // Both structs count years from 1900 and months from 0, so the fields copy across unchanged.
    // The time of day stays zero, so timegm yields UTC midnight whatever the local time zone.
    tm.tm_year = rt.tm_year;
    tm.tm_mon = rt.tm_mon;
    tm.tm_mday = rt.tm_mday;
    time_t midnight = timegm(&tm);
    // Both terms are midnights, so the division is exact: 2000-03-01 gives 31 + 29 = 60. For
    // 1999-12-31 it gives -1, which the cast to u16 would turn into 65535.
    int64_t days = (static_cast<int64_t>(midnight) - TC_RTCC_EPOCH_2000) / 86400;
    // A reset clock reads 1970; neither that nor a date past the u16 field may wrap into a valid day.
    if (midnight < TC_RTCC_EPOCH_2000 || days > 0xFFFF) {
        TC_CMN_DRV_ERR_STR_set(&gRtcSlot, "RTC date %04d-%02d-%02d is outside the days field", rt.tm_year + 1900,
                               rt.tm_mon + 1, rt.tm_mday);
        return 0;
    }
    value->days = static_cast<uint16_t>(days);
    value->seconds = static_cast<uint32_t>(rt.tm_hour * 3600 + rt.tm_min * 60 + rt.tm_sec);
    TC_LOG_INFO("Day/second calculated by rukd rtcc driver: %d/%d", value->days, value->seconds);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_RTCC_set(const TC_CMN_DRV_RTCC_VALUE_T* value, int* status) {
    *status = 2;
    struct tm tm;
    if (!calendarOf(value, &tm)) return 0;
    int fd = devio_open(TC_RTCC_DEVICE, O_RDWR);
    if (fd < 0) return 0;
    struct rtc_time rt;
    memset(&rt, 0, sizeof rt);
    rt.tm_sec = tm.tm_sec;
    rt.tm_min = tm.tm_min;
    rt.tm_hour = tm.tm_hour;
    rt.tm_mday = tm.tm_mday;
    rt.tm_mon = tm.tm_mon;
    rt.tm_year = tm.tm_year;
    rt.tm_wday = tm.tm_wday;
    rt.tm_yday = tm.tm_yday;
    int r = devio_ioctl(fd, RTC_SET_TIME, &rt);
    int e = errno;
    devio_close(fd);
    if (r < 0) {
        TC_CMN_DRV_ERR_STR_set(&gRtcSlot, "IOCTL RTC_SET_TIME failed, ret_val = %d, errno = %d (%s)", r, e,
                               strerror(e));
        return 0;
    }
    *status = 0;
    return 0;
}

int TC_CMN_DRV_RTCC_set_sys(const TC_CMN_DRV_RTCC_VALUE_T* value, int* status) {
    *status = 2;
    struct tm tm;
    if (!calendarOf(value, &tm)) return 0;
    // Days 1 and seconds 3661 become 20000102.010101, 15 characters and the terminator.
    char cmd[32];
    snprintf(cmd, sizeof cmd, "%.4d%.2d%.2d.%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    TC_LOG_INFO("cmd = %s", cmd);
    uint8_t answer = 0xFF;
    // The exchange must succeed and the helper must answer pass; the 0xFF start value cannot be
    // mistaken for a pass, which is 0.
    if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_SET_SYS_TIME, cmd, "", &answer, &gRtcSlot) &&
        answer == RUKDHELP_RSP_PASS) {
        *status = 0;
    }
    return 0;
}

int TC_CMN_DRV_RTCC_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gRtcSlot);
}

static int rfSwitch(const char* onOff, int* status) {
    *status = 1;
    uint8_t answer = 0xFF;
    if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_RF_SWITCH, onOff, "", &answer, &gRfSlot) &&
        answer == RUKDHELP_RSP_PASS) {
        *status = 0;
    }
    return 0;
}

int TC_CMN_DRV_SWT_RF_enable_rf(int* status) {
    TC_LOG_INFO("Sending 'enable rf' request");
    return rfSwitch("ON", status);
}

int TC_CMN_DRV_SWT_RF_disable_rf(int* status) {
    TC_LOG_INFO("Sending 'disable rf' request");
    return rfSwitch("OFF", status);
}

int TC_CMN_DRV_SWT_RF_get_disable_line_state(uint8_t*, int* status) {
    *status = 1;
    TC_CMN_DRV_ERR_STR_set(&gRfSlot, "Driver not supported this function");
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_SWT_RF_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gRfSlot);
}
