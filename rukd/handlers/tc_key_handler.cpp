// KEY_PRESS, KEY_SEQUENCE and FAST_KEY: key injection and the keys an operator presses.
#include <cstdlib>

#include "../drivers/tc_key_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

// Writes the two-byte answer 1, code and raises the fail flag, but leaves the result to the
// caller. Both handlers using it then set success: the command itself ran, and the flag and first
// byte tell that the key was refused. The caller must have allocated the 2 data bytes before.
static void answerInvalid(TC_RSP_BUILDER_T* b, uint8_t code) {
    TC_LOG_ERROR("Invalid scan code : %d ", code);
    TC_RSP_BUILDER_put_u8(b, 1);
    TC_RSP_BUILDER_put_u8(b, code);
    TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
}

void TC_KEY_PRESS_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_length(req, 2, b)) {
        // The top bit of the first byte picks press or release and its other bits are ignored:
        // 0x80 0x05 presses code 5, 0x00 0x05 releases it.
        bool press = TC_CMD_REQ_get_u8(req) & 0x80;
        uint8_t code = TC_CMD_REQ_get_u8(req);
        int status = 0;
        int err = press ? TC_CMN_DRV_KEY_press(code, &status) : TC_CMN_DRV_KEY_release(code, &status);
        // Two bytes cover the longest answer, 1 and the code; an accepted key uses just one, a 0.
        TC_RSP_BUILDER_alloc_data(b, 2);
        if (err != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                            "Failed to add key event %d. Driver Error = %d", code, err);
        } else if (status == 1) {
            answerInvalid(b, code);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        } else if (status != 0) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                            "Failed to add key event %d. Driver response: %d.", code, status);
        } else {
            TC_RSP_BUILDER_put_u8(b, 0);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

// One key of a sequence: 0 done, 1 answered invalid, -1 a driver error answered.
static int sequenceKey(TC_RSP_BUILDER_T* b, uint8_t code) {
    // Presses and then releases the key, and stops at the first step that fails. The builder must
    // already have its 2 data bytes, and after a nonzero return it holds the answer, so the caller
    // may add no more data.
    int status = 0;
    int err = TC_CMN_DRV_KEY_press(code, &status);
    // Status 1, an invalid code, is let through here because it gets a data answer below rather
    // than a driver error.
    if (err != 0 || (status != 0 && status != 1)) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                        "Failed to add Key Press event %d Driver Error = %d", code, err);
        return -1;
    }
    if (status == 1) {
        answerInvalid(b, code);
        return 1;
    }
    // Runs only once the press gave status 0; the same variable then takes the release's own
    // status.
    err = TC_CMN_DRV_KEY_release(code, &status);
    if (err != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                        "Failed to add KeyUp event %d Driver Error = %d", code, err);
        return -1;
    }
    if (status == 1) {
        answerInvalid(b, code);
        return 1;
    }
    if (status != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                        "Failed to add Key Press event %d Driver Error = %d", code, err);
        return -1;
    }
    return 0;
}

// Each payload byte is one key code, with no count or action in front. Keys go to the driver one
// at a time as they are read, so those before a failing one stay injected.
void TC_KEY_SEQUENCE_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        // The whole length counts: taken as 8 bits, 256 codes would pass as none.
        uint32_t count = TC_CMD_REQ_get_payload_length(req);
        TC_RSP_BUILDER_alloc_data(b, 2);
        // Checked before the first key, so a sequence that is too long injects nothing. Its answer
        // is the single byte 3 with the fail flag, under a success result.
        if (count > TC_KEY_SEQUENCE_MAX) {
            TC_LOG_ERROR("Too many key codes : %d ", static_cast<int>(count));
            TC_RSP_BUILDER_put_u8(b, 3);
            TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        } else {
            int r = 0;
            // Ends at the first nonzero return. With codes 4, 5, 6 and 5 refused, 4 is pressed and
            // released, the answer is 1, 5, and 6 is never tried.
            for (uint32_t i = 0; i < count && r == 0; ++i) r = sequenceKey(b, TC_CMD_REQ_get_u8(req));
            // The 0 is written only when all keys went through, since a refused key has already
            // written its own bytes. On -1 the driver error has to stand, so no result is set over
            // it.
            if (r == 0) TC_RSP_BUILDER_put_u8(b, 0);
            if (r >= 0) TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}

void TC_FAST_KEY_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // An empty payload counts as action 0, so a request without data reads the last key. There is
    // no length check; bytes after the action are ignored.
    uint8_t action = TC_CMD_REQ_get_payload_length(req) >= 1 ? TC_CMD_REQ_get_u8(req) : 0;
    int status = 0, err = 0;
    switch (action) {
        case 0: {
            uint8_t code = 0, state = 0;
            err = TC_CMN_DRV_KEY_get_last_key(&code, &state, &status);
            TC_RSP_BUILDER_alloc_data(b, 2);
            if (err != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                                "Unable to get the last key event from driver: %d ", err);
            } else if (state == TC_KEY_STATE_NONE && status == 0) {
                // No key event to report: 0xFF takes the place of both code and state. This test
                // comes before the general status 0 case, which would otherwise send the untouched
                // code and state.
                TC_RSP_BUILDER_put_u8(b, 0xFF);
                TC_RSP_BUILDER_put_u8(b, 0xFF);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            } else if (status == 0) {
                TC_RSP_BUILDER_put_u8(b, code);
                TC_RSP_BUILDER_put_u8(b, state);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            } else if (status == 1) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                                "Invalid logical key code: %d ", code);
            } else if (status == 2) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                                "Could not get last key in fast key mode");
            } else {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                                "Unable to get the last key event from driver: %d ", status);
            }
            break;
        }
        case 1:
            err = TC_CMN_DRV_KEY_start_fast_key(&status);
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                                "Unable to start fast key from driver: %d, status: %d", err, status);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
            break;
        case 2: {
            // Freed at the end of this case on both the driver error and the success path; leaving
            // early below is fine only because nothing was allocated.
            uint16_t* keys = static_cast<uint16_t*>(malloc(TC_KEY_FAST_READ_MAX * sizeof(uint16_t)));
            if (!keys) {
                TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Failed to allocate memory");
                break;
            }
            uint32_t count = 0;
            err = TC_CMN_DRV_KEY_read_fast_keys(keys, TC_KEY_FAST_READ_MAX, &count, &status);
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                                "Unable to get fast key from driver: %d, status: %d", err, status);
            } else {
                // The size is known only after the read: a 1, a 16-bit count and two bytes per
                // key. Two keys make 3 + 2 * 2 = 7 bytes, and no keys still give a valid answer of
                // 3.
                TC_RSP_BUILDER_alloc_data(b, 3 + count * 2);
                TC_RSP_BUILDER_put_u8(b, 1);
                TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(count));
                for (uint32_t i = 0; i < count; ++i) {
                    // Each entry goes out low byte first: 0x0105 is sent as 0x05, 0x01.
                    TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(keys[i]));
                    TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(keys[i] >> 8));
                }
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
            free(keys);
            break;
        }
        case 3:
            err = TC_CMN_DRV_KEY_stop_fast_key(&status);
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_KEY_get_error_string,
                                                "Unable to stop fast key from driver: %d, status: %d", err, status);
            } else {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            }
            break;
        default:
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter: %d", action);
            break;
    }
    // Every action ends here, unknown ones and a failed allocation included, so the request is
    // answered whenever a builder could be made.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
