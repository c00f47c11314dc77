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

bool fullPath(char* out, const char* name) {
    OSDriver* os = TansyBase_GetOSDriver();
    const char* base = os->GetBaseSDPath ? os->GetBaseSDPath() : OSDRIVER_DEFAULT_SD_PATH;
    if (!base) base = OSDRIVER_DEFAULT_SD_PATH;
    size_t b = strlen(base), n = strlen(name);
    const char* sep = (b > 0 && base[b - 1] == '/') ? "" : "/";
    if (b + 1 + n + 1 > kPathMax) return false;
    return snprintf(out, kPathMax, "%s%s%s", base, sep, name) > 0;
}

// Every prefix up to a '/', the card's own directory included (a fresh card may have none).
void makeDirectories(const char* full) {
    OSDriver* os = TansyBase_GetOSDriver();
    char prefix[kPathMax];
    for (size_t i = 1; full[i]; ++i) {
        if (full[i] != '/' || full[i - 1] == '/') continue;
        memcpy(prefix, full, i);
        prefix[i] = '\0';
        os->MakeDir(prefix);  // an existing directory is fine
    }
}

}  // namespace

int FileOpen(SdFile* file) {
    if (!file || !file->pPath || file->u8Mode > SDFILE_UPDATE) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    char full[kPathMax];
    if (!fullPath(full, file->pPath)) return 0;
    if (file->u8Mode == SDFILE_CREATE) makeDirectories(full);
    file->u8Error = 0;
    file->pHandle = os->FileOpen(full, osMode(file->u8Mode));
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
