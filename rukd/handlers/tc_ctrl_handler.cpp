// Device controls: adb and its host key, the diagnostic USB function, RC calibration, the
// preferred network mode and the helper block. Property switches are read by init scripts; the
// commands that set them answer before setting them.
#include <cutils/properties.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../drivers/tc_ftm.h"
#include "../drivers/tc_rukdhelp.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "tc_ctrl_handler.h"

// Sets both the largest accepted key and the size of the request record, so changing it also
// changes the 1026 bytes exchanged with the helper.
#define TC_CTRL_ADB_KEY_MAX 1024
#define TC_HELPER_BLOCK_DATA 768

namespace {

// Shared by the helper calls in this file; its text should be fetched right after a failed
// exchange, before another one can use the slot.
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Sent to the helper as raw memory, so its layout is a contract with that process: 2 bytes of
// length and 1024 of key make 1026.
typedef struct __attribute__((packed)) {
    // How many bytes of key are in use; the rest are zero.
    uint16_t length;
    uint8_t key[TC_CTRL_ADB_KEY_MAX];
} TC_CTRL_ADB_KEY_REQ_T;
static_assert(sizeof(TC_CTRL_ADB_KEY_REQ_T) == 1026, "adb key request is 1026 bytes");

// Received from the helper as raw memory: 8 bytes, the 768-byte block, 8 more bytes, the status
// and 3 unused bytes make 788. Moving a field would shift everything after it.
typedef struct __attribute__((packed)) {
    uint32_t a;
    uint32_t b;
    uint8_t block[TC_HELPER_BLOCK_DATA];
    uint32_t c;
    uint32_t d;
    // Zero means the other fields can be used; it is tested before any of them is read.
    uint8_t status;
    uint8_t unused[3];
} TC_HELPER_BLOCK_RSP_T;
static_assert(sizeof(TC_HELPER_BLOCK_RSP_T) == 788, "helper block answer is 788 bytes");

// Exchange whose transport failure answers 0x87 `format` with the helper's text.
bool helperExchange(uint32_t msg, const void* req, uint32_t len, uint8_t* answer, const char* format,
                    TC_RSP_BUILDER_T* b) {
    // True only means that an answer byte arrived. Whether the helper did the work is in answer,
    // which the caller has to judge.
    if (TC_UTIL_RUKDHELP_send_recv_msg(msg, req, len, answer, 1, &gSlot)) return true;
    char text[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_ERR_STR_get(sizeof text, text, &gSlot);
    // The format needs exactly one %s, which receives the helper's text.
    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, format, text);
    return false;
}

// Refuses only when the property is set and begins with '0'. A missing property or any other value
// allows the command.
bool adbAllowed(TC_RSP_BUILDER_T* b) {
    char v[PROPERTY_VALUE_MAX];
    if (property_get("persist.sys.hlvdpm.allow_adb", v, "") > 0 && v[0] == '0') {
        TC_RSP_BUILDER_set_error(b, TC_RES_POLICY_REFUSED, "Command not allowed by device policy manager");
        return false;
    }
    return true;
}

// Action 0 of CTRL ADB and CTRL DIAG_PORT: answer, then switch the property.
void switchProperty(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, const char* prop, const char* badData) {
    if (!TC_CMD_REQ_check_length(req, 2, b)) return;
    uint8_t on = TC_CMD_REQ_get_u8(req);
    if (on > 1) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "%s", badData);
        return;
    }
    TC_RSP_BUILDER_send(b, req);
    // The response has already gone out, so a failure here can only be logged and the station
    // still sees success.
    int result = property_set(prop, on ? "1" : "0");
    if (result != 0) TC_LOG_ERROR("ERROR: Set property failed, result = %d", result);
    sync();
}

bool usbFunctionsHaveDiag(bool* diag, TC_RSP_BUILDER_T* b) {
    int fd = devio_open(TC_FTM_USB_FUNCTIONS, O_RDONLY);
    if (fd < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Open android usb file return %s", strerror(errno));
        return false;
    }
    char buf[256];
    // Reads at most 255 bytes, which keeps one for the terminator added below.
    ssize_t n = devio_read(fd, buf, sizeof buf - 1);
    // Saved before the close, which may overwrite errno and would make the error text wrong.
    int e = errno;
    devio_close(fd);
    // Has to come before buf[n] is written: a negative n would index in front of the buffer.
    if (n < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Read android usb file return %s", strerror(e));
        return false;
    }
    buf[n] = 0;
    TC_LOG_INFO("DIAG_PORT file content: %s", buf);
    *diag = strstr(buf, "diag") != nullptr;
    // The test is a substring search, so any function name containing "diag" counts. An empty file
    // gives false.
    return true;
}

void putByte(TC_RSP_BUILDER_T* b, uint8_t v) {
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, v);
}

}  // namespace

// The policy check applies to actions 0 to 2. When it refuses, the empty first branch keeps the
// others from running and the error already in b is sent at the end. Actions 3 and 4, deleting and
// querying the key, run without it.
void TC_CTRL_ADB_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    // Records that switchProperty has already answered; without it the response would go out
    // twice.
    bool sent = false;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        uint8_t answer = 0xFF;
        // Writing a host key opens adb as much as switching it on, so the policy guards it too.
        if (action <= 2 && !adbAllowed(b)) {
        } else if (action == 0) {
            switchProperty(req, b, "rukd.ctrl_adb", "Invalid ADB data");
            // Works because a refused switch leaves an error in b. Any new early return in
            // switchProperty must do the same, or the request would end unanswered.
            sent = !TC_RSP_BUILDER_has_error(b);
        } else if (action == 1) {
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                char v[PROPERTY_VALUE_MAX];
                // The state that init publishes for the adbd service, so the query reports whether
                // the daemon runs, not what rukd.ctrl_adb was last set to.
                property_get("init.svc.adbd", v, "");
                bool running = v[0] && strcasestr(v, "running");
                if (running) {
                    TC_LOG_INFO("ADB is enabled: %s", v);
                } else {
                    TC_LOG_INFO("ADB is disabled: %s", v);
                }
                putByte(b, running ? 1 : 0);
            }
        } else if (action == 2) {
            // Makes sure the two-byte length field is present before it is read.
            if (TC_CMD_REQ_check_min_remaining(req, 2, b)) {
                uint16_t len = TC_CMD_REQ_get_u16(req);
                // Must precede the copy: len comes from the station and key.key holds 1024 bytes.
                if (len < 1 || len > TC_CTRL_ADB_KEY_MAX) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid key size");
                } else if (TC_CMD_REQ_check_remaining(req, len, b)) {
                    TC_CTRL_ADB_KEY_REQ_T key;
                    // The helper receives the whole record whatever the key length, so the unused
                    // tail is cleared to avoid passing on old stack contents.
                    memset(&key, 0, sizeof key);
                    key.length = len;
                    TC_CMD_REQ_get_bytes(req, key.key, len);
                    // The answer is compared only after a successful exchange; otherwise its 0xFF
                    // start value would replace the transport error with the general text. A key
                    // of 700 bytes needs a payload of 703: action, length field and key.
                    if (helperExchange(RUKDHELP_CMD_WRITE_ADB_KEY, &key, sizeof key, &answer, "rukdhelp return %s",
                                       b) &&
                        answer != RUKDHELP_RSP_PASS) {
                        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to write ADB key");
                    }
                }
            }
        } else if (action == 3) {
            if (helperExchange(RUKDHELP_CMD_DELETE_ADB_KEY, nullptr, 0, &answer, "rukdhelp return %s", b) &&
                answer != RUKDHELP_RSP_PASS) {
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to delete ADB key");
            }
        } else if (action == 4) {
            if (helperExchange(RUKDHELP_CMD_QUERY_ADB_KEY, nullptr, 0, &answer, "rukdhelp return %s", b)) {
                // Here the helper's byte is the information itself, so it is passed on without
                // being compared to RUKDHELP_RSP_PASS.
                putByte(b, answer);
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid ADB action");
        }
    }
    if (!sent) TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

void TC_CTRL_DIAG_PORT_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    bool sent = false;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action == 0) {
            switchProperty(req, b, "rukd.ctrl_diag", "Invalid DIAG_PORT data");
            sent = !TC_RSP_BUILDER_has_error(b);
        } else if (action == 1) {
            bool diag = false;
            // The USB file is opened only when the length is right, and a byte is added only when
            // the file could be read; otherwise b holds the error.
            if (TC_CMD_REQ_check_length(req, 1, b) && usbFunctionsHaveDiag(&diag, b)) putByte(b, diag ? 1 : 0);
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid DIAG_PORT action");
        }
    }
    if (!sent) TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

void TC_CTRL_RC_CAL_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        // The only accepted request is action 0 with data 0; there is no way to turn calibration
        // back on through this command.
        if (action != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid CTRL_RC_CAL action");
        } else if (TC_CMD_REQ_check_length(req, 2, b)) {
            uint8_t data = TC_CMD_REQ_get_u8(req);
            uint8_t answer = 0xFF;
            if (data != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid CTRL_RC_CAL data");
            } else if (helperExchange(RUKDHELP_CMD_DISABLE_RC_CAL, nullptr, 0, &answer,
                                      "RUKDHELP_CMD_DISABLE_RC_CAL returned failure: %s", b)) {
                if (answer != RUKDHELP_RSP_PASS) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to disable RC cal");
                } else {
                    TC_LOG_INFO("Successfully disabled RC cal");
                }
            }
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// Puts the outcome into b and leaves sending to the caller. Each outcome sets a result or an
// error, because the handler below sets none in advance.
void TC_PREF_MODE_set(uint8_t mode, TC_RSP_BUILDER_T* b) {
    TC_LOG_INFO("Pref mode %d", mode);
    char def[PROPERTY_VALUE_MAX];
    property_get("ro.telephony.default_network", def, "");
    // The helper is skipped only when the default network property is exactly "0" and mode 0 is
    // requested. Mode 3 with the same default still goes to the helper.
    if (!strcmp(def, "0") && mode == 0) {
        TC_LOG_INFO("Pref mode is already set as expected");
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        return;
    }
    TC_LOG_INFO("Pref mode using secure settings ");
    // A mode has at most three digits, so "255" and its NUL use 4 of the 8 bytes.
    char text[8];
    snprintf(text, sizeof text, "%d", mode);
    uint8_t answer = 0xFF;
    if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_SET_PREF_MODE, text, "", &answer, &gSlot)) {
        char err[TC_RSP_ERROR_MAX];
        TC_CMN_DRV_ERR_STR_get(sizeof err, err, &gSlot);
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "rukdhelp return %s", err);
    } else if (answer != RUKDHELP_RSP_PASS) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to set pref mode");
    } else {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
}

void TC_PREF_MODE_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action == 0) {
            // The length is checked before the mode byte is read; on a mismatch nothing is
            // changed.
            if (TC_CMD_REQ_check_length(req, 2, b)) TC_PREF_MODE_set(TC_CMD_REQ_get_u8(req), b);
        } else if (action == 1) {
            uint8_t mode = 0xFF;
            if (helperExchange(RUKDHELP_CMD_GET_PREF_MODE, nullptr, 0, &mode, "rukdhelp return %s", b)) {
                // The mode is forwarded as the helper gave it, without a range check.
                putByte(b, mode);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action");
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

void TC_HELPER_BLOCK_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_RSP_BUILDER_set_result(b, TC_RES_FAILED);
    if (TC_CMD_REQ_check_min_length(req, 3, b)) {
        // The first two bytes are read only to step over them; with the index they make up the
        // required three.
        TC_CMD_REQ_get_u16(req);
        uint8_t index = TC_CMD_REQ_get_u8(req);
        TC_HELPER_BLOCK_RSP_T rsp;
        memset(&rsp, 0, sizeof rsp);
        if (index == 0) {
            // Indexes start at 1, so 0 is refused without asking the helper.
            TC_RSP_BUILDER_set_result(b, TC_RES_INVALID_VALUE);
        } else if (TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_HELPER_BLOCK, &index, 1, &rsp, sizeof rsp, &gSlot) &&
                   rsp.status == 0) {
            // The response happens to be as long as the helper's record: six single bytes, 2 for
            // the size, 4 zero bytes, 8 for a and b, and 768 of block make 788. Changing a field
            // below means changing this size.
            TC_RSP_BUILDER_alloc_data(b, sizeof rsp);
            TC_RSP_BUILDER_put_u8(b, 0);
            TC_RSP_BUILDER_put_u8(b, 0);
            TC_RSP_BUILDER_put_u8(b, index);
            // The flag says whether d goes beyond four per index: for index 3 the limit is 12, so
            // d = 12 gives 0 and d = 13 gives 1.
            TC_RSP_BUILDER_put_u8(b, rsp.d > 4u * index ? 1 : 0);
            // Only the low byte of d and of c is sent, so a d of 300 would arrive as 44. The flag
            // above is computed from the full value.
            TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(rsp.d));
            TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(rsp.c));
            TC_RSP_BUILDER_put_u16(b, TC_HELPER_BLOCK_DATA);
            TC_RSP_BUILDER_put_u32(b, 0);
            // Both are copied byte for byte in the order the helper's record holds them, not
            // written as numbers through put_u32.
            TC_RSP_BUILDER_put_bytes(b, &rsp.a, 4);
            TC_RSP_BUILDER_put_bytes(b, &rsp.b, 4);
            TC_RSP_BUILDER_put_bytes(b, rsp.block, sizeof rsp.block);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        } else {
            // Reached when the exchange fails and also when it works but status is non-zero.
            // Either way the result stays TC_RES_FAILED and no text is sent.
            char discard[TC_RSP_ERROR_MAX];
            TC_CMN_DRV_ERR_STR_get(sizeof discard, discard, &gSlot);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
