#pragma once
// Field access and resizing of an open management-file image, shared by the file kinds.
#include <stdint.h>

#include "os/DebugPolicy.h"
#include "sdvideo/SdMgmtFile.h"

#define SDVIDEO_TRACE(...) DebugPolicy_Trace(QE_SDVIDEO, __FILE__, __LINE__, __VA_ARGS__)

namespace sdmgmt {

// Absolute positions: the cursor jumps from where it stands to the field.
uint32_t get(SdMgmtFile* f, uint32_t bitPos, uint8_t bits);
void put(SdMgmtFile* f, uint32_t bitPos, uint8_t bits, uint32_t value);
inline uint32_t getByte(SdMgmtFile* f, uint32_t at, uint8_t bytes) { return get(f, at * 8, bytes * 8); }
inline void putByte(SdMgmtFile* f, uint32_t at, uint8_t bytes, uint32_t v) { put(f, at * 8, bytes * 8, v); }
void getBuffer(SdMgmtFile* f, uint32_t bitPos, uint8_t* out, uint32_t nBits);
void putBuffer(SdMgmtFile* f, uint32_t bitPos, const uint8_t* in, uint32_t nBits);

// A new zeroed image of size bytes with the signature and the length in bytes 2-5.
int create(SdMgmtFile* f, uint32_t size, const char* signature);
// Grows or shrinks the image, keeping its head; new bytes are 0. SDVIDEO_ERR_MEMORY on failure.
int resize(SdMgmtFile* f, uint32_t size);
int insertBytes(SdMgmtFile* f, uint32_t at, uint32_t n);
void removeBytes(SdMgmtFile* f, uint32_t at, uint32_t n);
void writeLength(SdMgmtFile* f);
// Closes the file and marks it for creation, so that a shorter image replaces it at close.
int reopenForCreate(SdMgmtFile* f);
// The image holds the kind's signature and its own size in bytes 2-5.
bool selfDescribed(SdMgmtFile* f, const char* signature);
// 0, or SDVIDEO_ERR_READ once the cursor has refused an access.
int cursorResult(SdMgmtFile* f);

// Opens a kind's file in a mode of SdMgmtMode, building the created image with build().
int openKind(SdMgmtFile** place, const char* path, uint32_t fixedSize, uint32_t maxSize, uint8_t mode,
             int (*build)(SdMgmtFile*, void*), void* context);

}  // namespace sdmgmt
