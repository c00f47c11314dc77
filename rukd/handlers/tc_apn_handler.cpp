// APN: read and write single parameters of the data profiles, with a filter kept for the run.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../drivers/tc_apn_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

namespace {

// Set by the filter action; handlers of several connections read it, so it has a lock.
struct Filter {
    // With both codes 0 the filter is off: the driver then gets a null pointer and not the numeric
    // text.
    uint16_t mcc = 0;
    uint16_t mnc = 0;
    char numeric[TC_APN_NUMERIC_MAX] = {0};
    char mvno[TC_APN_MVNO_MAX + 1] = {0};
    // Set by the first filter request that carries MVNO data and never cleared again in this code.
    bool mvnoAvailable = false;
};
pthread_mutex_t gFilterLock = PTHREAD_MUTEX_INITIALIZER;
Filter gFilter;

// Copies the whole filter under the lock. Callers then work on their copy, so the lock isn't held
// during a driver call, and codes and text come from the same filter request.
Filter filterSnapshot() {
    pthread_mutex_lock(&gFilterLock);
    Filter f = gFilter;
    pthread_mutex_unlock(&gFilterLock);
    return f;
}

void apnRead(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_remaining(req, 2, b)) return;
    uint8_t parameter = TC_CMD_REQ_get_u8(req);
    uint8_t pdn = TC_CMD_REQ_get_u8(req);
    // Reading accepts 0 to 5, while writing also refuses 1, which makes that parameter read-only
    // for clients.
    if (parameter > 5) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid APN parameter for reading: %d", parameter);
        return;
    }
    if (pdn < 1 || pdn > 4) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid PDN APN type: %d", pdn);
        return;
    }
    Filter f = filterSnapshot();
    TC_LOG_INFO("mcc = %d, mnc = %d, mvno_available = %d", f.mcc, f.mnc, f.mvnoAvailable);
    bool filtered = f.mcc != 0 || f.mnc != 0;
    char* value = nullptr;
    // Any non-zero start value would do: a driver that leaves the status alone is then reported as
    // failed.
    int status = 6;
    int err = TC_CMN_DRV_APN_read_parameter(parameter, pdn, &value, filtered ? f.numeric : nullptr,
                                            f.mvnoAvailable ? f.mvno : "", &status);
    TC_LOG_INFO("TC_CMN_DRV_APN_read_parameter returned, err = %d, status = %d", err, status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_APN_get_error_string, "APN read failed");
    } else if (parameter == 0) {
        // Parameter 0 is text and goes out as a length byte followed by the characters without
        // their terminator: "internet" becomes 8 and eight bytes, nine in all.
        size_t n = strlen(value);
        TC_RSP_BUILDER_alloc_data(b, static_cast<uint32_t>(n + 1));
        TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(n));
        TC_RSP_BUILDER_put_bytes(b, value, static_cast<uint32_t>(n));
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    } else {
        TC_RSP_BUILDER_alloc_data(b, 2);
        // The driver hands over numbers as decimal text too, so "2" is sent as 0x0002. Text that
        // doesn't start with a number becomes 0.
        TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(strtoul(value, nullptr, 10)));
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
    // Covers the failure path as well: a value that was never set is still null, and free ignores
    // that.
    free(value);
}

// Checks the numeric parameters. The caller has already ruled out 0, 1 and anything above 5, so
// the default case stands for parameter 5. On false the error is already in the builder.
bool validValue(uint8_t parameter, uint16_t v, TC_RSP_BUILDER_T* b) {
    switch (parameter) {
        case 2:
            if (v >= 1 && v <= 3) return true;
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid value for APN IP type: %d", v);
            return false;
        case 3:
            if (v >= 1 && v <= 3) return true;
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid value for APN BEARER: %d", v);
            return false;
        case 4:
            // The value is unsigned, so one comparison limits it to 0 and 1.
            if (v <= 1) return true;
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid value for ENABLE/DISABLE: %d", v);
            return false;
        default:
            if (v <= 2047) return true;
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid value for Inactivity timer: %d", v);
            return false;
    }
}

void apnWrite(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return;
    uint8_t parameter = TC_CMD_REQ_get_u8(req);
    uint8_t pdn = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("parameter_name is %d", parameter);
    if (parameter == 1 || parameter > 5) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid APN parameter for writing: %d", parameter);
        return;
    }
    if (pdn < 1 || pdn > 4) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid PDN APN type: %d", pdn);
        return;
    }
    // The first check covered just parameter and PDN. The value needs two more bytes, either one
    // 16-bit number or at least one character with its terminator.
    if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return;
    char* value = nullptr;
    if (parameter == 0) {
        uint32_t len = TC_CMD_REQ_get_remaining(req) % 256;
        const uint8_t* p = TC_CMD_REQ_get_cursor_ptr(req);
        // The last byte must be the terminator, because the log line below and the driver treat
        // the bytes as a C string. The length counts that byte, so a buffer of len bytes holds the
        // whole text.
        if (len == 0 || p[len - 1] != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "APN NI value should be ended with NULL");
            return;
        }
        TC_LOG_INFO("apn_ni_value: %s, req_length: %d", reinterpret_cast<const char*>(p), static_cast<int>(len));
        value = static_cast<char*>(malloc(len));
        if (!value) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failded to allocate memory for APN NI value");
            return;
        }
        memcpy(value, p, len);
    } else {
        uint16_t v = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("parameter_value: %d", v);
        if (!validValue(parameter, v, b)) return;
        // Accepted numbers reach at most 2047, which takes five bytes with the terminator, and
        // even 65535 would need only six.
        value = static_cast<char*>(malloc(8));
        if (!value) return;
        snprintf(value, 8, "%u", v);
    }
    Filter f = filterSnapshot();
    bool filtered = f.mcc != 0 || f.mnc != 0;
    int status = 6;
    int err = TC_CMN_DRV_APN_write_parameter(parameter, pdn, value, filtered ? f.numeric : nullptr,
                                             f.mvnoAvailable ? f.mvno : "", &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_APN_get_error_string,
                                        "Driver returned error, status = %d", status);
    } else {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
    // The driver call was the last use of the buffer. The returns above that refuse a value happen
    // before anything is allocated.
    free(value);
}

// Replaces the codes used by later reads and writes on all connections. Everything is checked
// before the lock is taken, so a refused request leaves the old filter as it was.
void apnFilter(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) return;
    uint16_t mcc = TC_CMD_REQ_get_u16(req);
    uint16_t mnc = TC_CMD_REQ_get_u16(req);
    TC_LOG_INFO("mcc = %d, mnc = %d", mcc, mnc);
    uint32_t rest = TC_CMD_REQ_get_remaining(req);
    const char* mvno = reinterpret_cast<const char*>(TC_CMD_REQ_get_cursor_ptr(req));
    // MVNO data is optional. Without it the text from an earlier filter request stays in effect
    // while the codes change.
    if (rest > 0) {
        // Must come before strlen, which would otherwise run past the end of a request that has no
        // terminator.
        if (mvno[rest - 1] != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "MVNO data should be ended with NULL");
            return;
        }
        if (strlen(mvno) > TC_APN_MVNO_MAX) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "MVNO data longer than %d bytes", TC_APN_MVNO_MAX);
            return;
        }
    }
    pthread_mutex_lock(&gFilterLock);
    gFilter.mcc = mcc;
    gFilter.mnc = mnc;
    // Three digits each, padded with zeros: 310 and 26 give "310026". The remainder keeps larger
    // codes from widening the text, so 1310 also prints as 310.
    snprintf(gFilter.numeric, sizeof gFilter.numeric, "%03d%03d", mcc % 1000, mnc % 1000);
    if (rest > 0) {
        snprintf(gFilter.mvno, sizeof gFilter.mvno, "%s", mvno);
        gFilter.mvnoAvailable = true;
    }
    pthread_mutex_unlock(&gFilterLock);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
}

}  // namespace

// Reads the action byte and lets one helper fill the builder. The helpers return early on errors
// without sending, so the single send and free at the end serve success and failure alike.
void TC_APN_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("APN - Action = %d", action);
        if (action == 0) {
            apnRead(req, b);
        } else if (action == 1) {
            apnWrite(req, b);
        } else if (action == 2) {
            apnFilter(req, b);
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action in RUKD req: %d ", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
