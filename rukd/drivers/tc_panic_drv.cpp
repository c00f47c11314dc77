/*
 * Counts, describes, reads and erases the crash records a phone keeps, taking a record type and an
 * id from its caller. Paths are walked name by name without following links, and the opened
 * descriptor is then checked and measured. Tombstone and Java ids are positions in a list rebuilt
 * on each call, so an id holds only while the records stay unchanged. Tombstone bytes and the
 * erasing of modem and kernel logs go through the helper service; other reads are direct. The
 * return value tells whether a call worked, a separate status reports an unsupported type or
 * unknown id, and failure texts gather in one shared slot.
 */
#include "tc_panic_drv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../engine/tc_log.h"
#include "tc_beneath.h"
#include "tc_cmn_drv.h"
#include "tc_rukdhelp.h"

namespace {

// Shared by all the functions here. Some failures write two texts, the inner cause first and then
// the outer step, so the order of the calls is the order of the message.
TC_CMN_DRV_ERR_STR_SLOT gSlot = TC_CMN_DRV_ERR_STR_SLOT_INIT;

// Sole owner of a descriptor: copying is deleted so that no number is closed twice. Callers read
// errno after these destructors have run on a failed open, so nothing that changes errno may be
// added to the destructor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the old descriptor before taking the new one, so it must not be given the number it
    // already holds.
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Ends ownership without closing; the caller must close the number from here on.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The directory holding a phone path's last name, reached from the device root one name at a time
// without following a link, with that name in *leaf; -1 with errno.
int openParentBeneathRoot(const char* path, std::string* leaf) {
    // The walk holds one directory descriptor at a time, and each exit either closes it or returns
    // it. On success the caller owns it.
    int dir = TC_UTIL_BENEATH_open_dir("/");
    if (dir < 0) return -1;
    const char* at = path;
    for (;;) {
        while (*at == '/') ++at;
        const char* slash = strchr(at, '/');
        std::string name = slash ? std::string(at, slash) : std::string(at);
        // An empty name comes from "" or "/", where there is no last name to return. "." and ".."
        // are refused so that the walk can only go downwards.
        if (name.empty() || name == "." || name == "..") {
            close(dir);
            errno = EINVAL;
            return -1;
        }
        // Trailing slashes do not make another name: for "/data/tombstones/" the rest after
        // "tombstones" is only "/", so the leaf is "tombstones" and the directory returned is
        // "/data".
        if (!slash || slash[strspn(slash, "/")] == '\0') {
            *leaf = name;
            return dir;
        }
        // O_NOFOLLOW guards only the last name of a path, which is why each directory is opened by
        // itself relative to the one before.
        int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before the close below, which may overwrite it; the caller tells a missing
        // directory from a link by this value.
        int e = errno;
        close(dir);
        if (next < 0) {
            errno = e;
            return -1;
        }
        dir = next;
        at = slash;
    }
}

// A crash record (or with O_DIRECTORY its directory) opened beneath the device root without
// following a link: a link planted at the record or on its way is a record that cannot be read
// (ELOOP, ENOTDIR), never the file it points to. Anything but a regular file is refused too.
int openRecord(const char* path, int flags = O_RDONLY) {
    std::string leaf;
    Fd dir(openParentBeneathRoot(path, &leaf));
    if (dir.get() < 0) return -1;
    // Non-blocking: a FIFO planted under the name must not hang the daemon.
    Fd fd(openat(dir.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return -1;
    // The type is taken from the descriptor and not from the path, so the answer is about the very
    // file that will be read even if the name is replaced meanwhile.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!(flags & O_DIRECTORY) && !S_ISREG(st.st_mode)) {
        // fstat succeeded and left no errno for this refusal, so one is set for the callers that
        // print it.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // Only the non-blocking bit is cleared, now that the type is known; the other status flags are
    // kept.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // The record passes to the caller, while the parent directory is closed on return.
    return fd.release();
}

// 1 something is there (a link counts, it is not followed), 0 missing, -1 another error.
int presentRecord(const char* path) {
    std::string leaf;
    Fd dir(openParentBeneathRoot(path, &leaf));
    // A missing directory on the way counts as a missing record too, not as an error.
    if (dir.get() < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    return 1;
}

// 1 opened (size in *size, taken from the opened file), 0 missing, -1 another error (a link).
int sizeRecord(const char* path, uint64_t* size) {
    Fd fd(openRecord(path));
    // *size is left untouched for 0 and -1, so callers start it at zero and read a missing file as
    // size 0.
    if (fd.get() < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return 1;
}

// Reads errno itself, so it must follow the failed call directly, with nothing between them that
// could change errno.
void openFailed(const char* path) {
    TC_CMN_DRV_ERR_STR_set(&gSlot, "Open file failed: %s, errno=%d(%s)", path, errno, strerror(errno));
}

// All or nothing: true only when n bytes were read. pread may deliver less than asked, so the loop
// continues at offset + got. A file that ends early gives false, with buf possibly filled in part.
bool readAt(int fd, const char* path, uint64_t offset, uint32_t n, uint8_t* buf) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
        // A signal that interrupts the read before any byte arrives is not a failure; the same
        // range is asked for again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got != n) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "fread for %s failed, error value = %d, errno=%d(%s)", path,
                               static_cast<int>(got), errno, strerror(errno));
        return false;
    }
    return true;
}

bool TC_CMN_DRV_PANIC_read_file(const char* path, uint64_t offset, uint32_t n, uint8_t* buf) {
    Fd fd(openRecord(path));
    if (fd.get() < 0) {
        openFailed(path);
        return false;
    }
    return readAt(fd.get(), path, offset, n, buf);
}

// The name is without its directory. Listing leaves mtime at zero; it is filled only where the
// order matters, in TC_CMN_DRV_PANIC_get_tombstone_path, so counting needs no stat of each entry.
struct Tombstone {
    std::string name;
    struct timespec mtime;
};

// The first ten tombstone names of the directory, oldest first; -1 on a listing failure.
int listTombstones(std::vector<Tombstone>* out, bool* missing) {
    *missing = false;
    // The result is in the order readdir gives, with ages not yet read; sorting is left to the
    // caller.
    int dfd = openRecord(TC_PANIC_AP_DIR, O_RDONLY | O_DIRECTORY);
    // On success the stream owns dfd and closedir closes it. Only when fdopendir fails does dfd
    // still have to be closed here.
    DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) close(dfd);
        if (errno == ENOENT) {
            *missing = true;
            // A phone that never wrote a tombstone may lack the directory, so this is an empty
            // list and not a failure.
            return 0;
        }
        TC_CMN_DRV_ERR_STR_set(&gSlot, "open dir %s failed, errno=%d(%s)", TC_PANIC_AP_DIR, errno, strerror(errno));
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        // The limit applies before any sorting: with 15 matching names, the ten that readdir
        // delivers first are kept, whatever their ages.
        if (out->size() >= TC_PANIC_MAX_AP) break;
        if (TC_CMN_DRV_PANIC_is_tombstone_name(e->d_name)) out->push_back({e->d_name, {0, 0}});
    }
    closedir(d);
    return static_cast<int>(out->size());
}

// 0 with the path and size of record id, -2 for an id beyond the records, -1 on failure.
int TC_CMN_DRV_PANIC_get_tombstone_path(uint32_t id, std::string* path, uint64_t* size) {
    // The id is the position in the sorted list, 0 being the oldest. The list is built anew on
    // each call, so a tombstone added or removed between two calls can shift the ids.
    std::vector<Tombstone> list;
    bool missing;
    if (listTombstones(&list, &missing) < 0) return -1;
    // Ages of the entries themselves: a link's own, never its target's.
    for (Tombstone& t : list) {
        std::string p = std::string(TC_PANIC_AP_DIR) + t.name;
        std::string leaf;
        Fd dir(openParentBeneathRoot(p.c_str(), &leaf));
        struct stat st;
        // One entry that cannot be examined, for example because it vanished after the listing,
        // fails the whole call, since the positions of the others would no longer be certain.
        if (dir.get() < 0 || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gSlot, "stat file %s failed, errno=%d(%s)", p.c_str(), errno, strerror(errno));
            return -1;
        }
        t.mtime = st.st_mtim;
    }
    // Seconds first, then nanoseconds, then the name. The name settles equal times, so that the
    // same directory content yields the same ids on each call whatever order readdir used.
    std::sort(list.begin(), list.end(), [](const Tombstone& a, const Tombstone& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.name < b.name;
    });
    // Kept apart from -1 because callers answer it with a successful return and an invalid-id
    // status, while -1 becomes a failed call.
    if (id >= list.size()) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic id %d, total %d", static_cast<int>(id), static_cast<int>(list.size()));
        return -2;
    }
    *path = std::string(TC_PANIC_AP_DIR) + list[id].name;
    // The size of the opened tombstone: a link is a record that cannot be read.
    if (sizeRecord(path->c_str(), size) == 1) return 0;
    openFailed(path->c_str());
    return -1;
}

// 0 with the sections, -1 when the file is invalid or unreadable (a missing file has none).
int TC_CMN_DRV_PANIC_scan_java_traces(std::vector<TC_PANIC_JAVA_SECTION_T>* sections) {
    // The descriptor belongs to the stream once fdopen succeeds, and fclose closes both; the
    // explicit close is for a failed fdopen only.
    int fd = openRecord(TC_PANIC_JAVA_FILE);
    FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        // The list is left as it was passed, so callers hand in an empty one to get no sections.
        if (errno == ENOENT) return 0;
        openFailed(TC_PANIC_JAVA_FILE);
        return -1;
    }
    // Used only for the error text, where unequal counts help to show how the file is broken.
    int starts = 0, ends = 0;
    bool ok = TC_CMN_DRV_PANIC_scan_java_stream(f, sections, &starts, &ends);
    fclose(f);
    if (!ok) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "%s is invalid, start_flag_count = %d, end_flag_count = %d", TC_PANIC_JAVA_FILE,
                               starts, ends);
        return -1;
    }
    return 0;
}

// Two things can go wrong, each with its own text: the exchange with the helper fails, or the
// helper answers with something other than a pass.
bool TC_CMN_DRV_PANIC_erase_file(const char* path) {
    TC_LOG_INFO("Erasing panic file %s", path);
    uint8_t answer = 1;
    if (!TC_UTIL_RUKDHELP_generic(RUKDHELP_GENERIC_ERASE_FILE, path, "", &answer, &gSlot)) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "ERROR: TC_UTIL_RUKDHELP_send_recv_msg failed");
        return false;
    }
    if (answer != RUKDHELP_RSP_PASS) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "ERROR: RUKDHELP to erase %s failed", path);
        return false;
    }
    return true;
}

// Status of erasing one file through the helper: 0 also when it is not there.
uint32_t TC_CMN_DRV_PANIC_erase_if_present(const char* path) {
    if (presentRecord(path) != 1) {
        TC_LOG_INFO("panic file %s does not exist", path);
        return TC_PANIC_STATUS_OK;
    }
    return TC_CMN_DRV_PANIC_erase_file(path) ? TC_PANIC_STATUS_OK : TC_PANIC_STATUS_HELPER;
}

// The traces file when it is a regular file, reached without following links.
void unlinkTraces() {
    // Nothing is reported from here: the status of an erase is built only from the files that go
    // through the helper.
    std::string leaf;
    Fd dir(openParentBeneathRoot(TC_PANIC_JAVA_FILE, &leaf));
    struct stat st;
    if (dir.get() >= 0 && fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(dir.get(), leaf.c_str(), 0);
}

// Every regular tombstone_* entry; links and directories stay.
void unlinkTombstones() {
    int d = openRecord(TC_PANIC_AP_DIR, O_RDONLY | O_DIRECTORY);
    if (d < 0) return;
    // closedir closes the descriptor its stream was made from. The copy is spent on the listing so
    // that d stays open for the fstatat and unlinkat calls below.
    int dd = dup(d);
    DIR* dir = dd >= 0 ? fdopendir(dd) : nullptr;
    if (!dir) {
        if (dd >= 0) close(dd);
        close(d);
        return;
    }
    // Names are collected before anything is removed, so that deleting entries cannot disturb the
    // directory walk.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        // Wider than the listing: neither the limit of ten nor the name length applies, so entries
        // that were never counted are removed as well.
        if (strncmp(e->d_name, "tombstone_", 10) == 0) names.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(d, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) unlinkat(d, n.c_str(), 0);
    }
    close(d);
}

// Error text for types the descriptor and data calls do not serve. The second argument is the name
// of the calling operation and appears only in the text for TC_PANIC_TYPE_ALL.
void unsupported(uint32_t type, const char* all) {
    if (type == TC_PANIC_TYPE_2) TC_CMN_DRV_ERR_STR_set(&gSlot, "not supported now");
    else if (type == TC_PANIC_TYPE_BP1) TC_CMN_DRV_ERR_STR_set(&gSlot, "BP1 core dump Panic not supported");
    else if (type == TC_PANIC_TYPE_ALL) TC_CMN_DRV_ERR_STR_set(&gSlot, "not supported All_PANICS type when %s", all);
    else TC_CMN_DRV_ERR_STR_set(&gSlot, "Unknown panic type: %d", static_cast<int>(type));
}

}  // namespace

// The prefix takes 10 characters and the whole must stay below 20, so at most 9 may follow:
// "tombstone_00" has 12 and passes. The bare prefix passes too.
int TC_CMN_DRV_PANIC_is_tombstone_name(const char* name) {
    return strncmp(name, "tombstone_", 10) == 0 && strlen(name) < 20;
}

// Splits the stream into byte ranges, with at most one section open at a time. A begin line opens
// one, an end line closes it, and text outside any section opens one without a begin line. Offsets
// come from the stream position, so `in` must be seekable. An empty file gives true and no
// sections.
bool TC_CMN_DRV_PANIC_scan_java_stream(FILE* in, std::vector<TC_PANIC_JAVA_SECTION_T>* sections, int* starts,
                                       int* ends) {
    char line[1024];
    bool open = false, afterEnd = true;
    uint64_t start = 0;
    *starts = *ends = 0;
    sections->clear();
    while (true) {
        // Taken before the read, so it is the offset of the line's first byte, which becomes the
        // section's start.
        off_t pos = ftello(in);
        if (!fgets(line, sizeof line, in)) break;
        uint64_t at = static_cast<uint64_t>(pos);
        bool begin = strncmp(line, "----- pid ", 10) == 0 || strncmp(line, "----- begin pid ", 16) == 0;
        if (begin) {
            // A begin line while a section is open ends that section just before itself, without
            // counting an end: one opened at 0 with the next begin line at 500 is stored as offset
            // 0, size 500.
            if (open) sections->push_back({start, at - start});
            open = true;
            start = at;
            ++*starts;
        } else if (!open && afterEnd && strlen(line) >= 2) {
            // Text with no begin line still becomes a section and is counted as a start. A bare
            // newline has length 1 and is skipped, so blank lines between sections do not open
            // one.
            open = true;
            start = at;
            ++*starts;
        }
        if (open && strncmp(line, "----- end ", 10) == 0) {
            // The position after the line, so the end line belongs to the section: opened at 100,
            // with a 20-byte end line at 900, the size is 920 - 100 = 820.
            uint64_t end = static_cast<uint64_t>(ftello(in));
            sections->push_back({start, end - start});
            open = false;
            afterEnd = true;
            ++*ends;
        }
    }
    // A section still open here was not stored in the list, so false also means that the list
    // lacks the last one.
    return !open;
}

int TC_CMN_DRV_PANIC_get_panic_status(uint32_t type, uint32_t* count, uint32_t* status) {
    *status = TC_PANIC_STATUS_OK;
    *count = 0;
    switch (type) {
        case TC_PANIC_TYPE_BP:
        case TC_PANIC_TYPE_KERNEL: {
            const char* f = type == TC_PANIC_TYPE_BP ? TC_PANIC_BP_FILE : TC_PANIC_KERNEL_CONSOLE;
            // These types have at most one record, so the presence result 0 or 1 serves directly
            // as the count. For the kernel dump only the console file is looked at here.
            int r = presentRecord(f);
            if (r < 0) {
                if (type == TC_PANIC_TYPE_BP) TC_CMN_DRV_ERR_STR_set(&gSlot, "stat of BP failed, filename: %s", f);
                else TC_CMN_DRV_ERR_STR_set(&gSlot, "stat of Kernel failed, filename: %s", f);
                return TC_PANIC_RET_FAIL;
            }
            *count = static_cast<uint32_t>(r);
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_AP: {
            std::vector<Tombstone> list;
            bool missing;
            // Never more than TC_PANIC_MAX_AP, the limit applied while listing; a missing
            // directory counts as 0.
            int n = listTombstones(&list, &missing);
            if (n < 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get ap panic count failed");
                return TC_PANIC_RET_FAIL;
            }
            *count = static_cast<uint32_t>(n);
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_JAVA: {
            std::vector<TC_PANIC_JAVA_SECTION_T> s;
            if (TC_CMN_DRV_PANIC_scan_java_traces(&s) != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java panic count failed");
                return TC_PANIC_RET_FAIL;
            }
            *count = static_cast<uint32_t>(s.size());
            return TC_PANIC_RET_OK;
        }
        default:
            // Only logged: the status command steps over these types and never reads a text, which
            // would otherwise be left to prefix the next reported failure.
            if (type == TC_PANIC_TYPE_2) TC_LOG_INFO("not supported now");
            else if (type == TC_PANIC_TYPE_BP1) TC_LOG_INFO("BP1 core dump Panic not supported");
            else if (type == TC_PANIC_TYPE_ALL) TC_LOG_INFO("not supported All_PANICS type when get_panic_status");
            else TC_LOG_INFO("Unknown panic type: %d", static_cast<int>(type));
            *status = TC_PANIC_STATUS_UNSUPPORTED;
            return TC_PANIC_RET_OK;
    }
}

// Only tombstones give a path, marked by *kind 1; the other types leave it empty with *kind 0. An
// unknown id or type returns TC_PANIC_RET_OK with the reason in *status, so callers must check
// both.
int TC_CMN_DRV_PANIC_get_panic_descriptor(uint32_t type, uint32_t id, uint32_t* kind, uint32_t* size, char* path,
                                          size_t path_len, uint32_t* status) {
    *status = TC_PANIC_STATUS_OK;
    *kind = 0;
    *size = 0;
    if (path_len) path[0] = 0;
    uint64_t s = 0;
    switch (type) {
        case TC_PANIC_TYPE_BP:
            if (id != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic id should be zero");
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            // A missing modem log is no error here: s stays 0 and the descriptor reports size 0.
            if (sizeRecord(TC_PANIC_BP_FILE, &s) < 0) {
                openFailed(TC_PANIC_BP_FILE);
                return TC_PANIC_RET_FAIL;
            }
            *size = static_cast<uint32_t>(s);
            return TC_PANIC_RET_OK;
        case TC_PANIC_TYPE_AP: {
            std::string p;
            int r = TC_CMN_DRV_PANIC_get_tombstone_path(id, &p, &s);
            if (r == -2) {
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            // The path must fit with its terminating zero: a path_len of 256 takes at most 255
            // characters. A longer one is refused, not cut, since a shortened path would name
            // another file.
            if (r != 0 || p.size() >= path_len) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get panic_id = %d, filename = %s file failed", static_cast<int>(id),
                                       p.c_str());
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get ap panic descriptor failed");
                return TC_PANIC_RET_FAIL;
            }
            memcpy(path, p.c_str(), p.size() + 1);
            *kind = 1;
            *size = static_cast<uint32_t>(s);
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_KERNEL: {
            if (id != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic id should be zero");
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            uint64_t c = 0, t = 0;
            int rc = sizeRecord(TC_PANIC_KERNEL_CONSOLE, &c);
            const char* failed = rc < 0 ? TC_PANIC_KERNEL_CONSOLE : nullptr;
            // The threads file is not tried once the console has failed, so errno still belongs to
            // the file named in the text.
            int rt = rc < 0 ? 0 : sizeRecord(TC_PANIC_KERNEL_THREADS, &t);
            if (rt < 0) failed = TC_PANIC_KERNEL_THREADS;
            if (failed) {
                openFailed(failed);
                return TC_PANIC_RET_FAIL;
            }
            // The dump is both files together. If either is missing the size stays 0, in line with
            // the data call, which needs both to be open.
            if (rc == 1 && rt == 1) *size = static_cast<uint32_t>(c + t);
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_JAVA: {
            std::vector<TC_PANIC_JAVA_SECTION_T> sec;
            if (TC_CMN_DRV_PANIC_scan_java_traces(&sec) != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java descriptor failed");
                return TC_PANIC_RET_FAIL;
            }
            if (id >= sec.size()) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic id %d, total %d", static_cast<int>(id),
                                       static_cast<int>(sec.size()));
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            *size = static_cast<uint32_t>(sec[id].size);
            return TC_PANIC_RET_OK;
        }
        default:
            unsupported(type, "get_panic_descriptor");
            *status = TC_PANIC_STATUS_UNSUPPORTED;
            return TC_PANIC_RET_OK;
    }
}

// Fetches tombstone bytes through the helper: a fixed 264-byte request goes out, and the answer is
// a 4-byte count followed by the data. n bytes or a failure; the buffer is written only on
// success.
int TC_CMN_DRV_PANIC_read_ap_data(const std::string& path, uint32_t offset, uint32_t n, uint8_t* buffer) {
    TC_PANIC_AP_READ_REQ_T req;
    // The whole struct is sent, so the part of path behind the text must be cleared or old stack
    // content would go along with it.
    memset(&req, 0, sizeof req);
    // Paths from the tombstone listing fit easily: 17 characters of directory and at most 19 of
    // name, 36 in all.
    snprintf(req.path, sizeof req.path, "%s", path.c_str());
    req.offset = offset;
    req.length = n;
    std::vector<uint8_t> answer(static_cast<size_t>(n) + 4);
    if (!TC_UTIL_RUKDHELP_send_recv_msg(RUKDHELP_CMD_READ_AP_PANIC, &req, sizeof req, answer.data(),
                                        static_cast<uint32_t>(answer.size()), &gSlot)) {
        return TC_PANIC_RET_FAIL;
    }
    uint32_t actual;
    memcpy(&actual, answer.data(), 4);
    // A count other than the one requested is a failure, because the range was already limited to
    // the size measured before.
    if (actual != n) {
        TC_LOG_ERROR("ERROR: temphelp return %d byte data", static_cast<int>(actual));
        TC_CMN_DRV_ERR_STR_set(&gSlot, "ERROR: temphelp return %d byte data", static_cast<int>(actual));
        return TC_PANIC_RET_FAIL;
    }
    memcpy(buffer, answer.data() + 4, n);
    return TC_PANIC_RET_OK;
}

// Copies up to `size` bytes from `offset` within one record. A request reaching past the end is
// shortened, and *length tells how much was delivered. It stays 0 on each path that delivers
// nothing.
int TC_CMN_DRV_PANIC_get_panic_data(uint32_t type, uint32_t id, uint32_t offset, uint32_t size, uint32_t* length,
                                    uint8_t* buffer, uint32_t* status) {
    *status = TC_PANIC_STATUS_OK;
    *length = 0;
    switch (type) {
        case TC_PANIC_TYPE_BP:
        case TC_PANIC_TYPE_KERNEL: {
            if (id != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic id should be zero");
                return TC_PANIC_RET_INVALID;
            }
            if (size == 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid para requested_panic_size: %d", static_cast<int>(size));
                return TC_PANIC_RET_INVALID;
            }
            // Each file opened once: its size from the descriptor, its bytes from the same file.
            uint64_t c = 0, t = 0;
            struct stat st;
            Fd first(openRecord(type == TC_PANIC_TYPE_BP ? TC_PANIC_BP_FILE : TC_PANIC_KERNEL_CONSOLE)), second;
            if (type == TC_PANIC_TYPE_BP) {
                // A missing modem log is let through with size 0; the offset check below then
                // rejects any offset, so it ends as an invalid request and not as a read failure.
                if (first.get() < 0 && errno != ENOENT) {
                    openFailed(TC_PANIC_BP_FILE);
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "failed read log file");
                    return TC_PANIC_RET_FAIL;
                }
                if (first.get() >= 0 && fstat(first.get(), &st) == 0) c = static_cast<uint64_t>(st.st_size);
            } else {
                // Opened only after the console, so that errno in the text below comes from the
                // first open that failed.
                if (first.get() >= 0) second.reset(openRecord(TC_PANIC_KERNEL_THREADS));
                if (first.get() < 0 || second.get() < 0) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "stat kernel log error, errno=%d(%s)", errno, strerror(errno));
                    return TC_PANIC_RET_FAIL;
                }
                if (fstat(first.get(), &st) == 0) c = static_cast<uint64_t>(st.st_size);
                if (fstat(second.get(), &st) == 0) t = static_cast<uint64_t>(st.st_size);
            }
            uint64_t total = c + t;
            // An offset equal to the size is refused here, whereas tombstones and Java sections
            // accept it and deliver 0 bytes.
            if (offset >= total) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid para panic_data_offset: %d, panic_size = %d",
                                       static_cast<int>(offset), static_cast<int>(total));
                return TC_PANIC_RET_INVALID;
            }
            // The check above keeps the subtraction from wrapping. With total 5000, offset 3000
            // and size 4096, n is 2000.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, total - offset));
            if (type == TC_PANIC_TYPE_BP) {
                if (!readAt(first.get(), TC_PANIC_BP_FILE, offset, n, buffer)) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "failed read log file");
                    return TC_PANIC_RET_FAIL;
                }
            } else {
                // The record is the console followed by the threads.
                uint32_t inConsole = offset < c ? static_cast<uint32_t>(std::min<uint64_t>(n, c - offset)) : 0;
                // With a console of 1000 bytes, offset 900 and n 300, inConsole is 100: the last
                // 100 console bytes come first, then 200 bytes from the start of the threads file
                // at buffer + 100.
                if (inConsole && !readAt(first.get(), TC_PANIC_KERNEL_CONSOLE, offset, inConsole, buffer)) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "failed read apanic_console log file");
                    return TC_PANIC_RET_FAIL;
                }
                // Position within the threads file: 900 + 100 - 1000 = 0 when the range crosses
                // over, or 200 for offset 1200, where inConsole is 0. For a range that ends inside
                // the console the value wraps, but n equals inConsole and it is not used.
                uint64_t threadsAt = offset + inConsole - c;
                if (n > inConsole &&
                    !readAt(second.get(), TC_PANIC_KERNEL_THREADS, threadsAt, n - inConsole, buffer + inConsole)) {
                    TC_CMN_DRV_ERR_STR_set(&gSlot, "failed read apanic_thread file");
                    return TC_PANIC_RET_FAIL;
                }
            }
            *length = n;
            return TC_PANIC_RET_OK;
        }
        case TC_PANIC_TYPE_AP: {
            std::string p;
            uint64_t s = 0;
            int r = TC_CMN_DRV_PANIC_get_tombstone_path(id, &p, &s);
            if (r == -2) {
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            if (r != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get ap panic file failed");
                return TC_PANIC_RET_FAIL;
            }
            if (offset > s) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "panic_data_offset=%d is invalid", static_cast<int>(offset));
                return TC_PANIC_RET_INVALID;
            }
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, s - offset));
            // Reading at the very end, or asking for 0 bytes, succeeds with *length 0 and without
            // troubling the helper.
            if (n == 0) return TC_PANIC_RET_OK;
            int rr = TC_CMN_DRV_PANIC_read_ap_data(p, offset, n, buffer);
            if (rr == TC_PANIC_RET_OK) *length = n;
            return rr;
        }
        case TC_PANIC_TYPE_JAVA: {
            std::vector<TC_PANIC_JAVA_SECTION_T> sec;
            if (TC_CMN_DRV_PANIC_scan_java_traces(&sec) != 0) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java panic data failed");
                return TC_PANIC_RET_FAIL;
            }
            if (id >= sec.size()) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic id %d, total %d", static_cast<int>(id),
                                       static_cast<int>(sec.size()));
                *status = TC_PANIC_STATUS_INVALID_ID;
                return TC_PANIC_RET_OK;
            }
            if (offset > sec[id].size) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid para panic_data_offset = %d, data_size = %d",
                                       static_cast<int>(offset), static_cast<int>(sec[id].size));
                return TC_PANIC_RET_INVALID;
            }
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, sec[id].size - offset));
            // Section offsets count from the start of the file, so the caller's offset is added to
            // the section's own. Nothing is opened when n is 0.
            if (n && !TC_CMN_DRV_PANIC_read_file(TC_PANIC_JAVA_FILE, sec[id].offset + offset, n, buffer)) {
                TC_CMN_DRV_ERR_STR_set(&gSlot, "get java panic data failed");
                return TC_PANIC_RET_FAIL;
            }
            *length = n;
            return TC_PANIC_RET_OK;
        }
        default:
            unsupported(type, "get_panic_data");
            *status = TC_PANIC_STATUS_UNSUPPORTED;
            return TC_PANIC_RET_OK;
    }
}

// Only the erase of everything is offered; a single type gets the unsupported status and nothing
// is touched.
int TC_CMN_DRV_PANIC_erase_panic(uint32_t type, uint32_t* status) {
    if (type != TC_PANIC_TYPE_ALL) {
        TC_CMN_DRV_ERR_STR_set(&gSlot, "invalid panic type");
        *status = TC_PANIC_STATUS_UNSUPPORTED;
        return TC_PANIC_RET_OK;
    }
    // Kept aside so that a failure here does not stop the remaining erases; it decides the status
    // only if the kernel files went well.
    uint32_t bp = TC_CMN_DRV_PANIC_erase_if_present(TC_PANIC_BP_FILE);
    // Removed here without a shell: the traces file and each regular tombstone.
    unlinkTraces();
    unlinkTombstones();
    uint32_t last = TC_CMN_DRV_PANIC_erase_if_present(TC_PANIC_KERNEL_CONSOLE);
    // The threads file is left alone when the console could not be erased, so the first kernel
    // failure is the one reported.
    if (last == TC_PANIC_STATUS_OK) last = TC_CMN_DRV_PANIC_erase_if_present(TC_PANIC_KERNEL_THREADS);
    // A modem log the helper could not erase is not reported as erased.
    *status = last != TC_PANIC_STATUS_OK ? last : bp;
    // Asks the system to write the removals to storage before the caller is told the outcome; the
    // pause that follows is 10 ms.
    sync();
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
    return TC_PANIC_RET_OK;
}

// Serves the one slot that all the calls above write to, so it should be read after a failure and
// before the next call adds its own text.
int TC_CMN_DRV_PANIC_get_error_string(uint32_t max_len, char* dst) { return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gSlot); }
