/*
 * Backs datablock validation with device access through devio files, the sec calls, the RNG and
 * Android properties. Template sizes are checked before a transfer starts, and new templates go in
 * through replaceFile, so a reader finds the old file or the new one. A cid record is read from
 * the partition in full, and its header, certificate chain and signature must pass before the cid
 * is handed out. The clock pointer and the request stamp are the only state kept in memory between
 * calls: dbval_start_timer sets the stamp, dbval_check_timer compares it and clears it.
 */
#include "provisioning/dbval_pal.h"

#include <cutils/properties.h>
#include <devio/devio.h>
#include <fcntl.h>
#include <log/log.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "provisioning/crypto_mem.h"
#include "provisioning/dbval_test_hook.h"
#include "provisioning/rng.h"
#include "provisioning/sec_fuse.h"
#include "provisioning/x509_roots.h"
#include "util/tc_util_local_rukd.h"

namespace {

// Added to the template's resolved path, so the file set aside stays in the same directory and a
// plain rename moves it there and back.
const char kAsideSuffix[] = ".aside";

u64 monotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec);
}

// Not null at any time, because dbval_set_clock turns null into monotonicSeconds; the timer
// functions call it without a check.
DBVAL_CLOCK_FN gClock = monotonicSeconds;
// The start stamp; a request without one never passes the age check.
bool gStamped = false;
u64 gStamp = 0;

// Size of a file under the device root, or -1 when it does not exist.
long fileSize(const char *path) {
    struct stat st;
    // Any stat failure gives -1, not just a missing file, so callers treat both as absent.
    if (devio_stat(path, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// Full-count transfers: a short read or write is a failure, not a partial success.
bool readFull(int fd, u8 *buf, u32 n) {
    u32 done = 0;
    while (done < n) {
        ssize_t r = devio_read(fd, buf + done, n - done);
        // A call interrupted by a signal is tried again. Zero means end of file and leaves the
        // loop, so a file shorter than n ends in false instead of spinning.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<u32>(r);
    }
    return done == n;
}

// Stores the bytes sent in *written on failure too, so the caller can log how far it got. written
// may be null.
bool writeFull(int fd, const u8 *buf, u32 n, u32 *written) {
    u32 done = 0;
    while (done < n) {
        ssize_t r = devio_write(fd, buf + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<u32>(r);
    }
    if (written) *written = done;
    return done == n;
}

// Turns a devio path into one that plain open, rename and unlink can use. An empty string means it
// could not be resolved, and callers must stop there or they would work on a bare ".tmp" or
// ".aside".
std::string hostPath(const char *path) {
    char buf[4096];
    return devio_resolve(path, buf, sizeof buf) ? std::string(buf) : std::string();
}

// Writes a whole file by a temporary file, fsync and rename, so a failure never leaves a
// truncated template behind.
bool replaceFile(const char *path, const u8 *data, u32 n) {
    std::string target = hostPath(path);
    if (target.empty()) return false;
    std::string tmp = target + ".tmp";
    // The temporary file sits beside the target, so the rename stays within one file system and
    // swaps the files in one step. O_TRUNC drops what an interrupted run left behind.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The data must be on storage before the rename, or a power cut could leave the final name on
    // an incomplete file. An error from close also cancels the rename.
    bool ok = writeFull(fd, data, n, nullptr) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

}  // namespace

// Change the clock before dbval_start_timer, since a stamp from one clock means nothing when
// compared with another.
void dbval_set_clock(DBVAL_CLOCK_FN fn) { gClock = fn ? fn : monotonicSeconds; }

void dbval_log(const char *text) { __android_log_print(ANDROID_LOG_INFO, "DIZA_PAL", "%s", text); }

void dbval_logf(const char *format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 511 characters and a terminator.
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    dbval_log(text);
}

// On entry *length is the buffer size and must itself be 44 or 98; on success it becomes the
// file's size. A 98-byte buffer and a 44-byte file give 44. On failure *length keeps its value.
u8 dbval_read_cid_datablock_template(u8 *buffer, u32 *length) {
    if (!buffer || !length) {
        dbval_log("dbval_read_cid_datablock_template: data_ptr or data_len_ptr is not null");
        return DBVAL_ERR_BAD_ARG;
    }
    if (*length != DBVAL_CID_TEMPLATE_SIZE && *length != DBVAL_CID_TEMPLATE_V1_SIZE) {
        dbval_log("dbval_read_cid_datablock_template: incorrect length passed in for data_len_ptr");
        return DBVAL_ERR_LENGTH;
    }
    long size = fileSize(DBVAL_CID_TEMPLATE_PATH);
    if (size < 0) {
        dbval_log("dbval_read_cid_datablock_template: local file does not exist");
        return DBVAL_ERR_NO_TEMPLATE;
    }
    if (size != DBVAL_CID_TEMPLATE_SIZE && size != DBVAL_CID_TEMPLATE_V1_SIZE) {
        dbval_log("dbval_read_cid_datablock_template: local file incorrect size");
        return DBVAL_ERR_FAIL;
    }
    // A 98-byte file does not fit a 44-byte buffer.
    if (static_cast<u32>(size) > *length) {
        dbval_log("dbval_read_cid_datablock_template: incorrect length passed in for data_len_ptr");
        return DBVAL_ERR_LENGTH;
    }
    int fd = devio_open(DBVAL_CID_TEMPLATE_PATH, O_RDONLY);
    if (fd < 0) {
        dbval_log("dbval_read_cid_datablock_template: could not open local template file");
        return DBVAL_ERR_NO_TEMPLATE;
    }
    // A failed read may already have changed part of buffer, so its content counts only with
    // DBVAL_ERR_NONE.
    bool ok = readFull(fd, buffer, static_cast<u32>(size));
    devio_close(fd);
    if (!ok) {
        dbval_log("dbval_read_cid_datablock_template: bytes read incorrect");
        return DBVAL_ERR_FAIL;
    }
    *length = static_cast<u32>(size);
    return DBVAL_ERR_NONE;
}

// Sets *stage to 8 whatever the result. A local template of either valid size counts as success
// and is left alone, so repeated calls change nothing; the read-only copy is used only when there
// is no local file.
u8 dbval_copy_cid_datablock_template_from_ro_flex(u8 *stage) {
    if (!stage) return DBVAL_ERR_BAD_ARG;
    *stage = 8;
    long local = fileSize(DBVAL_CID_TEMPLATE_PATH);
    if (local == DBVAL_CID_TEMPLATE_SIZE || local == DBVAL_CID_TEMPLATE_V1_SIZE) return DBVAL_ERR_NONE;
    dbval_log("dbval_setup_cid_template: copy from flex");
    if (fileSize(DBVAL_CID_TEMPLATE_RO_PATH) != DBVAL_CID_TEMPLATE_SIZE) {
        dbval_log("dbval_copy_cid_datablock_template_from_ro_flex: template size incorrect or AP flex missing");
        return DBVAL_ERR_FAIL;
    }
    // Here a local file can only have a wrong size. It is kept and reported as a failure, not
    // overwritten.
    if (local >= 0) {
        dbval_log("dbval_copy_cid_datablock_template_from_ro_flex: local file already exists");
        return DBVAL_ERR_FAIL;
    }
    int fd = devio_open(DBVAL_CID_TEMPLATE_RO_PATH, O_RDONLY);
    if (fd < 0) return DBVAL_ERR_FAIL;
    DBVAL_CID_TEMPLATE_T tmpl;
    // The struct is filled and written as raw bytes, so it must have exactly the size of the file.
    static_assert(sizeof tmpl == DBVAL_CID_TEMPLATE_SIZE, "template size");
    bool ok = readFull(fd, reinterpret_cast<u8 *>(&tmpl), sizeof tmpl);
    devio_close(fd);
    if (!ok || !replaceFile(DBVAL_CID_TEMPLATE_PATH, reinterpret_cast<const u8 *>(&tmpl), sizeof tmpl))
        return DBVAL_ERR_FAIL;
    return DBVAL_ERR_NONE;
}

// Takes a length of 44 or 98 but stores the first 44 bytes, and sets *length to 44 once the checks
// pass, even if the write then fails. Bytes 2 and 3 must be zero unless the data is a delete
// request.
u8 dbval_write_cid_datablock_template(const u8 *data, u32 *length) {
    if (!data || !length) return DBVAL_ERR_BAD_ARG;
    bool lengthOk = *length == DBVAL_CID_TEMPLATE_V1_SIZE || *length == DBVAL_CID_TEMPLATE_SIZE;
    if (!lengthOk) {
        dbval_log("dbval_write_cid_datablock_template: incorrect length error");
        dbval_logf("dbval_write_cid_datablock_template: incorrect length passed in for data_len_ptr %x", *length);
        return DBVAL_ERR_LENGTH;
    }
    // The all-0xFF template is the delete request; its version bytes are 0xFF too.
    bool erase = dbval_check_fill(data, DBVAL_CID_TEMPLATE_SIZE, 0xFF) == DBVAL_ERR_NONE;
    if (!erase && (data[2] != 0 || data[3] != 0)) {
        // Logs 1 for version bytes 00 01 and ff for other refused versions, such as 00 02.
        dbval_logf("dbval_write_cid_datablock_template: incorrect version for cid template: %x",
                   data[2] == 0 && data[3] == 1 ? 1 : 0xFF);
        return DBVAL_ERR_LENGTH;
    }
    *length = DBVAL_CID_TEMPLATE_SIZE;
    if (erase) return dbval_delete_cid_datablock_template();
    if (!replaceFile(DBVAL_CID_TEMPLATE_PATH, data, DBVAL_CID_TEMPLATE_SIZE)) {
        dbval_log("dbval_write_cid_datablock_template: bytes written incorrect");
        return DBVAL_ERR_FAIL;
    }
    return DBVAL_ERR_NONE;
}

u8 dbval_delete_cid_datablock_template(void) {
    return devio_unlink(DBVAL_CID_TEMPLATE_PATH) == 0 ? DBVAL_ERR_NONE : DBVAL_ERR_FAIL;
}

// Until dbval_finish_aside_cid_datablock_template runs, reads find no template. The rename
// replaces an older aside file.
u8 dbval_set_aside_cid_datablock_template(void) {
    std::string path = hostPath(DBVAL_CID_TEMPLATE_PATH);
    if (path.empty() || rename(path.c_str(), (path + kAsideSuffix).c_str()) != 0) return DBVAL_ERR_FAIL;
    return DBVAL_ERR_NONE;
}

void dbval_finish_aside_cid_datablock_template(int restore) {
    std::string path = hostPath(DBVAL_CID_TEMPLATE_PATH);
    if (path.empty()) return;
    std::string aside = path + kAsideSuffix;
    // Restoring also replaces a template written in the meantime. The outcome is not reported to
    // the caller.
    if (restore) rename(aside.c_str(), path.c_str());
    else unlink(aside.c_str());
}

// Returns 1 or 0, not a dbval code. Capacity is compared before the device is opened, so the read
// cannot run past the buffer.
int dbval_read_partition(u8 *buffer, u32 capacity, u32 size) {
    if (!buffer) {
        dbval_log("dbval_read_partition: Ptr err - could not open raw partition for reading");
        return 0;
    }
    if (capacity < size) {
        dbval_log("dbval_read_partition: db_len < db_size");
        return 0;
    }
    int fd = devio_open(DBVAL_CID_PARTITION_PATH, O_RDONLY);
    if (fd < 0) {
        dbval_logf("dbval_read_partition: unable to read %s", DBVAL_CID_PARTITION_PATH);
        return 0;
    }
    u32 done = 0;
    while (done < size) {
        ssize_t r = devio_read(fd, buffer + done, size - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<u32>(r);
    }
    devio_close(fd);
    dbval_logf("dbval_read_partition: bytes_read: %08x db_size %08x", done, size);
    return done == size ? 1 : 0;
}

int dbval_write_partition(const u8 *data, u32 size) {
    if (!data) return 0;
    int fd = devio_open(DBVAL_CID_PARTITION_PATH, O_WRONLY);
    if (fd < 0) {
        dbval_logf("dbval_write_partition: unable to write %s", DBVAL_CID_PARTITION_PATH);
        return 0;
    }
    u32 done = 0;
    // A device without a cache to flush (EINVAL) has nothing left to sync.
    bool ok = writeFull(fd, data, size, &done) && (fsync(fd) == 0 || errno == EINVAL);
    if (devio_close(fd) != 0) ok = false;
    dbval_logf("dbval_write_partition: bytes_write: %08x db_size %08x", done, size);
    return ok ? 1 : 0;
}

u8 dbval_write_datablock(int target, const u8 *record, u32 length) {
    if (!record) return DBVAL_ERR_BAD_ARG;
    if (target != DBVAL_TARGET_CID_PARTITION) return DBVAL_ERR_UNSUPPORTED;
    if (length < 4) return DBVAL_ERR_BAD_ARG;
    // Version bytes 00 01 call for the long record and other values for the version 0 size. The
    // length check above makes these two bytes readable.
    u32 want = record[2] == 0 && record[3] == 1 ? DBVAL_CID_RECORD_SIZE : DBVAL_CID_V0_RECORD_SIZE;
    if (length != want) return DBVAL_ERR_BAD_ARG;
    return dbval_write_partition(record, length) == 1 ? DBVAL_ERR_NONE : DBVAL_ERR_FAIL;
}

// Each step runs only while r is still DBVAL_ERR_NONE, so the first failure decides the result and
// control still reaches the one free at the end. cid is written only after the last check.
u8 dbval_pal_validate_and_retrieve_cid_data(u8 cid[4]) {
    u8 *rec = static_cast<u8 *>(malloc(DBVAL_CID_RECORD_SIZE));
    if (!rec) {
        dbval_log("dbval_pal_validate_and_retrieve_cid_data: malloc failure\n");
        return DBVAL_ERR_READ;
    }
    u8 r = DBVAL_ERR_NONE;
    if (!dbval_read_partition(rec, DBVAL_CID_RECORD_SIZE, DBVAL_CID_RECORD_SIZE)) {
        dbval_logf("dbval_pal_validate_and_retrieve_cid_data: read datablock error: %x\n", DBVAL_ERR_FAIL);
        r = DBVAL_ERR_READ;
    }
    u32 shift = rec[2] == 0 && rec[3] == 1 ? DBVAL_CID_SIGNED_SIZE - DBVAL_CID_V0_SIGNED_SIZE : 0;
    u8 stage = 0;
    if (r == DBVAL_ERR_NONE) {
        r = dbval_db_validate_gen_hdr(rec, DBVAL_TYPE_CID, &stage);
        if (r != DBVAL_ERR_NONE)
            dbval_logf("dbval_pal_validate_and_retrieve_cid_data:  validate header error: %x\n", r);
    }
    // A version 1 record has a longer signed part, which moves both the certificate and the
    // signature by shift; for version 0 shift is 0.
    const u8 *cert = rec + DBVAL_CID_V0_DB_SIZE + shift;
    if (r == DBVAL_ERR_NONE) {
        u16 rootLength = 0;
        const u8 *root = x509_root_get(X509_ROOT_PRODUCTION, &rootLength);
        r = dbval_validate_cert_chain(cert, root, rootLength);
        if (r != DBVAL_ERR_NONE)
            dbval_logf("dbval_pal_validate_and_retrieve_cid_data:  validate cert chain error: %x\n", r);
    }
    if (r == DBVAL_ERR_NONE) {
        u32 signedLength = DBVAL_CID_V0_SIGNED_SIZE + shift;
        // The signature starts right after the signed bytes. It is checked with the certificate,
        // so the chain check has to come first, or the key would be unproven.
        r = dbval_verify_signature(rec, signedLength, rec + signedLength, DBVAL_SIG_SIZE, cert);
        if (r != DBVAL_ERR_NONE)
            dbval_logf("dbval_pal_validate_and_retrieve_cid_data: validate signature error: %x\n", r);
    }
    if (r == DBVAL_ERR_NONE) memcpy(cid, rec + DBVAL_GEN_HDR_SIZE, 4);
    free(rec);
    return r;
}

u8 dbval_pal_get_primary_serial_number(u8 serial[8]) {
    if (!serial) return DBVAL_ERR_BAD_ARG;
    memset(serial, 0, DBVAL_PRIMARY_SERIAL_SIZE);
    dbval_log("dbval_pal_get_primary_serial_number: set to zero");
    return DBVAL_ERR_NONE;
}

// A failed element read is not reported: zeros take its place and the model is still added.
u8 dbval_pal_cid_get_secondary_serial_number(u8 serial[20]) {
    if (!serial) return DBVAL_ERR_NONE;
    u8 scratch[DBVAL_SECONDARY_SERIAL_SIZE] = {0};
    if (TC_UTIL_LOCAL_RUKD_read_element(DBVAL_SECONDARY_SERIAL_ELEMENT, 1, 21, 10, 1000, 5000, scratch) !=
        TC_UTIL_LOCAL_RUKD_OK)
        memset(scratch, 0, sizeof scratch);
    memcpy(serial, scratch, sizeof scratch);
    char model[PROPERTY_VALUE_MAX];
    property_get("ro.product.model", model, "");
    // At most 7 characters go to bytes 11 to 17, with the terminator at 18 at the latest, inside
    // the 20 bytes. Model "ABC" fills 11 to 13 and puts the zero at 14.
    size_t n = strnlen(model, 7);
    memcpy(serial + 11, model, n);
    serial[11 + n] = 0;
    return DBVAL_ERR_NONE;
}

u8 dbval_read_processor_uid(u8 *buffer, u32 *length) {
    if (!length) return DBVAL_ERR_BAD_ARG;
    // A null buffer asks for the size only.
    if (!buffer) {
        *length = DBVAL_UID_SIZE;
        return DBVAL_ERR_NONE;
    }
    if (*length < DBVAL_UID_SIZE) {
        dbval_log("dbval_read_processor_uid: length failure");
        return DBVAL_ERR_LENGTH;
    }
    memset(buffer, 0, DBVAL_UID_SIZE);
    if (sec_read_processor_uid(buffer, DBVAL_UID_SIZE) != 1) {
        dbval_log("dbval_read_processor_uid: SEC_FAILURE");
        return DBVAL_ERR_FAIL;
    }
    // The last two of the 16 bytes are cleared whatever was read, so only the first 14 tell
    // devices apart.
    buffer[14] = 0;
    buffer[15] = 0;
    *length = DBVAL_UID_SIZE;
    return DBVAL_ERR_NONE;
}

u8 dbval_read_flash_uid(u8 *buffer, u32 *length) {
    if (!length) return DBVAL_ERR_BAD_ARG;
    if (!buffer) {
        *length = DBVAL_UID_SIZE;
        return DBVAL_ERR_NONE;
    }
    if (*length < DBVAL_UID_SIZE) return DBVAL_ERR_LENGTH;
    memset(buffer, 0, *length);
    return DBVAL_ERR_NONE;
}

u8 dbval_rng_fill(u8 *buffer, u32 n) {
    if (!buffer) return DBVAL_ERR_BAD_ARG;
    RNG_CTX_T ctx;
    u8 r = DBVAL_ERR_FAIL;
    if (rng_create(CRYPTO_ALG_SHA1, nullptr, 0, &ctx) == CRYPTO_OK) {
        if (rng_generate(&ctx, buffer, n) == CRYPTO_OK) {
            dbval_log("RNG success: filled buffer");
            r = DBVAL_ERR_NONE;
        }
        rng_destroy(&ctx);
    }
    // Runs on failure too, so no generator state stays on the stack.
    crypto_mem_wipe(&ctx, sizeof ctx);
    return r;
}

// Any state but engineering counts as production, an unexpected one included.
bool dbval_is_production(void) { return sec_get_security_state() != SEC_STATE_ENGINEERING; }

// Monotonic seconds: processor time would let a request live for ever, and the wall clock moves
// with every RTC set.
u64 dbval_now_seconds(void) { return gClock(); }

u8 dbval_start_timer(void) {
    // Starting again replaces the earlier stamp, so the age counts from the latest start.
    gStamp = gClock();
    gStamped = true;
    return DBVAL_ERR_NONE;
}

u8 dbval_check_timer(void) {
    u64 now = gClock();
    bool stamped = gStamped;
    u64 stamp = gStamp;
    // Cleared before the verdict, so one start serves one check and a second check fails until the
    // timer is started again.
    gStamped = false;
    gStamp = 0;
    if (!stamped || now < stamp) return DBVAL_ERR_FAIL;
    // With a stamp of 100, a check at 220 has age 120 and passes, and one at 221 fails. The test
    // above keeps the unsigned subtraction from wrapping.
    return now - stamp <= DBVAL_REQUEST_MAX_AGE ? DBVAL_ERR_NONE : DBVAL_ERR_FAIL;
}
