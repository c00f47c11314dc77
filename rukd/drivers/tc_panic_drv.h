#pragma once
// Crash records the phone keeps: modem log, tombstones, kernel panic dump and Java traces.
// Counts, descriptors, byte ranges and the erase of them all.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define TC_PANIC_BP_FILE "/data/misc/ril/bp-dumps/modem.log"
#define TC_PANIC_AP_DIR "/data/tombstones/"
#define TC_PANIC_KERNEL_CONSOLE "/data/dontpanic/apanic_console"
#define TC_PANIC_KERNEL_THREADS "/data/dontpanic/apanic_threads"
#define TC_PANIC_JAVA_FILE "/data/anr/traces.txt"
#define TC_PANIC_MAX_AP 10
#define TC_PANIC_PATH_MAX 256

enum {
    TC_PANIC_TYPE_BP = 0,
    TC_PANIC_TYPE_AP = 1,
    TC_PANIC_TYPE_2 = 2,
    TC_PANIC_TYPE_KERNEL = 3,
    TC_PANIC_TYPE_JAVA = 4,
    TC_PANIC_TYPE_BP1 = 5,
    TC_PANIC_TYPE_ALL = 0xFFFF,
};

// Driver returns and statuses.
enum { TC_PANIC_RET_OK = 0, TC_PANIC_RET_INVALID = 1, TC_PANIC_RET_FAIL = 4 };
enum {
    TC_PANIC_STATUS_OK = 0,
    TC_PANIC_STATUS_UNSUPPORTED = 1,
    TC_PANIC_STATUS_INVALID_ID = 4,
    TC_PANIC_STATUS_HELPER = 6,
};

// Helper message 18: read bytes of a tombstone.
#define RUKDHELP_CMD_READ_AP_PANIC 18
#define RUKDHELP_GENERIC_ERASE_FILE 25
typedef struct __attribute__((packed)) {
    char path[TC_PANIC_PATH_MAX];
    uint32_t offset;
    uint32_t length;
} TC_PANIC_AP_READ_REQ_T;
static_assert(sizeof(TC_PANIC_AP_READ_REQ_T) == 264, "tombstone read request is 264 bytes");

struct TC_PANIC_JAVA_SECTION_T {
    uint64_t offset;
    uint64_t size;
};

int TC_CMN_DRV_PANIC_get_panic_status(uint32_t type, uint32_t* count, uint32_t* status);
int TC_CMN_DRV_PANIC_get_panic_descriptor(uint32_t type, uint32_t id, uint32_t* kind, uint32_t* size, char* path,
                                          size_t path_len, uint32_t* status);
int TC_CMN_DRV_PANIC_get_panic_data(uint32_t type, uint32_t id, uint32_t offset, uint32_t size, uint32_t* length,
                                    uint8_t* buffer, uint32_t* status);
int TC_CMN_DRV_PANIC_erase_panic(uint32_t type, uint32_t* status);
int TC_CMN_DRV_PANIC_get_error_string(uint32_t max_len, char* dst);

int TC_CMN_DRV_PANIC_is_tombstone_name(const char* name);
// Sections of a traces file read from `in` (lines in pieces of at most 1023 characters); false
// when the last section was never ended. start and end count the explicit flags.
bool TC_CMN_DRV_PANIC_scan_java_stream(FILE* in, std::vector<TC_PANIC_JAVA_SECTION_T>* sections, int* starts,
                                       int* ends);
