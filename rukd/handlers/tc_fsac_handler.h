#pragma once
// FSAC file access: one open file, directory searches whose results are read in later
// commands, dumps and checksums. Every name lies beneath one of the allowed directories.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "../engine/tc_cmd.h"

#define TC_FSAC_DEFAULT_DIR "/data/local/k7q/"
#define TC_FSAC_SEARCH_ALL_DIR "/data/"
#define TC_FSAC_SEARCH_DIRS 13
#define TC_FSAC_PATH_FIELD 260

enum {
    TC_FSAC_NAME_NONE = 0,
    TC_FSAC_NAME_8BIT = 1,
    TC_FSAC_NAME_UTF16 = 2,
};

// The allowed directories in order (the protected three last when they are allowed).
int TC_FSAC_allowed_dir_count(void);
const char* TC_FSAC_allowed_dir(int i);
// Index of the allowed directory the path begins with, or -1 (also for any ".." in it).
int TC_FSAC_is_path_allowed(const char* path);
// UTF-16BE units (n bytes) to UTF-8, unit by unit, 0xFFFE skipped, a 0 unit ends.
std::string TC_FSAC_utf16be_to_utf8(const uint8_t* p, size_t n);
// '*' any run, '?' one byte.
int TC_FSAC_wildcard_match(const char* pattern, const char* name);
uint16_t TC_FSAC_crc16_update(uint16_t crc, const uint8_t* p, size_t n);
uint32_t TC_FSAC_crc32_update(uint32_t crc, const uint8_t* p, size_t n);
// Mode bits for the station's owner, group and other values; -1 when they are not valid.
int TC_FSAC_get_mode(uint8_t owner, uint8_t group, uint8_t other);
void TC_FSAC_clear_search_results(void);
// Closes the open file and drops the stored results (tests).
void TC_FSAC_reset(void);
