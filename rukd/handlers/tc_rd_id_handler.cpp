/*
 * Reads and writes typed id data through the driver. A read request carries the action and a type;
 * a write request carries the action, a type, a length and that many bytes. The checks run from
 * the outside in, each one guarding the reads or the driver call that follow it, and all paths
 * meet at the single send and free.
 */
#include "../drivers/tc_rd_id_drv.h"
#include "../engine/tc_handlers.h"

#define TC_RD_ID_BUFFER_SIZE 20

enum { TC_RD_ID_ACTION_READ = 0, TC_RD_ID_ACTION_WRITE = 1 };

void TC_RD_ID_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action == TC_RD_ID_ACTION_READ) {
            if (TC_CMD_REQ_check_remaining(req, 1, b)) {
                uint8_t type = TC_CMD_REQ_get_u8(req);
                // Reading accepts a range of types up to the maximum, while writing further down
                // accepts just one.
                if (type > TC_RD_ID_TYPE_MAX) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid type, %d", type);
                } else {
                    uint8_t data[TC_RD_ID_BUFFER_SIZE] = {0};
                    // Goes in as the room in data, 20 bytes, and after the call is taken as the
                    // number of bytes to send back.
                    uint8_t size = sizeof data;
                    uint32_t status = 1;
                    int err = TC_CMN_DRV_RD_ID_read(type, data, &size, &status);
                    if (err != 0 || status != 0) {
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RD_ID_get_error_string,
                                                        "Failed to read type %d, err = %d, status = %d", type, err,
                                                        static_cast<int>(status));
                    } else {
                        // One byte for the size and then the data: 8 bytes read give an answer of
                        // 9.
                        TC_RSP_BUILDER_alloc_data(b, 1u + size);
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                        TC_RSP_BUILDER_put_u8(b, size);
                        TC_RSP_BUILDER_put_bytes(b, data, size);
                    }
                }
            }
        } else if (action == TC_RD_ID_ACTION_WRITE) {
            // Covers just the type and length bytes; the data is measured against length once
            // length is known.
            if (TC_CMD_REQ_check_min_remaining(req, 2, b)) {
                uint8_t type = TC_CMD_REQ_get_u8(req);
                uint8_t length = TC_CMD_REQ_get_u8(req);
                if (type != TC_RD_ID_TYPE_WRITE) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid type, %d", type);
                } else if (length > TC_RD_ID_BUFFER_SIZE) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Write size too bigger");
                } else if (TC_CMD_REQ_check_remaining(req, length, b)) {
                    uint32_t status = 1;
                    // The remaining bytes have been matched to length, so the driver can read them
                    // straight from the request. A length of 0 with nothing after it also gets
                    // here.
                    int err = TC_CMN_DRV_RD_ID_write(type, TC_CMD_REQ_get_cursor_ptr(req), length, &status);
                    if (err != 0 || status != 0) {
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RD_ID_get_error_string,
                                                        "Failed to write type %d, err = %d, status = %d", type, err,
                                                        static_cast<int>(status));
                    } else {
                        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    }
                }
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action 0x%02x", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
