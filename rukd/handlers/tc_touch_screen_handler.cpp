/*
 * Serves touch screen requests: position, pressure, sensor data, firmware, version, reset and self
 * tests. The first request byte picks the action; self test and raw data have their own functions,
 * and the rest go through runAction. Those functions parse their parameters, call the driver and
 * leave data or an error in the builder, which the main handler sends once and frees. One static
 * flag links separate requests: self test mode must be switched on before a test runs, and while
 * it is on the runAction commands are refused.
 */
#include <stdlib.h>
#include <string.h>

#include "../drivers/tc_touch_screen_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Sizes the descriptor array on the stack in collect, so the count from the request must be
// checked against it before the array is filled.
#define TS_MAX_REPORTS 15

// Set by self-test actions 0 and 1 that succeed; while set only actions 6 and 9 are served.
static uint8_t gSelfTestMode = 0;

// Common failure answer for calls where both r and status must be 0. It hands the builder the
// driver's text getter along with the two numbers.
static void driverError(TC_RSP_BUILDER_T* b, int r, int status) {
    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TOUCH_SCREEN_get_error_string,
                                    "Driver returned error, err = %d, status = %d", r, status);
}

// Bytes of sensing data a format answers with; -1 for an unknown format.
static int64_t sensingBytes(const TC_UTIL_TOUCH_SENS_RSP_T& s) {
    // Widened to 64 bits before multiplying, so large counts do not wrap and slip past the
    // caller's length check. With tx 10, rx 20 and third 4, format 3 gives 40 + 400 = 440 bytes
    // and format 5 gives 2 * (40 + 200) = 480; format 4 with elem_size 2 gives 400 + 3 = 403.
    int64_t tx = s.data.cypress.num_tx, rx = s.data.cypress.num_rx, third = s.data.cypress.num_third;
    switch (s.format) {
        case 3: return tx * third + 2 * tx * rx;
        case 4: return tx * rx * s.data.cypress.elem_size + 3;
        case 5: return 2 * (tx * third + tx * rx);
        default: return -1;
    }
}

// Turns a filled record into an answer and frees nothing: the cypress buffer stays with runAction,
// which releases it after this returns.
static void answerSensing(TC_RSP_BUILDER_T* b, TC_UTIL_TOUCH_SENS_RSP_T& s) {
    uint16_t f = s.format;
    if (f == 0 || f == 1) {
        // The length is in bytes but the values go out as 16-bit units, so an odd length is
        // rounded down: 7 becomes 6, which sends three values.
        uint32_t len = s.data.atmel.length & ~1u;
        if (len > sizeof s.data.atmel.values) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "NULL sensor data received");
            return;
        }
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        // The extra 4 bytes are the format and length fields; the length sent is the rounded one,
        // so it matches the values that follow.
        TC_RSP_BUILDER_alloc_data(b, 4 + len);
        TC_RSP_BUILDER_put_u16(b, f);
        TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(len));
        for (uint32_t i = 0; i < len / 2; ++i) TC_RSP_BUILDER_put_u16(b, s.data.atmel.values[i]);
        return;
    }
    int64_t n = sensingBytes(s);
    // Formats 0 and 1 have returned above, so format 2 and those over 5 end here.
    if (n < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Invalid data format received = %d", f);
        return;
    }
    // The format's length goes out only when the chip's buffer really holds it.
    if (!s.data.cypress.data || n > s.data.cypress.data_len) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "NULL sensor data received");
        return;
    }
    // Format 4 has a header of three 16-bit fields, the others a fourth for num_third. The 403
    // data bytes of a format 4 answer thus make 409 in total.
    uint32_t head = f == 4 ? 6 : 8;
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_alloc_data(b, head + static_cast<uint32_t>(n));
    TC_RSP_BUILDER_put_u16(b, f);
    TC_RSP_BUILDER_put_u16(b, s.data.cypress.num_tx);
    TC_RSP_BUILDER_put_u16(b, s.data.cypress.num_rx);
    if (f != 4) TC_RSP_BUILDER_put_u16(b, s.data.cypress.num_third);
    TC_RSP_BUILDER_put_bytes(b, s.data.cypress.data, static_cast<uint32_t>(n));
}

// The answer of a test action: 0 passed, 11 failed with the chip's result data.
static void answerTest(TC_RSP_BUILDER_T* b, int r, int status, uint32_t len, const uint8_t* result) {
    if (r == 0 && status == 0) {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_alloc_data(b, 1);
        TC_RSP_BUILDER_put_u8(b, 0);
    } else if (r == 0 && status == 11) {
        // Keeps the copy below inside the caller's result buffer, which has exactly this size.
        if (len > TC_UTIL_TOUCH_RESULT_MAX) len = TC_UTIL_TOUCH_RESULT_MAX;
        // The request itself worked, so the result is success; the failed test shows in the
        // leading 1 and in the flag. With 4 result bytes the data is 5 bytes long.
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_alloc_data(b, 1 + len);
        TC_RSP_BUILDER_put_u8(b, 1);
        TC_RSP_BUILDER_put_bytes(b, result, len);
        TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
    } else {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TOUCH_SCREEN_get_error_string,
                                        "Self test returned error, err = %d, status = %d", r, status);
    }
}

// Object count and one upper/lower pair per object; null with the error in the builder.
static TC_UTIL_TOUCH_SIG_LIMIT_T* readLimitTable(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t* count) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return nullptr;
    *count = TC_CMD_REQ_get_u8(req);
    // A zero count must stop here, since the code below writes to limits[0] and calloc for zero
    // elements gives no usable entry.
    if (*count == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Number of touch objects cannot be 0");
        return nullptr;
    }
    // Two 16-bit values per object: a count of 3 needs 12 bytes. Checking this up front lets the
    // loop read without a check per value.
    if (!TC_CMD_REQ_check_remaining(req, 4u * *count, b)) return nullptr;
    // Ownership passes to the caller, which has to free the table.
    auto* limits = static_cast<TC_UTIL_TOUCH_SIG_LIMIT_T*>(calloc(*count, sizeof(TC_UTIL_TOUCH_SIG_LIMIT_T)));
    if (!limits) {
        TC_RSP_BUILDER_set_error(b, TC_RES_MEMORY_PROBLEM, "allocating memory for sig_limits failed");
        return nullptr;
    }
    for (uint8_t i = 0; i < *count; ++i) {
        limits[i].upper = TC_CMD_REQ_get_u16(req);
        limits[i].lower = TC_CMD_REQ_get_u16(req);
    }
    // The format is marked on the first entry alone and stands for the whole table; rawLimitBlock
    // puts 1 in the same field.
    limits[0].format = 0;
    return limits;
}

// Wraps the unread rest of the request as one opaque block. The raw pointer refers into the
// request and is not a copy, so the request must outlive the driver call, and the caller frees the
// struct but not raw.
static TC_UTIL_TOUCH_SIG_LIMIT_T* rawLimitBlock(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    auto* limit = static_cast<TC_UTIL_TOUCH_SIG_LIMIT_T*>(calloc(1, sizeof(TC_UTIL_TOUCH_SIG_LIMIT_T)));
    if (!limit) {
        TC_RSP_BUILDER_set_error(b, TC_RES_MEMORY_PROBLEM, "allocating memory for sig_limits failed");
        return nullptr;
    }
    uint32_t rest = TC_CMD_REQ_get_remaining(req);
    limit->format = 1;
    // raw_len has 16 bits, so a longer rest is capped instead of wrapping: 70000 would otherwise
    // turn into 4464.
    limit->raw_len = static_cast<uint16_t>(rest > 0xFFFF ? 0xFFFF : rest);
    limit->raw = TC_CMD_REQ_get_cursor_ptr(req);
    return limit;
}

// Handles mode switching first, then tests without limits, then tests that take limits. The
// minimum of 3 bytes covers the action byte already read by the main handler plus the 16-bit test
// action.
static void selfTest(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 3, b)) return;
    uint16_t action = TC_CMD_REQ_get_u16(req);
    if (action > 6 && action != 0xFFFF) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid self test action %d ", action);
        return;
    }
    int status = 0, r;
    if (action <= 1) {
        r = TC_CMN_DRV_TOUCH_SCREEN_set_self_test_mode(static_cast<uint8_t>(action), &status);
        if (r || status) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TOUCH_SCREEN_get_error_string,
                                            "Self test returned error, err = %d, status = %d", r, status);
        } else {
            // Updated after the driver accepted the switch, so a refused change leaves the old
            // mode in force. Action 1 turns the flag on and action 0 turns it off.
            gSelfTestMode = static_cast<uint8_t>(action);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
        return;
    }
    // Switching the mode has returned above, so this holds back the tests themselves until action
    // 1 has succeeded.
    if (!gSelfTestMode) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Please enable self test mode before executing self test");
        return;
    }
    uint32_t len = 0;
    uint8_t result[TC_UTIL_TOUCH_RESULT_MAX];
    memset(result, 0, sizeof result);
    // These three tests take no limits, so they run before the limit parsing below.
    if (action == 2 || action == 3 || action == 5) {
        r = TC_CMN_DRV_TOUCH_SCREEN_self_test(action, &len, result, &status);
        answerTest(b, r, status, len, result);
        return;
    }
    // Stays 0 when the limits come as a raw block; the driver then gets the size through raw_len
    // and the kind through format.
    uint8_t count = 0;
    TC_UTIL_TOUCH_SIG_LIMIT_T* limits = nullptr;
    if (action == 4) {
        limits = readLimitTable(req, b, &count);
    } else if (action == 6) {
        limits = rawLimitBlock(req, b);
    } else {
        // Just 0xFFFF is left here. It carries one more byte that chooses between the raw block
        // and the table, while actions 4 and 6 have theirs fixed.
        if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
        uint8_t format = TC_CMD_REQ_get_u8(req);
        if (format == 1) {
            limits = rawLimitBlock(req, b);
        } else if (format == 0) {
            limits = readLimitTable(req, b, &count);
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid data format for exe all self test %d ", format);
            return;
        }
    }
    // Parsing failures arrive as null with the error already in the builder, which is why nothing
    // is added here; free accepts null.
    if (!limits || TC_RSP_BUILDER_has_error(b)) {
        free(limits);
        return;
    }
    if (action == 0xFFFF)
        r = TC_CMN_DRV_TOUCH_SCREEN_exe_all_self_test(count, limits, &len, result, &status);
    else
        r = TC_CMN_DRV_TOUCH_SCREEN_sig_limit_self_test(count, limits, &len, result, &status);
    TC_LOG_INFO("status = %d", status);
    // Can go before the answer is built, because the driver's output sits in the separate result
    // buffer.
    free(limits);
    answerTest(b, r, status, len, result);
}

static void rawData(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_length(req, 2, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    // Types 0 to 3 and 0xFF pass on to the driver.
    if (type > 3 && type != 0xFF) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid data type %d ", type);
        return;
    }
    uint8_t data[TC_UTIL_TOUCH_RAW_MAX];
    memset(data, 0, sizeof data);
    uint16_t len = 0;
    int status = 0;
    int r = TC_CMN_DRV_TOUCH_SCREEN_read_raw_data(type, &len, data, &status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TOUCH_SCREEN_get_error_string,
                                        "read_raw_data returned error, err = %d, status = %d", r, status);
        return;
    }
    // Bounds the copy out of the local buffer, whatever length the driver reports.
    if (len > TC_UTIL_TOUCH_RAW_MAX) len = TC_UTIL_TOUCH_RAW_MAX;
    TC_LOG_INFO("Report %d number of byte data following with real data_len = %d", len + 2, len);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_alloc_data(b, 4u + len);
    // The length field counts the two bytes after it as well as the data. For 100 data bytes it
    // holds 102, and the whole answer is 104 bytes with the field itself.
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(len + 2));
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_u8(b, type);
    TC_RSP_BUILDER_put_bytes(b, data, len);
}

// Reads a count and that many 4-byte descriptors, then returns the data of all reports in one run.
// The first check asks for 5 bytes: the count and at least one descriptor.
static void collect(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 5, b)) return;
    uint8_t count = TC_CMD_REQ_get_u8(req);
    TC_LOG_INFO("Number of reports = %d", count);
    if (count > TS_MAX_REPORTS) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Number of reports %d > MAX allowed %d", count,
                                 TS_MAX_REPORTS);
        return;
    }
    if (!TC_CMD_REQ_check_remaining(req, 4u * count, b)) return;
    TC_UTIL_TOUCH_REPORT_DESC_T descs[TS_MAX_REPORTS];
    uint32_t total = 0;
    TC_LOG_INFO("Index, ReportType, TestMode, ReadSize");
    for (uint8_t i = 0; i < count; ++i) {
        descs[i].report_type = TC_CMD_REQ_get_u8(req);
        descs[i].test_mode = TC_CMD_REQ_get_u8(req);
        descs[i].read_size = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("%d,   0x%02x,   0x%02x,   0x%04x", i, descs[i].report_type, descs[i].test_mode,
                    descs[i].read_size);
        // Cannot wrap in 32 bits: 15 reports of 0xFFFF add up to 983025.
        total += descs[i].read_size;
    }
    TC_LOG_INFO("Total read size = 0x%04x", total);
    // The driver takes the total as 16 bits, so a larger sum would be cut by the cast below. Two
    // reports of 0x8000 give 0x10000 and are refused.
    if (total > 0xFFFF) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Total size %d > MAX allowed", total);
        return;
    }
    auto* buffer = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(total, b));
    if (!buffer) return;
    memset(buffer, 0, total);
    int status = 0;
    int r = TC_CMN_DRV_TOUCH_SCREEN_collect_data(count, descs, static_cast<uint16_t>(total), buffer, &status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TOUCH_SCREEN_get_error_string,
                                        "collect_data returned error, err = %d, status = %d", r, status);
    } else {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_alloc_data(b, total);
        TC_RSP_BUILDER_put_bytes(b, buffer, total);
    }
    free(buffer);
}

// Action 0 downloads without a name, action 1 with a file name from the request, and action 2 asks
// how the download stands. The three share the answer code at the end.
static void firmware(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 2, b)) return;
    uint8_t action = TC_CMD_REQ_get_u8(req);
    uint8_t value = 0;
    int r = 0, status = 0;
    if (action == 0) {
        r = TC_CMN_DRV_TOUCH_SCREEN_download_firmware(nullptr, &value);
    } else if (action == 1) {
        if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return;
        char* name = TC_CMD_REQ_get_filename(req, b);
        if (!name) return;
        r = TC_CMN_DRV_TOUCH_SCREEN_download_firmware(name, &value);
        // The name is owned here and is released before r is looked at, so a failed download does
        // not leak it.
        free(name);
    } else if (action == 2) {
        r = TC_CMN_DRV_TOUCH_SCREEN_get_download_status(&status);
        value = static_cast<uint8_t>(status);
    } else {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid DL firmware action %d ", action);
        return;
    }
    if (r) {
        // Status is left out of this text, as the download calls do not set it.
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TOUCH_SCREEN_get_error_string,
                                        "Driver returned error, err = %d", r);
    } else if (action == 2 && status == 2) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TOUCH_SCREEN_get_error_string,
                                        "Download failed");
    } else {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_alloc_data(b, 1);
        // A started download answers 0; a status query answers the status byte, so status 1 goes
        // out as 01. Status 2 has already become an error above.
        TC_RSP_BUILDER_put_u8(b, action == 2 ? value : 0);
    }
}

// Handles the actions left after the main handler has taken 6 and 9 and refused those over 11. The
// length checks count the action byte too: 2 means action plus one parameter, 5 means action plus
// two 16-bit values.
static void runAction(uint8_t action, TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    int status = 0, r = 0;
    switch (action) {
        case 0: {
            if (!TC_CMD_REQ_check_length(req, 2, b)) return;
            uint8_t type = TC_CMD_REQ_get_u8(req);
            if (type > 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid position type: %d", type);
                return;
            }
            uint16_t x = 0, y = 0;
            r = TC_CMN_DRV_TOUCH_SCREEN_read_position(type, &x, &y, &status);
            TC_LOG_INFO("TC_CMN_DRV_TOUCH_SCREEN_read_position returned, err = %d, status = %d", r, status);
            // Status 6 is let through as a normal answer and is marked by both coordinates being
            // 0xFFFF, so the data is then FF FF FF FF.
            if (r || (status != 0 && status != 6)) {
                driverError(b, r, status);
                return;
            }
            if (status == 6) x = y = 0xFFFF;
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            TC_RSP_BUILDER_alloc_data(b, 4);
            TC_RSP_BUILDER_put_u16(b, x);
            TC_RSP_BUILDER_put_u16(b, y);
            return;
        }
        case 1: {
            uint16_t pressure = 0;
            r = TC_CMN_DRV_TOUCH_SCREEN_read_pressure(&pressure, &status);
            TC_LOG_INFO("TC_CMN_DRV_TOUCH_SCREEN_read_pressure returned, err = %d, status = %d", r, status);
            if (r || status) return driverError(b, r, status);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            TC_RSP_BUILDER_alloc_data(b, 2);
            TC_RSP_BUILDER_put_u16(b, pressure);
            return;
        }
        case 2: {
            if (!TC_CMD_REQ_check_length(req, 5, b)) return;
            uint16_t x = TC_CMD_REQ_get_u16(req), y = TC_CMD_REQ_get_u16(req);
            TC_LOG_INFO("Simulating key press at X = %d, Y = %d", x, y);
            r = TC_CMN_DRV_TOUCH_SCREEN_simulate_press(x, y, &status);
            TC_LOG_INFO("TC_CMN_DRV_TOUCH_SCREEN_simulate_press returned, err = %d, status = %d", r, status);
            if (r || status) return driverError(b, r, status);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            return;
        }
        case 3: {
            if (!TC_CMD_REQ_check_min_length(req, 1, b)) return;
            // About 8 KB: the record holds up to 4000 values inline.
            TC_UTIL_TOUCH_SENS_RSP_T sens;
            // The zeroing matters for the cleanup: if the driver fails before filling the record,
            // format is 0 and the free below is skipped instead of acting on stack garbage.
            memset(&sens, 0, sizeof sens);
            r = TC_CMN_DRV_TOUCH_SCREEN_read_sensor_data(&sens, &status);
            TC_LOG_INFO("sens_rsp format = %d", sens.format);
            if (r || status)
                driverError(b, r, status);
            else
                answerSensing(b, sens);
            // Runs after failed reads as well as good ones, since the driver may have attached a
            // buffer. It must follow answerSensing, which still copies from it.
            if (sens.format >= 3 && sens.format <= 5) free(sens.data.cypress.data);
            return;
        }
        case 4: {
            if (!TC_CMD_REQ_check_length(req, 2, b)) return;
            uint8_t type = TC_CMD_REQ_get_u8(req);
            // The type is not checked here; the driver judges it and reports status 9 for one it
            // does not accept.
            r = TC_CMN_DRV_TOUCH_SCREEN_select_device(type, &status);
            if (r == 0 && status == 9) {
                // This answer carries no driver text: take it, so it cannot reach a later answer.
                char stale[TC_RSP_ERROR_MAX];
                TC_CMN_DRV_TOUCH_SCREEN_get_error_string(sizeof stale, stale);
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid touch screen device ");
            } else if (r || status) {
                driverError(b, r, status);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
            return;
        }
        case 5:
            firmware(req, b);
            return;
        case 7:
            r = TC_CMN_DRV_TOUCH_SCREEN_reset_ts_ic(&status);
            TC_LOG_INFO("TC_CMN_DRV_TOUCH_SCREEN_reset_ts_ic returned, err = %d, status = %d", r, status);
            if (r || status) return driverError(b, r, status);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            return;
        case 8: {
            if (!TC_CMD_REQ_check_length(req, 2, b)) return;
            uint8_t type = TC_CMD_REQ_get_u8(req);
            if (type != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid version info type: %d", type);
                return;
            }
            char text[TC_UTIL_TOUCH_VERSION_MAX];
            memset(text, 0, sizeof text);
            uint8_t len = 0;
            r = TC_CMN_DRV_TOUCH_SCREEN_read_version(type, &len, text, &status);
            TC_LOG_INFO("TC_CMN_DRV_TOUCH_SCREEN_read_version returned, err = %d, status = %d", r, status);
            if (r || status) return driverError(b, r, status);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            // The text is sent with a length byte in front and no terminator: a 3-character
            // version takes 4 bytes.
            TC_RSP_BUILDER_alloc_data(b, 1u + len);
            TC_RSP_BUILDER_put_u8(b, len);
            TC_RSP_BUILDER_put_bytes(b, text, len);
            return;
        }
        case 10:
            collect(req, b);
            return;
        case 11: {
            if (!TC_CMD_REQ_check_length(req, 2, b)) return;
            uint8_t type = TC_CMD_REQ_get_u8(req);
            r = TC_CMN_DRV_TOUCH_SCREEN_test_int_line(type, &status);
            TC_LOG_INFO("TC_CMN_DRV_TOUCH_SCREEN_test_int_line returned, err = %d, status = %d", r, status);
            if (r || status) return driverError(b, r, status);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            return;
        }
    }
}

void TC_TOUCH_SCREEN_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        // Actions 6 and 9 are tested before the mode flag. Action 6 has to stay reachable, because
        // it is the one way to switch self test mode off again.
        if (action == 6) {
            selfTest(req, b);
        } else if (action == 9) {
            rawData(req, b);
        } else if (gSelfTestMode) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE,
                                     // clang-format off
                                     "In self test mode, please disable self test mode before issuing touch screen commands");
            // clang-format on
        } else if (action > 11) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action in RUKD req: %d ", action);
        } else {
            runAction(action, req, b);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
