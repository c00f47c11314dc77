// FSAC: station file access beneath the allowed directories. The name checks come first with
// their answers; the kernel then resolves every name beneath its allowed directory
// (tc_beneath.h), so a link or a file swapped after the check cannot lead elsewhere. The state
// is process-wide and shared by every station, so each command holds the FSAC mutex.
#include "tc_fsac_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../drivers/tc_beneath.h"
#include "../drivers/tc_cmn_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

namespace {

// The order matters: the first 13 are open to each station and the last three count only while
// protected access is allowed. Each entry ends in '/', so the prefix test does not take
// "/data/localx" for "/data/local/". An index into this table is what the path check returns.
const char* const kAllowed[] = {
    "/data/anr/",     "/data/dontpanic/", "/data/download/",        "/data/local/",    "/data/logger/",
    "/data/panic/",   "/data/tombstones/", "/vrx/rdc/",             "/sdcard/",        "/system/etc/",
    "/vrx/comm_drv/", "/sys/class/switch/h2w/", "/data/media/0/",   "/vrx/bp_nvm/",    "/vrx/public/",
    "/vrx/wifi/",
};

// One operation: its number, the least payload that must follow code and op, how its name is
// encoded, and the function that runs it. The form is passed on to run, so one function can serve
// both the 8-bit and the UTF-16 variant.
typedef struct {
    uint16_t op;
    uint32_t min;
    int form;
    void (*run)(TC_CMD_REQ_T*, int, TC_RSP_BUILDER_T*);
} TC_FSAC_OP_T;

// One match, already cut to what an answer can carry: the path to its field length less the
// terminator, the uid to 16 bits and the size to its low 32 bits.
struct SearchResult {
    std::string path;
    uint16_t attribute;
    uint16_t owner;
    uint32_t size;
};

pthread_mutex_t gFsacMutex = PTHREAD_MUTEX_INITIALIZER;
// The single open file, or -1. An open from one station closes the file another had open.
int tc_fsac_fd = -1;
// Kept because the first write may have to reopen the file by name.
std::string gPath;
// Set by a finished write and also by a seek; while it is false, a write to a file with content
// replaces that content.
bool gWritten = false;
// Filled by a search and emptied from the front by the search responses.
std::deque<SearchResult> gResults;
// Counts listed or deleted files of the current search. A negative value means the search failed
// and stops the walk.
int tc_fsac_matched_files_count = 0;
int tc_fsac_files_read = 0;

// The one-byte answers to a station. Some serve more than one purpose: a dump uses
// CODE_WRITE_AGAIN for an empty file and CODE_REOPEN when its buffer cannot be allocated, and a
// checksum uses CODE_CLOSE_READ for a failed read.
enum {
    CODE_NO_FILE = 1,
    CODE_OPEN = 2,
    CODE_CHKSUM_OPEN = 3,
    CODE_CLOSE_READ = 4,
    CODE_REOPEN = 5,
    CODE_WRITE = 6,
    CODE_WRITE_AGAIN = 7,
    CODE_EOF = 8,
    CODE_ACCESS = 11,
};

// A station path the kernel refused to leave its directory for counts as access denied.
bool accessDenied(int e) { return e == EACCES || e == EXDEV || e == EPERM; }

// Replaces the answer's data with one code byte. A buffer that is still there, as after a read, is
// used again. With fail false the code is information and not an error, as at end of file.
void answerCode(TC_RSP_BUILDER_T* b, uint8_t code, bool fail = true) {
    TC_RSP_BUILDER_clear_data(b);
    if (!b->data) TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, code);
    if (fail) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
}

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a signal does not lengthen or shorten
    // the whole wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Drops the state without closing anything; callers must have closed the descriptor already.
void forgetFile() {
    tc_fsac_fd = -1;
    gPath.clear();
    gWritten = false;
}

// Regular files are read and written blocking; the open itself never waits on a FIFO.
void clearNonblockForRegular(int fd) {
    // The flag is left in place on anything else, so reads from a FIFO or device do not block.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
}

// Splits the path at its allowed directory: "/data/local/a/b" is opened as "a/b" beneath
// "/data/local/". Returns a descriptor the caller owns, or -1 with errno set, and a refused path
// gives EACCES just as the kernel would.
int openAllowed(const std::string& path, int flags, mode_t mode) {
    int i = TC_FSAC_is_path_allowed(path.c_str());
    if (i < 0) {
        errno = EACCES;
        return -1;
    }
    int fd = TC_UTIL_BENEATH_open(kAllowed[i], path.c_str() + strlen(kAllowed[i]), flags | O_NONBLOCK, mode);
    if (fd >= 0) clearNonblockForRegular(fd);
    return fd;
}

// Opens the directory holding the path's last component and puts that name in last. Delete, mkdir
// and rmdir then act on the name relative to this descriptor, which ties the action to the
// directory that was resolved. The caller closes the result.
int openParent(const std::string& path, char last[TC_UTIL_BENEATH_NAME_MAX]) {
    int i = TC_FSAC_is_path_allowed(path.c_str());
    if (i < 0) {
        errno = EACCES;
        return -1;
    }
    int d = TC_UTIL_BENEATH_open_dir(kAllowed[i]);
    if (d < 0) return -1;
    int p = TC_UTIL_BENEATH_open_parent(d, path.c_str() + strlen(kAllowed[i]), last);
    // Kept across close, as callers report the reason the parent could not be opened.
    int e = errno;
    close(d);
    errno = e;
    return p;
}

// The name in the rest of the payload as UTF-8; false with the answer set when a UTF-16 name
// is not terminated.
bool getName(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b, std::string* out) {
    uint32_t rem = TC_CMD_REQ_get_remaining(req);
    const uint8_t* p = TC_CMD_REQ_get_cursor_ptr(req);
    // The name takes the whole rest of the payload, so the fixed fields must be read before this
    // is called.
    req->cursor = req->header.length;
    if (form == TC_FSAC_NAME_UTF16) {
        // Looks at the last complete unit and ignores an odd byte after it: with 7 bytes left,
        // bytes 4 and 5 must be 0. b may be null, in which case the caller gives the answer.
        if (rem < 2 || p[(rem & ~1u) - 2] != 0 || p[(rem & ~1u) - 1] != 0) {
            if (b) TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "file name not null terminated");
            return false;
        }
        *out = TC_FSAC_utf16be_to_utf8(p, rem);
    } else {
        *out = rem ? std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), rem))
                   : std::string();
    }
    return true;
}

// TC_FSAC_get_path: 1 allowed, 0 refused (the caller answers), -1 answered.
int TC_FSAC_get_path(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b, std::string* path) {
    // A name without a leading '/' is taken as relative to the default directory, and the check is
    // made on the full path.
    std::string name;
    if (!getName(req, form, b, &name)) return -1;
    *path = (!name.empty() && name[0] == '/') ? name : std::string(TC_FSAC_DEFAULT_DIR) + name;
    TC_LOG_INFO("Fsac: path %s", path->c_str());
    return TC_FSAC_is_path_allowed(path->c_str()) >= 0 ? 1 : 0;
}

// Does nothing to a descriptor of -1, so it can be called whether or not a file is open.
void closeOpenFile() {
    if (tc_fsac_fd >= 0) close(tc_fsac_fd);
    forgetFile();
}

// Makes the named file the current one for read, write, seek and close. The previous file is
// closed first, so it is gone even when this open then fails.
void TC_FSAC_open(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b) {
    closeOpenFile();
    // Skips a byte that is not used; the three mode digits follow it.
    TC_CMD_REQ_get_u8(req);
    uint8_t owner = TC_CMD_REQ_get_u8(req), group = TC_CMD_REQ_get_u8(req), other = TC_CMD_REQ_get_u8(req);
    int mode = TC_FSAC_get_mode(owner, group, other);
    if (mode < 0) {
        TC_RSP_BUILDER_set_result(b, TC_RES_INVALID_VALUE);
        return;
    }
    std::string path;
    int r = TC_FSAC_get_path(req, form, b, &path);
    if (r < 0) return;
    if (r == 0) {
        answerCode(b, CODE_ACCESS);
        return;
    }
    // The mode matters just when the file is created.
    int flags = O_RDWR | O_CREAT;
    int fd = openAllowed(path, flags, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EACCES) {
        // An existing file without read-write access: as much access as it grants.
        flags = O_WRONLY | O_CREAT;
        fd = openAllowed(path, flags, static_cast<mode_t>(mode));
        if (fd < 0 && errno == EACCES) {
            flags = O_RDONLY;
            // Without O_CREAT no mode is needed, hence the 0. A file opened this way can be read
            // but a write will fail.
            fd = openAllowed(path, flags, 0);
        }
    }
    TC_LOG_INFO("FSAC OPEN file_flags=%x", flags);
    if (fd < 0) {
        if (accessDenied(errno)) answerCode(b, CODE_ACCESS);
        else TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "failed to open file error = %s", strerror(errno));
        return;
    }
    // The state changes only now that the open has succeeded.
    tc_fsac_fd = fd;
    gPath = path;
    gWritten = false;
}

// Reads straight into the response buffer at the file's current position, so successive reads walk
// through the file.
void TC_FSAC_read(TC_CMD_REQ_T* req, int, TC_RSP_BUILDER_T* b) {
    uint32_t count = TC_CMD_REQ_get_u32(req);
    if (count == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "number of bytes to read is not greater than zero");
        return;
    }
    // A larger count is a short read: no answer may exceed the response limit.
    count = std::min(count, TC_SETTINGS_max_payload());
    TC_RSP_BUILDER_alloc_data(b, count);
    if (TC_RSP_BUILDER_has_error(b)) return;
    // With no file open the descriptor is -1 and read fails with EBADF, which is answered as
    // CODE_NO_FILE below.
    ssize_t n = read(tc_fsac_fd, b->data, count);
    if (n > 0) {
        // The buffer was sized for the request; the answer carries just the bytes that arrived.
        b->length = static_cast<uint32_t>(n);
        return;
    }
    // Taken before clear_data, which might change it.
    int e = errno;
    TC_RSP_BUILDER_clear_data(b);
    if (n == 0) answerCode(b, CODE_EOF, false);
    else if (e == EBADF || e == EINVAL || e == EISDIR) answerCode(b, CODE_NO_FILE);
    else if (e == EACCES) answerCode(b, CODE_ACCESS);
    else TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "read failed error = %s", strerror(e));
}

// Writes the rest of the payload at the current position. The first write after an open empties a
// file that has content, so by default a station replaces a file; a seek beforehand keeps it.
void TC_FSAC_write(TC_CMD_REQ_T* req, int, TC_RSP_BUILDER_T* b) {
    uint32_t count = TC_CMD_REQ_get_u32(req);
    if (tc_fsac_fd < 0) {
        answerCode(b, CODE_NO_FILE);
        return;
    }
    struct stat st;
    if (fstat(tc_fsac_fd, &st) != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "fstat failed error = %s", strerror(errno));
        return;
    }
    // Example: after opening a 100-byte file, writing 10 bytes leaves 10. After a seek to 0 the
    // same write changes the first 10 and leaves 100.
    if (!gWritten && st.st_size > 0) {
        int r = close(tc_fsac_fd);
        // Cleared at once, so no path below can use or close the old number again; gPath is still
        // needed for the reopen.
        tc_fsac_fd = -1;
        if (r != 0) {
            forgetFile();
            answerCode(b, CODE_CLOSE_READ);
            return;
        }
        int fd = openAllowed(gPath, O_RDWR | O_CREAT | O_TRUNC, 0664);
        if (fd < 0) {
            forgetFile();
            answerCode(b, CODE_REOPEN);
            return;
        }
        tc_fsac_fd = fd;
    }
    // The count in the request must equal the bytes that came with it, neither more nor less, so
    // the loop below stays inside the payload.
    if (count != TC_CMD_REQ_get_remaining(req)) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "file write number does not match write request data");
        return;
    }
    const uint8_t* p = TC_CMD_REQ_get_cursor_ptr(req);
    uint32_t done = 0;
    // write may take fewer bytes than asked, so it is repeated from where it stopped; an
    // interrupted call is simply tried again.
    while (done < count) {
        ssize_t n = write(tc_fsac_fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (done == count) {
        gWritten = true;
        return;
    }
    // The last code tells a failure after an earlier write or seek from a failure of the first
    // write.
    answerCode(b, errno == EACCES ? CODE_ACCESS : gWritten ? CODE_WRITE_AGAIN : CODE_WRITE);
}

// Origins are 0 for the start, 1 for the current position and 2 for the end. The offset is
// unsigned; for origin 2 it is negated, so 10 means ten bytes before the end.
void TC_FSAC_seek(TC_CMD_REQ_T* req, int, TC_RSP_BUILDER_T* b) {
    uint32_t offset = TC_CMD_REQ_get_u32(req);
    uint8_t origin = TC_CMD_REQ_get_u8(req);
    off_t r;
    if (origin == 0) r = lseek(tc_fsac_fd, static_cast<off_t>(offset), SEEK_SET);
    else if (origin == 1) r = lseek(tc_fsac_fd, static_cast<off_t>(offset), SEEK_CUR);
    else if (origin == 2) r = lseek(tc_fsac_fd, -static_cast<off_t>(offset), SEEK_END);
    else {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "lseek parameter error param  = %d", origin);
        return;
    }
    if (r < 0) {
        if (errno == EBADF) answerCode(b, CODE_NO_FILE);
        else TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "lseek failed error = %s", strerror(errno));
        return;
    }
    // Nothing has been written, but a chosen position would be lost if the next write reopened and
    // emptied the file.
    gWritten = true;
}

// The state is forgotten even when close fails, and sync then pushes written data to storage. With
// no file open, close(-1) gives EBADF and the station gets CODE_NO_FILE.
void TC_FSAC_close(TC_CMD_REQ_T*, int, TC_RSP_BUILDER_T* b) {
    if (close(tc_fsac_fd) != 0) {
        if (errno == EBADF) answerCode(b, CODE_NO_FILE);
        else TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "close failed error=%s", strerror(errno));
    }
    forgetFile();
    sync();
}

// Removes a file or a link itself; with flags of 0 unlinkat does not remove a directory.
void TC_FSAC_delete(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b) {
    std::string path;
    int r = TC_FSAC_get_path(req, form, b, &path);
    // Negative means getName has already put its error in the response.
    if (r < 0) return;
    if (r == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Access not allowed");
        return;
    }
    char last[TC_UTIL_BENEATH_NAME_MAX];
    int p = openParent(path, last);
    int ok = p >= 0 && unlinkat(p, last, 0) == 0;
    // Saved before the parent is closed, so the message names the reason for the failed open or
    // unlink.
    int e = errno;
    if (p >= 0) close(p);
    if (!ok) TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "delete file failed =%s", strerror(e));
}

// Takes the same fields as open: an ignored byte, three mode digits and the name. The parent must
// exist already, since just the last component is created.
void TC_FSAC_mkdir(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b) {
    TC_CMD_REQ_get_u8(req);
    uint8_t owner = TC_CMD_REQ_get_u8(req), group = TC_CMD_REQ_get_u8(req), other = TC_CMD_REQ_get_u8(req);
    int mode = TC_FSAC_get_mode(owner, group, other);
    if (mode < 0) {
        TC_RSP_BUILDER_set_result(b, TC_RES_INVALID_VALUE);
        return;
    }
    TC_LOG_INFO("MAKE DIR: MODE = %x ", mode);
    std::string path;
    int r = TC_FSAC_get_path(req, form, b, &path);
    if (r < 0) return;
    if (r == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "Access not allowed");
        return;
    }
    char last[TC_UTIL_BENEATH_NAME_MAX];
    int p = openParent(path, last);
    int ok = p >= 0 && mkdirat(p, last, static_cast<mode_t>(mode)) == 0;
    int e = errno;
    if (ok) {
        // The mode as given, whatever the process umask.
        int d = openat(p, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // If the new directory cannot be opened it keeps the mode the umask left, and the command
        // still succeeds.
        if (d >= 0) {
            fchmod(d, static_cast<mode_t>(mode));
            close(d);
        }
    }
    if (p >= 0) close(p);
    if (!ok) TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "failed to create dir errno = %s", strerror(e));
}

// Skips four bytes before the name. AT_REMOVEDIR limits the call to directories, and the kernel
// refuses one that is not empty.
void TC_FSAC_rmdir(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b) {
    TC_CMD_REQ_get_u32(req);
    std::string path;
    int r = TC_FSAC_get_path(req, form, b, &path);
    if (r < 0) return;
    if (r == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "NO ACCESS ALLOWED");
        return;
    }
    char last[TC_UTIL_BENEATH_NAME_MAX];
    int p = openParent(path, last);
    int ok = p >= 0 && unlinkat(p, last, AT_REMOVEDIR) == 0;
    int e = errno;
    if (p >= 0) close(p);
    if (!ok) TC_RSP_BUILDER_set_error(b, TC_RES_DRIVER_FAILURE, "failed to remove dir errno=%s", strerror(e));
}

// Packs type and permissions into one nibble each, so the octal digits can be read in hex: a
// directory of 0755 gives 0x1755 and a regular file of 0644 gives 0x0644, type 0.
uint16_t attributeOf(mode_t m) {
    uint16_t type = 0;
    if (S_ISDIR(m)) type = 0x1;
    else if (S_ISCHR(m)) type = 0x2;
    else if (S_ISBLK(m)) type = 0x3;
    else if (S_ISFIFO(m)) type = 0x4;
    else if (S_ISLNK(m)) type = 0x5;
    else if (S_ISSOCK(m)) type = 0x6;
    return static_cast<uint16_t>(type << 12 | ((m >> 6) & 7) << 8 | ((m >> 3) & 7) << 4 | (m & 7));
}

// Longest path the search builds (the 514-byte path buffer).
constexpr size_t kSearchPathMax = 513;
// The largest count that fits the 16-bit answer; the walk ends when it is reached.
constexpr int kMaxMatches = 65535;

// State carried through the recursion. Action 255 collects matches, while another value deletes
// matching regular files, and 2 does so without entering subdirectories. The pattern is compared
// with single names, not with paths.
struct Search {
    std::string pattern;
    uint8_t action;
    bool stop = false;
    TC_RSP_BUILDER_T* b;
};

// Walks the directory open at fd (its phone path `dir`, no trailing '/'), in name order.
void searchDir(int fd, const std::string& dir, Search& s) {
    // closedir closes the descriptor it was given, while fd is still needed below for the calls
    // relative to it, so the listing works on a duplicate.
    int dupFd = dup(fd);
    DIR* d = dupFd >= 0 ? fdopendir(dupFd) : nullptr;
    if (!d) {
        if (dupFd >= 0) close(dupFd);
        TC_LOG_ERROR("ERROR: scandir failed, dirname: %s\nfailed error = %s", dir.c_str(), strerror(errno));
        return;
    }
    // Names are collected and the listing closed before work starts, so deletions do not disturb
    // the reading, and sorting gives a stable order.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Checked for each name because a deeper call may have ended the search.
        if (s.stop || tc_fsac_matched_files_count < 0) return;
        std::string full = dir + "/" + name;
        // A path over the limit is passed over, and if it is a directory its contents are too.
        if (full.size() > kSearchPathMax) continue;
        struct stat st;
        // Does not follow links, so a link is listed as itself. An entry that vanished since the
        // listing is skipped.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A matching directory is listed here and still entered further down.
        if (TC_FSAC_wildcard_match(s.pattern.c_str(), name.c_str())) {
            if (s.action == 255) {
                SearchResult r;
                r.path = full.substr(0, TC_FSAC_PATH_FIELD - 1);
                r.attribute = attributeOf(st.st_mode);
                r.owner = static_cast<uint16_t>(st.st_uid);
                r.size = static_cast<uint32_t>(st.st_size);
                gResults.push_back(r);
                ++tc_fsac_matched_files_count;
            } else if (S_ISREG(st.st_mode)) {
                if (unlinkat(fd, name.c_str(), 0) != 0) {
                    TC_LOG_ERROR("Fsac: unlink %s failed: %s", full.c_str(), strerror(errno));
                    TC_RSP_BUILDER_set_flags(s.b, TC_RSP_FLAG_FAIL);
                    // One failed deletion ends the whole search; the negative count makes the
                    // callers stop and TC_FSAC_search answer TC_RES_FAILED. Files deleted before
                    // it stay deleted.
                    tc_fsac_matched_files_count = -2;
                    return;
                }
                ++tc_fsac_matched_files_count;
            }
            // The answer's count is 16 bits.
            if (tc_fsac_matched_files_count >= kMaxMatches) {
                s.stop = true;
                return;
            }
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            // Follows the link just to log the case. Links are not entered, which also rules out
            // endless loops.
            if (fstatat(fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
                TC_LOG_INFO("*** %s is a symbolic directory, skipping path", full.c_str());
            }
            continue;
        }
        if (S_ISDIR(st.st_mode) && s.action != 2) {
            // Opened relative to fd with O_NOFOLLOW, so a directory replaced by a link since the
            // check above is not followed.
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                TC_LOG_ERROR("ERROR: scandir failed, dirname: %s\nfailed error = %s", full.c_str(), strerror(errno));
                continue;
            }
            // Each level keeps its descriptor open until the levels below it are done.
            searchDir(sub, full, s);
            close(sub);
        }
    }
}

// Searches one allowed directory or a place beneath it. first resets the count, so a search over
// several directories can add up. A directory that cannot be opened is logged and adds no matches.
void tc_fsac_search_file(const std::string& dir, Search& s, bool first) {
    if (first) tc_fsac_matched_files_count = 0;
    int i = TC_FSAC_is_path_allowed(dir.c_str());
    if (i < 0) return;
    int fd = TC_UTIL_BENEATH_open(kAllowed[i], dir.c_str() + strlen(kAllowed[i]), O_RDONLY | O_DIRECTORY, 0);
    // searchDir adds its own '/', so trailing ones are removed to avoid a double slash in the
    // results.
    std::string shown = dir;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    if (fd < 0) {
        TC_LOG_ERROR("ERROR: scandir failed, dirname: %s\nfailed error = %s", shown.c_str(), strerror(errno));
        return;
    }
    searchDir(fd, shown, s);
    close(fd);
}

// Serves ops 7 and 13: both answer the number of matches, and listed paths are fetched later with
// the search response ops.
void TC_FSAC_search(TC_CMD_REQ_T* req, int, TC_RSP_BUILDER_T* b) {
    Search s;
    s.b = b;
    s.action = 255;
    // Op 13 carries the action before its pattern.
    bool withAction = (req->payload[2] << 8 | req->payload[3]) == 13;
    // The action follows one ignored byte; without it the search lists.
    if (withAction) {
        TC_CMD_REQ_get_u8(req);
        s.action = TC_CMD_REQ_get_u8(req);
    }
    uint32_t rem = TC_CMD_REQ_get_remaining(req);
    const uint8_t* p = TC_CMD_REQ_get_cursor_ptr(req);
    req->cursor = req->header.length;
    std::string pat = TC_FSAC_utf16be_to_utf8(p, rem);
    size_t slash = pat.rfind('/');
    // An op that may delete must name its directory, so it does not fall back to searching all of
    // them.
    if (withAction && slash == std::string::npos) {
        TC_RSP_BUILDER_set_error(b, 0, "error dir/file name");
        return;
    }
    std::string dir = slash == std::string::npos ? std::string() : pat.substr(0, slash + 1);
    s.pattern = slash == std::string::npos ? pat : pat.substr(slash + 1);
    if (dir.empty()) dir = TC_FSAC_SEARCH_ALL_DIR;
    if (s.pattern.empty()) s.pattern = "*";
    // Results not yet fetched from an earlier search are dropped.
    TC_FSAC_clear_search_results();
    tc_fsac_matched_files_count = 0;
    if (dir == TC_FSAC_SEARCH_ALL_DIR) {
        // Passes first for index 0 alone, so the count runs on across the directories.
        for (int i = 0; i < TC_FSAC_SEARCH_DIRS && tc_fsac_matched_files_count >= 0 && !s.stop; ++i) {
            tc_fsac_search_file(kAllowed[i], s, i == 0);
        }
    } else if (TC_FSAC_is_path_allowed(dir.c_str()) >= 0) {
        tc_fsac_search_file(dir, s, true);
    }
    // Partial results are thrown away. A directory that is not allowed leaves the count at 0 and
    // is answered as no matches.
    if (tc_fsac_matched_files_count < 0) {
        int c = tc_fsac_matched_files_count;
        TC_FSAC_clear_search_results();
        TC_RSP_BUILDER_set_result(b, c == -1 ? TC_RES_MEMORY_PROBLEM : TC_RES_FAILED);
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, 2);
    TC_RSP_BUILDER_put_u16(b, static_cast<uint16_t>(tc_fsac_matched_files_count));
}

// UTF-8 to big-endian UTF-16; a run of bytes that is not UTF-8 becomes one 0x220E unit.
std::vector<uint16_t> utf8ToUtf16(const std::string& s) {
    std::vector<uint16_t> out;
    bool inBad = false;
    for (size_t i = 0; i < s.size();) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp = 0;
        size_t n = 0;
        if (c < 0x80) cp = c, n = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
        // False for a byte that cannot start a sequence and for one whose sequence runs past the
        // end of the string.
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            uint8_t cc = static_cast<uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = cp << 6 | (cc & 0x3F);
        }
        // Rejects values written in more bytes than needed, values above 0x10FFFF and the
        // surrogate range, none of which is valid UTF-8.
        if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF))) {
            ok = false;
        }
        if (!ok) {
            // inBad keeps a run of bad bytes to one mark. Just one byte is skipped at a time, so a
            // good character right after a bad byte is still found.
            if (!inBad) out.push_back(0x220E);
            inBad = true;
            ++i;
            continue;
        }
        inBad = false;
        if (cp >= 0x10000) {
            // Values past 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(cp));
        }
        i += n;
    }
    return out;
}

// Without the terminating zero unit; with it a path takes up to 264 units, or 528 bytes.
constexpr size_t kMaxPathUnits = 263;

// Hands out up to three results and removes them, so repeated calls walk through the list and each
// match is delivered once. An empty list gives a count of 0.
void TC_FSAC_search_response(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b) {
    uint32_t wanted = 3;
    // A missing count byte means 3, and larger values are cut to 3.
    if (TC_CMD_REQ_get_remaining(req) >= 1) wanted = std::min<uint32_t>(TC_CMD_REQ_get_u8(req), 3);
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(wanted, gResults.size()));
    // Room for one result: the path, then 8 bytes of attribute, owner and size. The UTF-16 size is
    // an upper bound, 2 x 264 + 8 = 536, as those paths are sent with their real length; the 8-bit
    // field is fixed.
    uint32_t entry = form == TC_FSAC_NAME_UTF16 ? 2 * (kMaxPathUnits + 1) + 8 : TC_FSAC_PATH_FIELD + 8;
    TC_RSP_BUILDER_alloc_data(b, 4 + n * entry);
    TC_RSP_BUILDER_put_u8(b, 0);
    TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(n));
    TC_RSP_BUILDER_put_u16(b, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const SearchResult& r = gResults.front();
        if (form == TC_FSAC_NAME_UTF16) {
            std::vector<uint16_t> u = utf8ToUtf16(r.path);
            if (u.size() > kMaxPathUnits) u.resize(kMaxPathUnits);
            for (uint16_t unit : u) TC_RSP_BUILDER_put_u16(b, unit);
            TC_RSP_BUILDER_put_u16(b, 0);
        } else {
            char field[TC_FSAC_PATH_FIELD] = {0};
            // Copies at most one byte less than the field, so the zero fill always leaves a
            // terminator.
            memcpy(field, r.path.data(), std::min(r.path.size(), sizeof field - 1));
            TC_RSP_BUILDER_put_bytes(b, field, sizeof field);
        }
        TC_RSP_BUILDER_put_u16(b, r.attribute);
        TC_RSP_BUILDER_put_u16(b, r.owner);
        TC_RSP_BUILDER_put_u32(b, r.size);
        gResults.pop_front();
    }
    tc_fsac_files_read += static_cast<int>(n);
    if (gResults.empty()) tc_fsac_files_read = 0;
}

void TC_FSAC_space(TC_CMD_REQ_T*, int, TC_RSP_BUILDER_T* b) {
    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "fsac space not implemented yet");
}

// True just when all n bytes arrived. End of file before that counts as failure, unlike a plain
// short read.
bool readFully(int fd, uint8_t* p, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<uint32_t>(r);
    }
    return true;
}

// Sends a file as several responses: a 12-byte header, then numbered parts. All but the last go
// out from here, and the last is left in b for the handler to send, so the exchange ends with the
// normal final response.
void TC_FSAC_dump(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b) {
    uint32_t block = TC_CMD_REQ_get_u32(req);
    // A part (two bytes and the block) must fit one answer.
    if (block == 0 || block > TC_SETTINGS_max_payload() - 2) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_VALUE, "invalid block size");
        return;
    }
    std::string path;
    int r = TC_FSAC_get_path(req, form, b, &path);
    if (r < 0) return;
    if (r == 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_SUCCESS, "ACCESS not allowed pathway =%s", path.c_str());
        TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
        return;
    }
    int fd = openAllowed(path, O_RDONLY, 0);
    if (fd < 0) {
        answerCode(b, errno == ENOENT ? CODE_NO_FILE : CODE_OPEN);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_FAILED, "failed to get file info errno = %d", errno);
        close(fd);
        return;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Rounds up: 10 bytes in blocks of 4 make 3 parts of 4, 4 and 2.
    uint64_t parts = size / block + (size % block ? 1 : 0);
    // Code, a zero byte, a zero 16-bit field, the size and the number of parts: 1 + 1 + 2 + 4 + 4
    // = 12.
    uint8_t head[12];
    uint32_t pos = 0;
    TC_CODEC_put_u8(head, &pos, size == 0 ? CODE_WRITE_AGAIN : 0);
    TC_CODEC_put_u8(head, &pos, 0);
    TC_CODEC_put_u16_be(head, &pos, 0);
    TC_CODEC_put_u32_be(head, &pos, static_cast<uint32_t>(size));
    TC_CODEC_put_u32_be(head, &pos, static_cast<uint32_t>(parts));
    // With no parts to follow, the header itself is the final response and carries the fail flag.
    if (size == 0) {
        TC_RSP_BUILDER_alloc_data(b, sizeof head);
        TC_RSP_BUILDER_put_bytes(b, head, sizeof head);
        TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
        close(fd);
        return;
    }
    // Sent directly so that it reaches the station ahead of the parts.
    TC_CMD_REQ_send_response(req, TC_RES_SUCCESS, 0, sizeof head, head);
    std::vector<uint8_t> part;
    try {
        // Sized by the smaller of block and file, so a large block does not cost memory for a
        // small file. The 2 extra bytes hold the part number.
        part.resize(2 + static_cast<size_t>(std::min<uint64_t>(block, size)));
    } catch (...) {
        answerCode(b, CODE_REOPEN);
        close(fd);
        return;
    }
    uint64_t left = size;
    for (uint64_t k = 1; k <= parts; ++k) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(block, left));
        bool last = k == parts;
        // Fails on a read error and also if the file has become shorter since fstat; the failure
        // then takes the place of the part as the final response.
        if (!readFully(fd, part.data() + 2, len)) {
            uint8_t fail[2] = {static_cast<uint8_t>(k >= 256 ? 0x21 : 0x20), 0x01};
            TC_RSP_BUILDER_alloc_data(b, 2);
            TC_RSP_BUILDER_put_bytes(b, fail, 2);
            TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
            close(fd);
            return;
        }
        // The part number counts from 1, its high bits in the low 5 bits of the first byte. The
        // top 3 bits mark the last part: number 300, 0x12C, is sent as 0x01 0x2C, or as 0xE1 0x2C
        // when last.
        part[0] = static_cast<uint8_t>(((k >> 8) & 0x1F) | (last ? 0xE0 : 0));
        part[1] = static_cast<uint8_t>(k & 0xFF);
        if (last) {
            TC_RSP_BUILDER_alloc_data(b, 2 + len);
            TC_RSP_BUILDER_put_bytes(b, part.data(), 2 + len);
        } else {
            TC_CMD_REQ_send_response(req, TC_RES_SUCCESS, 0, 2 + len, part.data());
        }
        left -= len;
    }
    close(fd);
}

// Computes a CRC over the file, 16-bit for type 0 and 32-bit for type 1. Content 1 feeds the
// file's own name in before the data.
void TC_FSAC_checksum(TC_CMD_REQ_T* req, int form, TC_RSP_BUILDER_T* b) {
    uint8_t type = TC_CMD_REQ_get_u8(req), content = TC_CMD_REQ_get_u8(req);
    uint32_t maxLen = TC_CMD_REQ_get_u32(req);
    std::string path;
    int r = -1;
    // Passes no response, so an unterminated name is reported by the shared error below, together
    // with a bad type or content; r stays -1 for those.
    if (type <= 1 && content <= 1) r = TC_FSAC_get_path(req, form, nullptr, &path);
    if (r < 0) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "chksum_type=%x,content=%x,max_chksum_len=%4x or not null terminated",
                                 type, content, maxLen);
        return;
    }
    if (r == 0) {
        answerCode(b, CODE_NO_FILE);
        return;
    }
    int fd = openAllowed(path, O_RDONLY, 0);
    if (fd < 0) {
        answerCode(b, errno == ENOENT ? CODE_OPEN : CODE_CHKSUM_OPEN);
        return;
    }
    // Both start with all bits set. Just the one chosen by type is updated, and the 32-bit one is
    // inverted when it is answered.
    uint16_t crc16 = 0xFFFF;
    uint32_t crc32 = 0xFFFFFFFFu;
    auto feed = [&](const uint8_t* p, size_t n) {
        if (type == 0) crc16 = TC_FSAC_crc16_update(crc16, p, n);
        else crc32 = TC_FSAC_crc32_update(crc32, p, n);
    };
    if (content == 1) {
        size_t s = path.rfind('/');
        std::string base = s == std::string::npos ? path : path.substr(s + 1);
        feed(reinterpret_cast<const uint8_t*>(base.data()), base.size());
    }
    uint8_t buf[1023];
    // Limits how much of the file is covered, and 0 means the whole file. A file shorter than the
    // limit is no error: its checksum covers what there is.
    uint64_t left = maxLen ? maxLen : UINT64_MAX;
    while (left > 0) {
        ssize_t n = read(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, left)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            answerCode(b, CODE_CLOSE_READ);
            return;
        }
        if (n == 0) break;
        feed(buf, static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
    }
    close(fd);
    // Room for the code byte and the 32-bit form; the 16-bit form fills 3 of the 5.
    TC_RSP_BUILDER_alloc_data(b, 5);
    TC_RSP_BUILDER_put_u8(b, 0);
    if (type == 0) TC_RSP_BUILDER_put_u16(b, crc16);
    else TC_RSP_BUILDER_put_u32(b, ~crc32);
}

void TC_FSAC_sync(TC_CMD_REQ_T*, int, TC_RSP_BUILDER_T*) {
    TC_LOG_INFO("Fsac: Force sync");
    sync();
    // The handler holds the FSAC mutex throughout, so other stations' file commands wait for this
    // second too.
    sleepMs(1000);
}

// The minimum counts payload after code and op. UTF-16 rows with a name ask for one byte more than
// their 8-bit twins: delete needs 1 as op 5 and 2 as op 19.
const TC_FSAC_OP_T kOps[] = {
    {0, 5, TC_FSAC_NAME_8BIT, TC_FSAC_open},
    {1, 4, TC_FSAC_NAME_NONE, TC_FSAC_read},
    {2, 4, TC_FSAC_NAME_NONE, TC_FSAC_write},
    {3, 5, TC_FSAC_NAME_NONE, TC_FSAC_seek},
    {4, 0, TC_FSAC_NAME_NONE, TC_FSAC_close},
    {5, 1, TC_FSAC_NAME_8BIT, TC_FSAC_delete},
    {7, 0, TC_FSAC_NAME_UTF16, TC_FSAC_search},
    {8, 0, TC_FSAC_NAME_8BIT, TC_FSAC_search_response},
    {11, 3, TC_FSAC_NAME_UTF16, TC_FSAC_space},
    {12, 5, TC_FSAC_NAME_8BIT, TC_FSAC_dump},
    {13, 4, TC_FSAC_NAME_UTF16, TC_FSAC_search},
    {14, 5, TC_FSAC_NAME_8BIT, TC_FSAC_mkdir},
    {15, 5, TC_FSAC_NAME_8BIT, TC_FSAC_rmdir},
    {18, 6, TC_FSAC_NAME_UTF16, TC_FSAC_open},
    {19, 2, TC_FSAC_NAME_UTF16, TC_FSAC_delete},
    {20, 6, TC_FSAC_NAME_UTF16, TC_FSAC_mkdir},
    {21, 6, TC_FSAC_NAME_UTF16, TC_FSAC_rmdir},
    {22, 0, TC_FSAC_NAME_UTF16, TC_FSAC_search_response},
    {25, 6, TC_FSAC_NAME_UTF16, TC_FSAC_dump},
    {26, 8, TC_FSAC_NAME_UTF16, TC_FSAC_checksum},
    {28, 0, TC_FSAC_NAME_NONE, TC_FSAC_sync},
};
static_assert(sizeof kOps / sizeof kOps[0] == 21, "21 operations");

}  // namespace

// The gate to the last three table entries. It is asked again on each check, so a change of access
// takes effect with the next path.
int TC_FSAC_allowed_dir_count(void) {
    return TC_ENGINE_is_protected_access_allowed() ? 16 : 13;
}

const char* TC_FSAC_allowed_dir(int i) { return i >= 0 && i < TC_FSAC_allowed_dir_count() ? kAllowed[i] : nullptr; }

// Returns the table index, where 0 is a valid hit, so callers must test for negative values. ".."
// is refused anywhere in the path, even inside a name such as "a..b".
int TC_FSAC_is_path_allowed(const char* path) {
    if (!path || strstr(path, "..")) return -1;
    for (int i = 0; i < TC_FSAC_allowed_dir_count(); ++i) {
        if (strncmp(path, kAllowed[i], strlen(kAllowed[i])) == 0) return i;
    }
    return -1;
}

// Stops at the first zero unit or the end, and ignores an odd last byte.
std::string TC_FSAC_utf16be_to_utf8(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint16_t u = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
        if (u == 0) break;
        // A byte order mark seen in the opposite byte order; it is dropped rather than made part
        // of the name.
        if (u == 0xFFFE) continue;
        // Three bytes are enough for one 16-bit unit in UTF-8, and each unit is encoded by itself.
        char enc[3];
        int k = TC_UTIL_UNICODE_utf8_encode(u, enc);
        out.append(enc, static_cast<size_t>(k));
    }
    return out;
}

// Matches without recursion by remembering the latest '*' and the place in name where it was
// tried. On a mismatch that star takes one more character and matching resumes: "*ab" against
// "aab" fails at the second 'a', moves the star on by one and then succeeds. The whole name must
// match, and case counts.
int TC_FSAC_wildcard_match(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '?' || (*pattern && *pattern != '*' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            // No star to fall back on, so the mismatch is final.
            return 0;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

// Works bit by bit from the high end with polynomial 0x1021. The caller passes the start value and
// the previous result, so data can be fed in pieces.
uint16_t TC_FSAC_crc16_update(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The length is handed on as 32 bits, so longer input is split into pieces of at most 1 GiB. The
// final inversion is left to the caller.
uint32_t TC_FSAC_crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
    while (n > 0) {
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(n, 1u << 30));
        TC_UTIL_CRC32_update(p, chunk, &crc);
        p += chunk;
        n -= chunk;
    }
    return crc;
}

// Turns three digits into a mode: 6, 4, 4 gives 0644. All 255 or all 0 asks for the default 0666.
// Otherwise each digit must be 1 to 7, so 7, 0, 0 returns -1.
int TC_FSAC_get_mode(uint8_t owner, uint8_t group, uint8_t other) {
    if ((owner == 255 && group == 255 && other == 255) || (owner == 0 && group == 0 && other == 0)) return 0666;
    if (owner >= 1 && owner <= 7 && group >= 1 && group <= 7 && other >= 1 && other <= 7) {
        return other | group << 3 | owner << 6;
    }
    return -1;
}

// Leaves the match count alone; callers that need it reset do so themselves. The FSAC mutex must
// be held.
void TC_FSAC_clear_search_results(void) {
    gResults.clear();
    tc_fsac_files_read = 0;
}

// Takes the FSAC mutex itself, so it must not be called from within an operation, where it would
// wait on its own lock.
void TC_FSAC_reset(void) {
    pthread_mutex_lock(&gFsacMutex);
    closeOpenFile();
    TC_FSAC_clear_search_results();
    tc_fsac_matched_files_count = 0;
    pthread_mutex_unlock(&gFsacMutex);
}

// Checks code, operation and lengths before it takes the mutex, then runs the operation from the
// table. The operations fill in b and return; the response is sent here after the mutex is
// released.
void TC_FSAC_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    // Operations report failures only, so success must be in place before they run.
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (TC_CMD_REQ_check_min_length(req, 4, b)) {
        uint16_t code = TC_CMD_REQ_get_u16(req);
        uint16_t op = TC_CMD_REQ_get_u16(req);
        const TC_FSAC_OP_T* rec = nullptr;
        if (code != 1) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_VALUE, "Unsupported ap-bp parameter code = %x", code);
        } else {
            TC_LOG_INFO("Fsac:AP op:%d", op);
            for (const TC_FSAC_OP_T& o : kOps) {
                if (o.op == op) {
                    rec = &o;
                    break;
                }
            }
            if (!rec) {
                TC_LOG_ERROR("Fsac:op %d can't handle", op);
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_VALUE, "FSAC invalid parameter");
            }
        }
        if (rec) {
            uint32_t rem = TC_CMD_REQ_get_remaining(req);
            // The length beyond the minimum is limited to less than 256 bytes for 8-bit names and
            // 512 for UTF-16. The minimum is tested first, since the unsigned subtraction would
            // otherwise wrap.
            bool nameOp = rec->form != TC_FSAC_NAME_NONE;
            if (rem < rec->min) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "error in file name length or parameter length");
            } else if (nameOp && rem - rec->min >= (rec->form == TC_FSAC_NAME_UTF16 ? 512u : 256u)) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "error in file name length");
            } else {
                pthread_mutex_lock(&gFsacMutex);
                // Frees the mutex if the thread is cancelled while the operation runs. Popping
                // with 1 runs the same unlock on the normal path, so there is no separate unlock
                // call; push and pop must stay in one block.
                pthread_cleanup_push(TC_ENGINE_unlock_cleanup, &gFsacMutex);
                rec->run(req, rec->form, b);
                pthread_cleanup_pop(1);
            }
        }
    }
    TC_LOG_INFO("Fsac:Handler ended");
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
