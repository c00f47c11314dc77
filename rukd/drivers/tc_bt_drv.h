#pragma once
// Bluetooth test driver: firmware commands through the helper service (messages 28-31) and the
// device address in the persist partition's record file.
#include <stdint.h>

#define RUKDHELP_CMD_BT_RESET 28
#define RUKDHELP_CMD_BT_DUT_MODE 29
#define RUKDHELP_CMD_BT_CONT_TX 30
#define RUKDHELP_CMD_BT_L2CAP 31

#define TC_BT_MAC_FILE "/persist/.bt_nv.bin"
// Record header {type, 1, length}; the address is the type-1 record of length 6.
#define TC_BT_NV_TYPE_ADDRESS 1
#define TC_BT_NV_ADDRESS_LEN 6
#define TC_BT_HCI_RSP_MAX 300

int TC_CMN_DRV_BT_set_test_mode(uint8_t mode, int* status);
int TC_CMN_DRV_BT_start_firmware(uint8_t mode, int* status);
int TC_CMN_DRV_BT_terminate_bt(int* status);
int TC_CMN_DRV_BT_reset_ic(int* status);
int TC_CMN_DRV_BT_set_dut_mode(int* status);
int TC_CMN_DRV_BT_enable_cont_tx(uint8_t value, int* status);
int TC_CMN_DRV_BT_l2cap_echo_request(const uint8_t address[6], const uint8_t data[3], int* status);
int TC_CMN_DRV_BT_read_mac_address(uint8_t address[6], int* status);
int TC_CMN_DRV_BT_write_mac_address(const uint8_t address[6], int* status);
int TC_CMN_DRV_BT_send_HCI_cmd(const uint8_t* cmd, uint32_t cmd_len, uint8_t* rsp, uint32_t rsp_max,
                               uint32_t* rsp_len, int* status);
int TC_CMN_DRV_BT_set_bt_wake_pin_state(uint8_t state, int* status);
int TC_CMN_DRV_BT_read_bt_host_wake_pin_state(uint8_t* state, int* status);
int TC_CMN_DRV_BT_device_pairing(const uint8_t address[6], const uint8_t data[4], int* status);
int TC_CMN_DRV_BT_get_error_string(uint32_t max_len, char* dst);
