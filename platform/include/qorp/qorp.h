#pragma once
// libqorp stand-in: PKI data processing. Results 240 on success unless stated. Types, groups,
// key pairs, the protocol version and failures come from the file the setting TANSY_PKI_CONFIG
// names (format in platform/pki/pki_config.h).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PKI_SUCCESS 240

// One entry of the supported-type list.
typedef struct {
    uint16_t type;
    uint8_t group;
    uint8_t reserved;
} PKI_TYPE_ENTRY_T;

// *list is a malloc'd array of *count entries (the caller frees it).
uint8_t PKI_get_support_datatype(uint8_t pki_mode, uint8_t engineering, PKI_TYPE_ENTRY_T** list, uint8_t* count);
// 240 when a valid key pair of the type is present.
uint8_t PKI_validate_key_pair(const uint8_t* a, uint32_t b, const uint8_t* c, uint16_t type, uint8_t pki_mode);
// The protocol version; 0 is an error.
uint8_t PKI_read_protocol_version(void);
uint8_t PKI_initialise_dh(uint8_t out[128], uint16_t type, uint8_t pki_mode);
// Journals the pack (types, lengths, SHA-1) and gives its types key pairs.
uint8_t PKI_process_pki_data(const uint8_t* pack, uint16_t length, uint8_t pki_mode);

#ifdef __cplusplus
}
#endif
