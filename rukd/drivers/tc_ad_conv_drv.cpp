/*
 * Turns a channel number into one signed reading. The channel table names a source and a scale:
 * the source decides which file or sensor is read, and the scale decides how the raw number is
 * converted and checked. File sources deliver an unsigned raw value that is later reinterpreted as
 * signed, whereas the light sensor writes its result directly and skips scaling. Read failures
 * come back through *status with a text in the shared slot, and the read call itself returns 0 on
 * every path.
 */
#include "tc_ad_conv_drv.h"

#include <devio/devio.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_log.h"
#include "../util/tc_util_sensor_hub.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gAdSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

enum Source { BATT_FILE, HWMON, HWMON_USB, BCL, ALS, NONE };
// DIVIDE turns thousandths into whole units with rounding, RANGE keeps the number but checks that
// it fits, BATT_ID rescales before the same check, and RAW passes the value on with no check.
enum Scale { DIVIDE, RANGE, BATT_ID, RAW };

struct Channel {
    uint16_t id;
    Source source;
    const char* name;
    Scale scale;
};

// Ids must stay unique, because the lookup does not stop at a match and a later duplicate would
// win.
const Channel kChannels[] = {
    {0x0A, HWMON, "vph_pwr", DIVIDE},       {0x0C, BATT_FILE, "voltage_now", DIVIDE},
    {0x10, HWMON_USB, "usb_in", DIVIDE},    {0x12, BATT_FILE, "temp", RANGE},
    {0x21, BCL, TC_AD_CONV_BCL_CURRENT, DIVIDE}, {0x30, ALS, nullptr, RAW},
    {0x33, BATT_FILE, "current_now", DIVIDE}, {0x42, NONE, nullptr, RAW},
    {0x43, HWMON, "pa_therm0", RANGE},      {0x44, HWMON, "pa_therm1", RANGE},
    {0x45, HWMON, "xo_therm_pu2", RANGE},   {0x46, HWMON, "vcoin", DIVIDE},
    {0x54, HWMON, "batt_id", BATT_ID},      {0x55, HWMON, "bphi", DIVIDE},
    {0x56, HWMON, "rf_bphi", DIVIDE},       {0x57, HWMON, "wchg_therm", RAW},
    {0x58, HWMON, "chg_therm", RAW},        {0x59, HWMON, "quiet_therm", RAW},
    {0x60, HWMON, "apq_therm", RAW},        {0x62, HWMON, "msm_therm", RAW},
    {0x63, HWMON, "host_det", DIVIDE},      {0x64, HWMON, "emmc_therm", RAW},
    {0x65, HWMON, "pchg_therm", RAW},       {0x66, HWMON, "pm_therm", RAW},
};

// Reads a small file whole; -1 open failure, -2 read failure (errno set), else bytes.
ssize_t readSmall(const char* path, char* buf, size_t n, int* fdOut) {
    // The descriptor is handed back for error texts only; it is already closed when the function
    // returns, except when the open failed and it is negative.
    int fd = devio_open(path, O_RDONLY);
    *fdOut = fd;
    if (fd < 0) return -1;
    ssize_t r;
    do {
        // One byte is held back for the terminator, so sscanf can work on the buffer even when the
        // file fills it.
        r = devio_read(fd, buf, n - 1);
    } while (r < 0 && errno == EINTR);
    // Closing may change errno, so the read's value is kept across it for the caller's message.
    int e = errno;
    devio_close(fd);
    errno = e;
    if (r < 0) return -2;
    buf[r] = 0;
    return r;
}

uint32_t readDecimal(const char* path, bool battFile, uint32_t* raw) {
    char buf[64];
    int fd = -1;
    ssize_t r = readSmall(path, buf, sizeof buf, &fd);
    if (r < 0) {
        // Saved before the formatting calls, which could overwrite it.
        int e = errno;
        if (battFile)
            TC_CMN_DRV_ERR_STR_set(&gAdSlot, r == -1 ? "Open batt file <%s> failed, batt_fd = %d, errno = %d (%s)"
                                                     : "Read batt file <%s> failed, batt_fd = %d, errno = %d (%s)",
                                   path, fd, e, strerror(e));
        else
            TC_CMN_DRV_ERR_STR_set(&gAdSlot, r == -1 ? "Open <%s> failed, errno = %d (%s)" : "Read <%s> failed, errno = %d (%s)",
                                   path, e, strerror(e));
        return r == -1 ? TC_AD_CONV_NO_FILE : TC_AD_CONV_NO_VALUE;
    }
    // A minus sign is accepted by %u and wraps: "-250000" is stored as 0xFFFC2F70, and the later
    // cast to int32_t gives -250000 again.
    if (sscanf(buf, "%u", raw) != 1) {
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, "No value found in file <%s>", path);
        return TC_AD_CONV_NO_VALUE;
    }
    return TC_AD_CONV_OK;
}

// The first hwmon entry whose device directory has the file; false when none has.
bool findHwmon(const char* name, char* out, size_t n) {
    char host[4096];
    // opendir needs the resolved directory, while the candidate paths below keep the unresolved
    // prefix because they go through the devio calls.
    if (!devio_resolve(TC_AD_CONV_HWMON_DIR, host, sizeof host)) return false;
    DIR* d = opendir(host);
    if (!d) return false;
    bool found = false;
    while (struct dirent* ent = readdir(d)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
        int w = snprintf(out, n, "%s/%s/device/%s", TC_AD_CONV_HWMON_DIR, ent->d_name, name);
        if (w < 0 || static_cast<size_t>(w) >= n) continue;  // does not fit: skipped
        if (devio_access(out, F_OK) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Searches the hwmon directories afresh on each call, so an entry that has been renumbered is
// still found. A missing entry and a failed open both give NO_FILE; a failed read or unexpected
// content gives NO_VALUE.
uint32_t readHwmon(const char* name, uint32_t* raw) {
    char path[512];
    if (!findHwmon(name, path, sizeof path)) {
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, "PM file %s doesn't exist", name);
        return TC_AD_CONV_NO_FILE;
    }
    char buf[128];
    int fd = -1;
    ssize_t r = readSmall(path, buf, sizeof buf, &fd);
    if (r < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, r == -1 ? "Open PM file <%s> failed, pm_fd = %d, errno = %d (%s)"
                                                 : "Read PM file <%s> failed, pm_fd = %d, errno = %d (%s)",
                               path, fd, e, strerror(e));
        return r == -1 ? TC_AD_CONV_NO_FILE : TC_AD_CONV_NO_VALUE;
    }
    // The content must begin with the literal prefix: "Result:3700000" yields 3700000, while a
    // bare "3700000" counts as no value.
    if (sscanf(buf, "Result:%u", raw) != 1) {
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, "No value found in file <%s>", path);
        return TC_AD_CONV_NO_VALUE;
    }
    return TC_AD_CONV_OK;
}

// The value as signed 32 bits, its magnitude (in 64 bits: INT32_MIN has none in 32) within
// 0x7FFF after the optional division with rounding, the sign restored.
uint32_t rangeCheck(int32_t v, bool divide, int32_t* out) {
    // Working on the magnitude makes rounding symmetric: -1500 becomes 1500, then 1.5 + 0.5 = 2,
    // and finally -2. With division, 32767499 still passes as 32767 but 32767500 rounds to 32768
    // and is refused. On refusal *out is not written.
    int64_t mag = v < 0 ? -static_cast<int64_t>(v) : v;
    if (divide) mag = static_cast<int64_t>(static_cast<double>(mag) / 1000.0 + 0.5);
    if (mag > 0x7FFF) {
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, "absolute value (0x%08x > 0x7FFF)  is out of 2-byte range",
                               static_cast<unsigned>(mag));
        return TC_AD_CONV_NO_VALUE;
    }
    *out = static_cast<int32_t>(v < 0 ? -mag : mag);
    return TC_AD_CONV_OK;
}

uint32_t readLight(int32_t* value) {
    TC_UTIL_PROX_OPS_T ops;
    // Zeroed first so that an operation the probe does not fill in reads as null in the check
    // below.
    memset(&ops, 0, sizeof ops);
    if (!TC_UTIL_PROX_probe_ops(&ops, &gAdSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, "Failed to find the light sensor type");
        return TC_AD_CONV_NO_VALUE;
    }
    if (!ops.read_als) {
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, "Unsupported channel");
        return TC_AD_CONV_UNSUPPORTED;
    }
    uint16_t light = 0;
    // Exactly 1 counts as success here; other results leave *value untouched.
    if (ops.read_als(&light, &gAdSlot) != 1) return TC_AD_CONV_NO_VALUE;
    *value = light;
    return TC_AD_CONV_OK;
}

}  // namespace

int TC_CMN_DRV_AD_CONV_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gAdSlot);
}

int TC_CMN_DRV_AD_CONV_read_channel(uint16_t channel, int32_t* value, uint32_t* status) {
    const Channel* ch = nullptr;
    for (const Channel& c : kChannels) {
        if (c.id == channel) ch = &c;
    }
    if (!ch) {
        TC_CMN_DRV_ERR_STR_set(&gAdSlot, "Unsupported channel = 0x%04x", channel);
        *status = TC_AD_CONV_UNSUPPORTED;
        return 0;
    }
    uint32_t raw = 0;
    uint32_t st = TC_AD_CONV_OK;
    switch (ch->source) {
        case NONE:
            TC_CMN_DRV_ERR_STR_set(&gAdSlot, "ALS ADC: Unsupported channel");
            *status = TC_AD_CONV_UNSUPPORTED;
            return 0;
        case ALS:
            *status = readLight(value);
            return 0;
        case BATT_FILE: {
            char path[128];
            snprintf(path, sizeof path, "%s%s", TC_AD_CONV_BATT_DIR, ch->name);
            st = readDecimal(path, true, &raw);
            break;
        }
        case BCL: st = readDecimal(ch->name, false, &raw); break;
        case HWMON: st = readHwmon(ch->name, &raw); break;
        case HWMON_USB: {
            char path[512];
            // The entry may be called either "usb_in" or "usbin". The first search only picks the
            // name, and readHwmon then searches again; if neither exists, the error text names
            // "usbin".
            st = readHwmon(findHwmon("usb_in", path, sizeof path) ? "usb_in" : "usbin", &raw);
            break;
        }
    }
    if (st != TC_AD_CONV_OK) {
        *status = st;
        return 0;
    }
    // Restores the sign of values that wrapped when they were parsed as unsigned.
    int32_t v = static_cast<int32_t>(raw);
    switch (ch->scale) {
        case RAW: *value = v; break;
        case DIVIDE: st = rangeCheck(v, true, value); break;
        case RANGE: st = rangeCheck(v, false, value); break;
        // Maps 0 to 1800000 onto 0 to 32767, and the cast drops the fraction: 900000 gives
        // 16383.5, stored as 16383. The division must be done in floating point, as an integer one
        // would give 0 for anything below 1800000.
        case BATT_ID: st = rangeCheck(static_cast<int32_t>(static_cast<double>(v) / 1800000.0 * 32767.0), false, value); break;
    }
    *status = st;
    return 0;
}
