#pragma once
// Stream and management files of the card, through the engine's OS table. Names are relative
// to the card's base path.
#include <stdint.h>

enum SdFileMode { SDFILE_READ = 0, SDFILE_CREATE = 1, SDFILE_UPDATE = 2 };

typedef struct SdFile {
    char* pPath;     // relative name, owned by the caller
    void* pHandle;   // OS file
    uint8_t u8Mode;  // SdFileMode
    uint8_t u8Error; // set by a short transfer or a bad seek origin
    uint8_t* pData;  // next transfer
    uint32_t u32Length;
    long lSeekOffset;
    int nSeekOrigin;  // 0 start, 1 current, 2 end
    long lPosition;   // last FileTell
} SdFile;

// 1 when open. Files are reached beneath the card's base path without following links: a link
// or anything but a regular file on the card does not open. Creating makes every directory along
// the name; an empty file is not opened for reading (0 with u8Error set, to tell it from a missing one).
int FileOpen(SdFile* file);
// 1 when anything is at the name on the card (a link included, not followed) or blocks the way to it.
int FileExists(const char* name);
void FileClose(SdFile* file);
// Bytes transferred; fewer than u32Length sets u8Error.
uint32_t FileRead(SdFile* file);
uint32_t FileWrite(SdFile* file);
// 1 when moved; an origin other than 0-2 sets u8Error.
int FileSeek(SdFile* file);
long FileTell(SdFile* file);
// Size in bytes; the position is kept.
uint32_t FileSize(SdFile* file);
