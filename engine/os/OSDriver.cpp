/*
 * Supplies the default table of system functions and holds the table in use. g_osDriver starts as
 * a copy of kTemplate, TansyBase_SetOSDriver overwrites it by value, and callers reach the slots
 * through TansyBase_GetOSDriver. Many wrappers check their arguments and answer null, zero or -1
 * instead of passing bad ones to the C library. The functions that work below a root first open
 * the directory holding the last name and then act relative to that descriptor, so a later change
 * to the path cannot redirect them. OsDriver_AllocZero and OsDriver_Copy sit on top of the table
 * and split large blocks to fit its limits.
 */
#include "os/OSDriver.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

#include "os/DebugPolicy.h"

int g_LogEnable = 0;

namespace {

// These limits are also the piece sizes of OsDriver_AllocZero and OsDriver_Copy, so a host table
// that refuses smaller blocks would make those two fail.
const uint32_t kMemsetLimit = 3000000;
const uint32_t kCopyLimit = 2000000;

void OS_Sleep(uint32_t ms) {
    // usleep is limited to one second on some systems; nanosleep is not.
    struct timespec ts;
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the next round
    // sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t OS_GetTick(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    Debug_Trace(0, "TansyT_OS_GetTick %d %d\n", (int)ts.tv_sec, (int)ts.tv_nsec);
    return (uint32_t)ts.tv_nsec;
}

// Size 0 gives null, where malloc(0) may return either null or a pointer. A caller cannot tell it
// from a failed allocation.
void* OS_Malloc(uint32_t size) {
    if (size == 0) return nullptr;
    return malloc(size);
}

void OS_Free(void* p) {
    if (p) free(p);
}

// Refuses rather than shortens: null means that nothing was written. A zero length is refused as
// well, so callers with a possibly empty block must test for that first.
void* OS_Memset(void* dst, int value, uint32_t n) {
    if (!dst) {
        Debug_Trace(3, "##### OS_Memset / pDest is NULL / Fatal Error\n");
        return nullptr;
    }
    if (n == 0) {
        Debug_Trace(3, "##### OS_Memset / nLength <= 0 / Fatal Error\n");
        return nullptr;
    }
    if (n > kMemsetLimit) {
        Debug_Trace(3, "##### OS_Memset / nLength > 3000000 / Fatal Error\n");
        return nullptr;
    }
    return memset(dst, value, n);
}

void* OS_Memcpy(void* dst, const void* src, uint32_t n) {
    if (!dst) {
        Debug_Trace(3, "##### OS_Memcpy / pDest is NULL / Fatal Error\n");
        return nullptr;
    }
    if (!src) {
        Debug_Trace(3, "##### OS_Memcpy / pSrc is NULL / Fatal Error\n");
        return nullptr;
    }
    if (n == 0) {
        Debug_Trace(3, "##### OS_Memcpy / nLength <= 0 / Fatal Error\n");
        return nullptr;
    }
    if (n > kCopyLimit) {
        Debug_Trace(3, "##### OS_Memcpy / nLength > 2000000 / Fatal Error\n");
        return nullptr;
    }
    return memcpy(dst, src, n);
}

int OS_Memcmp(const void* a, const void* b, uint32_t n) {
    if (!a) printf("##### OS_Memcmp / _dst is NULL / Fatal Error\n");
    if (!b) printf("##### OS_Memcmp / _src is NULL / Fatal Error\n");
    if (n == 0) printf("##### OS_Memcmp / _size <= 0 / Fatal Error\n");
    // Unlike in OS_Memcpy, an oversized length is only reported here and the comparison still
    // runs.
    if (n > kCopyLimit) printf("##### OS_Memcmp / _size > 2000000 / Fatal Error\n");
    // A null side orders before anything else; nothing is dereferenced.
    if (!a || !b) return (a == b) ? 0 : (!a ? -1 : 1);
    if (n == 0) return 0;
    return memcmp(a, b, n);
}

void* OS_FileOpen(const char* path, int mode) {
    if (!path) return nullptr;
    static const char* const kModes[] = {"rb", "r+b", "wb", "w+b", "ab"};
    // Modes 0 and 1 need an existing file, 2 and 3 create or empty it, and 4 appends. Any other
    // number appends with reading allowed.
    const char* m = (mode >= 0 && mode <= 4) ? kModes[mode] : "a+b";
    FILE* f = fopen(path, m);
    Debug_Trace(0, "TansyT_OS_FileOpen : %s (%p)\n", path, (void*)f);
    return f;
}

uint32_t OS_FileWrite(void* file, const void* buf, uint32_t n) {
    if (!file || !buf) return 0;
    return (uint32_t)fwrite(buf, 1, n, (FILE*)file);
}

// The count can be below n at the end of the file or after an error, and 0 also stands for a null
// argument.
uint32_t OS_FileRead(void* file, void* buf, uint32_t n) {
    if (!file || !buf) return 0;
    return (uint32_t)fread(buf, 1, n, (FILE*)file);
}

void OS_FileClose(void* file) {
    if (file) fclose((FILE*)file);
}

int OS_FileSeek(void* file, int origin, long offset) {
    if (!file) return -1;
    // Any origin other than 0 or 1 counts from the end of the file.
    int whence = origin == 0 ? SEEK_SET : (origin == 1 ? SEEK_CUR : SEEK_END);
    return fseek((FILE*)file, offset, whence);
}

// Measures by seeking to the end and then leaves the position at the start, so a caller in the
// middle of a file must save and restore its place. A failure also gives 0, just like an empty
// file.
uint32_t OS_FileSize(void* file) {
    if (!file) return 0;
    FILE* f = (FILE*)file;
    if (fseek(f, 0, SEEK_END) != 0) return 0;
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    return size < 0 ? 0 : (uint32_t)size;
}

void OS_FileRemove(const char* path) {
    if (!path) return;
    if (g_LogEnable == 1) Debug_Trace(1, "TansyT_OS_FileRemove : %s\n", path);
    remove(path);
}

long OS_FileTell(void* file) {
    if (!file) return -1;
    return ftell((FILE*)file);
}

int OS_MakeDir(const char* path) {
    if (!path) return -1;
    if (g_LogEnable == 1) Debug_Trace(1, "TansyT_OS_MakeDir : %s\n", path);
    return mkdir(path, 0777);
}

int OS_RemoveDir(const char* path) {
    if (!path) return -1;
    if (g_LogEnable == 1) Debug_Trace(1, "TansyT_OS_RemoveDir : %s\n", path);
    return rmdir(path);
}

int OS_Strcmp(const char* a, const char* b) {
    // Two null strings compare as different here, while OS_Memcmp treats two null sides as equal.
    if (!a || !b) return -1;
    return strcmp(a, b);
}

char* OS_Strcpy(char* dst, const char* src) {
    if (!dst || !src) {
        Debug_Trace(1, "#### OS_Strcpy / _dest == NULL or _source == NULL");
        return nullptr;
    }
    return strcpy(dst, src);
}

uint32_t OS_StrLen(const char* s) {
    if (!s) {
        Debug_Trace(3, "##### OS_StrLen / pStr is NULL / Fatal Error\n");
        return 0;
    }
    return (uint32_t)strlen(s);
}

char* OS_Strncpy(char* dst, const char* src, uint32_t n) {
    if (!dst) {
        Debug_Trace(3, "##### OS_Strncpy / pDest is NULL / Fatal Error\n");
        return nullptr;
    }
    if (!src) {
        Debug_Trace(3, "##### OS_Strncpy / pSrc is NULL / Fatal Error\n");
        return nullptr;
    }
    if (n == 0) {
        Debug_Trace(3, "##### OS_Strncpy / nLength <= 0 / Fatal Error\n");
        return nullptr;
    }
    if (n > kCopyLimit) {
        Debug_Trace(3, "##### OS_Strncpy / nLength > 2000000 / Fatal Error\n");
        return nullptr;
    }
    // strncpy adds no terminator when src has n or more characters, and fills the rest of dst with
    // zeros when it is shorter.
    return strncpy(dst, src, n);
}

char* OS_Strstr(const char* haystack, const char* needle) {
    if (!haystack || !needle) return nullptr;
    return (char*)strstr(haystack, needle);
}

int OS_Atoi(const char* s) { return s ? atoi(s) : 0; }

// Radix 16 prints the bit pattern, so -1 becomes "ffffffff"; every other radix prints signed
// decimal.
int OS_Itoa(int value, char* buf, int radix) {
    if (!buf) return 0;
    // 12 bytes hold any 32-bit value in either radix with its sign and terminator.
    if (radix == 16) return snprintf(buf, 12, "%x", (unsigned)value);
    return snprintf(buf, 12, "%d", value);
}

long OS_Strtol(const char* s, char** end, int base) {
    if (!s) {
        if (end) *end = nullptr;
        return 0;
    }
    return strtol(s, end, base);
}

int OS_VsnPrintf(char* buf, uint32_t size, const char* format, va_list args) {
    if (!buf) printf("##### OS_VsnPrintf / _dst is NULL / Fatal Error\n");
    if (size == 0) printf("##### OS_VsnPrintf / _bufferSize <= 0 / Fatal Error\n");
    if (size > kCopyLimit) printf("##### OS_VsnPrintf / _bufferSize > 2000000 / Fatal Error\n");
    if (!format) printf("##### OS_VsnPrintf / _fmt is NULL / Fatal Error\n");
    if (!format) {
        if (buf && size > 0) buf[0] = '\0';
        return -1;
    }
    // A null buffer turns the call into a measurement: the length the text needs is returned and
    // nothing is written, whatever size was passed.
    if (!buf) return vsnprintf(nullptr, 0, format, args);
    return vsnprintf(buf, size, format, args);
}

int OS_SPrintf(char* buf, const char* format, ...) {
    if (!buf) {
        printf("##### OS_SPrintf / buffer is NULL / Fatal Error\n");
        return -1;
    }
    if (!format) {
        printf("##### OS_SPrintf / format is NULL / Fatal Error\n");
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, OSDRIVER_SPRINTF_LIMIT, format, ap);
    va_end(ap);
    // vsnprintf returns the full length even when it cuts the text. Clamping to 2047 makes the
    // result match what is in the buffer, so a caller can append at buf + n.
    if (n >= OSDRIVER_SPRINTF_LIMIT) n = OSDRIVER_SPRINTF_LIMIT - 1;
    return n;
}

int OS_SnPrintf(char* buf, uint32_t size, const char* format, ...) {
    if (!buf || size == 0 || !format) {
        if (buf && size > 0) buf[0] = '\0';
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    // Not clamped as in OS_SPrintf: a result of size or more tells the caller that the text was
    // cut.
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

int OS_Trace(const char* line) {
    if (line) __android_log_print(ANDROID_LOG_DEBUG, TANSY_TRACE_TAG, "%s", line);
    return 1;
}

// openat2 when the kernel has it: the directories of a path in one call that refuses every link
// and every way out of root; -1 with ENOSYS elsewhere.
int OpenDirectoryNoLinks(int root, const char* relative) {
#ifdef SYS_openat2
    // Remembered for the whole process, so later calls skip a system call already known to be
    // absent.
    static bool missing = false;
    if (!missing) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        // BENEATH rejects any step out of root, including ".." and absolute paths. The other two
        // flags refuse symbolic links in every component, which O_NOFOLLOW would do only for the
        // last.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int fd = (int)syscall(SYS_openat2, root, relative, &how, sizeof how);
        // Any error but ENOSYS is the kernel's verdict on the path and goes back with errno
        // intact, because OpenParentBelow decides by it.
        if (fd >= 0 || errno != ENOSYS) return fd;
        missing = true;
    }
#endif
    errno = ENOSYS;
    return -1;
}

// The directory that holds relative's last component, reached from root without following a
// link anywhere below root (openat2, else one component at a time with O_NOFOLLOW). -1 when refused.
int OpenParentBelow(const char* root, const char* relative, const char** leaf) {
    if (!root || !relative || !*root || relative[0] == '/') return -1;
    const char* last = relative;
    for (const char* at = relative;;) {
        const char* slash = strchr(at, '/');
        size_t n = slash ? (size_t)(slash - at) : strlen(at);
        // Every component must be 1 to 255 bytes long and neither "." nor "..". A double or
        // trailing slash yields an empty component, so "a//b" and "a/" are refused. The limit also
        // guarantees that each name fits the 256-byte buffer further down.
        if (n == 0 || n > 255 || (n == 1 && at[0] == '.') || (n == 2 && at[0] == '.' && at[1] == '.')) return -1;
        if (!slash) break;
        at = slash + 1;
        last = at;
    }
    // The root is opened without O_NOFOLLOW, so it may itself be a link; the ban applies below it.
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    *leaf = last;
    size_t parentLength = (size_t)(last - relative);
    // A name directly in root needs no further step, and the caller gets the root descriptor to
    // close.
    if (parentLength == 0) return dir;
    if (parentLength <= 4096) {
        char parent[4097];
        // Leaves out the slash before the last component: for "a/b/c.bin" parentLength is 4, three
        // bytes are copied, and parent is "a/b".
        memcpy(parent, relative, parentLength - 1);
        parent[parentLength - 1] = '\0';
        int fd = OpenDirectoryNoLinks(dir, parent);
        // Only ENOSYS leads to the walk below. A path that openat2 refused must stay refused and
        // not get a second try.
        if (fd >= 0 || errno != ENOSYS) {
            close(dir);
            return fd;
        }
    }
    // Opens one directory per round, each relative to the one before. With "a/b/c.bin" it opens
    // "a", then "b", and stops when at reaches last. Each of these components is followed by a
    // slash, so strchr cannot return null here.
    for (const char* at = relative; at != last;) {
        const char* slash = strchr(at, '/');
        char name[256];
        size_t n = (size_t)(slash - at);
        memcpy(name, at, n);
        name[n] = '\0';
        int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Closed before the result is tested, so the failure path leaks no descriptor.
        close(dir);
        if (next < 0) return -1;
        dir = next;
        at = slash + 1;
    }
    return dir;
}

// Opens a regular file below root or returns null. The stream is an ordinary FILE, so OS_FileRead,
// OS_FileWrite and OS_FileClose work on it.
void* OS_FileOpenBelow(const char* root, const char* relative, int mode) {
    // The two tables go together by index. Creating and emptying must be in the flags, because
    // fdopen does neither, even for "wb".
    static const int kFlags[] = {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC};
    static const char* const kModes[] = {"rb", "r+b", "wb", "w+b"};
    if (mode < 0 || mode > 3) return nullptr;
    const char* leaf = nullptr;
    int dir = OpenParentBelow(root, relative, &leaf);
    if (dir < 0) return nullptr;
    // O_NONBLOCK: a FIFO planted under the name must not hang the engine thread.
    int fd = openat(dir, leaf, kFlags[mode] | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    close(dir);
    if (fd < 0) return nullptr;
    struct stat st;
    // Checked on the open descriptor, so the answer concerns the very object that was opened.
    // Directories, FIFOs and devices are turned away.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // The flag was needed only for the open itself; the stream gets normal blocking behaviour
    // back.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, kModes[mode]);
    // On success the stream owns fd and fclose closes it; only a failed fdopen leaves it to be
    // closed here.
    if (!f) close(fd);
    Debug_Trace(0, "TansyT_OS_FileOpenBelow : %s %s (%p)\n", root, relative, (void*)f);
    return f;
}

// 0 when anything is at relative below root or blocks the way to it, -1 when a name is missing.
// Only a missing name counts as missing: what cannot be looked at is taken to be there.
int EntryBelow(const char* root, const char* relative) {
    // Arguments that cannot be looked up count as occupied, in line with the rule that only a
    // missing name gives -1.
    if (!root || !relative || !*root || relative[0] == '/') return 0;
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT ? -1 : 0;
    const char* at = relative;
    for (;;) {
        const char* slash = strchr(at, '/');
        size_t n = slash ? (size_t)(slash - at) : strlen(at);
        if (n == 0 || n > 255) {
            close(dir);
            return 0;
        }
        char name[256];
        memcpy(name, at, n);
        name[n] = '\0';
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Saved first, because close may change errno.
            int e = errno;
            close(dir);
            return e == ENOENT ? -1 : 0;
        }
        // Two cases end here: the last name was found, or something other than a directory, such
        // as a link or a file, stands where a directory should be.
        if (!slash || !S_ISDIR(st.st_mode)) {
            close(dir);
            return 0;
        }
        int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        // The name was there a moment ago, so a failed open counts as blocked and not as missing.
        if (next < 0) return 0;
        dir = next;
        at = slash + 1;
    }
}

int OS_PathBelow(int op, const char* root, const char* relative, const char* relative2) {
    // Handled before OpenParentBelow, whose -1 covers refused and missing paths alike and would
    // lose the difference this query must report.
    if (op == OSDRIVER_BELOW_EXISTS) return EntryBelow(root, relative);
    const char* leaf = nullptr;
    int dir = OpenParentBelow(root, relative, &leaf);
    if (dir < 0) return -1;
    int rc = -1;
    if (op == OSDRIVER_BELOW_MAKE_DIR) {
        rc = mkdirat(dir, leaf, 0777);
        struct stat st;
        // An existing directory (not a link to one) is what was asked for.
        if (rc != 0 && errno == EEXIST && fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            rc = 0;
    } else if (op == OSDRIVER_BELOW_REMOVE_DIR) {
        rc = unlinkat(dir, leaf, AT_REMOVEDIR);
    } else if (op == OSDRIVER_BELOW_REMOVE_FILE) {
        // Without AT_REMOVEDIR unlinkat does not remove directories. If the name is a link, the
        // link goes and its target stays.
        rc = unlinkat(dir, leaf, 0);
    } else if (op == OSDRIVER_BELOW_RENAME && relative2) {
        // Siblings (a temporary renamed into place) share the directory already opened.
        const char* slash2 = strrchr(relative2, '/');
        size_t parent2 = slash2 ? (size_t)(slash2 + 1 - relative2) : 0;
        const char* leaf2 = relative2 + parent2;
        // For "out/x.tmp" and "out/x" both parent lengths are 4 and the first four bytes match, so
        // one descriptor serves both names. Comparing the lengths first keeps memcmp inside both
        // strings. The remaining tests repeat for leaf2 the checks that OpenParentBelow would have
        // made.
        if (parent2 == (size_t)(leaf - relative) && memcmp(relative, relative2, parent2) == 0 && *leaf2 &&
            strcmp(leaf2, ".") != 0 && strcmp(leaf2, "..") != 0 && strlen(leaf2) <= 255) {
            rc = renameat(dir, leaf, dir, leaf2);
        } else {
            // Different parents, or a last name that failed the tests above: relative2 gets the
            // full check and its own descriptor, and rc stays -1 when it is refused.
            int dir2 = OpenParentBelow(root, relative2, &leaf2);
            if (dir2 >= 0) {
                rc = renameat(dir, leaf, dir2, leaf2);
                close(dir2);
            }
        }
    }
    close(dir);
    if (g_LogEnable == 1) Debug_Trace(1, "TansyT_OS_PathBelow : %d %s %s = %d\n", op, root, relative, rc);
    return rc;
}

// Both kinds of lock are pthread mutexes behind OSLock, so the same destroy, acquire and release
// functions serve them. The attribute object is needed only during initialization and is destroyed
// either way.
OSLock OS_CreateLockOfType(int type) {
    pthread_mutex_t* m = (pthread_mutex_t*)malloc(sizeof(pthread_mutex_t));
    if (!m) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

// The owner must not take this lock again before releasing it; nested use needs
// OS_CreateRecursiveLock.
OSLock OS_CreateLock(void) { return OS_CreateLockOfType(PTHREAD_MUTEX_DEFAULT); }
OSLock OS_CreateRecursiveLock(void) { return OS_CreateLockOfType(PTHREAD_MUTEX_RECURSIVE); }

// The lock must be free and no longer used by any thread, since its memory goes too.
void OS_DestroyLock(OSLock lock) {
    if (!lock) return;
    pthread_mutex_destroy((pthread_mutex_t*)lock);
    free(lock);
}

void OS_AcquireLock(OSLock lock) {
    if (lock) pthread_mutex_lock((pthread_mutex_t*)lock);
}

void OS_ReleaseLock(OSLock lock) {
    if (lock) pthread_mutex_unlock((pthread_mutex_t*)lock);
}

const char* OS_GetBaseSDPath(void) {
    // Per thread, so that a caller's pointer stays valid while other threads ask too.
    thread_local char path[4096];
    const char* dir = getenv("TANSY_SDCARD_DIR");
    if (!dir || !*dir) return OSDRIVER_DEFAULT_SD_PATH;
    size_t len = strlen(dir);
    // The 2 covers an added slash and the terminator, so up to 4094 characters fit; a longer value
    // falls back to the default path.
    if (len + 2 > sizeof(path)) return OSDRIVER_DEFAULT_SD_PATH;
    memcpy(path, dir, len);
    // "/data/card" becomes "/data/card/", while a value already ending in a slash is copied
    // unchanged. Callers can then append a name directly.
    if (path[len - 1] != '/') path[len++] = '/';
    path[len] = '\0';
    return path;
}

// Filled by position, so the entries must keep the order of the OSDriver fields. The MakeTime slot
// is null here; the last two values are the module switches, all off, and the global switch, on.
const OSDriver kTemplate = {
    OS_Sleep, OS_GetTick, OS_Malloc, OS_Free, OS_Memset, OS_Memcpy, OS_Memcmp,
    OS_FileOpen, OS_FileWrite, OS_FileRead, OS_FileClose, OS_FileSeek, OS_FileSize,
    OS_FileRemove, OS_FileTell, OS_FileOpenBelow, OS_MakeDir, OS_RemoveDir, OS_Strcmp, OS_Strcpy,
    OS_StrLen, OS_Strncpy, OS_Strstr, OS_Atoi, OS_Itoa, OS_Strtol, OS_SPrintf, OS_VsnPrintf,
    OS_Trace, OS_CreateLock, OS_DestroyLock, OS_AcquireLock, OS_ReleaseLock, OS_GetBaseSDPath,
    OS_SnPrintf, OS_CreateRecursiveLock, OS_PathBelow, nullptr,
    {0}, 1,
};

OSDriver g_osDriver = kTemplate;

}  // namespace

void OsDriver_Local_Regist(OSDriver* dst) {
    if (dst) *dst = kTemplate;
}

OSDriver* TansyBase_GetOSDriver(void) { return &g_osDriver; }

// Copies the whole table, so the caller's copy need not stay alive. The trace switches are
// overwritten too, and pointers from TansyBase_GetOSDriver stay valid because the address does not
// change.
void TansyBase_SetOSDriver(const OSDriver* table) {
    if (table) g_osDriver = *table;
}

int TansyBase_VerifyOSDriver(const OSDriver* table) { return 1; }

// The table's Memset and Memcpy refuse blocks above their limits: larger ones go in pieces.
void* OsDriver_AllocZero(uint32_t size) {
    OSDriver* os = TansyBase_GetOSDriver();
    uint8_t* p = static_cast<uint8_t*>(os->Malloc(size));
    if (!p) return nullptr;
    for (uint32_t done = 0; done < size;) {
        // A block of 7000000 bytes is cleared in pieces of 3000000, 3000000 and 1000000. Comparing
        // size - done avoids the overflow that done plus the limit could cause near the top of the
        // range.
        uint32_t n = size - done < kMemsetLimit ? size - done : kMemsetLimit;
        if (!os->Memset(p + done, 0, n)) {
            os->Free(p);
            return nullptr;
        }
        done += n;
    }
    return p;
}

int OsDriver_Copy(void* dst, const void* src, uint32_t n) {
    OSDriver* os = TansyBase_GetOSDriver();
    // 4500000 bytes go as 2000000, 2000000 and 500000. After a failure the pieces already copied
    // stay in dst. The ranges must not overlap, as memcpy requires.
    for (uint32_t done = 0; done < n;) {
        uint32_t k = n - done < kCopyLimit ? n - done : kCopyLimit;
        if (!os->Memcpy(static_cast<uint8_t*>(dst) + done, static_cast<const uint8_t*>(src) + done, k)) return 0;
        done += k;
    }
    return 1;
}
