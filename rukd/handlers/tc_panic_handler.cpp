// PANIC: counts, descriptors and byte ranges of the crash records, and their erase.
#include <stdlib.h>
#include <string.h>

#include "../drivers/tc_panic_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

namespace {

// Values of the two-byte selector at the start of the payload; the fields after it are read by the
// function for that command.
enum { CMD_STATUS = 0, CMD_DESCRIPTOR = 1, CMD_DATA = 2, CMD_ERASE = 3 };

// True when the driver ran; otherwise the answer is set.
bool TC_PANIC_check_return(int ret, TC_RSP_BUILDER_T* b) {
    // A return of 0 just says that the call went through. The driver's separate status still has
    // to pass TC_PANIC_check_status before any output is used.
    if (ret == 0) return true;
    TC_CMN_DRV_ERR_STR_GETTER_T g = TC_CMN_DRV_PANIC_get_error_string;
    if (ret == 1) TC_RSP_BUILDER_set_driver_error(b, TC_RES_INVALID_PARAM, g, "Invalid parameter");
    else if (ret == 2) TC_RSP_BUILDER_set_driver_error(b, TC_RES_ALLOC_FAILED, g, "Allocate memory failed");
    else if (ret == 5) TC_RSP_BUILDER_set_driver_error(b, TC_RES_TIMEOUT, g, "Timed out waiting for completion");
    else TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "Failed to get result, error=%d", ret);
    return false;
}

// Second half of the check: true for status 0, otherwise false with the error already in the
// builder, so callers simply return.
bool TC_PANIC_check_status(uint32_t status, TC_RSP_BUILDER_T* b) {
    if (status == 0) return true;
    TC_CMN_DRV_ERR_STR_GETTER_T g = TC_CMN_DRV_PANIC_get_error_string;
    const char* t = nullptr;
    switch (status) {
        case 1: t = "Panic type is invalid"; break;
        case 2: t = "Buffer size is to short"; break;
        case 3: t = "Buffer size is invalid"; break;
        case 4: t = "Panic ID is invalid"; break;
        case 5: t = "Impossible to erase"; break;
    }
    // Statuses 1 to 5 have a text of their own; for any other value t stays null and the number is
    // reported instead.
    if (t) TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "%s", t);
    else TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, g, "Unknown status, status=%d", static_cast<int>(status));
    return false;
}

// Collects the counts for types 0 to 5 before it writes anything, so a failure half way leaves no
// partial list in the answer.
void status(TC_RSP_BUILDER_T* b) {
    uint32_t counts[6] = {0};
    for (uint32_t type = 0; type <= 5; ++type) {
        uint32_t st = 0;
        int ret = TC_CMN_DRV_PANIC_get_panic_status(type, &counts[type], &st);
        if (!TC_PANIC_check_return(ret, b)) return;
        // This has to come before the general status check, which reports nonzero statuses as
        // errors. An unsupported type is counted as 0 and the loop goes on.
        if (st == TC_PANIC_STATUS_UNSUPPORTED) {
            TC_LOG_INFO("RUKD: PANIC cmd handler : Get Panic Status, unsupported panic type %d", static_cast<int>(type));
            counts[type] = 0;
            continue;
        }
        if (!TC_PANIC_check_status(st, b)) return;
    }
    uint32_t total = 0;
    for (uint32_t c : counts) total += c;
    // The largest answer is a 2-byte total plus six pairs of 2-byte type and 2-byte count, 26
    // bytes.
    TC_RSP_BUILDER_alloc_data(b, 2 + 6 * 4);
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(total));
    for (uint16_t type = 0; type <= 5; ++type) {
        // Types without records are left out. Counts of 2, 0, 1, 0, 0, 0 give total 3 and the
        // pairs (0, 2) and (2, 1), which is 10 bytes.
        if (!counts[type]) continue;
        TC_RSP_BUILDER_put_u16(b, type);
        TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(counts[type]));
    }
}

void TC_PANIC_get_descriptor(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) return;
    uint16_t type = TC_CMD_REQ_get_u16(req), id = TC_CMD_REQ_get_u16(req);
    uint32_t kind = 0, size = 0, st = 0;
    char path[TC_PANIC_PATH_MAX];
    int ret = TC_CMN_DRV_PANIC_get_panic_descriptor(type, id, &kind, &size, path, sizeof path, &st);
    // The return value is checked first; the outputs are meaningful only when both checks pass.
    if (!TC_PANIC_check_return(ret, b) || !TC_PANIC_check_status(st, b)) return;
    // The path is sent just for kind 1; for other kinds path is not read and the answer stays at 6
    // bytes, 2 for the kind and 4 for the size.
    size_t pl = kind == 1 ? strlen(path) : 0;
    TC_RSP_BUILDER_alloc_data(b, static_cast<uint32_t>(6 + pl));
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(kind));
    TC_RSP_BUILDER_put_u32(b, size);
    if (pl) TC_RSP_BUILDER_put_bytes(b, path, static_cast<uint32_t>(pl));
}

void data(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 12, b)) return;
    uint16_t type = TC_CMD_REQ_get_u16(req), id = TC_CMD_REQ_get_u16(req);
    uint32_t offset = TC_CMD_REQ_get_u32(req), size = TC_CMD_REQ_get_u32(req);
    // The answer carries five bytes before the data and may not exceed the response limit.
    uint8_t* buf = size <= TC_SETTINGS_max_payload() - 5 ? static_cast<uint8_t*>(malloc(size ? size : 1)) : nullptr;
    // A null buffer stands for two cases with the same answer: a size above the limit and a failed
    // malloc. Size 0 allocates one byte because malloc(0) may return null and would look like a
    // failure.
    if (!buf) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Allocate memory failed");
        return;
    }
    uint32_t length = 0, st = 0;
    int ret = TC_CMN_DRV_PANIC_get_panic_data(type, id, offset, size, &length, buf, &st);
    if (TC_PANIC_check_return(ret, b) && TC_PANIC_check_status(st, b)) {
        TC_RSP_BUILDER_alloc_data(b, 5 + length);
        TC_RSP_BUILDER_put_u8(b, 0);
        TC_RSP_BUILDER_put_u32(b, length);
        TC_RSP_BUILDER_put_bytes(b, buf, length);
    }
    // Success and failed driver checks both come through here, so the buffer is freed once on
    // either path.
    free(buf);
}

void erase(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) return;
    uint16_t type = TC_CMD_REQ_get_u16(req);
    uint32_t st = 0;
    int ret = TC_CMN_DRV_PANIC_erase_panic(type, &st);
    // The && reads the status only if the call itself returned 0. The result can be dropped
    // because a failing check has already written its error, and otherwise the success set by the
    // handler stands.
    TC_PANIC_check_return(ret, b) && TC_PANIC_check_status(st, b);
}

}  // namespace

void TC_PANIC_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    TC_LOG_INFO("In TC_PANIC_handler_main begin to parse Request");
    // Set before dispatch because the command functions report failures but leave success to this
    // line; an erase has nothing else to answer.
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 2, b)) {
        uint16_t cmd = TC_CMD_REQ_get_u16(req);
        TC_LOG_INFO("Panic Command type = 0x%04x", cmd);
        switch (cmd) {
            case CMD_STATUS: status(b); break;
            case CMD_DESCRIPTOR: TC_PANIC_get_descriptor(req, b); break;
            case CMD_DATA: data(req, b); break;
            case CMD_ERASE: erase(req, b); break;
            default: TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Unknown panic type %d=", cmd); break;
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
