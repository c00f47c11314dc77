#pragma once
// CUSTOMIZATION: MD5 digests of the carrier customization folder, its files and the customer
// logo partition, and the check that both were erased. Names are resolved beneath the folder.
#include <stdint.h>

#include <string>
#include <vector>

#define TC_CUSTOMIZATION_DIR "/customize"
#define TC_CUSTOMIZATION_CLOGO_PART "/dev/block/platform/msm_sdcc.1/by-name/clogo"
#define TC_CUSTOMIZATION_CLOGO_NAME "clogo.bmp"
#define TC_CUSTOMIZATION_CLOGO_SIZE_FILE ".clogo_size.txt"
#define TC_CUSTOMIZATION_PERSONALIZATION "personalization.json"
#define TC_CUSTOMIZATION_MAX_CLOGO 66355456
#define TC_CUSTOMIZATION_MAX_DEPTH 4
#define TC_CUSTOMIZATION_MAX_FILES 256
#define TC_CUSTOMIZATION_DIGEST_TEXT ((TC_CUSTOMIZATION_MAX_FILES + 1) * 32 + 1)

int TC_CUSTOMIZATION_md5_file(const char* path, int64_t limit, uint8_t digest[16]);
int TC_CUSTOMIZATION_md5_clogo(uint8_t digest[16]);
int TC_CUSTOMIZATION_md5_named_file(const char* name, uint8_t digest[16]);
int TC_CUSTOMIZATION_md5_by_name(const char* name, uint8_t digest[16]);
int TC_CUSTOMIZATION_md5_folder(uint8_t digest[16]);
// Paths (below the folder, "/customize/...") of the files the folder digest covers.
int TC_CUSTOMIZATION_collect_files(std::vector<std::string>* paths);
void TC_CUSTOMIZATION_hex_digest(const uint8_t digest[16], char out[33]);
int TC_CUSTOMIZATION_check_erased(void);
