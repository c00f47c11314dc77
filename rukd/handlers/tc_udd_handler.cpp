// UDD: element table query, backup into one CRC-protected file and restore from it. The file
// lies in one of the FSAC directories and is reached beneath it, as a restore deletes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../drivers/tc_beneath.h"
#include "../drivers/tc_udd_drv.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "tc_fsac_handler.h"

namespace {

// Used as an array, so sizeof gives 13: the 12 characters and the terminating null. The backup
// writes all 13 bytes and the restore uses the same size as its read limit.
const char kPreamble[] = "RUKD Restore";
// The restore accepts exactly this value. Raising it makes files written under the former number
// unrestorable.
constexpr uint32_t kVersion = 1;
// Starting capacity. The element read is given the addresses of both capacity and buffer, so use
// their current values after a call, not this constant.
constexpr uint32_t kBackupBuffer = 50000;
// Counts the terminating null, so 255 characters is the longest version text. Backup and restore
// share the limit, which lets the restore read whatever the backup stored.
constexpr uint32_t kSwVersionMax = 256;

// Owns both descriptors, so each early return in backup and restore closes them. A copied File
// would close the same numbers twice; pass it by pointer. The directory stays open beside the file
// because the restore resolves the name against it again when deleting.
struct File {
    int fd = -1;
    int dir = -1;
    std::string rel;
    ~File() {
        if (fd >= 0) close(fd);
        if (dir >= 0) close(dir);
    }
};

// The backup file beneath its allowed directory; errno EACCES for any other place.
bool openFile(const char* path, int flags, File* f) {
    // A negative index means refused; otherwise it selects the directory the rest of the function
    // works in.
    int i = TC_FSAC_is_path_allowed(path);
    if (i < 0) {
        errno = EACCES;
        return false;
    }
    const char* dir = TC_FSAC_allowed_dir(i);
    f->dir = TC_UTIL_BENEATH_open_dir(dir);
    // Callers format errno straight after a false return, so put nothing that may change errno on
    // the failure paths.
    if (f->dir < 0) return false;
    // Cuts the directory prefix off by length alone, which relies on the path starting with
    // exactly that text. For a directory of 10 characters the relative part starts at path[10].
    f->rel = path + strlen(dir);
    // The mode matters when the backup's O_CREAT makes a new file; the restore opens without that
    // flag.
    f->fd = TC_UTIL_BENEATH_openat(f->dir, f->rel.c_str(), flags, 0644);
    return f->fd >= 0;
}

// Repeats write until n bytes are out, as one call may take fewer. With n = 0 it succeeds without
// writing. On failure the error is already in b, so callers just return.
bool writeAll(int fd, const void* p, uint32_t n, TC_RSP_BUILDER_T* b) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    uint32_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, c + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        // Treating 0 as a failure keeps the loop from spinning without progress.
        if (w <= 0) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to write %d bytes, errno = %d (%s)",
                                     static_cast<int>(n), errno, strerror(errno));
            return false;
        }
        done += static_cast<uint32_t>(w);
    }
    return true;
}

bool writeU32(int fd, uint32_t v, TC_RSP_BUILDER_T* b) {
    // Most significant byte first, whatever the host order: 0x01020304 becomes 01 02 03 04.
    // readU32 reverses this.
    uint8_t x[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return writeAll(fd, x, 4, b);
}

bool readAll(int fd, void* p, uint32_t n, TC_RSP_BUILDER_T* b) {
    uint8_t* c = static_cast<uint8_t*>(p);
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, c + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // At end of file read returns 0 and leaves errno alone, so EIO stands in for a file
            // that ends too early.
            int e = r == 0 ? EIO : errno;
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to read %d bytes, errno = %d (%s)",
                                     static_cast<int>(n), e, strerror(e));
            return false;
        }
        done += static_cast<uint32_t>(r);
    }
    return true;
}

bool readU32(int fd, uint32_t* v, TC_RSP_BUILDER_T* b) {
    uint8_t x[4];
    if (!readAll(fd, x, 4, b)) return false;
    *v = uint32_t(x[0]) << 24 | uint32_t(x[1]) << 16 | uint32_t(x[2]) << 8 | x[3];
    return true;
}

// Reads one byte at a time so that the file position stops right behind the null, where the next
// field starts. A larger read would swallow part of that field. The limit includes the null.
bool readString(int fd, char* out, uint32_t max, TC_RSP_BUILDER_T* b) {
    for (uint32_t i = 0; i < max; ++i) {
        if (!readAll(fd, out + i, 1, b)) return false;
        if (out[i] == 0) return true;
    }
    // Here max bytes were read without a null, so out is unterminated and must not be used as a
    // string.
    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to read null for string");
    return false;
}

bool seekTo(int fd, off_t offset, int whence, TC_RSP_BUILDER_T* b) {
    if (lseek(fd, offset, whence) >= 0) return true;
    TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to seek in file, offset = %d, whence = %d, errno = %d (%s)",
                             static_cast<int>(offset), whence, errno, strerror(errno));
    return false;
}

// CRC-32 of the first n bytes of the file.
bool crcOf(int fd, uint64_t n, uint32_t* crc, TC_RSP_BUILDER_T* b) {
    // Starts from the beginning wherever the caller stood, and on success leaves the position at
    // byte n. The restore depends on that to read the stored CRC next.
    if (!seekTo(fd, 0, SEEK_SET, b)) return false;
    uint32_t* ctx = TC_UTIL_CRC32_new(b);
    if (!ctx) return false;
    uint8_t buf[8192];
    uint64_t left = n;
    // Stands as the result when n is 0; otherwise each update replaces it.
    uint32_t value = ~*ctx;
    while (left > 0) {
        // The last piece is cut to what is left, so bytes behind n stay out of the sum: n = 20000
        // is read as 8192, 8192 and 3616.
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof buf, left));
        ssize_t r = read(fd, buf, want);
        if (r < 0 && errno == EINTR) continue;
        if (r != static_cast<ssize_t>(want)) {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to read %d bytes, only read %d, errno = %d (%s)",
                                     static_cast<int>(want), static_cast<int>(r), errno, strerror(errno));
            free(ctx);
            return false;
        }
        value = TC_UTIL_CRC32_update(buf, want, ctx);
        left -= want;
    }
    free(ctx);
    *crc = value;
    return true;
}

// Writes each list as a count followed by its ids. Nothing names the lists, so their order is the
// format, and an empty one still puts its zero count. Lists of 2, 0 and 1 ids take 12 + 4 + 8 = 24
// bytes.
void putLists(TC_RSP_BUILDER_T* b, std::initializer_list<const std::vector<uint32_t>*> lists) {
    uint32_t n = 0;
    for (auto* l : lists) n += 4 + 4 * static_cast<uint32_t>(l->size());
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_alloc_data(b, n);
    for (auto* l : lists) {
        TC_RSP_BUILDER_put_u32(b, static_cast<uint32_t>(l->size()));
        for (uint32_t id : *l) TC_RSP_BUILDER_put_u32(b, id);
    }
}

// Writes preamble, format version, software version text, element count, then id, length and data
// per element, and last a CRC over everything before it. The restore reads the fields in this
// order, so both must change together.
void backup(const std::vector<uint32_t>& ids, const char* path, TC_RSP_BUILDER_T* b) {
    File f;
    // The file is opened for reading too because crcOf reads it back through the same descriptor.
    // O_TRUNC drops an earlier backup at once, before an element has been read.
    if (!openFile(path, O_RDWR | O_CREAT | O_TRUNC, &f)) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to open file %s, errno = %d (%s)", path, errno,
                                 strerror(errno));
        return;
    }
    char sw[kSwVersionMax] = {0};
    uint32_t st = 0;
    int err = TC_CMN_DRV_UDD_get_sw_version(sw, sizeof sw, &st);
    if (err != 0 || st != 0) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_UDD_get_error_string,
                                        "Failed to get sw version, err = %d, status = %d", err, static_cast<int>(st));
        return;
    }
    if (!writeAll(f.fd, kPreamble, sizeof kPreamble, b) || !writeU32(f.fd, kVersion, b) ||
        !writeAll(f.fd, sw, static_cast<uint32_t>(strlen(sw) + 1), b)) {
        return;
    }
    // The version text varies in length, so the place of the count must be remembered. With the
    // text "1.0" it is 13 + 4 + 4 = 21.
    off_t countAt = lseek(f.fd, 0, SEEK_CUR);
    if (countAt < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to get file position, errno = %d (%s)", errno,
                                 strerror(errno));
        return;
    }
    // Holds the place of the count, which is known after the loop, since empty and blocked
    // elements get no entry.
    if (!writeU32(f.fd, 0, b)) return;
    uint32_t capacity = kBackupBuffer;
    uint8_t* buf = static_cast<uint8_t*>(TC_CODEC_alloc_generic_buffer(capacity, b));
    if (!buf) return;
    std::vector<uint32_t> done, empty, blocked;
    bool ok = true;
    for (uint32_t id : ids) {
        TC_LOG_INFO("Attempting to read element id 0x%08x", id);
        uint32_t len = 0;
        st = 0;
        err = TC_CMN_DRV_UDD_read_element(id, &capacity, &buf, &len, &st);
        // An empty element is reported but not stored, so a later restore does not write it.
        if (err == 0 && st == 0 && len == 0) {
            TC_LOG_INFO("Element id 0x%08x was empty", id);
            empty.push_back(id);
        } else if (err == 0 && st == 0) {
            // From here the loop leaves by break, not return, so that the buffer is freed at one
            // place below.
            if (!writeU32(f.fd, id, b) || !writeU32(f.fd, len, b) || !writeAll(f.fd, buf, len, b)) {
                ok = false;
                break;
            }
            TC_LOG_INFO("Element id 0x%08x was backed up, element size = %d", id, static_cast<int>(len));
            done.push_back(id);
        } else if (err == 0 && st == 3) {
            TC_LOG_INFO("Element id 0x%08x blocked for security", id);
            blocked.push_back(id);
        } else {
            // Any other status or a driver error ends the whole backup, not just this element.
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_UDD_get_error_string,
                                            "Failed to read element id 0x%x, err = %d, status = %d, size = %d", id, err,
                                            static_cast<int>(st), static_cast<int>(len));
            ok = false;
            break;
        }
    }
    free(buf);
    if (!ok) return;
    // The restore refuses a count of 0, so a file without entries is reported as a failure.
    if (done.empty()) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "No elements backed up");
        return;
    }
    // The count must be patched before the CRC is computed, because the CRC covers it. This
    // overwrites just the four placeholder bytes and leaves the position in the middle of the
    // file, hence the later seeks to the end.
    if (!seekTo(f.fd, countAt, SEEK_SET, b) || !writeU32(f.fd, static_cast<uint32_t>(done.size()), b)) return;
    off_t end = lseek(f.fd, 0, SEEK_END);
    if (end < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to get file size, errno = %d (%s)", errno,
                                 strerror(errno));
        return;
    }
    uint32_t crc = 0;
    if (!crcOf(f.fd, static_cast<uint64_t>(end), &crc, b) || !seekTo(f.fd, 0, SEEK_END, b) || !writeU32(f.fd, crc, b)) {
        return;
    }
    putLists(b, {&done, &empty, &blocked});
}

// Checks CRC, preamble, version and count before the first element is written. Elements written
// before a later failure stay written, and the file is then kept. Once all entries are handled the
// file is deleted, even if some were blocked or unknown.
void restore(const char* path, TC_RSP_BUILDER_T* b) {
    File f;
    if (!openFile(path, O_RDONLY, &f)) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to open file %s, errno = %d (%s)", path, errno,
                                 strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to get file size, errno = %d (%s)", errno,
                                 strerror(errno));
        return;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The size is unsigned, so without this test the subtraction of the four CRC bytes would wrap
    // for a shorter file.
    if (size < 4) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to read %d bytes, only read %d, errno = %d (%s)", 4,
                                 static_cast<int>(size), 0, strerror(0));
        return;
    }
    uint64_t body = size - 4;
    uint32_t crc = 0, stored = 0;
    // The stored CRC is read from where crcOf stopped, at offset body. For a file of 45 bytes that
    // is offset 41.
    if (!crcOf(f.fd, body, &crc, b) || !readU32(f.fd, &stored, b)) return;
    if (crc != stored) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "CRC mismatch, calculated = 0x%x, stored = 0x%x", crc, stored);
        return;
    }
    if (!seekTo(f.fd, 0, SEEK_SET, b)) return;
    // A text longer than the preamble finds no null within these 13 bytes and fails in readString;
    // a shorter or different one fails the comparison.
    char pre[sizeof kPreamble];
    if (!readString(f.fd, pre, sizeof pre, b)) return;
    if (strcmp(pre, kPreamble) != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Invalid preamble read");
        return;
    }
    uint32_t version = 0, count = 0;
    if (!readU32(f.fd, &version, b)) return;
    if (version != kVersion) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Invalid file version = 0x%x", version);
        return;
    }
    // Read to get past it to the count; the text is not compared with the running software.
    char sw[kSwVersionMax];
    if (!readString(f.fd, sw, sizeof sw, b) || !readU32(f.fd, &count, b)) return;
    if (count < 1 || count > TC_UDD_MAX_IDS) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Invalid number of ids = %d, max = %d", static_cast<int>(count),
                                 TC_UDD_MAX_IDS);
        return;
    }
    uint32_t phoneCount = 0, phoneIds[TC_UDD_MAX_IDS];
    uint32_t qs = 0;
    TC_CMN_DRV_UDD_query_id_list(&phoneCount, phoneIds, &qs);
    // Starts as the ids the query listed. Each id handled below is taken out, which leaves those
    // the file has no entry for.
    std::vector<uint32_t> missing(phoneIds, phoneIds + phoneCount), restored, unknown, blocked;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0, len = 0;
        if (!readU32(f.fd, &id, b) || !readU32(f.fd, &len, b)) return;
        off_t pos = lseek(f.fd, 0, SEEK_CUR);
        // The sum is made in 64 bits, so a huge length cannot wrap past the test, and it is
        // checked before the buffer grows. With body = 41 and pos = 33, a length of 8 fits exactly
        // and 9 is refused.
        if (pos < 0 || static_cast<uint64_t>(pos) + len > body) {
            // An entry may not reach into the CRC or past the file.
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to read %d bytes, errno = %d (%s)",
                                     static_cast<int>(len), EINVAL, strerror(EINVAL));
            return;
        }
        data.resize(len);
        if (len && !readAll(f.fd, data.data(), len, b)) return;
        uint32_t ws = 0;
        int err = TC_CMN_DRV_UDD_write_element(id, len, data.data(), &ws);
        // The write statuses differ from the read ones: here 2 means blocked and 3 unknown, while
        // in backup 3 means blocked.
        if (err == 0 && ws == 0) restored.push_back(id);
        else if (err == 0 && ws == 2) blocked.push_back(id);
        else if (err == 0 && ws == 3) unknown.push_back(id);
        else if (err != 0 || ws == 1) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_UDD_get_error_string,
                                            "Failed to write id 0x%08x, err = %d, status = %d", id, err,
                                            static_cast<int>(ws));
            return;
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Failed to write id 0x%08x, unknown status = %d", id,
                                     static_cast<int>(ws));
            return;
        }
        // Reached for restored, blocked and unknown ids alike. An id that is not in the list
        // changes nothing.
        missing.erase(std::remove(missing.begin(), missing.end(), id), missing.end());
    }
    // The answer is settled before the deletion, so a file that cannot be removed does not turn
    // the restore into a failure.
    putLists(b, {&restored, &missing, &unknown, &blocked});
    TC_LOG_INFO("Deleting file %s", path);
    // The last name is removed from its parent, which is resolved beneath the directory again.
    char last[TC_UTIL_BENEATH_NAME_MAX];
    int parent = TC_UTIL_BENEATH_open_parent(f.dir, f.rel.c_str(), last);
    if (parent >= 0) {
        unlinkat(parent, last, 0);
        close(parent);
    }
}

}  // namespace

// Action 0 lists the ids, 1 backs up the listed elements, 2 backs up those named in the request
// and 3 restores. Failures leave their error in the builder, which is sent and freed at the end.
void TC_UDD_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        if (action == 0) {
            uint32_t count = 0, ids[TC_UDD_MAX_IDS], st = 0;
            int err = TC_CMN_DRV_UDD_query_id_list(&count, ids, &st);
            if (err != 0 || st != 0) {
                TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_UDD_get_error_string,
                                                "Failed to query ID list, err = %d, status = %d", err, static_cast<int>(st));
            } else {
                std::vector<uint32_t> l(ids, ids + count);
                putLists(b, {&l});
            }
        } else if (action == 1 || action == 2 || action == 3) {
            std::vector<uint32_t> ids;
            bool ok = true;
            if (action == 1) {
                uint32_t count = 0, list[TC_UDD_MAX_IDS], st = 0;
                TC_CMN_DRV_UDD_query_id_list(&count, list, &st);
                ids.assign(list, list + count);
            } else if (action == 2) {
                ok = TC_CMD_REQ_check_min_remaining(req, 4, b);
                uint32_t count = ok ? TC_CMD_REQ_get_u32(req) : 0;
                // Bounding the count first keeps 4 * count from wrapping: 0x40000001 ids would
                // otherwise ask for just 4 bytes.
                if (ok && (count < 1 || count > TC_UDD_MAX_IDS)) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid number of ids = %d", static_cast<int>(count));
                    ok = false;
                }
                if (ok) ok = TC_CMD_REQ_check_min_remaining(req, 4 * count, b);
                for (uint32_t i = 0; ok && i < count; ++i) ids.push_back(TC_CMD_REQ_get_u32(req));
            }
            char* name = nullptr;
            // The name follows the action byte, or for action 2 the ids, so it can be read only
            // after the loop has consumed exactly count words.
            if (ok && TC_CMD_REQ_check_min_remaining(req, 2, b)) name = TC_CMD_REQ_get_filename(req, b);
            if (name) {
                if (action == 3) restore(name, b);
                else backup(ids, name, b);
                // The name belongs to this function; backup and restore just borrow it.
                free(name);
            }
        } else {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action 0x%02x", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
