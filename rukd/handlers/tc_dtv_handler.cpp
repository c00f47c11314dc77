/*
 * Serves the DTV station command, whose first payload byte picks the work: 0 sets the test mode, 1
 * tunes a channel and 2 to 7 read the signal back. The handler builds one response, takes the
 * driver's shared lock, runs the single driver call the command needs and sends the response after
 * the lock is released. The stored mode is changed just after the driver accepts a new one, so a
 * repeated request for the same mode can be answered without touching the driver.
 */
#include <chrono>
#include <mutex>

#include "../drivers/tc_dtv_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

namespace {

void readout(uint8_t cmd, TC_RSP_BUILDER_T* b) {
    uint32_t ber = 0, per = 0;
    int32_t rssi = 0;
    // Starts at 1 so that a driver call which returns 0 without writing the status still counts as
    // a failure.
    int status = 1;
    int err = TC_CMN_DRV_DTV_read_signal(&ber, &rssi, &per, &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DTV_get_error_string,
                                        "Read per failed. err = %d, status = %d", err, status);
        return;
    }
    // Must match the puts below: command 2 answers ber and rssi, 2 x 4 = 8 bytes, while 3 to 7
    // answer one 4-byte value.
    uint32_t size = cmd == 2 ? 8 : 4;
    TC_LOG_INFO("response size = %d", size);
    TC_RSP_BUILDER_alloc_data(b, size);
    switch (cmd) {
    case 2:
        TC_RSP_BUILDER_put_u32(b, ber);
        TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(rssi));
        break;
    case 3:
    case 6: TC_RSP_BUILDER_put_u32(b, ber); break;
    case 4: TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(rssi)); break;
    default: TC_RSP_BUILDER_put_u32(b, per); break;
    }
}

}  // namespace

void TC_DTV_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Set up front because the paths that succeed, such as a tune or a mode already reached, do
    // not set a result again.
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t cmd = TC_CMD_REQ_get_u8(req);
        // Handle and mode are shared between stations; the wait is bounded so a command stuck
        // behind a lookup still ends before its time-out.
        std::unique_lock<std::timed_mutex> l(TC_CMN_DRV_DTV_area_lock(), std::defer_lock);
        // Tested before the lock is tried, so a bad command is answered without waiting.
        if (cmd > 7) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid command, %x", cmd);
        } else if (!l.try_lock_for(std::chrono::milliseconds(TC_CMN_DRV_DTV_lookup_ms() + 1000))) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "DTV busy with another station's command");
        } else if (cmd == 0) {
            if (TC_CMD_REQ_check_min_remaining(req, 1, b)) {
                uint8_t state = TC_CMD_REQ_get_u8(req);
                if (state > 3) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid test_mode, %x", state);
                } else if (state == TC_CMN_DRV_DTV_get_mode()) {
                    // Success with no data; the driver is left alone.
                    TC_LOG_INFO("DTV is already at the requested state %d", state);
                } else {
                    int status = 1;
                    int err = TC_CMN_DRV_DTV_set_test_mode(state, &status);
                    if (err != 0 || status != 0)
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DTV_get_error_string,
                                                        "Failed to set test mode err = %d, status = %d", err, status);
                    else
                        TC_CMN_DRV_DTV_store_mode(state);
                }
            }
        } else if (cmd == 1) {
            if (TC_CMD_REQ_check_min_remaining(req, 1, b)) {
                uint8_t channel = TC_CMD_REQ_get_u8(req);
                TC_LOG_INFO("channel = %d", channel);
                int status = 1;
                int err = TC_CMN_DRV_DTV_tune_channel(channel, &status);
                if (err != 0 || status != 0)
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DTV_get_error_string,
                                                    "Tune chan failed. err = %d, status = %d", err, status);
            }
        } else {
            readout(cmd, b);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
