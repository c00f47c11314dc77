/*
 * Serves battery test requests through the kernel's power-supply files and loads the battery
 * EEPROM image with its validity flag. Requests that set a control file go through writeControl;
 * the reads open their file, take a few bytes and parse the leading digits. The outcome goes into
 * *status and the reason for a failure into one of two text slots, while the return value only
 * tells a handled request (0) from an unsupported one. Files are opened and closed within each
 * call.
 */
#include "tc_batt_drv.h"

#include <devio/devio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_rukdhelp.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gBattSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
TC_CMN_DRV_ERR_STR_SLOT gRqsbSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Status becomes 0 although nothing was done, so a caller has to look at the return value first.
int notSupported(uint32_t* status, const char* text) {
    *status = 0;
    TC_CMN_DRV_ERR_STR_set(&gBattSlot, "%s", text);
    return TC_CMN_DRV_NOT_SUPPORTED;
}

struct GasGauge {
    const char* path;
    // Most bytes asked of the file; it has to fit the 8-byte buffer in BATT_read_gas_gauge.
    size_t chars;
};
// Indexed by element ID, so the order of the rows is part of the interface. ID 1 has a null path
// and is refused like an ID above 7.
const GasGauge kGasGauge[] = {
    {"/sys/class/power_supply/battery/capacity", 3},
    {nullptr, 0},
    {"/sys/class/power_supply/battery/current_now", 3},
    {"/sys/class/power_supply/battery/cycle_count", 3},
    {"/sys/class/power_supply/battery/current_temp", 3},
    {"/sys/class/power_supply/battery/voltage_now", 3},
    {"/sys/module/qpnp_charger/parameters/bms_chrg_capacity", 3},
    {"/sys/class/power_supply/bms/resistance_id", 6},
};

// Indexed by charging type for both reads and writes. Type 3 has no file; its null keeps types 4
// and 5 in place.
const char* const kChargingFiles[] = {
    "/sys/class/power_supply/battery/device/force_chg_ibatt",
    "/sys/class/power_supply/battery/device/force_chg_iusb",
    "/sys/class/power_supply/battery/device/force_chg_itrick",
    nullptr,
    "/sys/class/power_supply/usb-parallel/device/force_chg_ibatt",
    "/sys/class/power_supply/usb-parallel/device/force_chg_iusb",
};

// Decimal digits at the start, as atoi takes them.
uint32_t leadingDecimal(const char* s, size_t n) {
    // The bound n stands in for a terminator, and parsing stops at the first other character:
    // "87\n" gives 8, then 8 * 10 + 7 = 87. Text without a leading digit gives 0.
    uint32_t v = 0;
    for (size_t i = 0; i < n && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    return v;
}

// Writes text to a control file; false with the file's texts set when it cannot be opened or
// written.
bool writeControl(const char* path, const char* text, const char* openFailed, const char* writeFailed) {
    // openFailed and writeFailed serve as format strings, so each must take an int and then a
    // string.
    int fd = devio_open(path, O_WRONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, openFailed, e, strerror(e));
        return false;
    }
    size_t n = strlen(text);
    ssize_t w = devio_write(fd, text, n);
    // Saved before the close, which may overwrite errno.
    int e = errno;
    devio_close(fd);
    if (w != static_cast<ssize_t>(n)) {
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, writeFailed, e, strerror(e));
        return false;
    }
    return true;
}

// Expands to two arguments, the open text and then the write text, in the order writeControl takes
// them. The name must be a string literal, as it is joined by literal concatenation.
#define CONTROL_TEXTS(what) "Failed to open " what " file, errno %d (%s)", "Failed to write to " what " file, errno %d (%s)"

}  // namespace

int TC_CMN_DRV_BATT_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gBattSlot); }
int TC_CMN_DRV_RQSB_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gRqsbSlot); }

int BATT_calibrate(uint8_t, uint32_t* status) { return notSupported(status, "BATT_calibrate is not supported"); }
int BATT_read(uint16_t, uint8_t*, uint16_t*, uint8_t*, uint32_t, uint32_t* status) {
    return notSupported(status, "BATT_read is not supported");
}
int BATT_write(uint16_t, uint8_t, uint16_t, uint16_t, const uint8_t*, uint32_t* status) {
    return notSupported(status, "BATT_write is not supported");
}
int BATT_tta_charger_detect(uint8_t*, uint32_t* status) { return notSupported(status, "BATT_tta_charger_detect is not supported"); }
int BATT_generic_charger_detect(uint8_t*, uint32_t* status) {
    return notSupported(status, "BATT_generic_charger_detect is not supported");
}
int BATT_control_charging(uint8_t, uint32_t* status) { return notSupported(status, "BATT_control_charging is not supported"); }
int BATT_set_s3_voltage(uint8_t, uint32_t* status) { return notSupported(status, "BATT_set_s3_voltage is not supported"); }
int BATT_set_ext_vol_regulator(uint8_t, uint32_t* status) { return notSupported(status, "BATT_set_ext_vol_regulator is not supported"); }
int BATT_read_s3_voltage(char*, uint32_t, uint32_t* status) { return notSupported(status, "BATT_read_s3_voltage is not supported"); }
int BATT_enable_disable_ext_vol_regulator(uint8_t, uint32_t* status) {
    return notSupported(status, "BATT_enable_disable_ext_vol_regulator is not supported");
}

int BATT_read_gas_gauge(uint16_t element, uint32_t* value, uint32_t* status) {
    *status = 1;
    // The range test comes first so that the table is not indexed past its end. A refused element
    // leaves status at 1, whereas a file that cannot be opened or read gives 7; *value stays
    // untouched in both cases.
    if (element > TC_BATT_GAS_GAUGE_MAX || !kGasGauge[element].path) {
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "element ID  0x%x not supported", element);
        return 0;
    }
    const GasGauge& g = kGasGauge[element];
    int fd = devio_open(g.path, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "Open element ID 0x%x mentioned file failed!", element);
        *status = 7;
        return 0;
    }
    char buf[8] = {0};
    ssize_t r;
    do {
        r = devio_read(fd, buf, g.chars);
    } while (r < 0 && errno == EINTR);
    devio_close(fd);
    if (r <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "Reading element ID  0x%x mentioned file failed!", element);
        *status = 7;
        return 0;
    }
    *value = leadingDecimal(buf, static_cast<size_t>(r));
    *status = 0;
    return 0;
}

int BATT_select_power_source(uint8_t source, uint32_t* status) {
    *status = writeControl(TC_BATT_POWER_SOURCE_FILE, source == 1 ? "1" : "0", "Failed to open power source file, errno %d (%s)",
                           "Failed to write to power source file, errno %d (%s)") ? 0 : 1;
    return 0;
}

// Actions 0 and 1 write "1" and "0" to the battery FET file; action 2 writes "1" and 3 or above
// writes "0" to the parallel one.
int BATT_enable_disable_fet(uint8_t action, uint32_t* status) {
    const char* file = action >= 2 ? TC_BATT_PARALLEL_FET_FILE : TC_BATT_FET_FILE;
    bool ok = writeControl(file, action == 0 || action == 2 ? "1" : "0", CONTROL_TEXTS("FET"));
    // Done for action 0 only, once the FET write has succeeded. If this second write fails, status
    // is 1 although the FET file has already been written.
    if (ok && action == 0) ok = writeControl(TC_BATT_FAIL_CLEAR_FILE, "1", CONTROL_TEXTS("FET fail clear"));
    *status = ok ? 0 : 1;
    return 0;
}

int BATT_write_charging_data(uint8_t type, int32_t value, uint32_t* status) {
    if (type > TC_BATT_CHARGING_TYPE_MAX || !kChargingFiles[type]) {
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "Charging type 0x%x not supported", type);
        *status = 2;
        return 0;
    }
    // The longest value, -2147483648, needs 11 characters and a terminator, so it fits.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    *status = writeControl(kChargingFiles[type], text, CONTROL_TEXTS("charging data")) ? 0 : 1;
    return 0;
}

int BATT_read_charging_data(uint8_t type, uint32_t* value, uint32_t* status) {
    // Type 3 or a type above 5 gives status 2, which keeps it apart from a file failure, status 1.
    if (type > TC_BATT_CHARGING_TYPE_MAX || !kChargingFiles[type]) {
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "Charging type 0x%x not supported", type);
        *status = 2;
        return 0;
    }
    *status = 1;
    int fd = devio_open(kChargingFiles[type], O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "Failed to open charging data file, errno %d (%s)", e, strerror(e));
        return 0;
    }
    char buf[8] = {0};
    ssize_t r;
    do {
        // At most four characters are taken: "1500\n" arrives as "1500" and gives 1500.
        r = devio_read(fd, buf, 4);
    } while (r < 0 && errno == EINTR);
    int e = errno;
    devio_close(fd);
    if (r <= 0) {
        // An empty file makes the read return 0 without setting errno, so 0 and "empty" are
        // reported in place of a stale error.
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "Failed to read charging data file, errno %d (%s)", r < 0 ? e : 0,
                               r < 0 ? strerror(e) : "empty");
        return 0;
    }
    *value = leadingDecimal(buf, static_cast<size_t>(r));
    *status = 0;
    return 0;
}

int BATT_enable_disable_vbus_otg(uint8_t enable, uint32_t* status) {
    *status = writeControl(TC_BATT_OTG_FILE, enable ? "1" : "0", CONTROL_TEXTS("VBUS OTG")) ? 0 : 1;
    return 0;
}

int BATT_clear_batt_health(uint32_t* status) {
    uint8_t answer = 1;
    // The helper service does the removal. A failed exchange and an answer other than pass end in
    // the same text and status 1.
    if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_RM_BATT_HEALTH, TC_BATT_HEALTH_FILE, "", &answer, &gBattSlot) &&
        answer == RUKDHELP_RSP_PASS) {
        *status = 0;
    } else {
        TC_CMN_DRV_ERR_STR_set(&gBattSlot, "failed to rm batt health file");
        *status = 1;
    }
    return 0;
}

int TC_CMN_DRV_RQSB_read_brt_data(TC_RQSB_BRT_T* brt, uint32_t* status) {
    *status = 1;
    const char* bin = TC_RQSB_BRT_FILE;
    const char* valid = TC_RQSB_VALID_FILE;
    int fd = devio_open(bin, O_RDONLY);
    if (fd < 0) {
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gRqsbSlot, "Open file <%s> failed, brt_file = %d, errno = %d (%s)", bin, fd, e,
                               strerror(e));
        return 0;
    }
    // Exactly 128 bytes: one more means the file is not the image.
    uint8_t buf[TC_RQSB_BRT_SIZE + 1];
    size_t got = 0;
    ssize_t r = 0;
    // A read may return less than asked, so this goes on until end of file, an error or a full
    // buffer. With 100 bytes and then 28, got is 128 and the next read returns 0, which ends the
    // loop.
    while (got < sizeof buf) {
        r = devio_read(fd, buf + got, sizeof buf - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    int e = errno;
    devio_close(fd);
    if (got != TC_RQSB_BRT_SIZE) {
        TC_CMN_DRV_ERR_STR_set(&gRqsbSlot, "Read BRT data failed: read_size = %d, errno = %d (%s)",
                               static_cast<int>(got), r < 0 ? e : 0, r < 0 ? strerror(e) : "Success");
        return 0;
    }
    fd = devio_open(valid, O_RDONLY);
    if (fd < 0) {
        e = errno;
        TC_CMN_DRV_ERR_STR_set(&gRqsbSlot, "Open file <%s> failed, valid_file = %d, errno = %d (%s)", valid, fd, e,
                               strerror(e));
        return 0;
    }
    char c = 0;
    do {
        r = devio_read(fd, &c, 1);
    } while (r < 0 && errno == EINTR);
    e = errno;
    devio_close(fd);
    if (r != 1) {
        TC_CMN_DRV_ERR_STR_set(&gRqsbSlot, "Read BRT validity failed: errno = %d (%s)", r < 0 ? e : 0,
                               r < 0 ? strerror(e) : "Success");
        return 0;
    }
    // The flag is stored as a character, so '1' becomes 1. The caller's structure is filled only
    // here, after both files were read, and stays unchanged on a failure.
    brt->valid = static_cast<uint8_t>(c - '0');
    memcpy(brt->data, buf, TC_RQSB_BRT_SIZE);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_RQSB_rq_passthru(uint8_t type, uint32_t, const uint8_t*, uint32_t) {
    TC_CMN_DRV_ERR_STR_set(&gRqsbSlot, "QCOM 8960 not support this RQ type = 0x%02x", type);
    return TC_CMN_DRV_NOT_SUPPORTED;
}
