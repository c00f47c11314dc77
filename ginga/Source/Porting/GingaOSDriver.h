/*
 * Declares one struct of function pointers for sleep, memory, files, strings, formatting and time,
 * and the process-wide instance that GINGA_OS points to. A call has the form GINGA_OS->slot(args),
 * so assigning a slot changes the next call made through it. Several file slots order their
 * arguments differently from the C functions they resemble. Locks, the working directory and
 * directory removal are plain functions, so changing the table does not redirect them.
 */
#pragma once
// The player's OS table: every component reaches the C library through g_gingaOsDriver, so a
// host (or a test) can replace any slot. The trace switches ride at the end of the table.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// These values index GingaOSDriver::moduleTrace, so a module's number fixes which byte switches
// it. The count is 9 although the last name is 7: index 8 has a byte but no name. A module
// numbered 9 without a larger count would index past the array, onto globalTrace.
enum _QZGingaModules {
    GINGA_NONE = 0,
    GINGA_UTIL = 1,
    GINGA_CORE = 2,
    GINGA_XML = 3,
    GINGA_LUA = 4,
    GINGA_TEST = 5,
    GINGA_CALLTRACE = 6,
    GINGA_HEAP = 7,
    GINGA_MODULE_COUNT = 9
};

// The modes are plain numbers, not bits: READ | WRITE gives 3, which is APPEND.
enum _QZGingaFileOpenMode { GINGA_FILE_READ = 1, GINGA_FILE_WRITE = 2, GINGA_FILE_APPEND = 3 };
// The origin is the second argument of OS_FileSeek, ahead of the offset. fseek has the two the
// other way round, and since both are integers a swapped call still compiles.
enum _QZGingaFilePosition { GINGA_SEEK_START = 0, GINGA_SEEK_CURRENT = 1, GINGA_SEEK_END = 2 };

// Being an alias, it lets a stdio stream such as stdout pass as a GingaFile* without a cast.
typedef FILE GingaFile;

// Member order matters to a table initialised by position: a slot inserted in the middle shifts
// the later ones, and neighbours of equal signature, such as OS_Feof and OS_Ferror, could trade
// places without a compiler error. With 8-byte pointers the slots fill 77 * 8 = 616 bytes, and the
// trace switches start at offset 616.
struct GingaOSDriver {
    void (*OS_Sleep)(unsigned int ms);                                          // 0
    unsigned int (*OS_GetTick)(void);                                           // 1
    void* (*OS_Malloc)(size_t size);                                            // 2
    void (*OS_Free)(void* p);                                                   // 3
    // Takes the old size as well, which realloc does not, so an allocator that keeps no block
    // sizes can still copy the smaller of the two. Callers have to remember what they asked for.
    void* (*OS_Realloc)(void* p, size_t oldSize, size_t newSize);               // 4
    void* (*OS_Memset)(void* p, int c, size_t n);                               // 5
    void* (*OS_Memcpy)(void* d, const void* s, size_t n);                       // 6
    int (*OS_Memcmp)(const void* a, const void* b, size_t n);                   // 7
    GingaFile* (*OS_FileOpen)(const char* path, int mode, int module);          // 8
    GingaFile* (*OS_FileReOpen)(const char* path, const char* mode, GingaFile* f);  // 9
    // One count stands where fwrite has an item size and an item number, and the stream comes
    // first; OS_FileRead follows the same pattern.
    size_t (*OS_FileWrite)(GingaFile* f, const void* buf, size_t count);        // 10
    size_t (*OS_FileRead)(GingaFile* f, void* buf, size_t count);               // 11
    int (*OS_FileClose)(GingaFile* f);                                          // 12
    int (*OS_FileSeek)(GingaFile* f, int origin, long offset);                  // 13
    long (*OS_FileSize)(GingaFile* f);                                          // 14
    void (*OS_FileRemove)(const char* path, int module);                        // 15
    int (*OS_ChangeDir)(const char* path);                                      // 16
    int (*OS_MakeDir)(const char* path);                                        // 17
    int (*OS_StrCmp)(const char* a, const char* b);                             // 18
    char* (*OS_StrCpy)(char* d, const char* s);                                 // 19
    size_t (*OS_StrLen)(const char* s);                                         // 20
    char* (*OS_Strncpy)(char* d, const char* s, size_t n);                      // 21
    char* (*OS_Strchr)(const char* s, int c);                                   // 22
    int (*OS_Atoi)(const char* s);                                              // 23
    // No buffer size is passed, so the caller must provide the room: in radix 10 a 32-bit int
    // needs up to 12 bytes, as -2147483648 is 11 characters plus the terminator.
    char* (*OS_Itoa)(int v, char* buf, int radix);                              // 24
    int (*OS_SPrintf)(char* buf, const char* fmt, ...);                         // 25
    int (*OS_Printf)(const char* fmt, ...);                                     // 26
    int (*OS_VsPrintf)(char* buf, const char* fmt, va_list ap);                 // 27
    // A va_list is used up by the call, as with vsnprintf: formatting twice, once for the length
    // and once for the text, takes a va_copy.
    int (*OS_VsnPrintf)(char* buf, size_t size, const char* fmt, va_list ap);   // 28
    int (*OS_Fprintf)(GingaFile* f, const char* fmt, ...);                      // 29
    int (*OS_Fscanf)(GingaFile* f, const char* fmt, ...);                       // 30
    char* (*OS_FgetS)(char* buf, int size, GingaFile* f);                       // 31
    int (*OS_FputS)(const char* s, GingaFile* f);                               // 32
    int (*OS_UnGetC)(int c, GingaFile* f);                                      // 33
    int (*OS_GetC)(GingaFile* f);                                               // 34
    int (*OS_PutChar)(int c);                                                   // 35
    int (*OS_Fflush)(GingaFile* f);                                             // 36
    int (*OS_Rename)(const char* from, const char* to);                         // 37
    GingaFile* (*OS_Tmpfile)(void);                                             // 38
    char* (*OS_Tmpnam)(char* s);                                                // 39
    int (*OS_Setvbuf)(GingaFile* f, char* buf, int mode, size_t size);          // 40
    long (*OS_Ftell)(GingaFile* f);                                             // 41
    void (*OS_Clearerr)(GingaFile* f);                                          // 42
    int (*OS_Feof)(GingaFile* f);                                               // 43
    int (*OS_Ferror)(GingaFile* f);                                             // 44
    // This pair and OS_Popen with OS_Pclose share their signatures but are separate slots, so
    // replacing one pair leaves the other as it was.
    GingaFile* (*OS__Popen)(const char* cmd, const char* mode);                 // 45
    int (*OS__Pclose)(GingaFile* f);                                            // 46
    GingaFile* (*OS_Popen)(const char* cmd, const char* mode);                  // 47
    int (*OS_Pclose)(GingaFile* f);                                             // 48
    int (*OS__Fileno)(GingaFile* f);                                            // 49
    int (*OS_Remove)(const char* path);                                         // 50
    double (*OS_Strtod)(const char* s, char** end);                             // 51
    unsigned long (*OS_Strtoul)(const char* s, char** end, int base);           // 52
    int (*OS_Rand)(void);                                                       // 53
    void (*OS_Srand)(unsigned int seed);                                        // 54
    void (*OS_Exit)(int code);                                                  // 55
    int (*OS_System)(const char* cmd);                                          // 56
    char* (*OS_Getenv)(const char* name);                                       // 57
    int (*OS_Abs)(int v);                                                       // 58
    void* (*OS_Memchr)(const void* p, int c, size_t n);                         // 59
    char* (*OS_Strcat)(char* d, const char* s);                                 // 60
    int (*OS_Strcoll)(const char* a, const char* b);                            // 61
    size_t (*OS_Strcspn)(const char* s, const char* reject);                    // 62
    char* (*OS_Strerror)(int err);                                              // 63
    char* (*OS_Strncat)(char* d, const char* s, size_t n);                      // 64
    char* (*OS_Strpbrk)(const char* s, const char* accept);                     // 65
    char* (*OS_Strrchr)(const char* s, int c);                                  // 66
    char* (*OS_Strstr)(const char* s, const char* needle);                      // 67
    long (*OS_Clock)(void);                                                     // 68
    time_t (*OS_Time)(time_t* t);                                               // 69
    // The C functions gmtime and localtime return shared storage; where they fill these slots,
    // copy a result before the next call.
    struct tm* (*OS_Gmtime)(const time_t* t);                                   // 70
    struct tm* (*OS_Localtime)(const time_t* t);                                // 71
    size_t (*OS_Strftime)(char* s, size_t max, const char* fmt, const struct tm* tm);  // 72
    double (*OS_Difftime)(time_t a, time_t b);                                  // 73
    char* (*OS_Setlocale)(int category, const char* locale);                    // 74
    time_t (*OS_Mktime)(struct tm* tm);                                         // 75
    int (*DebugFunction_Trace)(const char* text);                               // 76

    // Byte m is module m's trace switch (module 0's is never read), then the global switch.
    uint8_t moduleTrace[GINGA_MODULE_COUNT];
    uint8_t globalTrace;
};

// One more than the last slot number, 76; the trace switches are not pointers and are not counted.
enum { GINGA_OS_SLOT_COUNT = 77 };

// The static table the glue layer hands to the player (all switches 0).
extern const GingaOSDriver g_OSDriver;
// The library-wide table; starts as a copy of g_OSDriver so the library works before a host
// registers its own.
extern GingaOSDriver g_gingaOsDriver;

void TansyBase_GingaSetOSDriver(const GingaOSDriver* table);
// The pointer is not const, so a caller can change a single slot or switch in place, where the
// setter takes a whole table.
GingaOSDriver* TansyBase_GingaGetOSDriver(void);

// Operations beside the table: no slot holds them.
struct GingaOSLock;
// The struct is only declared, so users hold a lock by pointer, and one from OS_CreateLock goes
// back through OS_DestroyLock. Using the bare struct name as a type makes this header C++ only.
GingaOSLock* OS_CreateLock(void);
void OS_DestroyLock(GingaOSLock* lock);
void OS_AcquireLock(GingaOSLock* lock);
void OS_ReleaseLock(GingaOSLock* lock);
char* OS_GetCurWorkDir(void);
int OS_RemoveDir(const char* path);
int DebugFunction_Verify(const char* text);
int DebugFunction_Log(const char* text);

#define GINGA_OS (&g_gingaOsDriver)
