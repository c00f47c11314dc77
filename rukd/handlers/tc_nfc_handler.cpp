/*
 * Runs NFC controller commands: mode switching, reset, self tests, frame exchange and firmware
 * check or download. The handler presets a success result, takes the driver's area lock and reads
 * the stored mode before it picks a branch. Commands that talk to the controller for testing are
 * refused unless that mode is the test mode, so a caller has to switch modes first. Branches then
 * replace the preset result on failure or add data to it on success. The lock is released before
 * the answer is sent.
 */
#include <mutex>

#include "../drivers/tc_cmn_drv.h"
#include "../drivers/tc_nfc_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

namespace {

enum {
    NFC_ENABLE_MODE = 0,
    NFC_RESET = 1,
    NFC_SELF_TEST = 2,
    NFC_SEND_REQUEST = 3,
    NFC_READ_RESPONSE = 4,
    NFC_FIRMWARE_CHECK = 5,
    NFC_FIRMWARE_DOWNLOAD = 6,
    NFC_TRANSCEIVE = 7,
};

// Runs one self test and turns its outcome into an answer. It sets no success result itself and
// relies on the one the handler put in the builder beforehand.
void selfTest(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    if (!TC_CMD_REQ_check_min_length(req, 2, b)) return;
    uint8_t type = TC_CMD_REQ_get_u8(req);
    if (type > 3) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid self test, %x", type);
        return;
    }
    uint8_t input[8];
    uint8_t inputLength = 0;
    // The antenna test alone takes parameters: 0, 4 or 8 bytes, which also keeps the copy within
    // the 8-byte input buffer. For other types inputLength stays 0 and input is left unfilled.
    if (type == TC_NFC_SELF_TEST_ANTENNA) {
        uint32_t more = TC_CMD_REQ_get_remaining(req);
        if (more != 0 && more != 4 && more != 8) {
            // The expected count is picked so that it differs from what is there: 2 bytes are
            // measured against 4, while 6 or 10 are measured against 8.
            TC_CMD_REQ_check_remaining(req, more < 4 ? 4 : 8, b);  // the length error
            return;
        }
        inputLength = static_cast<uint8_t>(more);
        TC_CMD_REQ_get_bytes(req, input, more);
    }
    uint8_t resultLength = 0, record[4] = {0};
    // Starting at 1 makes a call that returns 0 but writes no status end in the error branch.
    int status = 1;
    int err = TC_CMN_DRV_NFC_self_test(type, inputLength, input, &resultLength, record, &status);
    if (err == 0 && status == 0) {
        TC_RSP_BUILDER_alloc_data(b, 1);
        TC_RSP_BUILDER_put_u8(b, 0);
    } else if (err == 0 && (status == 2 || status == 3)) {
        TC_RSP_BUILDER_alloc_data(b, 2u + resultLength);
        TC_RSP_BUILDER_put_u8(b, status == 2 ? 1 : 0);
        if (resultLength) {
            TC_RSP_BUILDER_put_u8(b, resultLength);
            TC_RSP_BUILDER_put_bytes(b, record, resultLength);
        }
    } else {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_NFC_get_error_string,
                                        "Self test failed with no error data err = %d, status = %d", err, status);
    }
}

}  // namespace

void TC_NFC_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Success is set up front because several branches, such as reset or a mode change, have
    // nothing to add when they succeed.
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        // Mode and controller exchanges are shared by every station's handler thread.
        std::lock_guard<std::mutex> l(TC_CMN_DRV_NFC_area_lock());
        // Clearing the driver's error under the lock keeps text from an earlier command out of
        // this answer.
        TC_CMN_DRV_NFC_clear_error();
        uint8_t cmd = TC_CMD_REQ_get_u8(req);
        // The mode is read with the lock held, so it cannot be changed by another request through
        // this handler between this check and the driver call.
        uint8_t mode = TC_CMN_DRV_NFC_get_stored_mode();
        // Switching modes has to work outside test mode, or test mode could not be entered. The
        // two firmware commands are left out as well and run in whatever mode is stored.
        bool needsTest = cmd == NFC_RESET || cmd == NFC_SELF_TEST || cmd == NFC_SEND_REQUEST ||
                         cmd == NFC_READ_RESPONSE || cmd == NFC_TRANSCEIVE;
        int status = 1, err = 0;
        // The range check comes first, so the final else below can be reached by the firmware
        // download command alone.
        if (cmd > NFC_TRANSCEIVE) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid command, %x", cmd);
        } else if (needsTest && mode != TC_NFC_MODE_TEST) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "NFC needs to be in test mode");
        } else if (cmd == NFC_ENABLE_MODE) {
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint8_t want = TC_CMD_REQ_get_u8(req);
                if (want > TC_NFC_MODE_TEST) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid enable_mode, %x", want);
                } else if (want != mode) {
                    err = TC_CMN_DRV_NFC_set_enable_mode(want, &status);
                    if (err != 0 || status != 0)
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_NFC_get_error_string,
                                                        "Failed to enable NFC err = %d, status = %d", err, status);
                    else
                        TC_CMN_DRV_NFC_store_mode(want);
                }
            }
        } else if (cmd == NFC_RESET) {
            err = TC_CMN_DRV_NFC_reset(&status);
            if (err != 0 || status != 0)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_NFC_get_error_string,
                                                "Reset failed. err = %d, status = %d", err, status);
        } else if (cmd == NFC_SELF_TEST) {
            selfTest(req, b);
        } else if (cmd == NFC_SEND_REQUEST || cmd == NFC_TRANSCEIVE) {
            // Two bytes cover the command and the length byte; the frame itself is checked against
            // that length next. A length of 0 passes both checks.
            if (TC_CMD_REQ_check_min_length(req, 2, b)) {
                uint8_t length = TC_CMD_REQ_get_u8(req);
                if (TC_CMD_REQ_check_remaining(req, length, b)) {
                    // The frame pointer is passed straight to the driver, with no copy made here,
                    // so the request must stay alive during the call.
                    const uint8_t* frame = TC_CMD_REQ_get_cursor_ptr(req);
                    if (cmd == NFC_SEND_REQUEST) {
                        err = TC_CMN_DRV_NFC_send_request(length, frame, &status);
                        if (err != 0 || status != 0)
                            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_NFC_get_error_string,
                                                            "Failed to send request err = %d, status = %d", err,
                                                            status);
                    } else {
                        // The driver reports the answer length in one byte, so 255 is the largest
                        // length it can express.
                        uint8_t answer[255];
                        uint8_t answerLength = 0;
                        err = TC_CMN_DRV_NFC_transceive(length, frame, answer, &answerLength, &status);
                        // A failed exchange is reported with a data byte of 1 and the fail flag,
                        // not with the driver error text that the send command uses.
                        if (err != 0 || status != 0) {
                            TC_RSP_BUILDER_alloc_data(b, 1);
                            TC_RSP_BUILDER_put_u8(b, 1);
                            TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
                        } else {
                            // Room for a zero byte, the length byte and the answer, at most 2 +
                            // 255 = 257. An empty answer puts just the zero byte.
                            TC_RSP_BUILDER_alloc_data(b, 2u + answerLength);
                            TC_RSP_BUILDER_put_u8(b, 0);
                            if (answerLength) {
                                TC_RSP_BUILDER_put_u8(b, answerLength);
                                TC_RSP_BUILDER_put_bytes(b, answer, answerLength);
                            }
                        }
                    }
                }
            }
        } else if (cmd == NFC_READ_RESPONSE) {
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint8_t size = TC_CMD_REQ_get_u8(req);
                uint8_t buffer[255];
                // The caller names how many bytes to read. With 0 refused, size lies between 1 and
                // 255 and fits the buffer.
                if (size == 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Response size needs to be at least 1");
                } else {
                    err = TC_CMN_DRV_NFC_read_response(size, buffer, &status);
                    if (err != 0 || status != 0) {
                        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_NFC_get_error_string,
                                                        "Failed to read response err = %d, status = %d", err, status);
                    } else {
                        TC_RSP_BUILDER_alloc_data(b, 1u + size);
                        TC_RSP_BUILDER_put_u8(b, size);
                        TC_RSP_BUILDER_put_bytes(b, buffer, size);
                    }
                }
            }
        } else if (cmd == NFC_FIRMWARE_CHECK) {
            uint32_t result = 0;
            err = TC_CMN_DRV_NFC_check_firmware(&result, &status);
            if (err != 0 || status != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_NFC_get_error_string,
                                                "Firmware check failed. err = %d, status = %d", err, status);
            } else {
                TC_RSP_BUILDER_alloc_data(b, 1);
                // The answer has a single byte for the result, so the low 8 bits are what the
                // caller sees.
                TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(result));
            }
        } else {
            err = TC_CMN_DRV_NFC_download_firmware(&status);
            if (err != 0 || status != 0)
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_NFC_get_error_string,
                                                "Firmware download failed. err = %d, status = %d", err, status);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
