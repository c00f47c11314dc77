#pragma once
// WLAN test driver: firmware load and power through the helper service (messages 8 and 10), the
// device addresses from the persist partition's text file; the radio's other test operations
// are not supported by this daemon.
#include <stdint.h>

#define RUKDHELP_CMD_WLAN_FIRMWARE 8
#define RUKDHELP_CMD_WLAN_POWER 10

#define TC_WLAN_MAC_FILE "/persist/wlan_mac.bin"
#define TC_WLAN_MAC_COUNT 4
#define TC_WLAN_RAW_RSP_MAX 300
#define TC_WLAN_SCAN_MAX_ENTRIES 50
#define TC_WLAN_CHANNEL_FLAGS 14

// One scan result as the driver delivers it.
typedef struct __attribute__((packed)) {
    uint8_t bssid[6];
    uint8_t reserved[18];
    uint32_t attributes[3];
    uint8_t ssid_len;
    uint8_t ssid[35];
} TC_CMN_DRV_WLAN_SCAN_ENTRY_T;
static_assert(sizeof(TC_CMN_DRV_WLAN_SCAN_ENTRY_T) == 72, "scan entry is 72 bytes");

// The station's TX setup; the unnamed fields are passed on uninterpreted.
typedef struct {
    uint32_t waveform;
    uint32_t channel;
    uint32_t field3;
    uint16_t duty_cycle;
    uint16_t data_rate;
    uint32_t field6;
    uint8_t preamble;
    uint8_t band;
    uint8_t field9;
} TC_CMN_DRV_WLAN_TX_ATTRIBUTES_T;

int TC_CMN_DRV_WLAN_download_firmware(uint16_t type, const uint16_t* name, uint32_t name_len, int* status);
int TC_CMN_DRV_WLAN_power_enable(uint8_t flag, int* status);
int TC_CMN_DRV_WLAN_read_mac_address(uint8_t addresses[6 * TC_WLAN_MAC_COUNT], int* status);
// 1 when a line of the file holding key (any case) ends in a token of 2 x n hex digits, parsed
// into dst; 0 otherwise, with the reason in the WLAN driver's error text.
int TC_CMN_DRV_WLAN_find_mac_string(const char* path, const char* key, uint8_t* dst, uint32_t n);

int TC_CMN_DRV_WLAN_send_raw_command(const uint8_t* cmd, uint32_t cmd_len, uint8_t* rsp, uint32_t rsp_max,
                                     uint32_t* rsp_len, int* status);
int TC_CMN_DRV_WLAN_get_tx_attributes(uint32_t values[4], uint8_t bytes[2], int* status);
int TC_CMN_DRV_WLAN_scan(const uint8_t bssid[6], uint32_t bss_type, const uint32_t params[3],
                         const uint8_t flags[TC_WLAN_CHANNEL_FLAGS], uint32_t channel_count,
                         TC_CMN_DRV_WLAN_SCAN_ENTRY_T* entries, uint32_t max_entries, uint32_t* entry_count,
                         int* status);
int TC_CMN_DRV_WLAN_reset_ic(uint16_t type, int* status);
int TC_CMN_DRV_WLAN_write_mac_address(const uint8_t addresses[6 * TC_WLAN_MAC_COUNT], int* status);
int TC_CMN_DRV_WLAN_set_tx_attributes(const TC_CMN_DRV_WLAN_TX_ATTRIBUTES_T* attributes, int* status);
int TC_CMN_DRV_WLAN_start_rcv_packets(uint32_t channel, uint8_t band, int* status);
int TC_CMN_DRV_WLAN_query_rcv_packets(uint32_t counters[2], int* status);
int TC_CMN_DRV_WLAN_start_rssi(uint32_t channel, uint8_t band, int* status);
int TC_CMN_DRV_WLAN_query_rssi(uint32_t values[4], int* status);
int TC_CMN_DRV_WLAN_calibrate(uint8_t channel, uint16_t value1, uint16_t value2, uint8_t band, int* status);
int TC_CMN_DRV_WLAN_get_error_string(uint32_t max_len, char* dst);
