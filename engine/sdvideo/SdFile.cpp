#include "sdvideo/SdFile.h"

#include <stdio.h>
#include <string.h>

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define SDFILE_TRACE(...) DebugPolicy_Trace(QE_SDVIDEO, __FILE__, __LINE__, __VA_ARGS__)

namespace {

const uint32_t kPathMax = 1024;

// The OS table's modes: 0 "rb", 1 "r+b", 2 "wb".
int osMode(uint8_t mode) { return mode == SDFILE_READ ? 0 : (mode == SDFILE_UPDATE ? 1 : 2); }

const char* basePath() {
    OSDriver* os = TansyBase_GetOSDriver();
    const char* base = os->GetBaseSDPath ? os->GetBaseSDPath() : OSDRIVER_DEFAULT_SD_PATH;
    return base ? base : OSDRIVER_DEFAULT_SD_PATH;
}

// The card's own directory: a fresh card may have none. Its path is the host's setting, so it is
// made as named; everything below it is the card's and is reached without following links.
void makeBase(const char* base) {
    OSDriver* os = TansyBase_GetOSDriver();
    size_t n = strlen(base);
    if (n >= kPathMax) return;
    char prefix[kPathMax];
    for (size_t i = 1; i <= n; ++i) {
        if ((i < n && base[i] != '/') || base[i - 1] == '/') continue;
        memcpy(prefix, base, i);
        prefix[i] = '\0';
        os->MakeDir(prefix);  // an existing directory is fine
    }
}

// Every directory along name below the base; a link or a file in their place is left alone,
// and the open below then fails.
void makeDirectories(const char* base, const char* name) {
    OSDriver* os = TansyBase_GetOSDriver();
    char prefix[kPathMax];
    for (size_t i = 1; name[i]; ++i) {
        if (name[i] != '/' || i >= kPathMax) continue;
        memcpy(prefix, name, i);
        prefix[i] = '\0';
        if (os->PathBelow) os->PathBelow(OSDRIVER_BELOW_MAKE_DIR, base, prefix, nullptr);
    }
}

}  // namespace

int FileOpen(SdFile* file) {
    if (!file || !file->pPath || file->u8Mode > SDFILE_UPDATE) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    const char* base = basePath();
    if (strlen(base) + strlen(file->pPath) + 2 > kPathMax || !os->FileOpenBelow) return 0;
    if (file->u8Mode == SDFILE_CREATE) {
        makeBase(base);
        makeDirectories(base, file->pPath);
    }
    file->u8Error = 0;
    // Beneath the card without following a link: a link (or anything but a regular file) planted
    // on the card opens as nothing, so no write or read ever leaves the card.
    file->pHandle = os->FileOpenBelow(base, file->pPath, osMode(file->u8Mode));
    if (!file->pHandle) return 0;
    if (file->u8Mode == SDFILE_READ && os->FileSize(file->pHandle) == 0) {
        SDFILE_TRACE("File open success in read mode. But file has no data");
        os->FileClose(file->pHandle);
        file->pHandle = nullptr;
        file->u8Error = 1;
        return 0;
    }
    return 1;
}

int FileExists(const char* name) {
    OSDriver* os = TansyBase_GetOSDriver();
    // Without the lookup everything counts as there: nothing is then taken to be free.
    if (!name || !os->PathBelow) return 1;
    return os->PathBelow(OSDRIVER_BELOW_EXISTS, basePath(), name, nullptr) == 0;
}

void FileClose(SdFile* file) {
    if (!file || !file->pHandle) return;
    TansyBase_GetOSDriver()->FileClose(file->pHandle);
    file->pHandle = nullptr;
}

uint32_t FileRead(SdFile* file) {
    if (!file || !file->pHandle || !file->pData) {
        if (file) file->u8Error = 1;
        return 0;
    }
    uint32_t n = file->u32Length ? TansyBase_GetOSDriver()->FileRead(file->pHandle, file->pData, file->u32Length) : 0;
    if (n < file->u32Length) file->u8Error = 1;
    return n;
}

uint32_t FileWrite(SdFile* file) {
    if (!file || !file->pHandle || !file->pData) {
        if (file) file->u8Error = 1;
        return 0;
    }
    uint32_t n = file->u32Length ? TansyBase_GetOSDriver()->FileWrite(file->pHandle, file->pData, file->u32Length) : 0;
    if (n < file->u32Length) file->u8Error = 1;
    return n;
}

int FileSeek(SdFile* file) {
    if (!file || !file->pHandle || file->nSeekOrigin < 0 || file->nSeekOrigin > 2) {
        if (file) file->u8Error = 1;
        return 0;
    }
    if (TansyBase_GetOSDriver()->FileSeek(file->pHandle, file->nSeekOrigin, file->lSeekOffset) != 0) {
        file->u8Error = 1;
        return 0;
    }
    return 1;
}

long FileTell(SdFile* file) {
    if (!file || !file->pHandle) return -1;
    file->lPosition = TansyBase_GetOSDriver()->FileTell(file->pHandle);
    return file->lPosition;
}

uint32_t FileSize(SdFile* file) {
    if (!file || !file->pHandle) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    long at = os->FileTell(file->pHandle);
    uint32_t size = os->FileSize(file->pHandle);
    if (at > 0) os->FileSeek(file->pHandle, 0, at);
    return size;
}
