#pragma once
// The engine's only door to memory, files, strings, locks and the log: a table of function
// pointers installed by the host layer into g_osDriver, plus the per-module trace switches.
#include <stdarg.h>
#include <stdint.h>

#define OSDRIVER_MODULE_COUNT 19

typedef void* OSLock;

typedef struct OSDriver {
    void (*Sleep)(uint32_t ms);                                          // 0
    uint32_t (*GetTick)(void);                                           // 1
    void* (*Malloc)(uint32_t size);                                      // 2
    void (*Free)(void* p);                                               // 3
    void* (*Memset)(void* dst, int value, uint32_t n);                   // 4
    void* (*Memcpy)(void* dst, const void* src, uint32_t n);             // 5
    int (*Memcmp)(const void* a, const void* b, uint32_t n);             // 6
    void* (*FileOpen)(const char* path, int mode);                       // 7
    uint32_t (*FileWrite)(void* file, const void* buf, uint32_t n);      // 8
    uint32_t (*FileRead)(void* file, void* buf, uint32_t n);             // 9
    void (*FileClose)(void* file);                                       // 10
    int (*FileSeek)(void* file, int origin, long offset);                // 11
    uint32_t (*FileSize)(void* file);                                    // 12
    void (*FileRemove)(const char* path);                                // 13
    long (*FileTell)(void* file);                                        // 14
    // Carousel output below a root without following any link: relative is '/'-separated
    // components (no empty, "." or ".."); modes as FileOpen's 0-3; files made at 0666 & ~umask.
    void* (*FileOpenBelow)(const char* root, const char* relative, int mode);  // 15
    int (*MakeDir)(const char* path);                                    // 16
    int (*RemoveDir)(const char* path);                                  // 17
    int (*Strcmp)(const char* a, const char* b);                         // 18
    char* (*Strcpy)(char* dst, const char* src);                         // 19
    uint32_t (*StrLen)(const char* s);                                   // 20
    char* (*Strncpy)(char* dst, const char* src, uint32_t n);            // 21
    char* (*Strstr)(const char* haystack, const char* needle);           // 22
    int (*Atoi)(const char* s);                                          // 23
    int (*Itoa)(int value, char* buf, int radix);                        // 24
    long (*Strtol)(const char* s, char** end, int base);                 // 25
    int (*SPrintf)(char* buf, const char* format, ...);                  // 26
    int (*VsnPrintf)(char* buf, uint32_t size, const char* format, va_list args);  // 27
    int (*Trace)(const char* line);                                      // 28
    OSLock (*CreateLock)(void);                                          // 29
    void (*DestroyLock)(OSLock lock);                                    // 30
    void (*AcquireLock)(OSLock lock);                                    // 31
    void (*ReleaseLock)(OSLock lock);                                    // 32
    const char* (*GetBaseSDPath)(void);                                  // 33
    // Bounded formatting for text that comes from the broadcast; SPrintf cannot know its buffer.
    int (*SnPrintf)(char* buf, uint32_t size, const char* format, ...);  // 34
    // A lock its owner may take again; released as often as taken. Same Destroy/Acquire/Release.
    OSLock (*CreateRecursiveLock)(void);                                 // 35
    // OSDRIVER_BELOW_*: make or remove a directory, remove a file, rename relative to relative2. 0 done.
    // OSDRIVER_BELOW_EXISTS: 0 when something (a link included, never followed) is at relative or
    // stands where one of its directories should be; -1 when a name along it is missing.
    int (*PathBelow)(int op, const char* root, const char* relative, const char* relative2);  // 36
    uint32_t (*MakeTime)(int year, int month, int day, int hour, int minute, int second);  // 37
    uint8_t moduleTrace[OSDRIVER_MODULE_COUNT];
    uint8_t traceOn;
} OSDriver;

#define OSDRIVER_BELOW_MAKE_DIR 0
#define OSDRIVER_BELOW_REMOVE_DIR 1
#define OSDRIVER_BELOW_REMOVE_FILE 2
#define OSDRIVER_BELOW_RENAME 3
#define OSDRIVER_BELOW_EXISTS 4

// SPrintf writes at most this many bytes (terminator included) whatever the format expands to.
#define OSDRIVER_SPRINTF_LIMIT 2048

// Card base directory: TANSY_SDCARD_DIR, "/mnt/sdcard/" when unset; always ends with '/'.
#define OSDRIVER_DEFAULT_SD_PATH "/mnt/sdcard/"

// Copies the template table (all module switches off, global switch on) to dst.
void OsDriver_Local_Regist(OSDriver* dst);

// The installed table. It holds the template until a host installs its own, so the slots are
// never null before engine start.
OSDriver* TansyBase_GetOSDriver(void);
void TansyBase_SetOSDriver(const OSDriver* table);
int TansyBase_VerifyOSDriver(const OSDriver* table);

// A zeroed block from the installed table's allocator, or null.
void* OsDriver_AllocZero(uint32_t size);
// Copies n bytes through the installed table. A zero-length copy is nothing (the table's
// Memcpy traces zero lengths as faults); 0 only when the table's copy failed.
int OsDriver_Copy(void* dst, const void* src, uint32_t n);

// 1 makes the file wrappers trace removals and directory creation at level 1.
extern int g_LogEnable;
