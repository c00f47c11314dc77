/*
 * Sets and reads two log gates picked by a component number, and leaves failure texts in one
 * shared slot that a separate call copies out. A set saves the new level first and changes the
 * live gate only if the save worked, so the stored and running values move together. For the RUKD
 * component the level also goes to rukdhelp as a message before it is saved. A get answers from
 * the gates in memory and reads no file.
 */
#include "tc_debug_level_drv.h"

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;
}

int TC_CMN_DRV_DEBUG_LEVEL_set(uint8_t component, uint16_t level, int* status) {
    int st = 1;
    if (component == TC_DEBUG_LEVEL_COMPONENT_RUKD) {
        if (level > 4) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid rukd debug level, %d", level);
        } else {
            uint8_t reply = 0xFF;
            // The reply does not decide the result: when the send fails or the answer is no pass,
            // a text goes into the slot, and the save below still runs and can set st to 0.
            if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_DEBUG_LEVEL, &level, sizeof level, &reply, 1, &gSlot)) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to set rukdhelp debug level");
            } else if (reply != RUKDHELP_RSP_PASS) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "set rukdhelp debug level failed");
            } else {
                TC_LOG_INFO("set rukdhelp debug level passed");
            }
            if (TC_LOG_save_debug_level_gate(level)) {
                tc_debug_level_gate = level;
                st = 0;
                TC_LOG_INFO("successfully set debug level: %d", level);
            } else {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to save debug level gate");
            }
        }
    } else if (component == TC_DEBUG_LEVEL_COMPONENT_AUTOLOG) {
        if (level > 4) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid autolog level, %d", level);
        } else if (TC_LOG_save_autolog_level_gate(level)) {
            tc_autolog_level_gate = level;
            st = 0;
            TC_LOG_INFO("successfully set autolog level: %d", level);
        } else {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "Failed to save autolog level gate");
        }
    } else {
        // An unknown component differs from a bad level in the return value: this path returns
        // NOT_SUPPORTED, while level 5 on a known component returns OK. Both report status 1.
        TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid debug level component, %d", component);
        if (status) *status = st;
        return TC_CMN_DRV_NOT_SUPPORTED;
    }
    if (status) *status = st;
    return TC_CMN_DRV_OK;
}

int TC_CMN_DRV_DEBUG_LEVEL_get(uint8_t component, uint16_t* level, int* status) {
    if (component == TC_DEBUG_LEVEL_COMPONENT_RUKD || component == TC_DEBUG_LEVEL_COMPONENT_AUTOLOG) {
        int v = component == TC_DEBUG_LEVEL_COMPONENT_RUKD ? tc_debug_level_gate : tc_autolog_level_gate;
        if (level) *level = static_cast<uint16_t>(v);
        if (component == TC_DEBUG_LEVEL_COMPONENT_RUKD) {
            TC_LOG_INFO("successfully get debug level: %d", v);
        } else {
            TC_LOG_INFO("successfully get autolog level: %d", v);
        }
        if (status) *status = 0;
        return TC_CMN_DRV_OK;
    }
    TC_CMN_DRV_ERR_STR_set(&gSlot, "Invalid debug level component, %d", component);
    if (status) *status = 1;
    return TC_CMN_DRV_NOT_SUPPORTED;
}

int TC_CMN_DRV_DEBUG_LEVEL_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot);
}
