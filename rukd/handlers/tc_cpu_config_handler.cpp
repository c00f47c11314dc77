// CPU_CONFIG (scaling limits, second core, PVS, highest frequency) and CONFIG_ID (get, set).
#include "../drivers/tc_cpu_config_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// No result is set up front, so each successful branch has to set TC_RES_SUCCESS itself. A driver
// call succeeds when its return value and its status are both zero.
void TC_CPU_CONFIG_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        int status = 0, r = 0;
        if (action == 0) {
            // Counts what follows the action byte, so the whole payload is exactly three bytes.
            if (TC_CMD_REQ_check_remaining(req, 2, b)) {
                // The initialisers run left to right, so limit is the first byte on the wire and
                // index the second; swapping them would swap the request's fields.
                uint8_t limit = TC_CMD_REQ_get_u8(req), index = TC_CMD_REQ_get_u8(req);
                // The payload 0, 1, 2 ends up as set_freq(1, 2): limit is 0 or 1 and index is 0 to
                // 2. The index is a choice among three settings, not a frequency.
                if (limit >= 2) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid scaling CPU freq type : %d", limit);
                } else if (index >= 3) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid CPU freq value: %d", index);
                } else {
                    r = TC_CMN_DRV_CPU_CONFIG_set_freq(limit, index, &status);
                    TC_LOG_INFO("TC_CMN_DRV_CPU_CONFIG_set_freq returned, err = %d, status = %d", r, status);
                    if (r || status)
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_CPU_CONFIG_get_error_string,
                                                        "Failed to configure CPU freq, err = %d, status = %d", r,
                                                        status);
                    else
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else if (action == 1) {
            // Only a minimum is required, so further bytes are tolerated here, while actions 0 and
            // 2 insist on an exact count.
            if (TC_CMD_REQ_check_min_remaining(req, 1, b)) {
                uint8_t on = TC_CMD_REQ_get_u8(req);
                TC_LOG_INFO("cpu1 action %d", on);
                // 0 and 1 are passed on as they are; anything larger is refused before the driver
                // is called.
                if (on >= 2) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid cpu1 action: %d", on);
                } else {
                    r = TC_CMN_DRV_CPU_CONFIG_set_cpu1_online(on, &status);
                    if (r || status)
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_CPU_CONFIG_get_error_string,
                                                        "Failed to turn on/off cpu1. err = %d, stanus = %d", r, status);
                    else
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
            }
        } else if (action == 2) {
            if (TC_CMD_REQ_check_remaining(req, 1, b)) {
                // Type goes to the driver as received, with no range check at this level.
                uint8_t type = TC_CMD_REQ_get_u8(req), value = 0;
                r = TC_CMN_DRV_CPU_CONFIG_read_pvs(type, &value, &status);
                TC_LOG_INFO("Read CPU returned, err = %d, status = %d", r, status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_CPU_CONFIG_get_error_string,
                                                    "Failed to configure CPU speed, err = %d, status = %d", r, status);
                } else {
                    // Space is reserved and the byte written only after the driver check, so a
                    // failure answer carries an error text and no value.
                    TC_RSP_BUILDER_alloc_data(b, 1);
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    TC_RSP_BUILDER_put_u8(b, value);
                }
            }
        } else if (action == 3) {
            // Takes no parameters; bytes after the action are not examined.
            uint32_t freq = 0;
            r = TC_CMN_DRV_CPU_CONFIG_get_max_freq(&freq, &status);
            if (r || status) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_CPU_CONFIG_get_error_string,
                                                "Failed to get max cpu freq, err = %d, status = %d", r, status);
            } else {
                TC_RSP_BUILDER_alloc_data(b, 4);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                // The frequency is sent in the driver's own unit, with no conversion.
                TC_RSP_BUILDER_put_u32(b, freq);
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action in CPU_CONFIG req: %d ", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// Fills b and leaves sending and freeing to the caller, so it can return early on failure without
// losing the response. A success answer is five bytes: a 0, then the id.
static void TC_CONFIG_ID_get(TC_RSP_BUILDER_T* b) {
    uint32_t id = 0;
    int status = 0;
    int r = TC_CMN_DRV_CONFIG_ID_get(&id, &status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_CONFIG_ID_get_error_string,
                                        "Config-ID get failed, driver err = %d, status = %d", r, status);
        return;
    }
    TC_LOG_INFO(" Successfully get config-id ");
    TC_RSP_BUILDER_alloc_data(b, 5);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_u32(b, id);
}

// Like the get function it only fills b. The id is not validated here, so every 32-bit value
// reaches the driver.
static void TC_CONFIG_ID_set(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    // Exactly four bytes must follow the action, five in total, which also covers the read below.
    if (!TC_CMD_REQ_check_remaining(req, 4, b)) return;
    uint32_t id = TC_CMD_REQ_get_u32(req);
    int status = 0;
    int r = TC_CMN_DRV_CONFIG_ID_set(id, &status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_CONFIG_ID_get_error_string,
                                        "Config-ID set failed, driver err = %d, status = %d", r, status);
        return;
    }
    TC_LOG_INFO(" Successfully set config-id ");
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    // The answer is a single 0 and does not repeat the id; reading it back takes a separate
    // request with action 0.
    TC_RSP_BUILDER_put_u8(b, 0);
}

// The action is consumed here, which is why TC_CONFIG_ID_set checks the remaining bytes and not
// the total length. Send and free come after the choice, so each helper's early return still leads
// to a response.
void TC_CONFIG_ID_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action == 0)
            TC_CONFIG_ID_get(b);
        else if (action == 1)
            TC_CONFIG_ID_set(req, b);
        else
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Action not supported by handler: 0x%02x", action);
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
