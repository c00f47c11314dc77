// A/D conversion, BATT and RQSB: analog channels, battery controls and the battery EEPROM.
#include <cstring>

#include "../drivers/tc_ad_conv_drv.h"
#include "../drivers/tc_batt_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Answers three kinds of client request by calling hardware drivers: reading one analog channel,
// running one of sixteen battery actions, and reading a block of data or passing a request through
// to a further driver. Each handler creates a response builder, checks the request length, calls
// the driver, fills in data or an error, then sends the response once and frees the builder. The
// battery handler reads a one-byte action and leaves the rest to battAction, which records only
// errors and data; the handler adds the success result afterwards. The driver wrappers report
// through both a return value and a status, and both count.
void TC_AD_CONV_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 2, b)) {
        uint16_t channel = TC_CMD_REQ_get_u16(req);
        int32_t value = 0;
        uint32_t status = 0;
        int err = TC_CMN_DRV_AD_CONV_read_channel(channel, &value, &status);
        // Tested before the general failure branch, which err 1 would also satisfy; this way the
        // client learns that the channel is wrong rather than that the driver failed.
        if (err == 1 || status == TC_AD_CONV_UNSUPPORTED) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_INVALID_PARAM, TC_CMN_DRV_AD_CONV_get_error_string,
                                            "Parameter not supported by driver: 0x%04x", channel);
        } else if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_AD_CONV_get_error_string,
                                            "Driver error occured, err = %d, status = %d", err, status);
        } else {
            TC_RSP_BUILDER_alloc_data(b, 2);
            // Only the low 16 bits are sent, so a reading of -1 goes out as 0xffff.
            TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(value));
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

namespace {

// A driver's outcome: 0x87 with the handler's text and the driver's; true when it succeeded.
bool driverOk(TC_RSP_BUILDER_T* b, int err, uint32_t status, const char* format) {
    // On success the builder is left untouched, so the caller can go on to add data. The format
    // must take err first and status second, as they are passed in that order.
    if (err == 0 && status == 0) return true;
    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BATT_get_error_string, format, err, status);
    return false;
}

// Exactly one parameter byte no larger than max, else 0x85 with the text (which may show it).
bool oneByte(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t max, const char* invalid, uint8_t* out) {
    // The byte must be the last one in the request. With max 0 the only accepted value is 0, which
    // is how the two charger detections use it.
    if (!TC_CMD_REQ_check_remaining(req, 1, b)) return false;
    *out = TC_CMD_REQ_get_u8(req);
    if (*out > max) {
        // The value is always passed along; a text without a conversion, such as the one for the
        // power source, simply ignores it.
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, invalid, *out);
        return false;
    }
    return true;
}

// Shared end of both charger detections: 0 or 1 is sent as one byte, while a found value of 2, for
// example, becomes a driver failure even though the driver reported success.
void detect(TC_RSP_BUILDER_T* b, int err, uint32_t status, uint8_t found, const char* failed) {
    if (!driverOk(b, err, status, failed)) return;
    if (found > 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Driver returned unknown detect status = %d", found);
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, found);
}

// Returning without an error in the builder means success, because TC_BATT_handler_main then sets
// the success result. A new action must therefore record each failure in the builder before it
// returns.
void battAction(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t action) {
    uint32_t status = 0;
    int rc = 0;  // the driver's return, taken before its status is read
    uint8_t p = 0;
    switch (action) {
        case 0: {
            if (!TC_CMD_REQ_check_remaining(req, 2, b)) return;
            uint16_t element = TC_CMD_REQ_get_u16(req);
            if (element > 2) return TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid Element");
            uint8_t value = 0, data[256];
            uint16_t length = 0;
            int err = BATT_read(element, &value, &length, data, sizeof data, &status);
            // Status 1 is a valid outcome of a read and is sent to the client, so the usual rule
            // that status must be 0 does not fit. When driverOk is reached here, err or status is
            // nonzero, so it records an error.
            if (err != 0 || status > 1) {
                driverOk(b, err, status, "BATT read failed, driver err = %d, status = %d");
                return;
            }
            // The four fixed bytes are the status, the value and the two-byte length; with 16 data
            // bytes that makes 20. When status is 1, the status byte alone is written.
            TC_RSP_BUILDER_alloc_data(b, 4u + length);
            TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(status));
            if (status == 0) {
                TC_RSP_BUILDER_put_u8(b, value);
                TC_RSP_BUILDER_put_u16(b, length);
                TC_RSP_BUILDER_put_bytes(b, data, length);
            }
            return;
        }
        case 1: {
            // Seven bytes are the fixed part: element 2, format 1, value 2 and length 2.
            if (!TC_CMD_REQ_check_min_remaining(req, 7, b)) return;
            uint16_t element = TC_CMD_REQ_get_u16(req);
            uint8_t format = TC_CMD_REQ_get_u8(req);
            uint16_t value = TC_CMD_REQ_get_u16(req);
            uint16_t length = TC_CMD_REQ_get_u16(req);
            // The rest must match the announced length exactly: a length of 3 needs ten bytes
            // after the action. This comes before the range checks, so a malformed request is
            // reported as such first.
            if (!TC_CMD_REQ_check_remaining(req, length, b)) return;
            if (element > 2) return TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid Element");
            if (format != 0) return TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid Format");
            // The reads above moved the cursor past the fixed part, so it now points at the data
            // to write.
            int err = BATT_write(element, format, value, length, TC_CMD_REQ_get_cursor_ptr(req), &status);
            if (err != 0 || status > 1) {
                driverOk(b, err, status, "BATT write failed, driver err = %d, status = %d");
                return;
            }
            TC_RSP_BUILDER_alloc_data(b, 1);
            TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(status));
            // Status 1 is sent as data here too, but unlike in the read action it also raises the
            // failure flag.
            if (status == 1) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
            return;
        }
        case 2:
            if (!oneByte(req, b, 3, "Invalid BATT calibration parameter = 0x%02x", &p)) return;
            // The call stands in its own statement because C++ does not fix the order in which
            // arguments are evaluated; inside the driverOk call, status could be read before the
            // driver had set it.
            rc = BATT_calibrate(p, &status);
            driverOk(b, rc, status, "Failed BATT calibration; driver err = %d, status = %d");
            return;
        case 3: {
            if (!oneByte(req, b, 0, "Invalid BATT TTA Charger Detect parameter = 0x%02x", &p)) return;
            uint8_t found = 0;
            int err = BATT_tta_charger_detect(&found, &status);
            detect(b, err, status, found, "Failed TTA charger detection; driver err = %d, status = %d");
            return;
        }
        case 4: {
            if (!TC_CMD_REQ_check_remaining(req, 2, b)) return;
            uint16_t element = TC_CMD_REQ_get_u16(req);
            // The limit itself is still a valid element. The check comes before the driver call,
            // so the driver never sees an element above it.
            if (element > TC_BATT_GAS_GAUGE_MAX)
                return TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid element = 0x%04x", element);
            uint32_t value = 0;
            rc = BATT_read_gas_gauge(element, &value, &status);
            if (!driverOk(b, rc, status,
                          "Read gas gauge failed, driver err = %d, status = %d"))
                return;
            TC_RSP_BUILDER_alloc_data(b, 4);
            TC_RSP_BUILDER_put_u32(b, value);
            return;
        }
        case 5: {
            if (!oneByte(req, b, 0, "Invalid Genric Charger Detect parameter = 0x%02x", &p)) return;
            uint8_t found = 0;
            int err = BATT_generic_charger_detect(&found, &status);
            detect(b, err, status, found, "Failed Generic charger detection; err = %d, status = %d");
            return;
        }
        case 6:
            if (!oneByte(req, b, 1, "Invalid power source", &p)) return;
            rc = BATT_select_power_source(p, &status);
            driverOk(b, rc, status,
                     "Failed BATT select power source; driver err = %d, status = %d");
            return;
        case 7:
            if (!oneByte(req, b, 3, "Invalid BATT FET action", &p)) return;
            rc = BATT_enable_disable_fet(p, &status);
            driverOk(b, rc, status,
                     "Failed to enable/disable fet ; driver err = %d, status = %d");
            return;
        case 8: {
            // Only the direction and type bytes are common to both forms. A read must then end,
            // giving two bytes after the action, while a write must carry one more 16-bit value,
            // giving four.
            if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return;
            uint8_t rw = TC_CMD_REQ_get_u8(req);
            uint8_t type = TC_CMD_REQ_get_u8(req);
            if (rw > 1) return TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid rd/wr charging action");
            if (type > TC_BATT_CHARGING_TYPE_MAX)
                return TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid rd/wr charging type");
            if (rw == 0) {
                if (!TC_CMD_REQ_check_remaining(req, 0, b)) return;
                uint32_t value = 0;
                rc = BATT_read_charging_data(type, &value, &status);
                if (!driverOk(b, rc, status,
                              "Failed to read charging data ; driver err = %d, status = %d"))
                    return;
                // Reads return 32 bits although writes accept only 16, so the two forms are not
                // symmetric on the wire.
                TC_RSP_BUILDER_alloc_data(b, 4);
                TC_RSP_BUILDER_put_u32(b, value);
            } else {
                if (!TC_CMD_REQ_check_remaining(req, 2, b)) return;
                uint16_t value = TC_CMD_REQ_get_u16(req);
                rc = BATT_write_charging_data(type, value, &status);
                driverOk(b, rc, status,
                         "Failed to write charging data ; driver err = %d, status = %d");
            }
            return;
        }
        case 9:
            if (!oneByte(req, b, 1, "Invalid Disabe/Enable Charging action", &p)) return;
            rc = BATT_control_charging(p, &status);
            driverOk(b, rc, status,
                     "Failed to disable/enable charging; driver err = %d, status = %d");
            return;
        case 10:
            if (!oneByte(req, b, 1, "Invalid Disabe/Enable VBUS OTG action", &p)) return;
            rc = BATT_enable_disable_vbus_otg(p, &status);
            driverOk(b, rc, status,
                     "Failed to disable/enable VBUS OTG; driver err = %d, status = %d");
            return;
        case 11:
            if (!oneByte(req, b, 2, "Invalid s3 voltage type : %d", &p)) return;
            rc = BATT_set_s3_voltage(p, &status);
            driverOk(b, rc, status, "Failed to set s3 voltage; driver err = %d, status = %d");
            return;
        case 12:
            if (!oneByte(req, b, 1, "Invalid ext voltage regulator action : %d", &p)) return;
            rc = BATT_enable_disable_ext_vol_regulator(p, &status);
            driverOk(b, rc, status,
                     "Failed to set ext voltage regulator action; driver err = %d, status = %d");
            return;
        case 13: {
            if (!TC_CMD_REQ_check_remaining(req, 0, b)) return;
            char text[256] = {0};
            rc = BATT_read_s3_voltage(text, sizeof text, &status);
            if (!driverOk(b, rc, status,
                          "Failed to read s3 voltage; err = %d, status = %d"))
                return;
            // strnlen stops at the end of the buffer, so a text the driver left unterminated gives
            // 256 and is refused below instead of being read past its end.
            size_t n = strnlen(text, sizeof text);
            if (n > 254) return TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "The length of data exceed max length");
            // The text goes out behind a one-byte length and without a terminator: four characters
            // make five bytes, the first of them 4. An empty text is sent as a single 0.
            TC_RSP_BUILDER_alloc_data(b, static_cast<uint32_t>(n) + 1);
            TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(n));
            TC_RSP_BUILDER_put_bytes(b, text, static_cast<uint32_t>(n));
            return;
        }
        case 14:
            if (!oneByte(req, b, 1, "Invalid ext voltage regulator type = %d", &p)) return;
            rc = BATT_set_ext_vol_regulator(p, &status);
            driverOk(b, rc, status,
                     "Failed to set ext voltage regulator; driver err = %d, status = %d");
            return;
        case 15: {
            if (!TC_CMD_REQ_check_remaining(req, 0, b)) return;
            int err = BATT_clear_batt_health(&status);
            // Applies the same test as driverOk but reports it directly, because this text has a
            // single conversion and takes only the status.
            if (err != 0 || status != 0)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BATT_get_error_string,
                                                "Driver returned error, status = %d", status);
            return;
        }
        default: TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action = 0x%02x", action);
    }
}

}  // namespace

void TC_BATT_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("BATT action = 0x%02x", action);
        battAction(req, b, action);
        // Set only when no error was recorded, since an unconditional success would replace the
        // error code that battAction left.
        if (!TC_RSP_BUILDER_has_error(b)) TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

void TC_RQSB_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Only the leading byte is required, because what follows it is handed to the pass-through
    // with whatever length remains, including zero.
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t param = TC_CMD_REQ_get_u8(req);
        if (param == 2) {
            // There is no else branch: the check receives the builder, and when it refuses, the
            // response is sent with whatever the check left there.
            if (TC_ENGINE_check_phone_mode(TC_ENGINE_MODE_SUSPEND, b)) {
                TC_RQSB_BRT_T brt;
                uint32_t status = 0;
                int err = TC_CMN_DRV_RQSB_read_brt_data(&brt, &status);
                // brt is not initialised here, so its contents may be sent only after both err and
                // status are 0.
                if (err != 0 || status != 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RQSB_get_error_string,
                                                    "RQSB failed, err: %d, status: %d", err, status);
                } else {
                    TC_RSP_BUILDER_alloc_data(b, sizeof brt);
                    // The structure is sent as it lies in memory, so a change to the fields, order
                    // or padding of TC_RQSB_BRT_T changes what clients receive.
                    TC_RSP_BUILDER_put_bytes(b, &brt, sizeof brt);
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else {
            // No type passes on this platform; a pass-through that ran would have no data to answer.
            int err = TC_CMN_DRV_RQSB_rq_passthru(param, TC_CMD_REQ_get_remaining(req), TC_CMD_REQ_get_cursor_ptr(req),
                                                  0);
            // The pass-through has no status output, so err alone decides and the error text shows
            // a constant 0 for the status.
            if (err != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RQSB_get_error_string,
                                                "RQ passthru failed, err = %d, status = %d", err, 0);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
