/*
 * Runs Bluetooth test commands for the station: the first payload byte picks an action, one driver
 * call carries it out, and the outcome becomes the response. The driver calls report through two
 * channels, a return value and a status written through a pointer, and an action counts as
 * successful when both are zero. A failure is put into the response builder by one of two check
 * functions, which also tell the caller whether to add data. The response starts out as a success,
 * so the branches touch it for failures and for data. Creating, sending and freeing the builder
 * happens in the entry function alone.
 */
#include "../drivers/tc_bt_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"

namespace {

// Failure texts of one driver operation: one per failed status (1, 2, ...), one for any other
// status and one for a refused call.
struct BtFailureTexts {
    // Entry i belongs to status i + 1, so reordering an array changes what the station is told for
    // a given driver status.
    const char* const* byStatus;
    // Has to equal the number of entries in byStatus: it is the upper bound checkStatus relies on
    // before indexing, and a larger value would read past the array.
    int count;
    // Used directly as a format string with one int argument, so it needs exactly one %d; the same
    // holds for the next field.
    const char* unknown;   // takes the status
    const char* returned;  // takes the driver's return value
};

const char* const kHciTexts[] = {"BT HCI Cmd: Generic failure", "BT HCI Cmd: BT not ready",
                                 "BT HCI Cmd: BT server is in use"};
const char* const kTestModeTexts[] = {"Set Test Mode: Generic failure", "Set Test Mode: BT not ready",
                                      "Set Test Mode: BT server is in use"};
const char* const kFirmwareTexts[] = {"BT Firmware: Generic failure",
                                      "BT Firmware: BT server initialisation error",
                                      "BT Firmware: Unable to enable bluetooth",
                                      "BT Firmware: BT server is in use",
                                      "BT Firmware: Error sending/receiving HCI data",
                                      "BT Firmware: Error changing UART speed"};
// The numbering differs per operation: status 2 is "in use" here, but "not ready" in the HCI, test
// mode and wake pin lists, so one shared array would not do.
const char* const kTerminateTexts[] = {"Terminate BT: Generic failure", "Terminate BT: BT server is in use"};
const char* const kWakeTexts[] = {"Set Wake Pin State: Generic failure", "Set Wake Pin State: BT not ready",
                                  "Set Wake Pin State: BT server is in use"};
const char* const kHostWakeTexts[] = {"Read Wake Pin State: Generic failure", "Read Wake Pin State: BT not ready",
                                      "Read Wake Pin State: BT server is in use"};
const char* const kL2capTexts[] = {"L2Cap Echo Request: Generic failure", "L2Cap Echo Request: BT not ready",
                                   "L2Cap Echo Request: BT server is in use",
                                   "L2Cap Echo Request: Data validation error"};
const char* const kPairingTexts[] = {"Device Pairing: Generic failure", "Device Pairing: BT not ready",
                                     "Device Pairing: BT server is in use", "Device Pairing: Incorrect length"};

// The counts in these tables are written by hand and must be changed together with the arrays
// above.
const BtFailureTexts kHci = {kHciTexts, 3, "BT HCI Cmd: Unknown error %d", "TC_CMN_DRV_BT_send_HCI_cmd returned %d"};
const BtFailureTexts kTestMode = {kTestModeTexts, 3, "Set Test Mode: Unknown error %d",
                                  "TC_CMN_DRV_BT_set_test_mode returned %d"};
const BtFailureTexts kFirmware = {kFirmwareTexts, 6, "BT Firmware: Unknown error %d",
                                  "TC_CMN_DRV_BT_start_firmware returned %d"};
const BtFailureTexts kTerminate = {kTerminateTexts, 2, "Terminate BT: Unknown error %d",
                                   "TC_CMN_DRV_BT_terminate_bt returned %d"};
const BtFailureTexts kWake = {kWakeTexts, 3, "Set Wake Pin State: Unknown error %d",
                              "TC_CMN_DRV_BT_set_bt_wake_pin_state returned %d"};
const BtFailureTexts kHostWake = {kHostWakeTexts, 3, "Read Wake Pin State: Unknown error %d",
                                  "TC_CMN_DRV_BT_read_bt_host_wake_pin_state returned %d"};
const BtFailureTexts kL2cap = {kL2capTexts, 4, "L2Cap Echo Request: Unknown error %d",
                               "TC_CMN_DRV_BT_l2cap_echo_request returned %d"};
const BtFailureTexts kPairing = {kPairingTexts, 4, "Device Pairing: Unknown error %d",
                                 "TC_CMN_DRV_BT_device_pairing returned %d"};

// True when the call succeeded; otherwise the answer is 0x87 with the texts and the driver's.
bool checkStatus(TC_RSP_BUILDER_T* b, const BtFailureTexts& t, int err, int status) {
    if (status != 0) {
        // The lower bound matters as well: a negative status would otherwise index before the
        // array.
        if (status >= 1 && status <= t.count)
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BT_get_error_string, "%s",
                                            t.byStatus[status - 1]);
        else
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BT_get_error_string, t.unknown,
                                            status);
        return false;
    }
    // Status is 0 from here on, so a non-zero err is the remaining sign of failure and is reported
    // as the call's return value.
    if (err != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BT_get_error_string, t.returned, err);
        return false;
    }
    // The builder is left untouched, so the success result set at the start of the handler stands.
    return true;
}

// Operations whose only failure text names the call with its error and status.
bool checkCall(TC_RSP_BUILDER_T* b, const char* format, int err, int status) {
    if (err == 0 && status == 0) return true;
    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_BT_get_error_string, format, err, status);
    return false;
}

// Builds the two-byte answer of actions 144 to 153. Call it after the driver check has passed, so
// that a failed action carries no data.
void actionAnswer(TC_RSP_BUILDER_T* b, uint8_t action, uint8_t value) {
    TC_RSP_BUILDER_alloc_data(b, 2);
    TC_RSP_BUILDER_put_u8(b, action);
    TC_RSP_BUILDER_put_u8(b, value);
}

void hciCommand(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    // Lengths count the action byte that has already been read, so 2 means at least one byte of
    // HCI command.
    if (!TC_CMD_REQ_check_min_length(req, 2, b)) return;
    // With the action byte consumed, everything left is the HCI command, which the driver reads
    // straight from the request buffer.
    uint32_t n = TC_CMD_REQ_get_remaining(req);
    uint8_t rsp[TC_BT_HCI_RSP_MAX];
    uint32_t rsp_len = 0;
    int status = 0;
    int err = TC_CMN_DRV_BT_send_HCI_cmd(TC_CMD_REQ_get_cursor_ptr(req), n, rsp, sizeof rsp, &rsp_len, &status);
    if (!checkStatus(b, kHci, err, status)) return;
    // Keeps the copy below inside rsp if the driver reports more bytes than the buffer holds.
    if (rsp_len > sizeof rsp) rsp_len = sizeof rsp;
    // An empty reply is still a success; it is answered with no data.
    if (rsp_len == 0) return;
    TC_RSP_BUILDER_alloc_data(b, rsp_len);
    TC_RSP_BUILDER_put_bytes(b, rsp, rsp_len);
}

}  // namespace

void TC_BT_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    // Without a builder there is nothing to answer with, so the request ends with no response
    // sent.
    if (!b) return;
    // Set up front because actions such as 18, 19, 20 and 157 have no success step of their own.
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        TC_LOG_INFO("BT Action = %d", action);
        int err = 0, status = 0;
        switch (action) {
        case 17: hciCommand(req, b); break;
        case 18:
            if (TC_CMD_REQ_check_length(req, 2, b)) {
                uint8_t value = TC_CMD_REQ_get_u8(req);
                err = TC_CMN_DRV_BT_enable_cont_tx(value, &status);
                // The return value is not needed: success adds no data, and a failure has already
                // been recorded in b.
                checkCall(b, "TC_CMN_DRV_BT_enable_cont_tx returned error = %d, status = %d", err, status);
            }
            break;
        case 19:
            err = TC_CMN_DRV_BT_reset_ic(&status);
            checkCall(b, "TC_CMN_DRV_BT_reset_ic returned error = %d, status = %d", err, status);
            break;
        case 20:
            err = TC_CMN_DRV_BT_set_dut_mode(&status);
            checkCall(b, "TC_CMN_DRV_BT_set_dut_mode returned error = %d, status = %d", err, status);
            break;
        case 144:
        case 145:
        case 146:
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                // The three actions share one driver call and differ in its argument: 144 gives 0,
                // 145 gives 1 and 146 gives 2. The response echoes the original action, not the
                // derived mode.
                err = TC_CMN_DRV_BT_set_test_mode(static_cast<uint8_t>(action - 144), &status);
                if (checkStatus(b, kTestMode, err, status)) actionAnswer(b, action, 0);
            }
            break;
        case 148:
        case 149:
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                // 148 passes 0 and 149 passes 1.
                err = TC_CMN_DRV_BT_start_firmware(static_cast<uint8_t>(action - 148), &status);
                if (checkStatus(b, kFirmware, err, status)) actionAnswer(b, action, 0);
            }
            break;
        case 150:
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                err = TC_CMN_DRV_BT_terminate_bt(&status);
                if (checkStatus(b, kTerminate, err, status)) actionAnswer(b, action, 0);
            }
            break;
        case 151:
        case 152:
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                // 151 passes 0 and 152 passes 1, so the action number itself carries the pin
                // level.
                err = TC_CMN_DRV_BT_set_bt_wake_pin_state(static_cast<uint8_t>(action - 151), &status);
                if (checkStatus(b, kWake, err, status)) actionAnswer(b, action, 0);
            }
            break;
        case 153:
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                uint8_t pin = 0;
                err = TC_CMN_DRV_BT_read_bt_host_wake_pin_state(&pin, &status);
                // The second answer byte is the level the driver read; the other users of
                // actionAnswer send a constant 0 there.
                if (checkStatus(b, kHostWake, err, status)) actionAnswer(b, action, pin);
            }
            break;
        case 154:
            // 10 bytes are the action, 6 of address and 3 of data; the exact check is what lets
            // both reads below go without checks of their own.
            if (TC_CMD_REQ_check_length(req, 10, b)) {
                uint8_t address[6], data[3];
                TC_CMD_REQ_get_bytes(req, address, sizeof address);
                TC_CMD_REQ_get_bytes(req, data, sizeof data);
                err = TC_CMN_DRV_BT_l2cap_echo_request(address, data, &status);
                if (checkStatus(b, kL2cap, err, status)) {
                    // The answer is a single 0 byte with no action echo, unlike actions 144 to
                    // 153.
                    TC_RSP_BUILDER_alloc_data(b, 1);
                    TC_RSP_BUILDER_put_u8(b, 0);
                }
            }
            break;
        case 155:
            // 11 bytes are the action, 6 of address and 4 of data, one data byte more than for
            // action 154.
            if (TC_CMD_REQ_check_length(req, 11, b)) {
                uint8_t address[6], data[4];
                TC_CMD_REQ_get_bytes(req, address, sizeof address);
                TC_CMD_REQ_get_bytes(req, data, sizeof data);
                err = TC_CMN_DRV_BT_device_pairing(address, data, &status);
                if (checkStatus(b, kPairing, err, status)) {
                    TC_RSP_BUILDER_alloc_data(b, 1);
                    TC_RSP_BUILDER_put_u8(b, 0);
                }
            }
            break;
        case 156:
            if (TC_CMD_REQ_check_length(req, 1, b)) {
                uint8_t address[6] = {};
                err = TC_CMN_DRV_BT_read_mac_address(address, &status);
                if (checkCall(b, "TC_CMN_DRV_BT_read_mac_address returned error = %d, status = %d", err, status)) {
                    // Logged after the check, so the dump shows an address the driver reported as
                    // read.
                    TC_LOG_INFO("Read BT MAC address: ");
                    TC_ENGINE_hex_dump(address, sizeof address);
                    TC_RSP_BUILDER_alloc_data(b, sizeof address);
                    TC_RSP_BUILDER_put_bytes(b, address, sizeof address);
                }
            }
            break;
        case 157:
            // 7 bytes are the action and the 6 address bytes, which go to the driver in the order
            // received.
            if (TC_CMD_REQ_check_length(req, 7, b)) {
                TC_LOG_INFO("tc_bt_write_mac_address: Enter");
                uint8_t address[6];
                TC_CMD_REQ_get_bytes(req, address, sizeof address);
                TC_LOG_INFO("Write BT MAC address:");
                TC_ENGINE_hex_dump(address, sizeof address);
                err = TC_CMN_DRV_BT_write_mac_address(address, &status);
                checkCall(b, "TC_CMN_DRV_BT_write_mac_address returned error = %d, status = %d", err, status);
            }
            break;
        default:
            // Also catches the gaps between the handled numbers, such as 147.
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter in RUKD req : %d ", action);
            break;
        }
    }
    // Every path that obtained a builder ends here, including failed length checks, so the request
    // gets one response and the builder is freed once.
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
