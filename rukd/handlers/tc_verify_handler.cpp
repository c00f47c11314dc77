// VERIFY: the helper finds files by pattern, hands over their SHA-1 list and verifies user data.
#include <stdlib.h>
#include <string.h>

#include "../drivers/tc_cmn_drv.h"
#include "../drivers/tc_rukdhelp.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

// These numbers select the command in the helper, which must use the same ones.
#define RUKDHELP_CMD_VERIFY_FIND 0
#define RUKDHELP_CMD_VERIFY_QUERY 1
#define RUKDHELP_CMD_VERIFY_FETCH 2
#define RUKDHELP_CMD_VERIFY_USER_DATA 3
// Includes the terminating null, so a pattern has at most 255 characters.
#define TC_VERIFY_PATTERN_MAX 256

namespace {

// Shared by the helper exchanges below. Text left here by one stays until it is fetched, so each
// failure path must either report it or drop it.
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Answers that carry no helper text still empty the slot, so it cannot prefix a later one.
void failWithoutText(TC_RSP_BUILDER_T* b, const char* text) {
    char drop[TC_RSP_ERROR_MAX];
    TC_CMN_DRV_ERR_STR_get(sizeof drop, drop, &gSlot);
    // The text goes through %s so that a percent sign in it is not taken as a format.
    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "%s", text);
}

}  // namespace

// Binds the slot to the getter form that TC_RSP_BUILDER_set_driver_error takes.
int TC_VERIFY_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot); }

// Returns the number of files found, or -1 if the exchange failed or the helper gave a negative
// count. The slot is left as it is, so the caller can report its text.
int TC_VERIFY_find_files(const char* pattern) {
    TC_LOG_INFO("verify content start pattern: %s", pattern);
    // The helper gets the full 256 bytes whatever the pattern's length. Zero filling and copying
    // at most 255 characters keep the field terminated; a longer pattern is cut.
    char field[TC_VERIFY_PATTERN_MAX] = {0};
    strncpy(field, pattern, sizeof field - 1);
    int32_t count = -1;
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_VERIFY_FIND, field, sizeof field, &count, sizeof count, &gSlot)) {
        return -1;
    }
    TC_LOG_INFO("verify content start returned count=%d", count);
    return count < 0 ? -1 : count;
}

void TC_VERIFY_CONTENT_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("VERIFY opcode = %d", action);
        if (action == 0) {
            uint32_t n = TC_CMD_REQ_get_remaining(req);
            const char* p = reinterpret_cast<const char*>(TC_CMD_REQ_get_cursor_ptr(req));
            // Zero must be ruled out first, as the terminator test further down looks at p[n - 1].
            // The pattern is used in place in the request and needs its own null.
            if (n == 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "input pattern must be specified");
            } else if (n > TC_VERIFY_PATTERN_MAX) {
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Too long string for pattern matching, max is %d",
                                         TC_VERIFY_PATTERN_MAX);
            } else if (p[n - 1] != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "input pattern must be null terminated");
            } else {
                int count = TC_VERIFY_find_files(p);
                if (count < 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_VERIFY_get_error_string,
                                                    "Failed to scan pattern: %s", p);
                } else {
                    TC_LOG_INFO("%d files found", count);
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    TC_RSP_BUILDER_alloc_data(b, 4);
                    TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(count));
                }
            }
        } else if (action == 1) {
            // One action byte and a four-byte number, with nothing behind them.
            if (TC_CMD_REQ_check_length(req, 5, b)) {
                uint32_t num = TC_CMD_REQ_get_u32(req);
                TC_LOG_INFO("verify content query num: %d", num);
                int32_t answer[2] = {-1, -1};
                bool ok = TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_VERIFY_QUERY, &num, sizeof num, answer,
                                                         sizeof answer, &gSlot) != 0;
                // Both values are signed and are tested for being negative before size is cast.
                // With a maximum payload of 1000 bytes the largest size accepted is 996.
                int32_t count = answer[0], size = answer[1];
                if (ok) TC_LOG_INFO("verify content query returned count=%d, buf_size=%d", count, size);
                // The list must fit one answer behind its count.
                if (!ok || count < 0 || size < 0 || static_cast<uint32_t>(size) > TC_SETTINGS_max_payload() - 4) {
                    failWithoutText(b, "Failed to query SHA1 list");
                } else {
                    // Room for count and list is taken in one step because the helper's data is
                    // received straight into the answer behind the count.
                    TC_RSP_BUILDER_alloc_data(b, static_cast<uint32_t>(size) + 4);
                    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                    TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(count));
                    // With a count of 0 the four count bytes are the whole answer. The error test
                    // keeps the fetch from writing into the buffer if building the answer has
                    // already failed.
                    if (count != 0 && !TC_RSP_BUILDER_has_error(b)) {
                        uint32_t sz = static_cast<uint32_t>(size);
                        TC_LOG_INFO("verify content fetch size: %d", size);
                        if (TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_VERIFY_FETCH, &sz, sizeof sz, b->data + 4, sz,
                                                           &gSlot)) {
                            // The fetch bypassed the put functions, so the length is set by hand:
                            // a list of 40 bytes gives 44.
                            b->length = 4 + sz;
                            TC_LOG_INFO("verify content successfully fetched data");
                        } else {
                            // The count is already in the answer and must go before the error is
                            // set.
                            TC_RSP_BUILDER_clear_data(b);
                            failWithoutText(b, "Failed to fetch SHA1 list");
                        }
                    }
                }
            }
        } else if (action == 2) {
            uint8_t r = 0;
            // Sends no payload and expects one byte, which is passed on unchanged. An exchange
            // that works is a success whatever that byte says.
            if (TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_VERIFY_USER_DATA, nullptr, 0, &r, 1, &gSlot)) {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_put_u8(b, r);
            } else {
                failWithoutText(b, "Failed to verify user data");
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter in RUKD req : %d ", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
