#pragma once
// NFC test: the PN544 controller through "/dev/pn544" (its link-layer frames: length byte, body,
// CRC-16/X-25 low byte first), its power node, the NFC stack's preferences, and the firmware
// check and download through the helper service (messages 7 and 6).
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#define RUKDHELP_CMD_NFC_FW_DOWNLOAD 6
#define RUKDHELP_CMD_NFC_FW_CHECK 7

#define TC_NFC_MODE_NOT_SET 0xFF
#define TC_NFC_MODE_OFF 0
#define TC_NFC_MODE_ON 1
#define TC_NFC_MODE_TEST 2

#define TC_NFC_SELF_TEST_ANTENNA 0
#define TC_NFC_SELF_TEST_SWP 1

// Serialises the NFC area (mode, controller exchanges) between stations.
std::mutex& TC_CMN_DRV_NFC_area_lock();
// Callers hold the area lock.
uint8_t TC_CMN_DRV_NFC_get_stored_mode();
void TC_CMN_DRV_NFC_store_mode(uint8_t mode);

uint16_t TC_CMN_DRV_NFC_crc16(const uint8_t* frame, size_t n);

int TC_CMN_DRV_NFC_set_enable_mode(uint8_t mode, int* status);
int TC_CMN_DRV_NFC_reset(int* status);
// One reset exchange: 1 when the expected answer came, else 0.
int TC_CMN_DRV_NFC_reset_frame(void);
int TC_CMN_DRV_NFC_send_request(uint8_t length, const uint8_t* frame, int* status);
int TC_CMN_DRV_NFC_read_response(uint8_t size, uint8_t* buffer, int* status);
// The ten initialisation requests with their answers compared in order: 1, or 0 on a failure.
int TC_CMN_DRV_NFC_init_sequence(void);
// A read of size bytes (at most 11) compared with expected answer number `answer`: 1 or 0.
int TC_CMN_DRV_NFC_expect(uint8_t size, int answer);
int TC_CMN_DRV_NFC_self_test(uint8_t type, uint8_t input_length, const uint8_t* input, uint8_t* result_length,
                             uint8_t* result, int* status);
int TC_CMN_DRV_NFC_check_firmware(uint32_t* result, int* status);
int TC_CMN_DRV_NFC_download_firmware(int* status);
int TC_CMN_DRV_NFC_transceive(uint8_t length, const uint8_t* frame, uint8_t* buffer, uint8_t* answer_length,
                              int* status);
int TC_CMN_DRV_NFC_get_error_string(uint32_t max_len, char* dst);
// Drops texts left by steps that failed before a later one succeeded (a reset's first try).
void TC_CMN_DRV_NFC_clear_error(void);

// The preferences text with nfc_on set: the value of its element replaced, or the element added
// before "</map>"; every other byte kept. False when the text has neither. *line gets the line
// that matched.
bool TC_CMN_DRV_NFC_prefs_with_nfc_on(const std::string& in, bool on, std::string* out, std::string* line);
// SIGKILL to every process named exactly "com.android.nfc" owned by the NFC user
// (RUKD_NFC_UID, else the user "nfc"); the number killed.
int TC_CMN_DRV_NFC_kill_stack(void);
// Longest wait for an answer of the controller (RUKD_NFC_READ_TIMEOUT_MS, default 1000).
int TC_CMN_DRV_NFC_read_timeout_ms(void);
