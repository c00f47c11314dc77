#pragma once
// FTM channel: one command frame to the modem's diagnostic port "/dev/ttydiag1", one answer.
#include <stddef.h>
#include <stdint.h>

#include "tc_cmn_drv.h"

#define TC_FTM_DEVICE "/dev/ttydiag1"
#define TC_FTM_USB_FUNCTIONS "/sys/class/android_usb/android0/functions"
#define TC_FTM_RSP_MAX 1500
#define TC_FTM_FLAG 0x7E
#define TC_FTM_ESCAPE 0x7D

int TC_CMN_DRV_FTM_send_command(const uint8_t* cmd, uint32_t length, uint8_t** answer, uint32_t* answer_length,
                                int* status);
int TC_CMN_DRV_FTM_send_ap_command(const uint8_t* cmd, uint32_t length, uint8_t** answer, uint32_t* answer_length,
                                   int* status);
int TC_CMN_DRV_FTM_get_error_string(uint32_t max_len, char* dst);
int TC_CMN_DRV_FTM_is_usb_diag_mode(void);

int TC_CMN_DRV_FTM_PORT_enable(int* status);
int TC_CMN_DRV_FTM_PORT_get_error_string(uint32_t max_len, char* dst);

// Framing shared with the modem simulator.
uint16_t TC_UTIL_crc16_x25(const uint8_t* data, size_t n);
// Escaped frame of cmd (command, FCS low byte first, flag) into dst; returns the bytes written,
// stopping when dst is full.
size_t TC_CMN_DRV_FTM_encode(const uint8_t* cmd, size_t n, uint8_t* dst, size_t cap);
// Unescapes src up to and including the first flag into dst (cap bytes); returns the decoded
// length, flag and FCS included.
size_t TC_CMN_DRV_FTM_decode(const uint8_t* src, size_t n, uint8_t* dst, size_t cap);
