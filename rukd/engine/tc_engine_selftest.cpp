/*
 * Answers two diagnostic requests: one echoes its whole payload, the other runs one of six actions
 * chosen by the payload's first 32-bit word. Both fill a response builder from the request's read
 * cursor, send it and free it, and neither frees the request. In the action handler a failed check
 * leaves its error in the builder and breaks out of the switch, so the single send at the end
 * carries success and failure alike. Action 1 is the exception that also sends from inside its
 * branch.
 */
#include <time.h>

#include <cerrno>

#include "../util/tc_util_local_rukd.h"
#include "tc_aux.h"
#include "tc_dispatch.h"
#include "tc_handlers.h"
#include "tc_log.h"

void TC_ECHO_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    uint32_t n = TC_CMD_REQ_get_payload_length(req);
    TC_RSP_BUILDER_alloc_data(b, n);
    TC_RSP_BUILDER_put_bytes(b, TC_CMD_REQ_get_cursor_ptr(req), n);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

static void sleepMs(uint32_t ms) {
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still to go back into ts, so a sleep cut short by a signal resumes
    // for the rest instead of starting over. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void TC_ENGINE_TEST_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 4, b)) {
        uint32_t action = TC_CMD_REQ_get_u32(req);
        TC_LOG_INFO("Action = %d", action);
        switch (action) {
            case 0: {
                uint32_t n = TC_CMD_REQ_get_remaining(req);
                TC_RSP_BUILDER_alloc_data(b, n);
                TC_RSP_BUILDER_put_bytes(b, TC_CMD_REQ_get_cursor_ptr(req), n);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            }
            case 1: {
                if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) break;
                TC_RSP_BUILDER_alloc_data(b, 6);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                // The plain success answer goes out before any data is put in; the six bytes
                // allocated above are for the unsolicited frames that follow from the same
                // builder.
                TC_RSP_BUILDER_send(b, req);
                uint16_t count = TC_CMD_REQ_get_u16(req);
                TC_RSP_BUILDER_put_u16(b, 0);
                TC_RSP_BUILDER_put_u32(b, 0xDEADBEEF);
                TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_UNSOL);
                TC_LOG_INFO("Sending %d unsolicited responses", count);
                for (uint32_t i = 0; i < count; ++i) {
                    // Only the counter in the first two bytes changes from frame to frame; the
                    // four bytes after it stay as they were put.
                    TC_RSP_BUILDER_patch_u16(b, 0, static_cast<uint16_t>(i));
                    // The last frame is left to the send after the switch. With a count of 3,
                    // frames 0 and 1 go out here and frame 2 there.
                    if (i + 1 < count) TC_RSP_BUILDER_send(b, req);
                }
                break;
            }
            case 2: {
                if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) break;
                uint32_t ms = TC_CMD_REQ_get_u32(req);
                // Past the opcode's time-out the answer is the dispatcher's time-out, whichever of the
                // two threads gets there first; sleeping on would only leave this thread behind.
                const TC_ENGINE_HANDLER_ENTRY_T* e = TC_ENGINE_find_handler(req->header.opcode);
                // An opcode without a table entry has no time-out to compare with, so it sleeps
                // for the full time asked.
                if (e && ms > e->timeout_ms) {
                    sleepMs(e->timeout_ms + 100);
                    TC_RSP_BUILDER_set_error(b, TC_RES_TIMEOUT, "Handler thread timed out, time out = %d seconds",
                                             static_cast<int>(e->timeout_ms / 1000));
                    break;
                }
                sleepMs(ms);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            }
            case 3: {
                uint32_t n = TC_CMD_REQ_get_remaining(req);
                TC_RSP_BUILDER_alloc_data(b, n);
                uint32_t pos = TC_RSP_BUILDER_put_bytes(b, TC_CMD_REQ_get_cursor_ptr(req), n);
                // pos is where the copied bytes start in the response, so the echo test gets that
                // copy and not the request's payload.
                if (TC_UTIL_LOCAL_RUKD_loop_echo(b->data ? b->data + pos : nullptr, n, 1000, 0) != 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "client loop echo test failed");
                } else {
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                }
                break;
            }
            case 4: {
                if (!TC_CMD_REQ_check_min_remaining(req, 4, b)) break;
                uint32_t size = TC_CMD_REQ_get_u32(req);
                TC_RSP_BUILDER_alloc_data(b, size);
                // The size comes from the request, so a failed allocation has to end the action
                // before the fill loop starts. The pattern repeats every 256 bytes: a size of 300
                // gives 0 to 255, then 0 to 43.
                if (TC_RSP_BUILDER_has_error(b)) break;
                for (uint32_t i = 0; i < size; ++i) TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(i & 0xFF));
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                break;
            }
            case 5: {
                if (!TC_CMD_REQ_check_min_remaining(req, 2, b)) break;
                uint8_t aux = TC_CMD_REQ_get_u8(req);
                uint8_t enable = TC_CMD_REQ_get_u8(req);
                if (enable > 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid enable parameter %d", enable);
                    break;
                }
                // Only a return of exactly 1 counts as success.
                TC_RSP_BUILDER_set_result(b, TC_AUX_set_enable(aux, enable) == 1 ? TC_RES_SUCCESS : TC_RES_FAILED);
                break;
            }
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter: 0x%08x", action);
                break;
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
