/*
 * Detects the camera imager and reads or writes the flash driver's registers. Detection uses a
 * system property or a module parameter file, register reads run an external tool and pick a byte
 * out of its printed text, and writes go through the helper service. Outcomes travel in the status
 * while the return value stays 0, except for unsupported operations, which return 3. Failure texts
 * are left in one slot shared by all these calls.
 */
#include "tc_tst_camera_drv.h"

#include <cutils/properties.h>
#include <devio/devio.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"
#include "tc_run_program.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so the caller can reject
// text that is not a number.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

int TC_CMN_DRV_TST_CAMERA_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}

int TC_CMN_DRV_TST_CAMERA_unsupported(uint8_t* status) {
    (void)status;
    TC_CMN_DRV_ERR_STR_set(&gSlot, "This test is not supported");
    return 3;
}

int TC_CMN_DRV_TST_CAMERA_capture_calibration(uint8_t* status) {
    (void)status;
    TC_CMN_DRV_ERR_STR_set(&gSlot, "Calibration Capture not supported");
    return 3;
}

// A non-zero flag answers with the rear camera property; zero looks in the module's parameter
// file. The text is emptied first, so it is a valid string on every path.
int TC_CMN_DRV_TST_CAMERA_detect(uint8_t flag, char text[TC_TST_CAMERA_TEXT_MAX], uint8_t* status) {
    text[0] = 0;
    if (flag != 0) {
        char v[PROPERTY_VALUE_MAX] = {0};
        property_get(TC_TST_CAMERA_PROP_REAR, v, "");
        // Copies at most 92 characters and the terminator, well inside the caller's 255 bytes.
        snprintf(text, 93, "%s", v);
        *status = 0;
        return 0;
    }
    const char* path = TC_TST_CAMERA_DETECT_FILE;
    FILE* f = devio_fopen(path, "r");
    if (!f) {
        path = TC_TST_CAMERA_DETECT_FALLBACK;
        f = devio_fopen(path, "r");
    }
    if (!f) {
        // errno is saved at once because later calls may change it before the text is built.
        int e = errno;
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Open camera detect file failed, errno = %d %s", e, strerror(e));
        *status = 1;
        return 0;
    }
    // One byte more than is read, so the data stays terminated for the log line.
    char buf[33] = {0};
    size_t n = fread(buf, 1, 32, f);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to read data from file <%s>", path);
        *status = 1;
        return 0;
    }
    TC_LOG_INFO("fread %d byte string = %s ", static_cast<int>(n), buf);
    // An empty file and a file without a '1' both end with status 0 and an empty text: not finding
    // an imager is an answer, not a failure.
    if (n == 0) {
        TC_LOG_INFO("No data in file <%s>", path);
        TC_LOG_INFO("Image not detected");
    } else if (memchr(buf, '1', n)) {
        TC_LOG_INFO("imager detected.");
        snprintf(text, TC_TST_CAMERA_TEXT_MAX, "%s", "0660");
    } else {
        TC_LOG_INFO("No imager detected");
    }
    *status = 0;
    return 0;
}

int TC_TST_CAMERA_parse_flash_output(const char* output) {
    // Lines of up to 150 characters; the first with "R:" wins, else the last read.
    char line[151] = {0}, last[151] = {0};
    // Each pass copies one line, cut at 150 characters, but moves on by its full length, so the
    // tail of a long line is skipped and not taken for a new one.
    const char* p = output;
    bool found = false;
    while (*p && !found) {
        size_t len = strcspn(p, "\n");
        size_t n = len < 150 ? len : 150;
        memcpy(line, p, n);
        line[n] = 0;
        memcpy(last, line, n + 1);
        if (strstr(line, "R:")) {
            TC_LOG_INFO("found keyword  R:");
            found = true;
        }
        p += len;
        if (*p == '\n') ++p;
    }
    // A short line or none has no value: it is not read past its end.
    if (strlen(last) < 10) return -1;
    // The value is the two hex digits at offsets 8 and 9 of the chosen line: '3' and 'f' there
    // give 3 << 4 | 15 = 63. A non-hex character in either place gives -1.
    int hi = hexDigit(last[8]), lo = hexDigit(last[9]);
    if (hi < 0 || lo < 0) return -1;
    TC_LOG_INFO("read_data[0] = %x", hi);
    TC_LOG_INFO("read_data[1] = %x", lo);
    return hi << 4 | lo;
}

int TC_CMN_DRV_TST_CAMERA_read_reg(uint16_t address, uint16_t* value, uint8_t* status) {
    *status = 1;
    char addr[16];
    // The tool gets the address in decimal, so 0x10 is passed as "16".
    snprintf(addr, sizeof addr, "%u", address);
    const char* args[] = {"read", addr, nullptr};
    char out[4096];
    int ws = 0;
    int rc = TC_CMN_DRV_run_program_output(TC_TST_CAMERA_FLASH_TOOL, args, out, sizeof out,
                                           TC_TST_CAMERA_FLASH_TIMEOUT_MS, &ws);
    // Stops when the tool could not be run or did not exit normally. The exit code is not looked
    // at; the printed text decides from here.
    if (rc != 0 || !WIFEXITED(ws)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "popen failed. error=%s", "the flash tool did not run");
        return 0;
    }
    TC_LOG_INFO("read from flash driver");
    int v = TC_TST_CAMERA_parse_flash_output(out);
    if (v < 0) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to read data from flash driver");
        return 0;
    }
    *value = static_cast<uint16_t>(v);
    *status = 0;
    return 0;
}

int TC_CMN_DRV_TST_CAMERA_write_reg(uint16_t address, uint16_t data, uint8_t* status) {
    *status = 1;
    TC_LOG_INFO("address = %x", address);
    TC_LOG_INFO("data = %x", data);
    uint8_t sub = RUKDHELP_GENERIC_FLASH_WRITE_REG;
    const char* arg = nullptr;
    char text[RUKDHELP_TEXT_ARG_MAX];
    // This address is no register but a command channel: data 0 enables the regulator, 1 to 5 pick
    // a word from kCmds (3 gives "high"), and anything above is refused before the helper is
    // called.
    if (address == TC_TST_CAMERA_FLASH_CMD_ADDRESS) {
        static const char* const kCmds[] = {"init", "low", "high", "off", "release"};
        if (data == 0) {
            TC_LOG_INFO("enable  regulator");
            sub = RUKDHELP_GENERIC_FLASH_ENABLE;
        } else if (data <= 5) {
            if (data == 1) TC_LOG_INFO("init cmd");
            sub = RUKDHELP_GENERIC_FLASH_CMD;
            arg = kCmds[data - 1];
        } else {
            TC_LOG_ERROR("Unsuported command type");
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Command not supported");
            return 0;
        }
    } else {
        // Hex without a prefix, padded with a space to two places: address 5 and data 0x1f give "
        // 5 1f".
        snprintf(text, sizeof text, "%2x %2x", address, data);
        arg = text;
    }
    TC_LOG_INFO("sending  cmd");
    uint8_t answer = 0xff;
    if (TC_UTIL_RUKDHELP_generic(sub, arg, nullptr, &answer, &gSlot) && answer == RUKDHELP_RSP_PASS) {
        TC_LOG_INFO("Sucessfully sent flash cmd");
        *status = 0;
    }
    return 0;
}
