// SUSPEND switches the engine between normal and the suspend modes (back to normal only through a
// restart); PWR_UP_CHK reports whether the phone finished booting.
#include <cutils/properties.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "../drivers/tc_ftm.h"
#include "../drivers/tc_restart_drv.h"
#include "../drivers/tc_rukdhelp.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "tc_suspend_handler.h"

#define TC_SUSPEND_MODE_VARIANT 6
#define TC_SUSPEND_PROP "rukd.suspend"

namespace {

// Separate from the FTM-port driver's flag for the same rule.
std::atomic<bool> gRuleAdded{false};

// Needs an exact match on one of the two strings; an unset property reads as empty and counts as
// not factory.
bool isFactoryBootMode() {
    char mode[PROPERTY_VALUE_MAX];
    property_get("ro.bootmode", mode, "");
    return !strcmp(mode, "factory") || !strcmp(mode, "hlv-factory");
}

// Codes 0 and 4 share one engine mode, so the mode alone cannot tell them apart; suspendSet looks
// at the raw code for that. A result of -1 marks a code with no mode, such as 3.
int engineModeOf(uint8_t code) {
    switch (code) {
        case 0: return TC_ENGINE_MODE_SUSPEND;
        case 1: return TC_ENGINE_MODE_NORMAL;
        case 2: return TC_SUSPEND_MODE_VARIANT;
        case 4: return TC_ENGINE_MODE_SUSPEND;
        default: return -1;
    }
}

// Inverse of engineModeOf, except that a suspend entered with code 4 reads back as 0. Fills the
// builder and leaves sending to the caller.
void suspendQuery(TC_RSP_BUILDER_T* b) {
    TC_ENGINE_MODE_T mode = TC_ENGINE_get_mode();
    int code;
    switch (mode) {
        case TC_ENGINE_MODE_SUSPEND: code = 0; break;
        case TC_ENGINE_MODE_NORMAL: code = 1; break;
        case TC_SUSPEND_MODE_VARIANT: code = 2; break;
        default:
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Engine reported unknown mode = %d", mode);
            return;
    }
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(code));
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
}

// Sends the modem its mode-switch command; false with the error set in the builder.
bool modemModeSwitch(TC_RSP_BUILDER_T* b) {
    static const uint8_t kSwitch[] = {0x29, 0x07, 0x00};
    uint8_t* answer = nullptr;
    uint32_t len = 0;
    int status = 1;
    int err = TC_CMN_DRV_FTM_send_command(kSwitch, sizeof kSwitch, &answer, &len, &status);
    bool ok = false;
    // Two stages: first the call's own error and status, then the answer itself, which must have
    // at least 3 bytes and start with the command byte 0x29. An answer of 29 07 alone is refused.
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_FTM_get_error_string,
                                        "FTM mode switch failed, driver err = %d, status = %d", err, status);
    } else if (len <= 2 || !answer || answer[0] != 0x29) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "FTM mode switch failed");
    } else {
        ok = true;
    }
    free(answer);
    return ok;
}

// Sends the answer itself on each path, unlike suspendQuery, because the restart path has work to
// do after sending. The caller must not send again.
void suspendSet(uint8_t code, TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    int target = engineModeOf(code);
    if (target < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid SUSPEND mode %d", code);
        TC_RSP_BUILDER_send(b, req);
        return;
    }
    TC_ENGINE_MODE_T current = TC_ENGINE_get_mode();
    TC_LOG_INFO("Attempting to set mode %d, current mode = %d", target, current);
    // Ends repeats early: code 4 while already suspended through code 0 gives the same target, so
    // neither the modem nor the property is touched.
    if (static_cast<TC_ENGINE_MODE_T>(target) == current) {
        TC_LOG_INFO("Already in requested mode!");
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_send(b, req);
        return;
    }
    if (target == TC_ENGINE_MODE_NORMAL) {
        TC_LOG_INFO("Need to restart the phone to normal mode");
        int status = 1;
        int err = TC_CMN_DRV_RESTART_prepare_restart(&status);
        if (err != 0 || status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RESTART_get_error_string,
                                            "Phone restart needed but failed to restart: error= %d,status= %d", err,
                                            status);
        } else {
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
        // The answer goes out before the restart, while the phone can still deliver it. A restart
        // that fails after this point shows up in the log alone, since success was already sent.
        TC_RSP_BUILDER_send(b, req);
        if (!TC_RSP_BUILDER_has_error(b)) {
            err = TC_CMN_DRV_RESTART_restart_phone(&status);
            TC_LOG_INFO("After TC_CMN_DRV_RESTART_restart_phone call, err = %d, status = %d", err, status);
        }
        return;
    }
    // Codes 0, 2 and 4 get this far. The modem goes first so that its refusal leaves the property
    // and the engine mode as they were; code 4, or a boot outside factory mode, skips the modem.
    if (isFactoryBootMode() && code != 4) {
        if (!modemModeSwitch(b)) {
            TC_RSP_BUILDER_send(b, req);
            return;
        }
    } else {
        TC_LOG_INFO("SUSPEND AP only ");
    }
    TC_SUSPEND_set_ap_mode(static_cast<TC_ENGINE_MODE_T>(target), b);
    TC_RSP_BUILDER_send(b, req);
}

}  // namespace

// property_set returns 0 on success. The property goes first, so a failed write leaves the engine
// mode unchanged. Sending the filled builder is left to the caller.
void TC_SUSPEND_set_ap_mode(TC_ENGINE_MODE_T mode, TC_RSP_BUILDER_T* b) {
    int result = property_set(TC_SUSPEND_PROP, "2");
    if (result != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to suspend AP, result = %d", result);
    }
    if (!TC_RSP_BUILDER_has_error(b)) {
        TC_ENGINE_set_mode(mode);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
}

void TC_SUSPEND_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (!TC_CMD_REQ_check_min_length(req, 1, b)) {
        TC_RSP_BUILDER_send(b, req);
    } else {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("SUSPEND - Action = %d", action);
        // Bit 7 picks the query and the low bits are then ignored: 0x80 and 0x84 both query, while
        // 0x04 sets code 4.
        if (action & 0x80) {
            suspendQuery(b);
            TC_RSP_BUILDER_send(b, req);
        } else {
            suspendSet(action & 0x7F, req, b);
        }
    }
    TC_RSP_BUILDER_free(b);
}

// Runs the checks in order and reports the first that fails. The result is success even then, as
// the failure travels in the data: a modem port that cannot be opened gives 00 03.
void TC_PWR_UP_CHK_check(TC_RSP_BUILDER_T* b) {
    int code = 0;  // 0: passed
    char booted[PROPERTY_VALUE_MAX];
    char broadcast[PROPERTY_VALUE_MAX];
    char mode[PROPERTY_VALUE_MAX];
    // The defaults steer the checks: a missing boot_completed becomes "0" and ends as code 1,
    // while a missing broadcast value stays empty and is passed over.
    property_get("sys.boot_completed", booted, "0");
    property_get("sys.bootbroadcast_completed", broadcast, "");
    property_get("ro.bootmode", mode, "");
    if (strlen(booted) != 1) {
        TC_LOG_ERROR("ERROR: Failed to read property: sys.boot_completed = <%s> fw_check = %s", booted, broadcast);
        code = 0xFF;
    } else if (strcmp(booted, "1") != 0) {
        TC_LOG_INFO("Checkpoint not reached with property sys.boot_completed = %s", booted);
        code = 1;
    } else if (broadcast[0] && strcmp(broadcast, "1") != 0) {
        TC_LOG_INFO("sys.bootbroadcast_completed not reached = %s", broadcast);
        code = 4;
    } else if (!mode[0]) {
        code = 0xFF;
    } else if (!isFactoryBootMode()) {
        // Outside factory boot the code stays 0, so the check passes without opening the modem
        // port.
        TC_LOG_INFO("boot mode is  = %s", mode);
    } else {
        // Opening the port is the whole modem test, so it is closed again without any traffic.
        int fd = devio_open(TC_FTM_DEVICE, O_RDWR | O_NOCTTY);
        if (fd < 0) {
            TC_LOG_ERROR("Modem is not up %d", fd);
            code = 3;
        } else {
            TC_LOG_INFO("Modem is up and running");
            devio_close(fd);
            if (gRuleAdded.load()) {
                TC_LOG_INFO("RQV IP rule was already added into routing table");
            } else {
                TC_CMN_DRV_ERR_STR_SLOT slot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
                uint8_t answer = 0xFF;
                if (TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_FTM_IP_RULE, "", "", &answer, &slot) &&
                    answer == RUKDHELP_RSP_PASS) {
                    TC_LOG_INFO("RQV IP rule was added into routing table");
                    sync();
                    // Set after success alone, so a failed attempt is tried again at the next
                    // check, while a success is not repeated for the life of the process.
                    gRuleAdded.store(true);
                } else {
                    TC_LOG_ERROR("RQV IP rule was not added into IP routing table successfully.");
                    code = 0xFF;
                }
                char discard[TC_RSP_ERROR_MAX];
                TC_CMN_DRV_ERR_STR_get(sizeof discard, discard, &slot);
            }
        }
    }
    if (code == 0) {
        TC_RSP_BUILDER_alloc_data(b, 1);
        TC_RSP_BUILDER_put_u8(b, 0x01);
    } else {
        TC_RSP_BUILDER_alloc_data(b, 2);
        TC_RSP_BUILDER_put_u8(b, 0x00);
        TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(code));
    }
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
}

void TC_PWR_UP_CHK_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // A request that is too short skips to the common send below, so it is answered too.
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action != 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter in RUKD req: %d ", action);
        } else {
            TC_PWR_UP_CHK_check(b);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
