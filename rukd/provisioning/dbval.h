#pragma once
// Datablock validation ("dbval"): builds the signature request that binds a datablock template to
// this device and a fresh nonce, keeps the one pending request, verifies the signing service's
// response and validates and stores its datablocks. Every function returns a one-byte result
// code and leaves the stage it stopped at in a separate stage byte (log only).
#include "provisioning/prov_types.h"

enum {
    DBVAL_ERR_NONE = 15,
    DBVAL_ERR_FAIL = 85,
    DBVAL_ERR_BAD_ARG = 240,
    DBVAL_ERR_LENGTH = 51,
    DBVAL_ERR_NO_TEMPLATE = 165,
    DBVAL_ERR_UNSUPPORTED = 204,
    DBVAL_ERR_READ = 105,
};

enum {
    DBVAL_TYPE_IMEI = 15,
    DBVAL_TYPE_CID = 240,
    DBVAL_TYPE_51 = 51,
    DBVAL_TYPE_170 = 170,
    DBVAL_TYPE_NONE = 241,  // no pending request
};

#define DBVAL_GEN_HDR_SIZE 40u
#define DBVAL_SIG_SIZE 128u
#define DBVAL_IMEI_SIGNED_SIZE 68u
#define DBVAL_IMEI_DB_SIZE 196u
#define DBVAL_CID_SIGNED_SIZE 98u
#define DBVAL_CID_V0_SIGNED_SIZE 44u
#define DBVAL_CID_DB_SIZE 226u
#define DBVAL_CID_V0_DB_SIZE 172u
#define DBVAL_CERT_CHAIN_SIZE 2404u
#define DBVAL_CERT_SLOT_SIZE 1200u
#define DBVAL_CERT_ISSUING_OFFSET 1202u
#define DBVAL_SIGRSP_FIXED_SIZE 2690u
#define DBVAL_SIGRSP_DB_OFFSET 154u
#define DBVAL_NONCE_SIZE 16u
#define DBVAL_IMEI_RECORD_SIZE 2600u
#define DBVAL_CID_RECORD_SIZE 2630u
#define DBVAL_CID_V0_RECORD_SIZE 2576u
#define DBVAL_IMEI_REQ_BUFFER_SIZE 152u
#define DBVAL_CID_REQ_BUFFER_SIZE 182u
// Request buffer: the stage byte, then the DBVAL_SIGREQ_T.
#define DBVAL_SIGREQ_DB_OFFSET 84u
#define DBVAL_DIGEST_SIZE 20u

// Byte layouts (multi-byte fields big-endian, hence bytes). The generic datablock header:
typedef struct {
    u8 type[2];
    u8 version[2];
    u8 reserved[2];
    u8 signed_length[2];
    u8 processor_uid[16];  // bytes 14 and 15 always 0
    u8 flash_uid[16];      // all 0 on this platform
} DBVAL_GEN_HDR_T;
// An IMEI datablock: header, the signed IMEI fields, the signature.
typedef struct {
    DBVAL_GEN_HDR_T header;
    u8 imei[8];
    u8 bt_mac[6];    // all 0x00
    u8 wlan_mac[6];  // all 0xFF
    u8 defaults[8];  // FFFFFFFF 0000 FFFF in a request, not examined when storing
    u8 signature[DBVAL_SIG_SIZE];
} DBVAL_DATABLOCK_T;
// The local CID template: a version-0 header with the type 00 F0 and the 4 CID bytes.
typedef struct {
    DBVAL_GEN_HDR_T header;
    u8 cid[4];
} DBVAL_CID_TEMPLATE_T;
// The certificate area: two DER slots, each zero-padded after its length.
typedef struct {
    u8 signer_length[2];
    u8 signer[DBVAL_CERT_SLOT_SIZE];
    u8 issuing_length[2];
    u8 issuing[DBVAL_CERT_SLOT_SIZE];
} DBVAL_CERT_CHAIN_T;
static_assert(sizeof(DBVAL_GEN_HDR_T) == DBVAL_GEN_HDR_SIZE, "header is 40 bytes");
static_assert(sizeof(DBVAL_DATABLOCK_T) == DBVAL_IMEI_DB_SIZE, "IMEI datablock is 196 bytes");
static_assert(sizeof(DBVAL_CID_TEMPLATE_T) == 44, "CID template is 44 bytes");
static_assert(sizeof(DBVAL_CERT_CHAIN_T) == DBVAL_CERT_CHAIN_SIZE, "certificate area is 2404 bytes");
static_assert(offsetof(DBVAL_CERT_CHAIN_T, issuing_length) == DBVAL_CERT_ISSUING_OFFSET, "issuing slot at 1202");

// Offsets of DBVAL_SIGRSP_T from its end (length L).
#define DBVAL_SIGRSP_SIG_FROM_END 2536u
#define DBVAL_SIGRSP_CERT_FROM_END 2408u

u8 dbval_provision_req(u16 type, u8 *buffer, u32 *length);
u8 dbval_provision_store(u8 *response, u32 *length, u8 *stage);
u8 dbval_query_supported_types(u8 *buffer, u32 *length);

u8 dbval_sigreq_create_outer(u8 *buffer, u8 *nonce, u16 type, u16 count);
u8 dbval_sigrsp_verify_outer(const u8 *response, const u8 *nonce, u16 count, u16 type, u8 *stage);
u8 dbval_set_gen_db_fields(u16 type, u8 *header, u8 *stage);
u8 dbval_db_validate_gen_hdr(const u8 *datablock, u16 type, u8 *stage);
u8 dbval_validate_datablock(const u8 *datablock, const u8 *cert_area, u16 type, u8 *stage, u8 *cache);
// The chain root -> issuing -> signer of a certificate area, to the given root DER.
u8 dbval_validate_cert_chain(const u8 *cert_area, const u8 *root, u16 root_length);
u8 dbval_validate_imei_datablock(const u8 *datablock, const u8 *cert_area, u8 *stage, u8 *cache);
u8 dbval_imei_val_bt_wifi_mac(const u8 *datablock);
u8 dbval_provision_imei_req(u8 *buffer, u32 *length, u16 *count);
u8 dbval_provision_imei_store(u8 *response, u8 *stage, u8 *cache, u16 count);
u8 dbval_copy_second_imei_db(u8 *destination);
u8 dbval_provision_cid_req(u8 *buffer, u32 *length, u16 *count);
u8 dbval_provision_cid_store(u8 *response, u8 *stage, u8 *cache);
u8 dbval_verify_signature(const u8 *data, u32 length, const u8 *signature, u32 signature_length,
                          const u8 *cert_area);

u8 dbval_check_fill(const u8 *buffer, u32 length, u8 value);
u32 dbval_expected_sigrsp_length(u16 type, u16 count);
// Signed bytes of a type (CID: version 1), 0 for other types.
u32 dbval_signed_length(u16 type);
