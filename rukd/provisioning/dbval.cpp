/*
 * Carries a provisioning exchange through two calls that share the pending type, count and nonce.
 * dbval_provision_req fills a datablock, wraps it with the serial, nonce and count, and records
 * what it sent. dbval_provision_store then takes one response through length, timer and outer
 * checks, and validates each datablock's header, certificate chain and signature before anything
 * is kept. An IMEI result goes back in the response buffer, while a CID result is written to a
 * partition. Success is DBVAL_ERR_NONE, which is 15 and not 0, so results must be compared with it
 * rather than tested as booleans.
 */
#include "provisioning/dbval.h"

#include <cstdlib>
#include <cstring>

#include "engine/tc_cmd.h"
#include "provisioning/crypto_mem.h"
#include "provisioning/dbval_pal.h"
#include "provisioning/rsa.h"
#include "provisioning/sha1.h"
#include "provisioning/x509.h"
#include "provisioning/x509_roots.h"

namespace {

// The pending request; the command layer serialises every caller.
u16 gPendingType = DBVAL_TYPE_NONE;
// Datablocks expected back: a request sets 1, and dbval_provision_store raises it to 2 when an
// IMEI response does not have the single-datablock length.
u16 gPendingCount = 0;
u8 gNonce[DBVAL_NONCE_SIZE];
// Second datablock of the latest IMEI store, kept for dbval_copy_second_imei_db because the
// response buffer hands back only the first.
u8 gSecondImei[DBVAL_IMEI_DB_SIZE];
// SHA-1 of the certificate area whose chain passed for the current response, so that a second
// datablock need not repeat the chain validation.
u8 gDigestCache[DBVAL_DIGEST_SIZE];

u16 be16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
// The top byte is widened to u32 before the shift; as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
u32 be32(const u8 *p) { return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | p[2] << 8 | p[3]; }
void put16(u8 *p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

// Logs at most 32 bytes, the size of the two UIDs together; the buffer holds their 64 digits and
// the terminator, and longer input is cut off.
void logHexUpper(const char *what, const u8 *p, u32 n) {
    char hex[2 * 32 + 1] = {0};
    static const char kDigits[] = "0123456789ABCDEF";
    for (u32 i = 0; i < n && i < 32; ++i) {
        hex[2 * i] = kDigits[p[i] >> 4];
        hex[2 * i + 1] = kDigits[p[i] & 15];
    }
    dbval_logf("%s %s", what, hex);
}

// Finds the certificate area by counting back from the length in the first two bytes, so that
// length must already have been matched to the buffer. For one IMEI datablock it is 2886 - 2408 =
// offset 478.
const u8 *certAreaOf(const u8 *response) {
    return response + be16(response) - DBVAL_SIGRSP_CERT_FROM_END;
}

}  // namespace

// A length of 0 succeeds, which the certificate padding check relies on when a certificate fills
// its whole slot.
u8 dbval_check_fill(const u8 *buffer, u32 length, u8 value) {
    for (u32 i = 0; i < length; ++i)
        if (buffer[i] != value) return DBVAL_ERR_FAIL;
    return DBVAL_ERR_NONE;
}

u32 dbval_signed_length(u16 type) {
    switch (type) {
        case DBVAL_TYPE_IMEI:
            return DBVAL_IMEI_SIGNED_SIZE;
        case DBVAL_TYPE_CID:
            return DBVAL_CID_SIGNED_SIZE;
        case DBVAL_TYPE_51:
            return 364;
        case DBVAL_TYPE_170:
            return 40;
        default:
            return 0;
    }
}

// Each datablock adds its signed bytes and a 128-byte signature to the fixed part: one IMEI gives
// 2690 + 68 + 128 = 2886, two give 3082, and one CID gives 2916. A type without a signed length
// gives 0.
u32 dbval_expected_sigrsp_length(u16 type, u16 count) {
    u32 s = dbval_signed_length(type);
    return s ? DBVAL_SIGRSP_FIXED_SIZE + (s + DBVAL_SIG_SIZE) * count : 0;
}

// With a null buffer this only reports the needed size and leaves the pending request alone.
// Otherwise buffer[0] holds a non-zero stage while the request is being built and becomes 0 only
// on success.
u8 dbval_provision_req(u16 type, u8 *buffer, u32 *length) {
    if (!length) return DBVAL_ERR_BAD_ARG;
    if (buffer) buffer[0] = 1;
    u16 count = 0;
    u8 r;
    switch (type) {
        case DBVAL_TYPE_IMEI:
            r = dbval_provision_imei_req(buffer, length, &count);
            break;
        case DBVAL_TYPE_CID:
            r = dbval_provision_cid_req(buffer, length, &count);
            break;
        case DBVAL_ERR_FAIL:
        case DBVAL_ERR_UNSUPPORTED:
            dbval_log("dbval_provision_req: Processing Unsupported Request");
            r = DBVAL_ERR_UNSUPPORTED;
            break;
        default:
            r = DBVAL_ERR_FAIL;
            break;
    }
    if (!buffer || r != DBVAL_ERR_NONE) return r;
    buffer[0] = 1;
    // The new nonce replaces the pending one only when the whole request was built.
    u8 nonce[DBVAL_NONCE_SIZE];
    r = dbval_sigreq_create_outer(buffer, nonce, type, count);
    if (r != DBVAL_ERR_NONE) return r;
    dbval_log("dbval_provision_req: Starting Timer");
    dbval_start_timer();
    // No step from here on can fail, so nonce, count and type change together and describe the
    // same request.
    memcpy(gNonce, nonce, sizeof gNonce);
    crypto_mem_wipe(nonce, sizeof nonce);
    gPendingCount = count;
    gPendingType = type;
    buffer[0] = 0;
    return DBVAL_ERR_NONE;
}

// A null buffer is a size query, and a short one fails with DBVAL_ERR_LENGTH; both report the
// needed size in *length. That size is 84 bytes of outer fields plus the 68 signed bytes, 152 in
// all; the signature is not part of a request.
u8 dbval_provision_imei_req(u8 *buffer, u32 *length, u16 *count) {
    if (!buffer) {
        *length = DBVAL_IMEI_REQ_BUFFER_SIZE;
        return DBVAL_ERR_NONE;
    }
    if (*length < DBVAL_IMEI_REQ_BUFFER_SIZE) {
        *length = DBVAL_IMEI_REQ_BUFFER_SIZE;
        return DBVAL_ERR_LENGTH;
    }
    *length = DBVAL_IMEI_REQ_BUFFER_SIZE;
    u8 *db = buffer + DBVAL_SIGREQ_DB_OFFSET;
    u8 r = dbval_set_gen_db_fields(DBVAL_TYPE_IMEI, db, &buffer[0]);
    if (r != DBVAL_ERR_NONE) return r;
    static const u8 kFields[28] = {0x0A, 0x00, 0x00, 0x00, 0x11, 0x32, 0x54, 0x06,  // IMEI placeholder
                                   0, 0, 0, 0, 0, 0,                                // Bluetooth MAC
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,              // WLAN MAC
                                   0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    // These 28 bytes follow the 40-byte header and complete the 68 signed bytes. The MAC values
    // must agree with what dbval_imei_val_bt_wifi_mac demands of the response.
    memcpy(db + DBVAL_GEN_HDR_SIZE, kFields, sizeof kFields);
    buffer[0] = 1;
    *count = 1;
    return DBVAL_ERR_NONE;
}

u8 dbval_provision_cid_req(u8 *buffer, u32 *length, u16 *count) {
    if (!buffer) {
        *length = DBVAL_CID_REQ_BUFFER_SIZE;
        return DBVAL_ERR_NONE;
    }
    if (*length < DBVAL_CID_REQ_BUFFER_SIZE) {
        *length = DBVAL_CID_REQ_BUFFER_SIZE;
        return DBVAL_ERR_LENGTH;
    }
    *length = DBVAL_CID_REQ_BUFFER_SIZE;
    u8 *db = buffer + DBVAL_SIGREQ_DB_OFFSET;
    u8 r = dbval_set_gen_db_fields(DBVAL_TYPE_CID, db, &buffer[0]);
    if (r != DBVAL_ERR_NONE) return r;
    buffer[0] = 8;
    u8 tmpl[DBVAL_CID_TEMPLATE_V1_SIZE];
    u32 tlen = sizeof tmpl;
    if (dbval_read_cid_datablock_template(tmpl, &tlen) != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
    // The read buffer is sized by a different constant than the accepted length, so the returned
    // length is checked before the fixed offsets into the template are used.
    if (tlen != DBVAL_CID_TEMPLATE_SIZE) {
        dbval_log("dbval_provision_cid_req - Read Success.  Tmpl length INVALID");
        return DBVAL_ERR_FAIL;
    }
    if (be16(tmpl) != DBVAL_TYPE_CID) {
        dbval_log("dbval_provision_cid_req - Read Success.  Tmpl VALUE INVALID");
        return DBVAL_ERR_FAIL;
    }
    u8 primary[DBVAL_PRIMARY_SERIAL_SIZE], secondary[DBVAL_SECONDARY_SERIAL_SIZE];
    dbval_pal_get_primary_serial_number(primary);
    dbval_pal_cid_get_secondary_serial_number(secondary);
    // The CID fields fill offsets 0 to 57 after the header, giving 40 + 58 = 98 signed bytes. Only
    // the 4 CID bytes come from the template; the header was built afresh above with version 1.
    u8 *f = db + DBVAL_GEN_HDR_SIZE;
    memcpy(f, tmpl + DBVAL_GEN_HDR_SIZE, 4);
    put16(f + 4, 0);
    memcpy(f + 6, primary, sizeof primary);
    put16(f + 14, 6);
    memcpy(f + 16, secondary, sizeof secondary);
    put16(f + 36, 1);
    memset(f + 38, 0xFF, 20);
    buffer[0] = 1;
    *count = 1;
    return DBVAL_ERR_NONE;
}

// Writes the 40-byte header that dbval_db_validate_gen_hdr later compares by type and UIDs. Types
// other than IMEI and CID are refused even if dbval_signed_length knows them.
u8 dbval_set_gen_db_fields(u16 type, u8 *header, u8 *stage) {
    u32 signedLength = dbval_signed_length(type);
    if (signedLength == 0 || (type != DBVAL_TYPE_IMEI && type != DBVAL_TYPE_CID)) {
        *stage = 1;
        return DBVAL_ERR_FAIL;
    }
    put16(header, type);
    put16(header + 2, type == DBVAL_TYPE_CID ? 1 : 0);
    put16(header + 4, 0);
    put16(header + 6, static_cast<u16>(signedLength));
    u32 n = DBVAL_UID_SIZE;
    if (dbval_read_processor_uid(header + 8, &n) != DBVAL_ERR_NONE || n != DBVAL_UID_SIZE) {
        dbval_log("Processor UID Length returned INVALID, must be 16 bytes");
        *stage = 3;
        return DBVAL_ERR_FAIL;
    }
    // Reset because the length is passed by pointer and the previous read may have changed it.
    n = DBVAL_UID_SIZE;
    if (dbval_read_flash_uid(header + 24, &n) != DBVAL_ERR_NONE || n != DBVAL_UID_SIZE) {
        dbval_log("Flash UID Length returned INVALID, must be 16 bytes");
        *stage = 4;
        return DBVAL_ERR_FAIL;
    }
    *stage = 4;
    return DBVAL_ERR_NONE;
}

// Fills the outer fields around a datablock already placed at offset 84: serial field at 2, nonce
// at 66, count at 82. The nonce is also returned so that the caller can commit it once everything
// has succeeded.
u8 dbval_sigreq_create_outer(u8 *buffer, u8 *nonce, u16 type, u16 count) {
    (void)type;
    buffer[1] = 1;
    put16(buffer + 82, count);
    if (dbval_rng_fill(nonce, DBVAL_NONCE_SIZE) != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
    memcpy(buffer + 66, nonce, DBVAL_NONCE_SIZE);
    // Clears offsets 2 to 65 before the serial is written at their start, so the rest of the field
    // stays zero. The nonce begins right after, at 66.
    memset(buffer + 2, 0, 64);
    buffer[0] = 2;
    if (dbval_pal_get_primary_serial_number(buffer + 2) != DBVAL_ERR_NONE) {
        dbval_log("dbval_sigreq_create_outer - ERROR getting PSN");
        return DBVAL_ERR_FAIL;
    }
    buffer[0] = 1;
    dbval_log("dbval_sigreq_create_outer - Success");
    return DBVAL_ERR_NONE;
}

// On entry *length is the size of the response; on return it is the expected size, or 2600 once an
// IMEI store has been attempted. Detailed result codes are reduced to DBVAL_ERR_FAIL, so the stage
// byte tells where it stopped.
u8 dbval_provision_store(u8 *response, u32 *length, u8 *stage) {
    if (!length || !stage) return DBVAL_ERR_BAD_ARG;
    *stage = 3;
    if (gPendingType == DBVAL_TYPE_NONE) return DBVAL_ERR_FAIL;
    *stage = 0;
    u32 given = *length;
    u32 expected = dbval_expected_sigrsp_length(gPendingType, gPendingCount);
    *length = expected;
    // A size query returns before the cleanup below, so the pending request survives it.
    if (!response) return DBVAL_ERR_NONE;

    u8 r = DBVAL_ERR_FAIL;
    // An IMEI request may be answered with two datablocks. If 3082 bytes arrive where 2886 were
    // expected, the count becomes 2 and the lengths match; a length such as 3000 still fails the
    // next test. The signed count in the response must then also be 2.
    if (given != expected && gPendingType == DBVAL_TYPE_IMEI) {
        expected = dbval_expected_sigrsp_length(DBVAL_TYPE_IMEI, 2);
        gPendingCount = 2;
        dbval_log("Updating length for 2nd IMEI db");
    }
    *stage = 3;
    if (given == expected && be16(response) == expected) {
        *stage = 2;
        if (dbval_check_timer() == DBVAL_ERR_NONE) {
            // Cleared for each response, so its first datablock goes through the full chain
            // validation.
            memset(gDigestCache, 0, sizeof gDigestCache);
            r = dbval_sigrsp_verify_outer(response, gNonce, gPendingCount, gPendingType, stage);
            if (r == DBVAL_ERR_NONE) {
                *stage = 3;
                if (gPendingType == DBVAL_TYPE_IMEI) {
                    r = dbval_provision_imei_store(response, stage, gDigestCache, gPendingCount);
                    *length = DBVAL_IMEI_RECORD_SIZE;
                } else if (gPendingType == DBVAL_TYPE_CID) {
                    r = dbval_provision_cid_store(response, stage, gDigestCache);
                } else {
                    *stage = 8;
                    r = DBVAL_ERR_FAIL;
                }
            }
        }
    }
    // The pending request ends whatever the outcome: a response is tried once.
    gPendingType = DBVAL_TYPE_NONE;
    gPendingCount = 0;
    crypto_mem_wipe(gNonce, sizeof gNonce);
    if (r != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
    *stage = 0;
    return DBVAL_ERR_NONE;
}

// Checks the parts of the response outside the datablocks, setting the stage before each test. The
// caller must have matched the embedded length to the real buffer size, because the offsets from
// the end depend on it.
u8 dbval_sigrsp_verify_outer(const u8 *response, const u8 *nonce, u16 count, u16 type, u8 *stage) {
    (void)type;
    u32 length = be16(response);
    if (length < DBVAL_SIGRSP_FIXED_SIZE) {
        *stage = 3;
        return DBVAL_ERR_FAIL;
    }
    *stage = 14;
    if (response[2] != 1) return DBVAL_ERR_FAIL;
    *stage = 15;
    if (response[3] != 6) return DBVAL_ERR_FAIL;
    *stage = 16;
    if (be16(response + 4) != 0) return DBVAL_ERR_FAIL;
    *stage = 10;
    // The CRC covers everything except the last 4 bytes, which hold it in big-endian order.
    u32 crc = 0xFFFFFFFFu;
    if (TC_UTIL_CRC32_update(response, length - 4, &crc) != be32(response + length - 4)) return DBVAL_ERR_FAIL;
    *stage = 6;
    if (response[70] == 0 && response[71] == 8) {
        u8 primary[DBVAL_PRIMARY_SERIAL_SIZE];
        dbval_pal_get_primary_serial_number(primary);
        if (memcmp(response + 72, primary, sizeof primary) != 0) return DBVAL_ERR_FAIL;
        if (dbval_check_fill(response + 80, 56, 0) != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
    }
    *stage = 12;
    // The signature covers everything before it, including serial, nonce, count and datablocks.
    // For 2886 bytes that is 0 to 349, with the signature at 350 and the certificates at 478. The
    // certificate chain is not checked here but in dbval_validate_datablock, which must run before
    // anything is stored.
    if (dbval_verify_signature(response, length - DBVAL_SIGRSP_SIG_FROM_END, response + length - DBVAL_SIGRSP_SIG_FROM_END,
                               DBVAL_SIG_SIZE, response + length - DBVAL_SIGRSP_CERT_FROM_END) != DBVAL_ERR_NONE)
        return DBVAL_ERR_FAIL;
    *stage = 7;
    if (crypto_mem_ct_diff(response + 136, nonce, DBVAL_NONCE_SIZE) != 0) return DBVAL_ERR_FAIL;
    *stage = 9;
    if (be16(response + 152) != count) return DBVAL_ERR_FAIL;
    return DBVAL_ERR_NONE;
}

// Validates one or two datablocks, then replaces the start of the response with the record: the
// first datablock (196 bytes) followed by the certificate area (2404 bytes). If either datablock
// fails, the response is left unchanged.
u8 dbval_provision_imei_store(u8 *response, u8 *stage, u8 *cache, u16 count) {
    *stage = 18;
    // Cleared first, so after a failed or single-datablock store dbval_copy_second_imei_db finds
    // no IMEI type and fails.
    memset(gSecondImei, 0, sizeof gSecondImei);
    u8 *work = static_cast<u8 *>(malloc(DBVAL_IMEI_RECORD_SIZE));
    if (!work) return DBVAL_ERR_UNSUPPORTED;
    const u8 *cert = certAreaOf(response);
    u8 r = dbval_validate_imei_datablock(response + DBVAL_SIGRSP_DB_OFFSET, cert, stage, cache);
    if (r == DBVAL_ERR_NONE && count == 2) {
        const u8 *second = response + DBVAL_SIGRSP_DB_OFFSET + DBVAL_IMEI_DB_SIZE;
        r = dbval_validate_imei_datablock(second, cert, stage, cache);
        if (r == DBVAL_ERR_NONE) memcpy(gSecondImei, second, sizeof gSecondImei);
    }
    if (r != DBVAL_ERR_NONE) {
        dbval_logf("Validate failed %d", r);
        free(work);
        return r;
    }
    // The record is assembled in a separate buffer because its destination, bytes 0 to 2599 of the
    // response, overlaps both sources.
    memcpy(work, response + DBVAL_SIGRSP_DB_OFFSET, DBVAL_IMEI_DB_SIZE);
    memcpy(work + DBVAL_IMEI_DB_SIZE, cert, DBVAL_CERT_CHAIN_SIZE);
    memcpy(response, work, DBVAL_IMEI_RECORD_SIZE);
    free(work);
    *stage = 0;
    return DBVAL_ERR_NONE;
}

u8 dbval_copy_second_imei_db(u8 *destination) {
    if (be16(gSecondImei) != DBVAL_TYPE_IMEI) {
        dbval_log("dbval_copy_second_imei_db: invalid");
        return DBVAL_ERR_FAIL;
    }
    memcpy(destination, gSecondImei, sizeof gSecondImei);
    return DBVAL_ERR_NONE;
}

u8 dbval_validate_imei_datablock(const u8 *datablock, const u8 *cert_area, u8 *stage, u8 *cache) {
    u8 r = dbval_validate_datablock(datablock, cert_area, DBVAL_TYPE_IMEI, stage, cache);
    if (r != DBVAL_ERR_NONE) return r;
    *stage = 17;
    if (dbval_imei_val_bt_wifi_mac(datablock) != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
    *stage = 0;
    return DBVAL_ERR_NONE;
}

u8 dbval_imei_val_bt_wifi_mac(const u8 *datablock) {
    const DBVAL_DATABLOCK_T *db = reinterpret_cast<const DBVAL_DATABLOCK_T *>(datablock);
    if (dbval_check_fill(db->bt_mac, sizeof db->bt_mac, 0x00) != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
    return dbval_check_fill(db->wlan_mac, sizeof db->wlan_mac, 0xFF);
}

// Unlike the IMEI path, this leaves the response buffer unchanged and writes the record of
// datablock and certificate area to the CID partition.
u8 dbval_provision_cid_store(u8 *response, u8 *stage, u8 *cache) {
    *stage = 18;
    u8 *work = static_cast<u8 *>(malloc(DBVAL_CID_RECORD_SIZE));
    if (!work) return DBVAL_ERR_FAIL;
    const u8 *cert = certAreaOf(response);
    u8 r = dbval_validate_datablock(response + DBVAL_SIGRSP_DB_OFFSET, cert, DBVAL_TYPE_CID, stage, cache);
    if (r == DBVAL_ERR_NONE) {
        *stage = 17;
        memcpy(work, response + DBVAL_SIGRSP_DB_OFFSET, DBVAL_CID_DB_SIZE);
        memcpy(work + DBVAL_CID_DB_SIZE, cert, DBVAL_CERT_CHAIN_SIZE);
        // The template is only moved aside, so a failed partition write loses nothing.
        r = dbval_set_aside_cid_datablock_template();
        if (r == DBVAL_ERR_NONE) {
            r = dbval_write_datablock(DBVAL_TARGET_CID_PARTITION, work, DBVAL_CID_RECORD_SIZE);
            // Runs after a good and a failed write alike; the flag is true when the write failed.
            dbval_finish_aside_cid_datablock_template(r != DBVAL_ERR_NONE);
        }
        if (r == DBVAL_ERR_NONE) *stage = 0;
    }
    free(work);
    return r == DBVAL_ERR_NONE ? DBVAL_ERR_NONE : DBVAL_ERR_FAIL;
}

// Checks in order the header, the certificate chain and the datablock's own signature. The
// signature check takes its key from the same certificate area, so it proves little unless the
// chain has passed first.
u8 dbval_validate_datablock(const u8 *datablock, const u8 *cert_area, u16 type, u8 *stage, u8 *cache) {
    if (dbval_db_validate_gen_hdr(datablock, type, stage) != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
    *stage = 11;
    u8 digest[DBVAL_DIGEST_SIZE] = {0};
    bool validated = false;
    if (cache && sha1_digest(cert_area, DBVAL_CERT_CHAIN_SIZE, digest) == 1)
        validated = crypto_mem_ct_diff(digest, cache, sizeof digest) == 0;
    if (!validated) {
        u16 rootLength = 0;
        const u8 *root = x509_root_get(X509_ROOT_PRODUCTION, &rootLength);
        u8 r = dbval_validate_cert_chain(cert_area, root, rootLength);
        // The test root is tried only after the production root has failed and only when
        // dbval_is_production() is false.
        if (r != DBVAL_ERR_NONE && !dbval_is_production()) {
            dbval_log("dbval_validate_datablock - THIS ALLOWS FOR TESTING OF A TEST CERT CHAIN");
            root = x509_root_get(X509_ROOT_TEST, &rootLength);
            r = dbval_validate_cert_chain(cert_area, root, rootLength);
        }
        if (r != DBVAL_ERR_NONE) return DBVAL_ERR_FAIL;
        // Stored only after a chain has passed, so a matching digest stands for a completed
        // validation.
        if (cache) memcpy(cache, digest, sizeof digest);
    }
    *stage = 13;
    // The signed length follows from the type, not from the length field in the header. The
    // signature comes directly after it, at offset 68 for IMEI and 98 for CID.
    u32 signedLength = dbval_signed_length(type);
    if (signedLength == 0) return DBVAL_ERR_FAIL;
    return dbval_verify_signature(datablock, signedLength, datablock + signedLength, DBVAL_SIG_SIZE, cert_area);
}

// Ties the datablock to this device: the 32 bytes at offset 8 must equal the processor UID
// followed by the flash UID. A UID that cannot be read, or is not 16 bytes long, also fails.
u8 dbval_db_validate_gen_hdr(const u8 *datablock, u16 type, u8 *stage) {
    *stage = 8;
    if (be16(datablock) != type) return DBVAL_ERR_FAIL;
    u8 uids[2 * DBVAL_UID_SIZE];
    u32 n = DBVAL_UID_SIZE, m = DBVAL_UID_SIZE;
    u8 r = DBVAL_ERR_FAIL;
    if (dbval_read_processor_uid(uids, &n) == DBVAL_ERR_NONE && n == DBVAL_UID_SIZE &&
        dbval_read_flash_uid(uids + DBVAL_UID_SIZE, &m) == DBVAL_ERR_NONE && m == DBVAL_UID_SIZE) {
        logHexUpper("Device UIDs:", uids, sizeof uids);
        logHexUpper("Datablock UIDs:", datablock + 8, sizeof uids);
        *stage = 17;
        r = memcmp(uids, datablock + 8, sizeof uids) == 0 ? DBVAL_ERR_NONE : DBVAL_ERR_FAIL;
    }
    crypto_mem_wipe(uids, sizeof uids);
    return r;
}

u8 dbval_validate_cert_chain(const u8 *cert_area, const u8 *root, u16 root_length) {
    if (!cert_area || !root || root_length == 0) return DBVAL_ERR_FAIL;
    const DBVAL_CERT_CHAIN_T *area = reinterpret_cast<const DBVAL_CERT_CHAIN_T *>(cert_area);
    u16 issuingLength = be16(area->issuing_length);
    u16 signerLength = be16(area->signer_length);
    // Must precede the padding checks, since 1200 minus a larger length would wrap around as an
    // unsigned value and read far past the slot.
    if (issuingLength > DBVAL_CERT_SLOT_SIZE || signerLength > DBVAL_CERT_SLOT_SIZE) return DBVAL_ERR_FAIL;
    const u8 *issuing = area->issuing;
    const u8 *signer = area->signer;
    if (dbval_check_fill(issuing + issuingLength, DBVAL_CERT_SLOT_SIZE - issuingLength, 0) != DBVAL_ERR_NONE ||
        dbval_check_fill(signer + signerLength, DBVAL_CERT_SLOT_SIZE - signerLength, 0) != DBVAL_ERR_NONE)
        return DBVAL_ERR_FAIL;
    // Linked from root to issuing to signer through the last member. The links point into the
    // caller's certificate area and live only for this call.
    X509_CHAIN_LINK_T links[3];
    links[2] = {signerLength, signer, 0, nullptr};
    links[1] = {issuingLength, issuing, 0, &links[2]};
    links[0] = {root_length, root, 1, &links[1]};
    return x509_validate_chain(X509_CHAIN_SIGNER, links) == X509_OK ? DBVAL_ERR_NONE : DBVAL_ERR_FAIL;
}

// Verifies a PKCS#1 RSA signature over SHA-1 with the key of the signer certificate, which is the
// first slot of the area: two length bytes, then the DER.
u8 dbval_verify_signature(const u8 *data, u32 length, const u8 *signature, u32 signature_length,
                          const u8 *cert_area) {
    if (!data || !signature || !cert_area || signature_length == 0) return DBVAL_ERR_BAD_ARG;
    u16 signerLength = be16(cert_area);
    if (signerLength > DBVAL_CERT_SLOT_SIZE) return DBVAL_ERR_FAIL;
    X509_DER_T der = {signerLength, cert_area + 2};
    X509_KEY_T key;
    memset(&key, 0, sizeof key);
    if (x509_get_public_key(&der, &key) != X509_OK) return DBVAL_ERR_FAIL;
    u8 r = DBVAL_ERR_FAIL;
    // The key sizes come from the certificate, so they are limited before the RSA context is set
    // up. A larger key leaves the result at DBVAL_ERR_FAIL and still reaches the release below.
    if (key.modulus_length <= RSA_MAX_BYTES && key.exponent_length <= 4) {
        RSA_CTX_T ctx;
        if (rsa_init(RSA_SCHEME_PKCS1, CRYPTO_ALG_SHA1, 0, 8 * key.modulus_length, 0, &ctx) == CRYPTO_OK &&
            rsa_set_key(&ctx, key.modulus, key.exponent, key.exponent_length, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr) == CRYPTO_OK) {
            u32 sigLength = signature_length;
            if (rsa_sign_verify(&ctx, nullptr, RSA_OP_VERIFY, data, length, const_cast<u8 *>(signature), &sigLength,
                                1) == CRYPTO_OK)
                r = DBVAL_ERR_NONE;
        }
        rsa_clear(&ctx);
    }
    x509_key_release(&key);
    return r;
}

// The reply is big-endian: a count of 2, then the types 15 (IMEI) and 240 (CID). A null buffer or
// one under 6 bytes is left untouched, yet the call succeeds and reports 6, so the caller has to
// compare that with its own size.
u8 dbval_query_supported_types(u8 *buffer, u32 *length) {
    if (!length) return DBVAL_ERR_BAD_ARG;
    if (buffer && *length > 5) {
        static const u8 kTypes[6] = {0x00, 0x02, 0x00, 0x0F, 0x00, 0xF0};
        memcpy(buffer, kTypes, sizeof kTypes);
    }
    *length = 6;
    return DBVAL_ERR_NONE;
}
