/*
 * Serves one FM test request from start to finish: the first payload byte selects switching the
 * interface on or off, setting the frequency, reading it back or reading RSSI, and the outcome
 * goes back in a single reply. A stored on/off state links the commands: command 0 changes it, and
 * commands 1 to 3 are refused unless it is 1. The lock is held from reading that state until the
 * driver call is over, so another thread using the same lock can't switch the interface between
 * the check and the use.
 */
#include <mutex>

#include "../drivers/tc_tst_fm_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

void TC_TST_FM_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Success is the default, so the branches below change the result only on failure. A command 0
    // or 1 that works therefore replies without data.
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        // The state is shared by every station's handler thread.
        std::lock_guard<std::mutex> l(TC_CMN_DRV_TST_FM_area_lock());
        uint8_t cmd = TC_CMD_REQ_get_u8(req);
        uint8_t on = TC_CMN_DRV_TST_FM_get_stored_state();
        // Starts non-zero so that a driver call returning 0 without writing a status still counts
        // as a failure.
        int status = 1;
        if (cmd == 0) {
            // Lengths include the command byte: 2 here is command plus state, and 5 for command 1
            // is command plus a 32-bit frequency.
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint8_t state = TC_CMD_REQ_get_u8(req);
                // Asking for the state that is already stored matches neither branch and replies
                // success without calling the driver.
                if (state > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_FM: error FM state.");
                } else if (state != on) {
                    int err = TC_CMN_DRV_TST_FM_set_state(state, &status);
                    if (err != 0 || status != 0) {
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_FM_get_error_string,
                                                        "TST_FM: Failed to set FM state.return value = %d, status = %d",
                                                        err, status);
                    } else {
                        // Stored only once the driver has succeeded, so after a failed switch the
                        // gate on commands 1 to 3 still follows the last change that worked.
                        TC_CMN_DRV_TST_FM_store_state(state);
                    }
                }
            }
        } else if (cmd >= 1 && cmd <= 3) {
            if (on != 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "TST_FM: Interface not enabled.");
            } else if (cmd == 1) {
                if (TC_CMD_REQ_check_length(req, 5, b)) {
                    uint32_t freq = TC_CMD_REQ_get_u32(req);
                    TC_LOG_INFO("FM Frequency to be set: 0x%4x", freq);
                    int err = TC_CMN_DRV_TST_FM_set_frequency(freq, &status);
                    if (err != 0 || status != 0)
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_FM_get_error_string,
                                                        "TST_FM: Failed to set FM frequency.return value = %d, status = %d",
                                                        err, status);
                }
            } else if (cmd == 2) {
                uint32_t freq = 0;
                int err = TC_CMN_DRV_TST_FM_get_frequency(&freq, &status);
                if (err != 0 || status != 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_FM_get_error_string,
                                                    "TST_FM: Failed to get FM frequency.return value = %d,status = %d",
                                                    err, status);
                } else {
                    TC_RSP_BUILDER_alloc_data(b, 4);
                    TC_RSP_BUILDER_put_u32(b, freq);
                }
            } else {
                uint32_t rssi = 0;
                int err = TC_CMN_DRV_TST_FM_read_rssi(&rssi, &status);
                if (err != 0 || status != 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_TST_FM_get_error_string,
                                                    "TST_FM: Failed to read RSSI.return value = %d,status = %d", err,
                                                    status);
                } else {
                    TC_RSP_BUILDER_alloc_data(b, 4);
                    // The driver hands the value over as unsigned; the cast recovers negative
                    // readings, for example 0xFFFFFFC4 becomes -60, before the conversion to the
                    // reply's encoding.
                    TC_RSP_BUILDER_put_u32(b, TC_CODEC_to_sign_magnitude(static_cast<int32_t>(rssi)));
                }
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "TST_FM: Invalid TST_FM command, %x", cmd);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
