/*
 * Reads and writes named driver properties on request. The main handler takes the action byte and
 * hands the same request cursor and answer builder to propertyGet or propertySet, which read what
 * is left. Those two only fill the builder; sending and freeing it is left to the main handler, so
 * an early return in either still leads to an answer.
 */
#include <cstdlib>
#include <cstring>

#include "../drivers/tc_property_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

static void propertyGet(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    // One name character plus its terminator is the least accepted, which also keeps n above zero
    // for the name[n - 1] test.
    if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return;
    uint32_t n = TC_CMD_REQ_get_remaining(req);
    char* name = static_cast<char*>(malloc(n));
    if (!name) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Allocate %d bytes for generic buffer failed",
                                 static_cast<int>(n));
        return;
    }
    TC_CMD_REQ_get_bytes(req, name, n);
    if (name[n - 1] != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Property name not NULL-terminated");
        free(name);
        return;
    }
    char* value = nullptr;
    // Starts at 1 so that a driver call that leaves it unwritten counts as a failure.
    int status = 1;
    int err = TC_CMN_DRV_PROPERTY_get(name, &value, &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PROPERTY_get_error_string,
                                        "Failed to get property %s, err = %d, status = %d", name, err, status);
    } else {
        uint16_t len = static_cast<uint16_t>(strlen(value));
        // A 16-bit length goes before the text, and the terminator is not sent: "abc" takes 5
        // bytes.
        TC_RSP_BUILDER_alloc_data(b, len + 2u);
        TC_RSP_BUILDER_put_u16(b, len);
        TC_RSP_BUILDER_put_bytes(b, value, len);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
    // The driver hands value over as heap memory to be freed here; it may still be null after a
    // failure, which free accepts.
    free(value);
    free(name);
}

static void propertySet(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t n = TC_CMD_REQ_get_u8(req);
    // Beyond the name there must be at least two bytes, so vn cannot be zero when value[vn - 1] is
    // read.
    if (!TC_CMD_REQ_check_min_remaining(req, n + 2u, b)) return;
    // n comes from one byte, so 255 characters and the added terminator fit.
    char name[256 + 1];
    TC_CMD_REQ_get_bytes(req, name, n);
    name[n] = 0;
    uint32_t vn = TC_CMD_REQ_get_remaining(req);
    const char* value = reinterpret_cast<const char*>(TC_CMD_REQ_get_cursor_ptr(req));
    if (value[vn - 1] != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Property value not NULL-terminated");
        return;
    }
    int status = 1;
    int err = TC_CMN_DRV_PROPERTY_set(name, value, &status);
    if (err != 0 || status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PROPERTY_get_error_string,
                                        "Failed to set property %s to value %s, err = %d, status = %d", name, value,
                                        err, status);
    } else {
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    }
}

void TC_PROPERTY_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action == 0) {
            propertyGet(req, b);
        } else if (action == 1) {
            propertySet(req, b);
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action 0x%02x", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
