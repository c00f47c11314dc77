/*
 * Drives a key provisioning exchange with a server in two stages. A data request chooses the key
 * types, starts a Diffie-Hellman exchange and answers with a fixed-size record; the server's pack
 * then comes back in numbered chunks that are gathered, checked and given to the driver. What
 * links the stages is the single transaction gPki, so one exchange can be open at a time and a new
 * data or delete request discards the old one. The handler holds gPkiLock while an action runs.
 * Any chunk outcome other than "more to come" wipes the transaction, so a failed exchange has to
 * start again with a request.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "../drivers/tc_pki_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "provisioning/crypto_mem.h"
#include "provisioning/dbval_pal.h"

enum {
    TC_PKI_ACTION_INSERT_REQUEST = 0,
    TC_PKI_ACTION_INSERT_RESPONSE = 1,
    TC_PKI_ACTION_VERIFY_KEY_PAIR = 2,
    TC_PKI_ACTION_DELETE_REQUEST = 3,
    TC_PKI_ACTION_DELETE_RESPONSE = 4,
    TC_PKI_ACTION_TYPE_REQUEST = 5,
};

// Size of the data request answer: 2 zero bytes, 16 types of 2 bytes, version, serial length, 64
// serial bytes and 128 DH bytes, so 2 + 32 + 1 + 1 + 64 + 128 = 228.
#define TC_PKI_RECORD_SIZE 228
#define TC_PKI_SERIAL_SIZE 64
#define TC_PKI_DH_SIZE 128
// The header covers bytes 0 to 136 of the pack; the total length sits in the first two and the
// record count in the last.
#define TC_PKI_PACK_HEADER 137u
// Fixed part of one type record, which includes the length of the variable part at offset 35.
#define TC_PKI_TYPE_RECORD_FIXED 41u
// In seconds, the unit of answer_time.
#define TC_PKI_RESPONSE_MAX_AGE 120

namespace {

// State that has to survive between a request and the chunks of its response. It is read and
// written with gPkiLock held.
struct PkiTransaction {
    // Types offered in the last data request, with unused slots at 0. A response may carry records
    // for these types alone.
    uint16_t valid[TC_PKI_MAX_TYPES];
    uint8_t count;  // recorded count
    // expected is the number of bytes still missing and received is the write position in pack;
    // while a pack is coming in, they add up to total.
    uint16_t total, expected, received;
    uint8_t records;
    uint8_t pki_mode;
    uint8_t is_imei;
    // 0 to 3 come from a request; 4 lies outside that range and marks that no request has set a
    // mode.
    uint8_t test_mode;
    // Set by the first chunk; until then later chunks are refused.
    uint8_t receiving;
    // Heap buffer of total bytes owned by the transaction, null while no pack is open.
    uint8_t* pack;
    // Turns on the age check; it is set once the request answer has been built.
    bool answered;
    uint64_t answer_time;  // monotonic seconds: setting the RTC must not move it
    uint8_t mua[64];
    uint8_t mua_length[TC_PKI_MAX_TYPES];
};

// The same idle state that tc_pki_reset_transaction restores: everything zero except test_mode,
// which is 4.
PkiTransaction gPki = {{0}, 0, 0, 0, 0, 0, 0, 0, 4, 0, nullptr, false, 0, {0}, {0}};
pthread_mutex_t gPkiLock = PTHREAD_MUTEX_INITIALIZER;

// Key material: wiped before it goes back to the heap.
void tc_pki_reset_transaction() {
    if (gPki.pack) {
        crypto_mem_wipe(gPki.pack, gPki.total);
        free(gPki.pack);
    }
    // This also nulls pack, so a second reset does not free it again. It must come after the wipe,
    // which still needs pack and total.
    memset(&gPki, 0, sizeof gPki);
    gPki.test_mode = 4;
}

bool isSbk(uint16_t t) { return t == TC_PKI_SBK_TYPE_1 || t == TC_PKI_SBK_TYPE_2; }
bool isDrm(uint16_t t) { return t == TC_PKI_DRM_TYPE || t == TC_PKI_DRM_FUSE_TYPE; }

// Reports a protocol outcome as one data byte under a success result. Requests use it for
// conditions that the peer should see as a status, in contrast to driver errors with text.
void answerStatus(TC_RSP_BUILDER_T* b, uint8_t status) {
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, status);
}

bool readTestMode(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t* mode) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return false;
    *mode = TC_CMD_REQ_get_u8(req);
    // Valid modes are 0 to 3, so the idle marker 4 cannot come in from a request.
    if (*mode >= 4) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "unknown pki mode %d", *mode);
        return false;
    }
    return true;
}

// Inputs and results of the driver's type query. types and groups run in parallel: groups[i]
// belongs to types[i], for i below count.
struct Supported {
    uint8_t pki_mode = 0, security = 0, count = 0;
    uint16_t types[TC_PKI_MAX_TYPES] = {0};
    uint8_t groups[TC_PKI_MAX_TYPES] = {0};
};

// Mode mapping, security mode and supported types; false with the answer built.
bool supported(TC_RSP_BUILDER_T* b, uint8_t test_mode, Supported* s, bool securityFirst) {
    uint8_t st = 0;
    int e;
    // securityFirst changes just the order of the first two queries, and so which error is
    // answered when both would fail. The type query needs both results and comes last.
    if (!securityFirst && (e = rukd_mode(test_mode, &s->pki_mode, &st)) != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "mode mapping error, err = %d, status = %d", e, st);
        return false;
    }
    if ((e = TC_CMN_DRV_PKI_get_security_mode(&s->security, &st)) != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "get security mode error, err = %d, status = %d", e, st);
        return false;
    }
    if (securityFirst && (e = rukd_mode(test_mode, &s->pki_mode, &st)) != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "mode mapping error, err = %d, status = %d", e, st);
        return false;
    }
    if ((e = TC_CMN_DRV_PKI_get_supported_pki_types(s->pki_mode, s->security, s->types, s->groups, &s->count, &st)) !=
        0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "get supported pki type error, err = %d, status = %d", e, st);
        return false;
    }
    return true;
}

// The group rule: group 1 always, group 0 unless a valid key pair exists (the check is skipped on
// this platform), other groups never. -1 with the answer built on a check error.
int wanted(TC_RSP_BUILDER_T* b, uint16_t type, uint8_t group, uint8_t pki_mode) {
    if (group == 1) return 1;
    if (group != 0) return 0;
    uint8_t skip = 0;
    TC_CMN_DRV_PKI_skip_key_pair_check(&skip);
    if (skip) return 1;
    // Two different outcomes: a nonzero return means the check could not be made, while invalid
    // says that it ran and found no valid pair, so the type is still needed.
    uint8_t invalid = 0, st = 0;
    int e = TC_CMN_DRV_PKI_verify_key_pair(type, pki_mode, &invalid, &st);
    if (e != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string,
                                        "verify key pair error, err = %d, status = %d, pki type = 0x%04x", e, st, type);
        return -1;
    }
    return invalid ? 1 : 0;
}

// Insert (no wanted list) and type data requests.
void dataRequest(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, bool typed) {
    uint8_t test_mode = 0;
    if (!readTestMode(req, b, &test_mode)) return;
    uint16_t want[TC_PKI_MAX_TYPES];
    uint32_t wantCount = 0;
    if (typed) {
        uint32_t n = TC_CMD_REQ_get_remaining(req);
        // Between 1 and 16 two-byte types are accepted, so 2 to 32 bytes and an even number.
        if (n < 2 || n > 32 || n % 2) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE,
                                     "No PKI type data is passed in or the length of Type data is not correct");
            return;
        }
        wantCount = n / 2;
        for (uint32_t i = 0; i < wantCount; ++i) want[i] = TC_CMD_REQ_get_u16(req);
    }
    // The old transaction is dropped after the request has been parsed; a malformed request
    // returns earlier and leaves a running exchange as it was.
    tc_pki_reset_transaction();
    Supported s;
    uint8_t st = 0;
    int e = rukd_mode(test_mode, &s.pki_mode, &st);
    if (e != 0) return TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "mode mapping error, err = %d, status = %d", e, st);
    if ((e = TC_CMN_DRV_PKI_get_security_mode(&s.security, &st)) != 0)
        return TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "get security mode error, err = %d, status = %d", e, st);
    uint8_t uid[TC_PKI_UID_FIELD_CDMA] = {0};
    uint8_t uidLength = 0;
    // A missing uid stops the request in production security mode alone; in other modes it goes on
    // with whatever uid and uidLength hold.
    if (TC_CMN_DRV_PKI_get_uid(uid, &uidLength, &st) != 0 && s.security == TC_PKI_SECURITY_PRODUCTION) {
        TC_LOG_ERROR("TC PKI: get uid failed");
        return answerStatus(b, 21);
    }
    if ((e = TC_CMN_DRV_PKI_get_supported_pki_types(s.pki_mode, s.security, s.types, s.groups, &s.count, &st)) != 0)
        return TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "get supported pki type error, err = %d, status = %d", e, st);

    char ascii[TC_PKI_IMEI_TEXT + 1] = {0};
    uint8_t isImei = 0, idStatus = 0;
    // A failed identity lookup is logged but does not end the request. idStatus decides what
    // follows: is_imei is taken over when it is 0, and the not-programmed status disables the DRM
    // types.
    if (check_imei_or_meid(ascii, test_mode, &isImei, &idStatus) != 0) TC_LOG_ERROR("TC PKI: fail to get imei/meid");
    bool notProgrammed = idStatus == TC_PKI_STATUS_NOT_PROGRAMMED;
    if (idStatus == 0) gPki.is_imei = isImei;

    uint16_t valid[TC_PKI_MAX_TYPES] = {0};
    uint8_t validCount = 0;
    if (!typed) {
        for (uint8_t i = 0; i < s.count && validCount < TC_PKI_MAX_TYPES; ++i) {
            // In the insert form DRM types are passed over silently, so the remaining types can
            // still be provisioned.
            if (notProgrammed && isDrm(s.types[i])) {
                TC_LOG_INFO("TC PKI: DRM type 0x%04x has been disabled, since IMEI is not programmed", s.types[i]);
                continue;
            }
            int w = wanted(b, s.types[i], s.groups[i], s.pki_mode);
            // A negative value means that wanted has already built the error answer.
            if (w < 0) return;
            if (w) valid[validCount++] = s.types[i];
        }
    } else {
        for (uint32_t j = 0; j < wantCount; ++j) {
            // In the typed form a type that is unknown, or a DRM type without a programmed
            // identity, fails the whole request. Accepted types keep the order in which they were
            // asked for.
            int at = -1;
            for (uint8_t i = 0; i < s.count; ++i)
                if (s.types[i] == want[j] && !(notProgrammed && isDrm(s.types[i]))) at = i;
            if (at < 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "PKI type 0x%04x is not supported", want[j]);
                return;
            }
            int w = wanted(b, s.types[at], s.groups[at], s.pki_mode);
            if (w < 0) return;
            if (w) valid[validCount++] = s.types[at];
        }
    }
    // Nothing is left to provision. Status 10 takes precedence when the identity is not
    // programmed; otherwise 2 says that the keys are already there.
    if (validCount == 0) {
        TC_LOG_ERROR(notProgrammed ? "TC PKI: IMEI not programmed" : "TC PKI: already programmed");
        return answerStatus(b, notProgrammed ? 10 : 2);
    }
    uint8_t version = 0;
    if ((e = TC_CMN_DRV_PKI_get_protocol_version(&version, &st)) != 0)
        return TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "get protocol version error, err = %d, status = %d", e, st);
    uint8_t dh[TC_PKI_DH_SIZE] = {0};
    // The exchange is set up for the first chosen type, which is why the empty list has to be
    // handled before this.
    if (TC_CMN_DRV_PKI_initialise_dh(dh, valid[0], s.pki_mode, &st) != 0) {
        TC_LOG_ERROR("TC PKI: init DH failed");
        return answerStatus(b, 8);
    }
    // The offered types are stored once DH setup has succeeded. After an earlier exit count is
    // still 0 from the reset, so a first chunk that announces records is refused with status 15.
    memcpy(gPki.valid, valid, sizeof valid);
    // This is the number of types asked for or supported, not the number chosen; it caps the
    // record count that the first chunk may announce.
    gPki.count = typed ? static_cast<uint8_t>(wantCount) : s.count;
    gPki.pki_mode = s.pki_mode;

    uint8_t serial[TC_PKI_SERIAL_SIZE] = {0};
    uint32_t n = 0;
    // The first chosen type decides the serial's form: the bare uid for the SBK types, otherwise a
    // 3-byte prefix, the identity text and the uid.
    if (isSbk(valid[0])) {
        memcpy(serial, uid, uidLength);
        n = uidLength;
    } else {
        // The text part takes the text's own length: an MEID counted as IMEI has 14 characters.
        size_t textLength = strlen(ascii);
        if (!gPki.is_imei && textLength > TC_PKI_MEID_TEXT) textLength = TC_PKI_MEID_TEXT;
        memcpy(serial, gPki.is_imei ? "I+U" : "M+U", 3);
        n = 3;
        memcpy(serial + n, ascii, textLength);
        n += static_cast<uint32_t>(textLength);
        // The uid is cut to the space left in the 64-byte field: after a 14-character text n is
        // 17, so at most 47 uid bytes fit.
        uint32_t u = n + uidLength <= TC_PKI_SERIAL_SIZE ? uidLength : TC_PKI_SERIAL_SIZE - n;
        memcpy(serial + n, uid, u);
        n += u;
    }
    TC_RSP_BUILDER_alloc_data(b, TC_PKI_RECORD_SIZE);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_u8(b, 0);
    // The whole array goes out, zero slots included, so the fields behind it stay at fixed
    // positions.
    for (uint16_t t : valid) TC_RSP_BUILDER_put_u16(b, t);
    TC_RSP_BUILDER_put_u8(b, version);
    // n is the used length; the serial field itself is sent at its full 64 bytes, padded with
    // zeros.
    TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(n));
    TC_RSP_BUILDER_put_bytes(b, serial, sizeof serial);
    TC_RSP_BUILDER_put_bytes(b, dh, sizeof dh);
    // Wiped after the value is in the answer, so no copy stays behind on the stack.
    crypto_mem_wipe(dh, sizeof dh);
    // Last step, so the response time starts when the answer is complete, not while the driver is
    // still working.
    gPki.answered = true;
    gPki.answer_time = dbval_now_seconds();
    gPki.test_mode = test_mode;
}

// Like a data request, it drops the open transaction once the mode byte is accepted. Each
// supported type is then checked, a failing check ends the request with a driver error, and status
// 17 says that no valid key pair was found.
void deleteRequest(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    uint8_t test_mode = 0;
    if (!readTestMode(req, b, &test_mode)) return;
    tc_pki_reset_transaction();
    Supported s;
    if (!supported(b, test_mode, &s, false)) return;
    bool anyValid = false;
    for (uint8_t i = 0; i < s.count; ++i) {
        uint8_t invalid = 0, st = 0;
        int e = TC_CMN_DRV_PKI_verify_key_pair(s.types[i], s.pki_mode, &invalid, &st);
        if (e != 0) return TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "verify key pair error, err = %d, status = %d", e, st);
        if (invalid) continue;
        anyValid = true;
        uint8_t length = 0;
        if (TC_CMN_DRV_PKI_get_mua(s.types[i], gPki.mua, &length, &st) != 0) return answerStatus(b, 19);
    }
    answerStatus(b, anyValid ? 19 : 17);
}

void verifyKeyPair(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    // One mode byte and 16 types of 2 bytes make 33. This action does not touch the open
    // transaction, so it can run between a request and its response.
    if (!TC_CMD_REQ_check_remaining(req, 33, b)) return;
    uint8_t test_mode = 0;
    if (!readTestMode(req, b, &test_mode)) return;
    uint16_t types[TC_PKI_MAX_TYPES];
    for (auto& t : types) t = TC_CMD_REQ_get_u16(req);
    Supported s;
    if (!supported(b, test_mode, &s, true)) return;
    uint8_t out[TC_PKI_MAX_TYPES];
    // 0xFF marks slots that were not examined. The others become 0 for a valid pair, 1 for an
    // invalid one and 2 for a type that is not supported.
    memset(out, 0xFF, sizeof out);
    // The first zero type ends the list: with two types followed by zeros, two results are filled
    // in and fourteen stay 0xFF.
    for (int i = 0; i < TC_PKI_MAX_TYPES && types[i] != 0; ++i) {
        bool listed = false;
        for (uint8_t k = 0; k < s.count; ++k) listed = listed || s.types[k] == types[i];
        if (!listed) {
            out[i] = 2;
            continue;
        }
        uint8_t invalid = 0, st = 0;
        int e = TC_CMN_DRV_PKI_verify_key_pair(types[i], s.pki_mode, &invalid, &st);
        // A driver error discards the results gathered so far, since nothing has been put in the
        // answer yet.
        if (e != 0) return TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_PKI_get_error_string, "verify key pair error, err = %d, status = %d", e, st);
        out[i] = invalid ? 1 : 0;
    }
    TC_RSP_BUILDER_alloc_data(b, sizeof out);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_bytes(b, out, sizeof out);
}

// Reads a big-endian 16-bit value: bytes 0x01, 0x2C give 300. The caller must make sure that two
// bytes are there.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Steps 3-6 of a server response; the status.
uint8_t serverChunk(bool insert, uint8_t seq, const uint8_t* chunk, uint32_t n) {
    // Tested for each chunk, so the last one also has to arrive in time. An age of exactly 120
    // still passes; 121 gives status 4.
    if (gPki.answered && dbval_now_seconds() - gPki.answer_time > TC_PKI_RESPONSE_MAX_AGE) return 4;
    // A later chunk has no buffer to go to until chunk 1 has opened a pack.
    if (!gPki.receiving && seq != 1) return 13;
    if (seq == 1) {
        // At least 137 bytes are needed because the record count at index 136 is read below.
        if (n <= 136) return 14;
        uint16_t total = be16(chunk);
        // A pack shorter than its own header, or a first chunk longer than the pack, is not one.
        if (total < TC_PKI_PACK_HEADER || n > total) return 14;
        if (chunk[136] > gPki.count) return 15;
        // A repeated chunk 1 starts the pack over. The old buffer is wiped with the old total, so
        // this has to happen before total is replaced.
        if (gPki.pack) {
            crypto_mem_wipe(gPki.pack, gPki.total);
            free(gPki.pack);
        }
        gPki.pack = static_cast<uint8_t*>(malloc(total));
        if (!gPki.pack) return 7;
        gPki.total = gPki.expected = total;
        gPki.received = 0;
        gPki.records = chunk[136];
        gPki.receiving = 1;
    }
    // This bound keeps the copy inside the buffer, because expected is exactly the space left
    // after received.
    if (n > gPki.expected) return 14;
    memcpy(gPki.pack + gPki.received, chunk, n);
    gPki.received = static_cast<uint16_t>(gPki.received + n);
    gPki.expected = static_cast<uint16_t>(gPki.expected - n);
    // Status 11 asks for the next chunk. With a total of 300, a first chunk of 200 leaves 100 and
    // returns 11; a second of 100 leaves 0 and the pack is examined.
    if (gPki.expected > 0) return 11;

    uint32_t off = TC_PKI_PACK_HEADER;
    bool lastIsDrmFuse = false;
    for (uint8_t i = 0; i < gPki.records; ++i) {
        // The fixed part is checked before the length at offset 35 is read, and the variable part
        // once that length is known. A record at 137 with 20 variable bytes puts the next one at
        // 137 + 41 + 20 = 198.
        if (off + TC_PKI_TYPE_RECORD_FIXED > gPki.total) return 14;
        const uint8_t* rec = gPki.pack + off;
        uint32_t l = be16(rec + 35);
        if (off + TC_PKI_TYPE_RECORD_FIXED + l > gPki.total) return 14;
        uint16_t type = be16(rec);
        int at = -1;
        // Type 0 is excluded because unused slots of valid hold 0 and would match it.
        for (int k = 0; k < TC_PKI_MAX_TYPES; ++k)
            if (gPki.valid[k] == type && type != 0) at = k;
        if (at < 0) return 18;
        if (!insert && (gPki.mua_length[at] == 0 || memcmp(rec + 3, gPki.mua, gPki.mua_length[at]) != 0)) return 16;
        // Overwritten for each record, so after the loop it tells about the last one alone.
        lastIsDrmFuse = TC_CMN_DRV_PKI_is_drm_fuse_type(type);
        off += TC_PKI_TYPE_RECORD_FIXED + l;
    }
    uint8_t st = 0;
    // The driver is first asked to act here, after the whole pack has been walked; a bad record
    // further back therefore stops the pack before anything is applied.
    if (!insert) return TC_CMN_DRV_PKI_process_delete(&st) != 0 ? 5 : 0;
    // The fuse is burned ahead of the key data, and just for mode 1 with a DRM fuse type as last
    // record. If burning fails, status 22 is returned and the pack is not processed.
    if (gPki.test_mode == 1 && lastIsDrmFuse) {
        TC_LOG_INFO("about to burn drm fuse");
        if (TC_CMN_DRV_PKI_burn_drm_efuse(&st) != 0) return 22;
    }
    if (!gPki.is_imei) usleep(1000);
    if (TC_CMN_DRV_PKI_process_pki_data(gPki.pack, gPki.total, gPki.pki_mode, &st) != 0) return 5;
    return 0;
}

void serverResponse(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, bool insert) {
    if (!TC_CMD_REQ_check_min_remaining(req, 1, b)) return;
    uint8_t seq = TC_CMD_REQ_get_u8(req);
    // The sequence byte has been consumed, so the cursor and the remaining count describe the
    // chunk itself.
    uint8_t status = serverChunk(insert, seq, TC_CMD_REQ_get_cursor_ptr(req), TC_CMD_REQ_get_remaining(req));
    // Success ends the transaction as well as failure does; 11 alone keeps the pack for the next
    // chunk. The status is held in a local, so the reset does not affect the answer.
    if (status != 11) tc_pki_reset_transaction();
    // Running out of memory is answered as an error with text; the other statuses travel as a data
    // byte behind the echoed sequence number.
    if (status == 7) {
        TC_RSP_BUILDER_set_error(b, TC_RES_ALLOC_FAILED, "Failed to allocate memory");
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, 2);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u8(b, seq);
    TC_RSP_BUILDER_put_u8(b, status);
}

}  // namespace

void TC_PKI_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action > TC_PKI_ACTION_TYPE_REQUEST) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action in RUKD(PKI) request : 0x%02x", action);
        } else {
            pthread_mutex_lock(&gPkiLock);
            // If the thread is cancelled during an action, the cleanup handler gets the mutex to
            // release. The matching pop must stay in this same block, and no return may leave it
            // in between, which is why the actions are separate functions.
            pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gPkiLock);
            // Failures answered as a status byte (or ignored) leave their text behind: an action
            // starts with an empty slot so its 0x87 answer carries only its own text.
            char stale[TC_RSP_ERROR_MAX];
            TC_CMN_DRV_PKI_get_error_string(sizeof stale, stale);
            switch (action) {
                case TC_PKI_ACTION_INSERT_REQUEST:
                    dataRequest(req, b, false);
                    break;
                case TC_PKI_ACTION_TYPE_REQUEST:
                    dataRequest(req, b, true);
                    break;
                case TC_PKI_ACTION_DELETE_REQUEST:
                    deleteRequest(req, b);
                    break;
                case TC_PKI_ACTION_VERIFY_KEY_PAIR:
                    verifyKeyPair(req, b);
                    break;
                // The range check and the cases above leave the insert and delete responses; the
                // flag tells serverResponse which of the two it is.
                default:
                    serverResponse(req, b, action == TC_PKI_ACTION_INSERT_RESPONSE);
                    break;
            }
            // The argument 1 runs the cleanup handler, so the normal path unlocks here, before the
            // answer is sent.
            pthread_cleanup_pop(1);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
