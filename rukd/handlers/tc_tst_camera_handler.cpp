/*
 * Answers TST_CAMERA requests: the handler reads the action byte, the matching branch checks the
 * parameters, a driver call runs, and one response goes back. Faulty parameters end in an error
 * before the driver operation is called. Driver outcomes go through shared helpers that decide
 * between plain success, success with a fail flag, and a driver error. The test pattern action
 * first detects the camera and reads the section of a text config file that belongs to the pattern
 * and the camera name. The last accepted mechanical shutter setting is kept between requests and,
 * while it is 1, blocks all actions but 100 and 101.
 */
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <devio/devio.h>

#include "../drivers/tc_tst_camera_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

#define TC_TST_CAMERA_CFG_NAME "rukd_camera.cfg"
// Longest line, in characters, that the config readers take in one piece. Their buffers add 2, for
// the newline that fgets keeps and for the terminating NUL.
#define TC_TST_CAMERA_CFG_LINE 500
// A detected camera name that contains this text needs no config file: load_config then reports
// success without opening one.
#define TC_TST_CAMERA_SKIP_ID "hlv_camera"

namespace {

// Written by action 100 after the driver accepted the setting and read at the start of each
// request. It lives as long as the process, so a closed shutter keeps blocking later requests
// until 100 stores 0.
uint32_t gMechShutter = 0;  // 1: forced closed

// One accepted config line. The text of format up to the percent sign is what a line must start
// with. Both lo and hi are inclusive, and message needs exactly one %d, because parse_section
// passes it the rejected value.
struct ConfigKey {
    const char* format;
    int lo, hi;
    const char* message;
};
// The index of an entry is the attribute number in the failure message of parse_section, so
// reordering changes what is reported. Keys that share a beginning do not collide, since the
// equals sign belongs to the compared text: exposure_compensation_mode=1 has an underscore where
// exposure_compensation= needs the equals sign.
const ConfigKey kKeys[] = {
    {"exposure_control=%d", 1, 5000, "Exposure control value out of range in config file, value used = %d"},
    {"gain_control=%d", 1, 200, "Gain control value out of range in config file, value used = %d"},
    {"gamma_control=%d", 0, 1, "Gamma control value out of range in config file, value used = %d"},
    {"sharpening=%d", 0, 1, "Sharpening value out of range in config file, value used = %d"},
    {"lens_correction=%d", 0, 1, "Lens correction value out of range in config file, value used = %d"},
    {"exposure_compensation=%d", -12, 12, "Exposure compensation value out of range in config file, value used = %d"},
    {"exposure_compensation_mode=%d", 0, 2,
     "Exposure compensation mode value out of range in config file, value used = %d"},
    {"target_exposure=%d", 0, 255, "Target exposure value out of range in config file, value used = %d"},
    {"iso_value=%d", 0, 0x7fffffff, "ISO value out of range in config file, value used = %d"},
    {"optical_black=%d", 0, 1, "optical black value out of range in config file, value used = %d"},
};

// Works in place: the write pointer never overtakes the read pointer, so no character is
// overwritten before it is read. White space goes everywhere, not just at the ends, along with the
// newline left by fgets: "gain_control = 20" becomes "gain_control=20". A line of blanks alone
// becomes the empty string.
void stripSpace(char* s) {
    char* o = s;
    for (char* p = s; *p; ++p) {
        // isspace is defined for unsigned char values and EOF, so a byte above 127 held in a
        // signed char must be converted first.
        if (!isspace(static_cast<unsigned char>(*p))) *o++ = *p;
    }
    *o = 0;
}

// "key=" then a whole decimal value in range of int; the value in *v.
bool matchKey(const char* line, const char* format, long* v) {
    // For "iso_value=%d" klen is 10, so the equals sign is part of the comparison and the number
    // starts at line[10].
    size_t klen = strcspn(format, "%");
    if (strncmp(line, format, klen) != 0) return false;
    const char* num = line + klen;
    char* end = nullptr;
    // strtol does not reset errno on success, so an ERANGE left from an earlier call would make a
    // good number look like an overflow.
    errno = 0;
    long n = strtol(num, &end, 10);
    // Rejects an empty value, trailing text such as 20x, and numbers outside int. The explicit
    // bounds matter where long has 64 bits: 3000000000 converts there without ERANGE, yet the
    // caller casts the value to int. After a rejection *v is unchanged, and parse_section ends up
    // treating the line as an unknown parameter.
    if (end == num || *end != 0 || errno == ERANGE || n < -0x7fffffffL - 1 || n > 0x7fffffffL) return false;
    *v = n;
    return true;
}

}  // namespace

// Turns a failed driver call into one of two answers. With err nonzero, or status at or above
// limit, the builder gets a driver error. Otherwise the answer counts as success, carries the
// status byte and is marked with the fail flag. With limit 2, status 1 is answered as data and
// status 2 as an error. A limit of 0 makes every status an error, because an unsigned value is
// never below 0.
void TC_TST_CAMERA_set_driver_result(TC_RSP_BUILDER_T* b, int err, uint8_t status, uint8_t limit, const char* format,
                                     ...) {
    char msg[256];
    va_list ap;
    va_start(ap, format);
    // The caller's text is formatted on its own first, because the error call below has its own
    // format and arguments. vsnprintf cuts text longer than 255 characters and still terminates
    // it.
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (err != 0 || status >= limit) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_CAMERA_get_error_string,
                                        "%s; driver err = %d, status = %d", msg, err, status);
    } else {
        TC_RSP_BUILDER_alloc_data(b, 1);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_put_u8(b, status);
        TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
    }
}

// 0 when the section was applied (or skipped), else -1 with the answer set.
int TC_TST_CAMERA_parse_section(FILE* f, TC_RSP_BUILDER_T* b) {
    char line[TC_TST_CAMERA_CFG_LINE + 2];
    // Expects f to stand just behind a section header, where find_section leaves it. Reading goes
    // on to the next line that starts with a bracket or to the end of the file; both count as
    // success, so a section without settings is valid.
    while (fgets(line, sizeof line, f)) {
        stripSpace(line);
        // Tested after the strip, so an indented # still starts a comment.
        if (line[0] == 0 || line[0] == '#') continue;
        bool matched = false;
        // The search stops at the first matching key. A failed range check or driver call leaves
        // the function at once; the lines before it have already had their driver calls, and
        // nothing here undoes them.
        for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0] && !matched; ++i) {
            long v = 0;
            if (!matchKey(line, kKeys[i].format, &v)) continue;
            matched = true;
            TC_LOG_INFO("Found '%s'", kKeys[i].format);
            // gain_control=201 is a well-formed line but above hi, so it ends the parse with that
            // key's own message; gain_control=200 passes.
            if (v < kKeys[i].lo || v > kKeys[i].hi) {
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, kKeys[i].message, static_cast<int>(v));
                return -1;
            }
            uint8_t status = 0;
            int err = TC_CMN_DRV_TST_CAMERA_set_attribute(&status);
            if (err != 0 || status != 0) {
                TC_TST_CAMERA_set_driver_result(b, err, status, 0, "Failed to set attribute %d", static_cast<int>(i));
                return -1;
            }
        }
        if (matched) continue;
        if (line[0] == '[') {
            TC_LOG_INFO("At end of section");
            return 0;
        }
        // Lines that match no key and open no section are errors, not skipped. A known key with a
        // malformed number ends here as well.
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Unknown parameter value found, line = %s", line);
        return -1;
    }
    TC_LOG_INFO("Reached end of config file");
    return 0;
}

// Builds the header the section must have and scans from the current position of f, so on success
// the next fgets returns the first line of the section body. For id clear and name cam 1 the
// header is [clear "cam 1"], compared as [clear"cam1"]; blanks in the camera name thus make no
// difference. If the file ends first, the error names just the id.
int TC_TST_CAMERA_find_section(FILE* f, const char* id, const char* name, TC_RSP_BUILDER_T* b) {
    char header[TC_TST_CAMERA_CFG_LINE + 2];
    snprintf(header, sizeof header, "[%s \"%s\"]", id, name);
    TC_LOG_INFO("Section Name = %s", header);
    // The lines are looked at without white space: so is the header.
    stripSpace(header);
    TC_LOG_INFO("Looking for section name %s", header);
    char line[TC_TST_CAMERA_CFG_LINE + 2];
    while (fgets(line, sizeof line, f)) {
        stripSpace(line);
        // Compares over the length of the header, so text after the closing bracket is tolerated.
        // The quote after the id is compared too, which keeps test_pattern_1 from matching a
        // section for test_pattern_10.
        if (strncmp(line, header, strlen(header)) == 0) return 0;
    }
    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Unable to find section '%s'", id);
    return -1;
}

// Reads the settings for one test pattern: detect the camera to get its name, open the config
// file, find the section by id and name, then parse it. Returns 0 when that worked or when the
// camera needs no file, and -1 otherwise.
int TC_TST_CAMERA_load_config(const char* id, TC_RSP_BUILDER_T* b) {
    char name[TC_TST_CAMERA_TEXT_MAX] = {0};
    uint8_t status = 0;
    int err = TC_CMN_DRV_TST_CAMERA_detect(0, name, &status);
    if (err != 0 || status != 0) {
        TC_TST_CAMERA_set_driver_result(b, err, status, 0, "Detect camera failed");
        return -1;
    }
    if (strstr(name, TC_TST_CAMERA_SKIP_ID)) {
        TC_LOG_INFO("detect camera, id =  '%s', skipped config file", name);
        return 0;
    }
    TC_LOG_INFO("detect camera, not UVE imager, id =  '%s'", name);
    char* path = TC_UTIL_prepend_default_path(TC_TST_CAMERA_CFG_NAME, b);
    if (!path) return -1;
    FILE* f = devio_fopen(path, "r");
    if (!f) {
        // errno is saved at once, since the calls that follow may change it. The path is released
        // after the message that quotes it, and on the good route after the log line.
        int e = errno;
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to open %s, errno = %d (%s)", path, e, strerror(e));
        free(path);
        return -1;
    }
    TC_LOG_INFO("Successfully opened %s", path);
    free(path);
    TC_LOG_INFO("Looking for section id '%s'", id);
    int r = TC_TST_CAMERA_find_section(f, id, name, b);
    // parse_section continues from the file position that find_section left behind. It must not
    // run when the header was not found: f is then at its end, and the parse would report that as
    // a successful, empty section.
    if (r == 0) r = TC_TST_CAMERA_parse_section(f, b);
    fclose(f);
    return r;
}

namespace {

// An action whose driver operation takes nothing but the status: success answers the status byte.
void simple(TC_RSP_BUILDER_T* b, int (*op)(uint8_t*), uint8_t limit, const char* message) {
    uint8_t status = 0;
    int err = op(&status);
    // The limit decides which statuses the client sees as data. Image capture passes 2, so status
    // 1 is answered with the fail flag, while the calibration check passes 6 and lets 1 to 5
    // through.
    if (err != 0 || status != 0) {
        TC_TST_CAMERA_set_driver_result(b, err, status, limit, "%s", message);
        return;
    }
    // No result is set here, because handler_main stores success before it dispatches and failures
    // replace it.
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, status);
}

// As simple, then extra zeroed bytes of the driver's outputs after the status.
void withData(TC_RSP_BUILDER_T* b, int (*op)(uint8_t*), uint8_t limit, const char* message, uint32_t extra) {
    uint8_t status = 0;
    int err = op(&status);
    if (err != 0 || status != 0) {
        TC_TST_CAMERA_set_driver_result(b, err, status, limit, "%s", message);
        return;
    }
    // The status byte comes on top of extra: 11 gives an answer of 12 bytes, and 0 gives the same
    // answer as simple. A failed call never gets this far, so its answer has no extra bytes.
    TC_RSP_BUILDER_alloc_data(b, 1 + extra);
    TC_RSP_BUILDER_put_u8(b, status);
    for (uint32_t i = 0; i < extra; ++i) TC_RSP_BUILDER_put_u8(b, 0);
}

// Reports whether a file name could be taken from the request. The returned string has to be
// released by this function, hence the free. On false the caller must stop without calling the
// driver.
bool fileName(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    char* name = TC_CMD_REQ_get_filename(req, b);
    if (!name) return false;
    free(name);
    return true;
}

// Dispatches by action number. Branches with parameters check the length before they read, then
// validate the values, then call the driver, so a malformed request does not start the operation.
// They return as soon as the builder has its answer; sending and freeing it is left to
// handler_main.
void action(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t act) {
    switch (act) {
        case 1: {
            if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
            uint8_t ca = TC_CMD_REQ_get_u8(req);
            if (ca != 0 && ca != 4) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA capture jpeg unknown action : %d ", ca);
                return;
            }
            if (!TC_CMD_REQ_check_min_remaining(req, 2, b) || !fileName(req, b)) return;
            simple(b, TC_CMN_DRV_TST_CAMERA_capture_image, 2, "Failed to capture image");
            return;
        }
        case 6: {
            if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
            uint8_t percent = TC_CMD_REQ_get_u8(req);
            if (percent > 200) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "TST_CAMERA percent value invalid: %d - must be less than or equal to %d",
                                         percent, 200);
                return;
            }
            // The algorithm byte is optional: it is read and checked when exactly one byte is
            // left, so a request that ends after the percent value is accepted too.
            if (TC_CMD_REQ_get_remaining(req) == 1) {
                uint8_t alg = TC_CMD_REQ_get_u8(req);
                if (alg > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA algorithm type invalid : %d ", alg);
                    return;
                }
            }
            withData(b, TC_CMN_DRV_TST_CAMERA_data_line_integrity, 2, "DLI execution failure", 0);
            return;
        }
        case 8: {
            if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
            uint8_t pa = TC_CMD_REQ_get_u8(req);
            char id[30];
            if (pa == 0) {
                if (!TC_CMD_REQ_check_remaining(req, 3, b)) return;
                uint8_t number = TC_CMD_REQ_get_u8(req);
                TC_CMD_REQ_get_u16(req);
                // Number 7 yields test_pattern_7, which find_section looks up together with the
                // camera name. The longest id, test_pattern_255, takes 17 bytes with its NUL and
                // fits the 30.
                snprintf(id, sizeof id, "test_pattern_%d", number);
            } else if (pa == 1) {
                if (!TC_CMD_REQ_check_remaining(req, 0, b)) return;
                snprintf(id, sizeof id, "%s", "clear");
            } else {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "TST_CAMERA data line integrity pattern unknown action : %d ", pa);
                return;
            }
            // The config must load before the pattern is started, so a missing or bad section
            // stops the action. The test for an existing error keeps the more exact message of
            // load_config from being replaced by the general one.
            if (TC_TST_CAMERA_load_config(id, b) != 0) {
                if (!TC_RSP_BUILDER_has_error(b)) TC_TST_CAMERA_set_driver_result(b, 5, 0, 0, "Test pattern failed");
                return;
            }
            simple(b, TC_CMN_DRV_TST_CAMERA_test_pattern, 0, "Test pattern failed");
            return;
        }
        case 10: {
            if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
            uint8_t a = TC_CMD_REQ_get_u8(req);
            if (a == 0) {
                if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
                uint8_t state = TC_CMD_REQ_get_u8(req);
                if (state > 2) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                             "TST_CAMERA enhanced viewfinder unknown viewfinder state %d", state);
                    return;
                }
                // State 0 needs nothing more. States 1 and 2 must be followed by a block of ten
                // bytes, the first of which is the media type and must be 0.
                if (state != 0) {
                    if (!TC_CMD_REQ_check_remaining(req, 10, b)) return;
                    uint8_t media = TC_CMD_REQ_get_u8(req);
                    if (media != 0) {
                        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                                 "TST_CAMERA enhanced viewfinder unknown media type %d", media);
                        return;
                    }
                }
                simple(b, TC_CMN_DRV_TST_CAMERA_set_viewfinder, 0, "Set viewfinder failed");
            } else if (a == 1) {
                withData(b, TC_CMN_DRV_TST_CAMERA_get_viewfinder, 0, "Get viewfinder failed", 11);
            } else {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA enhanced viewfinder unknown action %d", a);
            }
            return;
        }
        case 11: {
            if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
            uint8_t a = TC_CMD_REQ_get_u8(req);
            if (a == 0) {
                if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
                uint8_t mode = TC_CMD_REQ_get_u8(req);
                if (mode > 2) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid flash mode %d used", mode);
                    return;
                }
                // Intensity is optional and is looked at for modes 1 and 2. Mode 0 goes on to the
                // driver without a look at further bytes.
                if (mode != 0 && TC_CMD_REQ_get_remaining(req) == 1) {
                    uint8_t intensity = TC_CMD_REQ_get_u8(req);
                    if (intensity < 1 || intensity > 100) {
                        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                                 "Invalid intensity of %d used, valid range is 1 to 100", intensity);
                        return;
                    }
                }
                simple(b, TC_CMN_DRV_TST_CAMERA_set_flash, 0, "Set flash failed");
            } else if (a == 1) {
                withData(b, TC_CMN_DRV_TST_CAMERA_get_flash, 0, "Get flash failed", 2);
            } else {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid flash mode action %d used", a);
            }
            return;
        }
        case 12: simple(b, TC_CMN_DRV_TST_CAMERA_verify_calibration, 6, "Failed to verify calibration data"); return;
        case 13: {
            if (!TC_CMD_REQ_check_remaining(req, 1, b)) return;
            uint8_t a = TC_CMD_REQ_get_u8(req);
            if (a > 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA MIPI frame counters unknown action : %d ",
                                         a);
                return;
            }
            // Both actions share one driver function; the action selects the failure text and the
            // answer length, 1 byte for 0 and 13 bytes for 1.
            withData(b, TC_CMN_DRV_TST_CAMERA_mipi_frame_counters, 0,
                     a == 0 ? "Reset MIPI frame counters failed" : "Get MIPI frame counters failed", a == 0 ? 0 : 12);
            return;
        }
        case 14: {
            if (!TC_CMD_REQ_check_remaining(req, 3, b)) return;
            uint8_t a = TC_CMD_REQ_get_u8(req);
            uint16_t mode = TC_CMD_REQ_get_u16(req);
            if (a != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action 0x%02x", a);
            } else if (mode > 7) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid mode 0x%04x", mode);
            } else {
                simple(b, TC_CMN_DRV_TST_CAMERA_white_balance, 0, "Set white balance failed");
            }
            return;
        }
        case 15: withData(b, TC_CMN_DRV_TST_CAMERA_module_query, 0, "Module query failed", 1); return;
        case 16: {
            if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
            uint8_t a = TC_CMD_REQ_get_u8(req);
            TC_LOG_INFO("Calibrate action = %d", a);
            if (a == 0) {
                if (!TC_CMD_REQ_check_min_remaining(req, 2, b) || !fileName(req, b)) return;
                simple(b, TC_CMN_DRV_TST_CAMERA_capture_calibration, 2, "Failed to capture calibration data");
            } else if (a == 1) {
                // Five bytes are the three parameters and at least two for the file name.
                if (!TC_CMD_REQ_check_min_remaining(req, 5, b)) return;
                // Declarators of one declaration are evaluated from left to right, so the bytes
                // are read in request order. The same three reads as arguments of a single call
                // would have no fixed order.
                uint8_t p1 = TC_CMD_REQ_get_u8(req), p2 = TC_CMD_REQ_get_u8(req), p3 = TC_CMD_REQ_get_u8(req);
                if (p1 > 1 || p2 > 2 || p3 > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA calibrate invalid parameter");
                    return;
                }
                if (!fileName(req, b)) return;
                simple(b, TC_CMN_DRV_TST_CAMERA_calibrate, 2, "Failed to perform calibration");
            } else {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA calibrate unknown action : %d", a);
            }
            return;
        }
        case 17: {
            if (!TC_CMD_REQ_check_remaining(req, 1, b)) return;
            uint8_t alg = TC_CMD_REQ_get_u8(req);
            if (alg != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Algorithm type invalid = %d", alg);
                return;
            }
            simple(b, TC_CMN_DRV_TST_CAMERA_data_line_integrity_2, 2, "DLI execution failure");
            return;
        }
        case 49: {
            if (!TC_CMD_REQ_check_remaining(req, 2, b)) return;
            uint16_t address = TC_CMD_REQ_get_u16(req);
            uint16_t value = 0;
            uint8_t status = 0;
            int err = TC_CMN_DRV_TST_CAMERA_read_reg(address, &value, &status);
            if (err != 0 || status != 0) {
                TC_TST_CAMERA_set_driver_result(b, err, status, 0, "Read reg failed");
                return;
            }
            // Three bytes: the status and then the 16-bit register value. This point is reached
            // only when the driver reported success, so the initial 0 of value is not passed off
            // as a reading after a failure.
            TC_RSP_BUILDER_alloc_data(b, 3);
            TC_RSP_BUILDER_put_u8(b, status);
            TC_RSP_BUILDER_put_u16(b, value);
            return;
        }
        case 50: {
            if (!TC_CMD_REQ_check_remaining(req, 4, b)) return;
            uint16_t address = TC_CMD_REQ_get_u16(req);
            uint16_t data = TC_CMD_REQ_get_u16(req);
            uint8_t status = 0;
            int err = TC_CMN_DRV_TST_CAMERA_write_reg(address, data, &status);
            if (err != 0 || status != 0) {
                TC_TST_CAMERA_set_driver_result(b, err, status, 0, "Write reg failed");
                return;
            }
            TC_RSP_BUILDER_alloc_data(b, 1);
            TC_RSP_BUILDER_put_u8(b, status);
            return;
        }
        case 51: {
            uint8_t flag = 0;
            // The flag may be left out and is then 0. If anything follows the action byte, it must
            // be that one byte.
            if (TC_CMD_REQ_get_remaining(req) != 0) {
                if (!TC_CMD_REQ_check_remaining(req, 1, b)) return;
                flag = TC_CMD_REQ_get_u8(req);
            }
            char text[TC_TST_CAMERA_TEXT_MAX] = {0};
            uint8_t status = 0;
            int err = TC_CMN_DRV_TST_CAMERA_detect(flag, text, &status);
            if (err != 0 || status != 0) {
                TC_TST_CAMERA_set_driver_result(b, err, status, 0, "Detect failed");
                return;
            }
            size_t n = strlen(text);
            // An empty text after a successful call is answered with the single byte 1 instead of
            // the driver's status 0. Otherwise the answer is status, text and NUL: a text of 3
            // characters gives n + 2 = 5 bytes, of which put_bytes supplies 4.
            if (n == 0) {
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_put_u8(b, 1);
            } else {
                TC_RSP_BUILDER_alloc_data(b, static_cast<uint32_t>(n + 2));
                TC_RSP_BUILDER_put_u8(b, status);
                TC_RSP_BUILDER_put_bytes(b, text, static_cast<uint32_t>(n + 1));
            }
            return;
        }
        case 54: {
            if (!TC_CMD_REQ_check_remaining(req, 1, b)) return;
            uint8_t q = TC_CMD_REQ_get_u8(req);
            if (q < 1 || q > 100) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "TST_CAMERA percent value invalid: %d - must be in range 1 to %d", q, 100);
                return;
            }
            simple(b, TC_CMN_DRV_TST_CAMERA_set_jpeg_quality, 0, "Set JPEG quality failed");
            return;
        }
        case 80: {
            if (!TC_CMD_REQ_check_remaining(req, 1, b)) return;
            uint8_t s = TC_CMD_REQ_get_u8(req);
            if (s > 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "TST_CAMERA auto focus - unknown algorithm state : %d ", s);
                return;
            }
            simple(b, TC_CMN_DRV_TST_CAMERA_auto_focus, 0, "Set AF failed");
            return;
        }
        case 81: {
            if (!TC_CMD_REQ_check_remaining(req, 2, b)) return;
            uint16_t pos = TC_CMD_REQ_get_u16(req);
            if (pos > 100) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Lens position = %d, must be in range 0 - 100", pos);
                return;
            }
            simple(b, TC_CMN_DRV_TST_CAMERA_set_lens_position, 0, "Set lens position failed");
            return;
        }
        case 82: withData(b, TC_CMN_DRV_TST_CAMERA_query_sharpness, 0, "Query sharpness failed", 4); return;
        case 83: withData(b, TC_CMN_DRV_TST_CAMERA_read_lens_position, 0, "Read lens position failed", 2); return;
        case 96: {
            if (!TC_CMD_REQ_check_remaining(req, 2, b)) return;
            uint8_t mode = TC_CMD_REQ_get_u8(req), pos = TC_CMD_REQ_get_u8(req);
            if (mode != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "TST_CAMERA aperture shutter setting - unknown mode : %d ", mode);
            } else if (pos > 100) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Aperture position = %d, must be in range 0 - 100",
                                         pos);
            } else {
                simple(b, TC_CMN_DRV_TST_CAMERA_aperture, 0, "Set aperture failed");
            }
            return;
        }
        case 97: {
            if (!TC_CMD_REQ_check_remaining(req, 3, b)) return;
            uint8_t setting = TC_CMD_REQ_get_u8(req), v1 = TC_CMD_REQ_get_u8(req), v2 = TC_CMD_REQ_get_u8(req);
            // Settings 2, 3 and 5 restrict their values, each with its own message; 0, 1 and 4
            // pass with any v1 and v2. Numbers above 5 match none of the special cases and are
            // caught by the last check. Setting 4 is the one whose answer carries an extra byte.
            if (setting == 2 && v1 != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA strobe charge level - unknown action: %d ",
                                         v1);
            } else if (setting == 2 && v2 > 100) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA strobe charge level %d invalid", v2);
            } else if (setting == 3 && v1 > 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "TST_CAMERA strobe charge enable - unknown action: %d ", v1);
            } else if (setting == 5 && v1 > 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA strobe enable - unknown action: %d ", v1);
            } else if (setting > 5) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA strobe setting - unknown setting : %d ",
                                         setting);
            } else {
                withData(b, TC_CMN_DRV_TST_CAMERA_strobe, 0, "Set strobe failed", setting == 4 ? 1 : 0);
            }
            return;
        }
        case 99: simple(b, TC_CMN_DRV_TST_CAMERA_lens_cover, 0, "Get lens cover state failed"); return;
        case 100: {
            if (!TC_CMD_REQ_check_remaining(req, 1, b)) return;
            uint8_t s = TC_CMD_REQ_get_u8(req);
            if (s > 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_CAMERA mech shutter - unknown setting : %d ", s);
                return;
            }
            simple(b, TC_CMN_DRV_TST_CAMERA_mech_shutter, 0, "Set mech shutter failed");
            // The stored state follows the driver. A failed close therefore does not start
            // blocking other actions, and a failed opening does not end the block.
            if (!TC_RSP_BUILDER_has_error(b)) {
                gMechShutter = s;
                TC_LOG_INFO("mechanical shutter setting = %d", s);
            }
            return;
        }
        case 101: {
            if (!TC_CMD_REQ_check_remaining(req, 1, b)) return;
            uint8_t unit = TC_CMD_REQ_get_u8(req);
            if (unit != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM,
                                         "TST_CAMERA luminance - unknown measurement unit : %d ", unit);
                return;
            }
            withData(b, TC_CMN_DRV_TST_CAMERA_luminance, 0, "Get luminance measurement failed", 4);
            return;
        }
        default:
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter in RUKD(TST_CAMERA) request : %d ", act);
            return;
    }
}

}  // namespace

// Tests: the shutter setting as a fresh daemon has it.
void TC_TST_CAMERA_reset_mech_shutter(uint32_t v) { gMechShutter = v; }

// Entry point for one request. Success is stored before the dispatch, and errors override it. Once
// the builder exists, one response is sent and the builder is freed on every path; if it cannot be
// created, the function returns without an answer.
void TC_TST_CAMERA_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        uint8_t act = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("TST_CAMERA Action = %d", act);
        // Action 100 has to pass, since it is the request that can store 0 again; without the
        // exception a closed shutter could not be opened by a request.
        if (gMechShutter == 1 && act != 100 && act != 101) {
            TC_RSP_BUILDER_set_error(
                b, TC_RES_INVALID_PARAM,
                "Invalid param in RUKD(TST_CAMERA)- when mech shutter is forced closed, request : %d ", act);
        } else {
            action(req, b, act);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
