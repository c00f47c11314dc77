/*
 * Reads or writes one numbered item through the ZGAT driver and answers with its data or a plain
 * result. Each request starts with an action byte and a 16-bit index, and a write adds a 16-bit
 * length and the data. The index is checked before the action is looked at, so a bad index is
 * reported even when the action is also unknown. Both directions share one failure helper, and the
 * entry point sends and frees the answer at its end.
 */
#include "../drivers/tc_zgat_drv.h"
#include "../engine/tc_handlers.h"

enum { TC_ZGAT_ACTION_READ = 0, TC_ZGAT_ACTION_WRITE = 1 };

static void driverFailure(TC_RSP_BUILDER_T* b, int err, uint32_t status) {
    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_ZGAT_get_error_string,
                                    "Failure reported by driver, err = %d, status = %d", err,
                                    static_cast<int>(status));
}

void TC_ZGAT_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 3, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        uint16_t index = TC_CMD_REQ_get_u16(req);
        if (index >= TC_ZGAT_ITEM_COUNT) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid item in RUKD req: 0x%x ", index);
        } else if (action == TC_ZGAT_ACTION_READ) {
            // The driver is given no buffer size, so this array has to hold the longest item it
            // can return.
            uint8_t data[TC_ZGAT_READ_DATA_MAX];
            uint16_t length = 0;
            // A non-zero start makes an untouched status a failure. Reads start at 2 and writes at
            // 3, so the error text then differs between them.
            uint32_t status = 2;
            int err = TC_CMN_DRV_ZGAT_read(index, data, &length, &status);
            if (err != 0 || status != 0) {
                driverFailure(b, err, status);
            } else {
                // Two length bytes precede the item, so 16 bytes of data make an 18-byte answer.
                TC_RSP_BUILDER_alloc_data(b, 2u + length);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                TC_RSP_BUILDER_put_u16(b, length);
                TC_RSP_BUILDER_put_bytes(b, data, length);
            }
        } else if (action == TC_ZGAT_ACTION_WRITE) {
            // Action, index and length take 5 bytes; the data itself is checked against the
            // remaining bytes next.
            if (TC_CMD_REQ_check_min_length(req, 5, b)) {
                uint16_t length = TC_CMD_REQ_get_u16(req);
                if (TC_CMD_REQ_check_remaining(req, length, b)) {
                    uint32_t status = 3;
                    // The driver reads directly from the request, so this call has to finish
                    // before the request is freed.
                    int err = TC_CMN_DRV_ZGAT_write(index, TC_CMD_REQ_get_cursor_ptr(req), length, &status);
                    if (err != 0 || status != 0) {
                        driverFailure(b, err, status);
                    } else {
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    }
                }
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action in RUKD req: %d ", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
