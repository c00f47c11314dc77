/*
 * Supplies the operating system calls of the Lua side as a table of function pointers, mostly thin
 * layers over the C library. Two tables start out equal: g_OSDriver stays constant, while
 * g_gingaOsDriver is the live one that TansyBase_GingaSetOSDriver overwrites. Functions here that
 * need memory or file bytes from another slot go through the live table, so a replaced slot takes
 * effect for them too. Many slots just log their name and return a neutral value such as 0 or
 * null. The locks at the end are separate functions outside the table.
 */
#include "Porting/GingaOSDriver.h"

#include <android/log.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#define PG_TAG "Tansy_GingaPG"

namespace {

// The text is passed as an argument to "%s", so a percent sign in it is printed and not read as a
// format.
void PgLog(const char* text) { __android_log_print(ANDROID_LOG_DEBUG, PG_TAG, "%s", text); }

// Joins string literals, so name has to be a literal. Its log line does not prove that a function
// is empty: FgetS, Strtoul, Time, Gmtime and Localtime print it and then do their work.
#define PG_STUB(name) PgLog("[Lua ] pg // OS_" name " !!!!!!!!!!!!! \n")

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. When a signal interrupts the sleep, nanosleep writes the remainder back into ts, so the loop
// continues with the rest instead of starting over.
void Os_Sleep(unsigned int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

unsigned int Os_GetTick(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock milliseconds cut to 32 bits, which wrap about every 49.7 days. Unsigned
    // subtraction still works across one wrap: from 4294967290 to 10 is 16. The 64-bit casts keep
    // the multiplication from overflowing first.
    return (unsigned int)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

void* Os_Malloc(size_t size) { return malloc(size); }
void Os_Free(void* p) {
    if (p) free(p);
}

// Takes the old size because the allocator slots offer no way to ask for it. Growing from 16 to 64
// allocates a new block, copies 16 bytes and frees the old one through the live table. On failure
// the old block stays valid and still belongs to the caller. A new size of 0 returns p and frees
// nothing.
void* Os_Realloc(void* p, size_t oldSize, size_t newSize) {
    if (!p) {
        void* n = newSize ? g_gingaOsDriver.OS_Malloc(newSize) : nullptr;
        if (!n) PgLog("[Lua ] pg // OS_Realloc Fail_1!");
        return n;
    }
    // Never shrinks: callers keep using the old size's worth of bytes.
    if (newSize <= oldSize) return p;
    void* n = g_gingaOsDriver.OS_Malloc(newSize);
    if (!n) {
        PgLog("[Lua ] pg // OS_Realloc Fail_2!");
        return nullptr;
    }
    memcpy(n, p, oldSize);
    g_gingaOsDriver.OS_Free(p);
    return n;
}

void* Os_Memset(void* p, int c, size_t n) { return memset(p, c, n); }
// The test for 0 matters because memcpy and memcmp are undefined for null pointers even when
// nothing is to be copied or compared.
void* Os_Memcpy(void* d, const void* s, size_t n) { return n ? memcpy(d, s, n) : d; }
int Os_Memcmp(const void* a, const void* b, size_t n) { return n ? memcmp(a, b, n) : 0; }

// The third parameter is ignored. Write mode creates the file or empties an existing one, append
// mode puts writes at the end, and an unknown mode gives null.
GingaFile* Os_FileOpen(const char* path, int mode, int) {
    if (!path) return nullptr;
    const char* m = nullptr;
    switch (mode) {
        case GINGA_FILE_READ: m = "rb"; break;
        case GINGA_FILE_WRITE: m = "wb+"; break;
        case GINGA_FILE_APPEND: m = "ab+"; break;
        default: return nullptr;
    }
    FILE* f = fopen(path, m);
    // A directory opens for reading on this platform but is no file: its size and content are nonsense.
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        // Set after fclose, which may change errno itself.
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

GingaFile* Os_FileReOpen(const char*, const char*, GingaFile*) { return nullptr; }

size_t Os_FileWrite(GingaFile* f, const void* buf, size_t count) {
    if (!f || !buf) return 0;
    // With an element size of 1 the result is a byte count, so a short write or read shows exactly
    // how much went through.
    return fwrite(buf, 1, count, f);
}

size_t Os_FileRead(GingaFile* f, void* buf, size_t count) {
    if (!f || !buf) return 0;
    return fread(buf, 1, count, f);
}

int Os_FileClose(GingaFile* f) {
    if (f) fclose(f);
    return 0;
}

int Os_FileSeek(GingaFile* f, int origin, long offset) {
    if (!f) return -1;
    // Any origin other than start or end counts from the current position.
    int whence = SEEK_CUR;
    if (origin == GINGA_SEEK_START) whence = SEEK_SET;
    else if (origin == GINGA_SEEK_END) whence = SEEK_END;
    return fseek(f, offset, whence);
}

// Measures by seeking to the end and then goes back to the start, so the caller's read position is
// lost. A null file and a failed seek or tell give 0, the same as an empty file.
long Os_FileSize(GingaFile* f) {
    if (!f) return 0;
    if (fseek(f, 0, SEEK_END) != 0) return 0;
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    return size < 0 ? 0 : size;
}

void Os_FileRemove(const char* path, int) {
    if (path) remove(path);
}

int Os_ChangeDir(const char* path) { return path ? -1 : 0; }
int Os_MakeDir(const char* path) { return path ? -1 : 0; }

// Ignores case for the letters A to Z only, whatever the locale. "ABC" against "abd" gives 99 -
// 100 = -1, and "ab" against "abc" gives 0 - 99 = -99. Reading bytes as unsigned sorts those above
// 127 after ASCII. Neither pointer may be null.
int Os_StrCmp(const char* a, const char* b) {
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (;; x++, y++) {
        int cx = *x, cy = *y;
        if (cx >= 'A' && cx <= 'Z') cx += 'a' - 'A';
        if (cy >= 'A' && cy <= 'Z') cy += 'a' - 'A';
        if (cx != cy || cx == 0) return cx - cy;
    }
}

char* Os_StrCpy(char* d, const char* s) { return strcpy(d, s); }
size_t Os_StrLen(const char* s) { return s ? strlen(s) : 0; }
char* Os_Strncpy(char* d, const char* s, size_t n) { return strncpy(d, s, n); }
char* Os_Strchr(const char* s, int c) { return (char*)strchr(s, c); }
// Text beyond the int range saturates instead of wrapping (atoi leaves it undefined).
int Os_Atoi(const char* s) {
    long v = strtol(s, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}
char* Os_Itoa(int, char*, int) { return nullptr; }

int Os_SPrintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

int Os_Printf(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer output is cut to 1023 characters plus the terminator.
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    PgLog(line);
    return 1;
}

int Os_VsPrintf(char* buf, const char* fmt, va_list ap) { return vsprintf(buf, fmt, ap); }
int Os_VsnPrintf(char* buf, size_t size, const char* fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }

int Os_Fprintf(GingaFile*, const char*, ...) {
    PG_STUB("Fprintf");
    return 0;
}
int Os_Fscanf(GingaFile*, const char*, ...) {
    PG_STUB("Fscanf");
    return 0;
}

// Returns 0 to 255, or -1 at the end of the file and on failure. The unsigned byte keeps the two
// apart: FF is 255, not -1.
int Os_GetC(GingaFile* f) {
    unsigned char byte = 0;
    if (g_gingaOsDriver.OS_FileRead(f, &byte, 1) != 1) {
        PgLog("[Lua] pg //  OS_GetC / OS_FileRead fail \n");
        __android_log_print(ANDROID_LOG_DEBUG, PG_TAG, "[Lua] pg // OS_GetC / fileBuffer = %d\n", byte);
        return -1;
    }
    return byte;
}

char* Os_FgetS(char* buf, int size, GingaFile* f) {
    PG_STUB("FgetS");
    if (!buf || size <= 0 || !f) return nullptr;
    int n = 0;
    // Leaves room for the terminator and keeps the newline. With size 4, "abcdef" and a newline
    // come out as "abc", "def" and the newline alone. The end of the file gives null only if
    // nothing was read before it.
    while (n < size - 1) {
        int c = g_gingaOsDriver.OS_GetC(f);
        if (c < 0) {
            if (n == 0) return nullptr;
            break;
        }
        buf[n++] = (char)c;
        if (c == '\n') break;
    }
    buf[n] = 0;
    return buf;
}

int Os_FputS(const char*, GingaFile*) { return 0; }

// Steps back one byte in the file and ignores the character passed in, so the next read returns
// what the file holds there.
int Os_UnGetC(int, GingaFile* f) {
    if (f) fseek(f, -1, SEEK_CUR);
    return 0;
}

int Os_PutChar(int) {
    PG_STUB("PutChar");
    return 0;
}
int Os_Fflush(GingaFile*) {
    PG_STUB("Fflush");
    return 0;
}
int Os_Rename(const char*, const char*) {
    PG_STUB("Rename");
    return 0;
}
GingaFile* Os_Tmpfile(void) {
    PG_STUB("Tmpfile");
    return nullptr;
}
char* Os_Tmpnam(char*) {
    PG_STUB("Tmpnam");
    return nullptr;
}
int Os_Setvbuf(GingaFile*, char*, int, size_t) {
    PG_STUB("Setvbuf");
    return 0;
}
long Os_Ftell(GingaFile*) {
    PG_STUB("Ftell");
    return 0;
}
void Os_Clearerr(GingaFile*) { PgLog("[Lua ] pg // OS_Clearerr!!!!!! \n"); }
// The end of a file has to be recognised from read results, such as -1 from Os_GetC, because this
// answer never changes.
int Os_Feof(GingaFile*) { return 0; }
int Os_Ferror(GingaFile*) {
    PgLog("[Lua ] pg // OS_Ferrorl !!!!!!!!!!!!! \n");
    return 0;
}
GingaFile* Os__Popen(const char*, const char*) {
    PG_STUB("_Popen");
    return nullptr;
}
int Os__Pclose(GingaFile*) {
    PgLog("[Lua ] pg // OS__Pclosel !!!!!!!!!!!!! \n");
    return 0;
}
GingaFile* Os_Popen(const char*, const char*) {
    PG_STUB("Popen");
    return nullptr;
}
int Os_Pclose(GingaFile*) {
    PG_STUB("Pclose");
    return 0;
}
int Os__Fileno(GingaFile*) {
    PG_STUB("_Fileno");
    return 0;
}
int Os_Remove(const char*) {
    PG_STUB("Remove");
    return 0;
}
double Os_Strtod(const char* s, char** end) { return strtod(s, end); }
unsigned long Os_Strtoul(const char* s, char** end, int base) {
    PG_STUB("Strtoul");
    return strtoul(s, end, base);
}
int Os_Rand(void) {
    PG_STUB("Rand");
    return 0;
}
void Os_Srand(unsigned int) { PG_STUB("Srand"); }
// Logs the code and returns, so the process goes on and the statements after the call still run.
void Os_Exit(int code) {
    __android_log_print(ANDROID_LOG_DEBUG, PG_TAG, "[Lua ] pg // OS_Exit !!!!!!!!!!!!!   error = %d \n", code);
}
int Os_System(const char*) {
    PG_STUB("System");
    return 0;
}
char* Os_Getenv(const char*) {
    PG_STUB("Getenv");
    return nullptr;
}
int Os_Abs(int v) { return abs(v); }
void* Os_Memchr(const void* p, int c, size_t n) { return (void*)memchr(p, c, n); }
char* Os_Strcat(char* d, const char* s) { return strcat(d, s); }
int Os_Strcoll(const char* a, const char* b) { return strcoll(a, b); }
size_t Os_Strcspn(const char* s, const char* r) { return strcspn(s, r); }
char* Os_Strerror(int err) {
    // Per thread: the C library's own buffer is shared between threads.
    static thread_local char text[128];
    const char* r = strerror_r(err, text, sizeof(text));
    // This form of strerror_r may return a pointer to a fixed string and leave the buffer unused,
    // so the message is copied in. strncpy adds no terminator when the source fills the space,
    // hence the explicit zero. The text lasts until the same thread calls again.
    if (r != text) {
        strncpy(text, r, sizeof(text) - 1);
        text[sizeof(text) - 1] = 0;
    }
    return text;
}
char* Os_Strncat(char* d, const char* s, size_t n) { return strncat(d, s, n); }
char* Os_Strpbrk(const char* s, const char* a) { return (char*)strpbrk(s, a); }
char* Os_Strrchr(const char* s, int c) { return (char*)strrchr(s, c); }
char* Os_Strstr(const char* s, const char* n) { return (char*)strstr(s, n); }
long Os_Clock(void) {
    PG_STUB("Clock");
    return 0;
}
time_t Os_Time(time_t* t) {
    PG_STUB("Time");
    return time(t);
}
struct tm* Os_Gmtime(const time_t* t) {
    PG_STUB("Gmtime");
    // One buffer per thread, overwritten by the next call on that thread. Os_Localtime has its
    // own, so a result from one survives a call to the other.
    static thread_local struct tm out;
    return t && gmtime_r(t, &out) ? &out : nullptr;
}
struct tm* Os_Localtime(const time_t* t) {
    PG_STUB("Localtime");
    static thread_local struct tm out;
    return t && localtime_r(t, &out) ? &out : nullptr;
}
size_t Os_Strftime(char*, size_t, const char*, const struct tm*) {
    PG_STUB("Strftime");
    return 0;
}
double Os_Difftime(time_t, time_t) {
    PG_STUB("Difftime");
    return 0.0;
}
char* Os_Setlocale(int, const char*) {
    PG_STUB("Setlocale");
    return nullptr;
}
time_t Os_Mktime(struct tm*) {
    PG_STUB("Mktime");
    return 0;
}

int Debug_Trace(const char* text) {
    __android_log_print(ANDROID_LOG_DEBUG, "Ginga_Debug", "%s", text ? text : "");
    return 1;
}

}  // namespace

// Filled by position, so the order must match the fields of GingaOSDriver. Swapping two functions
// of the same type, such as Os_ChangeDir and Os_MakeDir, would still compile. The members after
// the function pointers start at zero.
#define GINGA_OS_DEFAULT_TABLE                                                                 \
    {                                                                                          \
        Os_Sleep, Os_GetTick, Os_Malloc, Os_Free, Os_Realloc, Os_Memset, Os_Memcpy, Os_Memcmp, \
            Os_FileOpen, Os_FileReOpen, Os_FileWrite, Os_FileRead, Os_FileClose, Os_FileSeek,  \
            Os_FileSize, Os_FileRemove, Os_ChangeDir, Os_MakeDir, Os_StrCmp, Os_StrCpy,        \
            Os_StrLen, Os_Strncpy, Os_Strchr, Os_Atoi, Os_Itoa, Os_SPrintf, Os_Printf,         \
            Os_VsPrintf, Os_VsnPrintf, Os_Fprintf, Os_Fscanf, Os_FgetS, Os_FputS, Os_UnGetC,   \
            Os_GetC, Os_PutChar, Os_Fflush, Os_Rename, Os_Tmpfile, Os_Tmpnam, Os_Setvbuf,      \
            Os_Ftell, Os_Clearerr, Os_Feof, Os_Ferror, Os__Popen, Os__Pclose, Os_Popen,        \
            Os_Pclose, Os__Fileno, Os_Remove, Os_Strtod, Os_Strtoul, Os_Rand, Os_Srand,        \
            Os_Exit, Os_System, Os_Getenv, Os_Abs, Os_Memchr, Os_Strcat, Os_Strcoll,           \
            Os_Strcspn, Os_Strerror, Os_Strncat, Os_Strpbrk, Os_Strrchr, Os_Strstr, Os_Clock,  \
            Os_Time, Os_Gmtime, Os_Localtime, Os_Strftime, Os_Difftime, Os_Setlocale,          \
            Os_Mktime, Debug_Trace, {0}, 0                                                     \
    }

// Passing this constant to TansyBase_GingaSetOSDriver puts the defaults back.
const GingaOSDriver g_OSDriver = GINGA_OS_DEFAULT_TABLE;
GingaOSDriver g_gingaOsDriver = GINGA_OS_DEFAULT_TABLE;

// Breaks the build when a slot is added or removed without changing the count. With 8-byte
// pointers, moduleTrace has to sit at offset 616.
static_assert(offsetof(GingaOSDriver, moduleTrace) == GINGA_OS_SLOT_COUNT * sizeof(void (*)(void)),
              "the OS table has 77 function slots before its switches");

// Copies the whole table, so the caller's may go away afterwards, but each slot in it must be
// filled. Null changes nothing.
void TansyBase_GingaSetOSDriver(const GingaOSDriver* table) {
    if (table) g_gingaOsDriver = *table;
}

// Hands out the live table itself: a slot changed through this pointer applies from the next call.
GingaOSDriver* TansyBase_GingaGetOSDriver(void) { return &g_gingaOsDriver; }

struct GingaOSLock {
    pthread_mutex_t mutex;
};

// Returns null if either the memory or the mutex cannot be had. The mutex has default attributes
// and is not recursive, so a thread must not acquire a lock it already holds.
GingaOSLock* OS_CreateLock(void) {
    __android_log_print(ANDROID_LOG_DEBUG, "Lua_JNI", "OS_CreateLock called");
    GingaOSLock* lock = (GingaOSLock*)malloc(sizeof(GingaOSLock));
    if (lock && pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        free(lock);
        return nullptr;
    }
    return lock;
}

// The lock must be free and no longer in use by any thread, since its memory goes with it.
void OS_DestroyLock(GingaOSLock* lock) {
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex);
    free(lock);
}

// A null lock is accepted but protects nothing, so a caller that needs exclusion has to check the
// result of OS_CreateLock.
void OS_AcquireLock(GingaOSLock* lock) {
    if (lock) pthread_mutex_lock(&lock->mutex);
}

void OS_ReleaseLock(GingaOSLock* lock) {
    if (lock) pthread_mutex_unlock(&lock->mutex);
}

char* OS_GetCurWorkDir(void) { return nullptr; }
int OS_RemoveDir(const char* path) { return path ? -1 : 0; }
int DebugFunction_Verify(const char*) { return 1; }
int DebugFunction_Log(const char*) { return 1; }
