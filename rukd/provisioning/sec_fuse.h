#pragma once
// Fuse layer over the kernel security driver "/dev/sec": the processor UID, fuse words, the named
// fuse fields, the fuse security state and the efuse supply-voltage hooks. The device is opened
// for each request; a request succeeds when ioctl returns 98.
#include <stdint.h>

#define SEC_DEVICE_PATH "/dev/sec"
#define SEC_IOCTL_SUCCESS 98
#define SEC_IOCTL_READ_UID 0xC004997BUL
#define SEC_IOCTL_READ_FUSE 0xC0049979UL
#define SEC_IOCTL_BLOW_FUSE 0xC0049978UL
#define SEC_UID_SIZE 16
#define SEC_FUSE_WORDS 8

// Argument of the fuse word requests: the index, and the value read or the bits to blow.
typedef struct {
    uint32_t index;
    uint32_t value;
} SEC_FUSE_WORD_ARG_T;

enum {
    SEC_FIELD_COUNT_0 = 101,
    SEC_FIELD_COUNT_1 = 102,
    SEC_FIELD_COUNT_3 = 103,
    SEC_FIELD_COUNT_2 = 104,
    SEC_FIELD_DRM = 105,
    SEC_FIELD_STATE_ENG = 106,
    SEC_FIELD_STATE_PROD = 107,
    SEC_FIELD_5BIT = 108,
    SEC_FIELD_BIT0 = 109,
    SEC_FIELD_CID = 110,
    SEC_FIELD_AP = 111,
    SEC_FIELD_WORD6 = 112,
    SEC_FIELD_WORD7 = 113,
};

#define SEC_STATE_ENGINEERING 1
#define SEC_STATE_PRODUCTION 2

// 1 on success; 0 when the device cannot be opened, the length is below 16 or the request fails.
int sec_read_processor_uid(uint8_t* buffer, uint32_t length);
// 1 with the word in *value; 0 on failure, with *value all ones (every field of the word then
// reads as all ones), so a caller that must not act on a failed read can tell it apart.
int sec_read_fuse_word(uint32_t index, uint32_t* value);
int sec_blow_fuse_word(uint32_t index, uint32_t bits);
// The fuse word a field lives in, or -1 for an unknown field.
int sec_fuse_field_word(uint32_t field);
// The field's value as the field table reads it; an unknown field reads 0xFFFFFFFF. When ok is
// given it gets 0 when the field's word could not be read.
uint32_t sec_read_fuse_field(uint32_t field, int* ok = nullptr);
// 1 on success; 0 on failure or when nothing would be written (unknown field included).
int sec_blow_fuse_field(uint32_t field, uint32_t value);
// 1 engineering, 2 production. A failed read counts as production, so the test root is refused.
int sec_get_security_state(int* ok = nullptr);
bool sec_is_ap_fuse_unprogrammed(int* ok = nullptr);
bool sec_is_production_and_ap_fused(int* ok = nullptr);
int sec_blow_drm_fuse(void);
// 1 when field 111 is already set (nothing written) or was blown with the value of the setting
// RUKD_AP_EFUSE_VALUE; 0 otherwise (unset setting included). *read_failed is set to 1 when the
// field could not be read, in which case nothing is written.
int sec_blow_ap_efuses(int* read_failed = nullptr);
// The efuse supply-voltage hooks: nothing to switch on this platform.
int sec_raise_efuse_voltage(void);
int sec_lower_efuse_voltage(void);
