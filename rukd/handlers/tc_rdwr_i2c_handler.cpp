/*
 * Passes read, write and combined write-read transfers to an I2C bus. A request starts with the
 * bus and the action, followed by a 16-bit device address and a 16-bit size or length. The outcome
 * is judged by the status the driver writes, which TC_RDWR_I2C_check_status turns into an error
 * answer or leaves for the caller to answer as a success. Buffers belong to the main handler and
 * live until the answer has been sent.
 */
#include <cstdlib>
#include <cstring>

#include "../drivers/tc_rdwr_i2c_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Value 2 is not assigned, so a request with action 2 ends in the unknown action error.
enum { TC_RDWR_I2C_READ = 0, TC_RDWR_I2C_WRITE = 1, TC_RDWR_I2C_WRITE_READ = 3 };

// Maps the driver's status to the answer; 1 when the command failed.
static int TC_RDWR_I2C_check_status(int status, TC_RSP_BUILDER_T* b) {
    if (status == TC_RDWR_I2C_STATUS_OK) return 0;
    if (status == TC_RDWR_I2C_STATUS_INVALID_BUS) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RDWR_I2C_get_error_string, "Invalid Bus");
    } else {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_RDWR_I2C_get_error_string,
                                        "Failed Status %d", status);
    }
    return 1;
}

static void answerBytes(TC_RSP_BUILDER_T* b, const uint8_t* data, uint16_t size) {
    // Two bytes of size go before the data. The sum is wider than 16 bits, so a size of 65535
    // gives 65537 and does not wrap.
    TC_RSP_BUILDER_alloc_data(b, 2u + size);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u16(b, size);
    TC_RSP_BUILDER_put_bytes(b, data, size);
}

void TC_RDWR_I2C_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Declared outside the switch and null at first, so the frees at the end fit every path,
    // including a break before any allocation.
    uint8_t* rbuf = nullptr;
    uint8_t* wbuf = nullptr;
    int status = TC_RDWR_I2C_STATUS_OK;
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        int bus = TC_CMD_REQ_get_u8(req);
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("bus type = 0x%02x", bus);
        TC_LOG_INFO("action type = 0x%02x", action);
        switch (action) {
            case TC_RDWR_I2C_READ:
                if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) break;
                {
                    uint16_t address = TC_CMD_REQ_get_u16(req);
                    uint16_t size = TC_CMD_REQ_get_u16(req);
                    rbuf = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(size, b));
                    if (!rbuf) break;
                    TC_CMN_DRV_RDWR_I2C_read(bus, address, size, rbuf, &status);
                    if (!TC_RDWR_I2C_check_status(status, b)) answerBytes(b, rbuf, size);
                }
                break;
            case TC_RDWR_I2C_WRITE:
                if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) break;
                {
                    uint16_t address = TC_CMD_REQ_get_u16(req);
                    uint16_t length = TC_CMD_REQ_get_u16(req);
                    // The length field comes from the request, so it is compared with the bytes
                    // present before the driver is pointed at them.
                    if (!TC_CMD_REQ_check_min_remaining(req, length, b)) break;
                    TC_CMN_DRV_RDWR_I2C_write(bus, address, length, TC_CMD_REQ_get_cursor_ptr(req), &status);
                    if (!TC_RDWR_I2C_check_status(status, b)) TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
                break;
            case TC_RDWR_I2C_WRITE_READ:
                if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) break;
                {
                    uint16_t address = TC_CMD_REQ_get_u16(req);
                    uint16_t length = TC_CMD_REQ_get_u16(req);
                    TC_LOG_INFO("device address = 0x%02x", address);
                    TC_LOG_INFO("write_length = 0x%02x", length);
                    if (!TC_CMD_REQ_check_min_remaining(req, length, b)) break;
                    wbuf = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(length, b));
                    if (!wbuf) break;
                    TC_CMD_REQ_get_bytes(req, wbuf, length);
                    // The read size follows the written bytes, so exactly two bytes must be left
                    // once those are consumed. Writing 3 bytes takes a payload of 11: 2 for bus
                    // and action, 4 for address and length, 3 of data and 2 for the read size.
                    if (!TC_CMD_REQ_check_remaining(req, 2, b)) break;
                    uint16_t size = TC_CMD_REQ_get_u16(req);
                    rbuf = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(size, b));
                    if (!rbuf) break;
                    TC_CMN_DRV_RDWR_I2C_write_read(bus, address, length, wbuf, size, rbuf, &status);
                    if (!TC_RDWR_I2C_check_status(status, b)) answerBytes(b, rbuf, size);
                }
                break;
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Unknown action type %d", action);
                break;
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
    free(rbuf);
    free(wbuf);
}
