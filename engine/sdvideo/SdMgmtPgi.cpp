// PGI: one per program, the list of its MOs and the extension data of its last recording.
#include <string.h>

#include "os/OSDriver.h"
#include "sdvideo/SdMgmtFile.h"
#include "sdvideo/SdMgmtImage.h"
#include "sdvideo/SdRecorderData.h"

using namespace sdmgmt;

namespace {

// PGI_OpenFile passes the program number for both places, so the directory and the file carry the
// same number.
const char kPgiTemplate[] = "SD_VIDEO/PRG000/PRG000.PGI";

// The MO, word and record counts stay 0 in the zeroed image, so a new file passes pgiHolds: its 32
// bytes are the header alone.
int buildPgi(SdMgmtFile* f, void*) {
    int r = create(f, PGI_HEADER_SIZE, "V3");
    if (r != SDVIDEO_OK) return r;
    putByte(f, 6, 1, 1);
    putByte(f, 7, 1, 4);
    putByte(f, 10, 2, 3);
    putByte(f, 12, 2, 0x0412);
    putByte(f, 14, 2, 0x0101);
    return SDVIDEO_OK;
}

// Byte position of MO entry i; entryAt(2) is 48. Called with the MO count, it gives the end of the
// list, where the further words begin.
uint32_t entryAt(uint32_t i) { return PGI_HEADER_SIZE + i * PGI_ENTRY_SIZE; }

// MO count, checked with the further words against the image.
uint32_t moCount(SdMgmtFile* f) {
    if (f->u32Size < PGI_HEADER_SIZE) {
        // Marking the cursor lets a caller tell a bad image from an empty list, since both return
        // 0: cursorResult then gives SDVIDEO_ERR_READ.
        f->tok.u8Error = 1;
        return 0;
    }
    uint32_t n = getByte(f, 27, 2), words = getByte(f, 29, 1);
    // Three MOs and two words need 32 + 24 + 8 = 64 bytes. Any entry below the returned count
    // therefore lies within the image.
    if (n > SDVIDEO_MAX_MOS || entryAt(n) + words * 4 > f->u32Size) {
        SDVIDEO_TRACE("PGI NumMoInfo:%d exceeds the file\n", n);
        f->tok.u8Error = 1;
        return 0;
    }
    return n;
}

// Returns the place in the list, not the MO number. -1 stands for an absent MO as well as a bad
// image; notFound separates the two.
int findMo(SdMgmtFile* f, uint32_t mo) {
    uint32_t n = moCount(f);
    for (uint32_t i = 0; i < n; ++i) {
        // The MO number is the low 12 bits of the entry's first four bytes; the duration fills the
        // other four.
        if (get(f, entryAt(i) * 8 + 20, 12) == mo) return static_cast<int>(i);
    }
    return -1;
}

// The PGI describes itself: signature, length, MO entries in ascending number, the further words
// and extension-data records filling the file exactly. New MO numbers rely on all of it.
bool pgiHolds(SdMgmtFile* f) {
    if (!selfDescribed(f, "V3") || f->u32Size < PGI_HEADER_SIZE) return false;
    uint32_t n = getByte(f, 27, 2), words = getByte(f, 29, 1), records = getByte(f, 30, 2);
    if (n > SDVIDEO_MAX_MOS) return false;
    uint64_t at = entryAt(n) + words * 4u;
    if (at > f->u32Size) return false;
    uint32_t last = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t mo = get(f, entryAt(i) * 8 + 20, 12);
        // Starting from 0, this refuses number 0, duplicates and falling numbers, which
        // PGI_SetTKUREIndex needs to find a gap.
        if (mo <= last) return false;
        last = mo;
    }
    for (uint32_t k = 0; k < records; ++k) {
        if (at + 7 > f->u32Size) return false;
        // A record's length counts its own 7 header bytes: id, length and type. Anything below 7
        // is refused, so the walk always moves forward.
        uint32_t length = getByte(f, static_cast<uint32_t>(at) + 2, 4);
        if (length < 7 || length > f->u32Size - at) return false;
        at += length;
    }
    return at == f->u32Size && !f->tok.u8Error;
}

// The flag just picks the trace text. The result is SDVIDEO_ERR_READ for a bad image and
// SDVIDEO_ERR_WRONG when the MO is not listed.
int notFound(SdRecorderData* s, bool tkure) {
    if (cursorResult(s->pPGI) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    if (tkure)
        SDVIDEO_TRACE("PGI MO Info not found, u32MONumber:%d u32CurrentMOFile:%d\n", s->u32CurrentMOFile,
                      s->u32CurrentMOFile);
    else
        SDVIDEO_TRACE("PGI MO Info not found, MONumber:%d u32CurrentMOFile:%d\n", s->u32CurrentMOFile,
                      s->u32CurrentMOFile);
    return s->u8Error = SDVIDEO_ERR_WRONG;
}

}  // namespace

int PGI_OpenFile(SdRecorderData* s, uint8_t mode) {
    char path[40];
    SDVideo_MakePath(path, kPgiTemplate, s->u32CurrentProgramNo, s->u32CurrentProgramNo);
    int r = openKind(&s->pPGI, path, 0, PGI_MAX_SIZE, mode, buildPgi, nullptr);
    // The check also runs on an image that was just created. A refused image is marked unchanged
    // and closed, so no method works on it.
    if (r == SDVIDEO_OK && !pgiHolds(s->pPGI)) {
        SDVIDEO_TRACE("file read fail: %s\n", path);
        s->pPGI->u8Dirty = 0;
        FM_CloseFile(&s->pPGI);
        r = SDVIDEO_ERR_READ;
    }
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

// Unlike the MOI and MAI close, this does not refresh the stored length: a method that resizes the
// PGI must call writeLength itself.
int PGI_CloseFile(SdRecorderData* s) {
    int r = FM_CloseFile(&s->pPGI);
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

// Adds an MO under the lowest free number and makes it the current one, so the MOI and MAI opened
// next get that number in their paths.
int PGI_SetTKUREIndex(SdRecorderData* s) {
    SdMgmtFile* f = s->pPGI;
    uint32_t n = moCount(f);
    if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    if (n >= SDVIDEO_MAX_MOS) {
        SDVIDEO_TRACE("PGI Max MO error\n");
        return s->u8Error = SDVIDEO_ERR_MAX_MO;
    }
    uint32_t place = n, number = n + 1;
    for (uint32_t i = 0; i < n; ++i) {
        // Numbers rise from 1 without duplicates, so entry i holds i + 1 until the first gap. For
        // 1, 2, 4 the entry at i = 2 holds 4 > 3, so 3 is inserted before it; for 1, 2, 3 the new
        // number 4 goes at the end of the list.
        if (get(f, entryAt(i) * 8 + 20, 12) > i + 1) {
            place = i;
            number = i + 1;
            break;
        }
    }
    // Inserting moves the later entries, the further words and the extension data up together,
    // which keeps the numbers in ascending order.
    int r = insertBytes(f, entryAt(place), PGI_ENTRY_SIZE);
    if (r != SDVIDEO_OK) return s->u8Error = static_cast<uint8_t>(r);
    writeLength(f);
    putByte(f, 27, 2, n + 1);
    put(f, entryAt(place) * 8, 20, 4);
    put(f, entryAt(place) * 8 + 20, 12, number);
    s->u32CurrentMOFile = number;
    SDVIDEO_TRACE("PGI MONumber:%d u32CurrentMOFile:%d\n", n + 1, number);
    return cursorResult(f);
}

int PGI_GetTKUREIndex(SdRecorderData* s) {
    if (findMo(s->pPGI, s->u32CurrentMOFile) < 0) return notFound(s, true);
    return SDVIDEO_OK;
}

int PGI_SetMoDuration(SdRecorderData* s) {
    int i = findMo(s->pPGI, s->u32CurrentMOFile);
    if (i < 0) return notFound(s, false);
    putByte(s->pPGI, entryAt(static_cast<uint32_t>(i)) + 4, 4, s->u32PlaybackDuration);
    return cursorResult(s->pPGI);
}

int PGI_GetMoDuration(SdRecorderData* s) {
    int i = findMo(s->pPGI, s->u32CurrentMOFile);
    if (i < 0) return notFound(s, false);
    s->u32PlaybackDuration = getByte(s->pPGI, entryAt(static_cast<uint32_t>(i)) + 4, 4);
    SDVIDEO_TRACE("PGI u32PlaybackDuration:%d\n", s->u32PlaybackDuration);
    return cursorResult(s->pPGI);
}

int PGI_RemoveMoInfo(SdRecorderData* s) {
    SdMgmtFile* f = s->pPGI;
    int i = findMo(f, s->u32CurrentMOFile);
    if (i < 0) return notFound(s, false);
    uint32_t n = moCount(f);
    // The duration is saved before the entry goes, as it cannot be read from the image afterwards.
    s->u32RemovedMoDuration = getByte(f, entryAt(static_cast<uint32_t>(i)) + 4, 4);
    removeBytes(f, entryAt(static_cast<uint32_t>(i)), PGI_ENTRY_SIZE);
    writeLength(f);
    // n was read before the removal, and the entry found above proves it is at least 1, so n - 1
    // cannot wrap.
    putByte(f, 27, 2, n - 1);
    SDVIDEO_TRACE("PGI MONumber:%d\n", n - 1);
    // The image is now 8 bytes shorter than the file on the card, so the file has to be created
    // anew at the close to lose its old tail.
    if (reopenForCreate(f) != SDVIDEO_OK) {
        SDVIDEO_TRACE("PGI file open fail, RemoveMoInfo fail\n");
        return s->u8Error = SDVIDEO_ERR_OPEN;
    }
    return cursorResult(f);
}

// 0 means an empty list or a bad image; the cursor result of s->pPGI tells which.
uint32_t PGI_NumMoInfo(SdRecorderData* s) { return moCount(s->pPGI); }

int PGI_RemoveMoInfoAll(SdRecorderData* s) {
    SdMgmtFile* f = s->pPGI;
    // The further words and extension records go along with the entries, so all three counts below
    // must become 0 or pgiHolds would refuse the file at the next open.
    removeBytes(f, PGI_HEADER_SIZE, f->u32Size - PGI_HEADER_SIZE);
    writeLength(f);
    putByte(f, 27, 2, 0);
    putByte(f, 29, 1, 0);
    putByte(f, 30, 2, 0);
    if (reopenForCreate(f) != SDVIDEO_OK) {
        SDVIDEO_TRACE("PGI file open fail, RemoveMoInfoAll fail\n");
        return s->u8Error = SDVIDEO_ERR_OPEN;
    }
    return cursorResult(f);
}

// Hands out the MO numbers with zeroed creation times, which SdRecorder_GetRecordedProgramsInfo
// fills from the MOI files. An empty list is an error and leaves *out null.
int PGI_GetRecordedMOsInfo(SdRecorderData* s, SdVideoMOList** out) {
    SdMgmtFile* f = s->pPGI;
    *out = nullptr;
    uint32_t n = moCount(f);
    if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    if (n == 0) return s->u8Error = SDVIDEO_ERR_WRONG;
    OSDriver* os = TansyBase_GetOSDriver();
    SdVideoMOList* list = static_cast<SdVideoMOList*>(OsDriver_AllocZero(sizeof(SdVideoMOList)));
    uint32_t* numbers = static_cast<uint32_t*>(OsDriver_AllocZero(n * sizeof(uint32_t)));
    uint8_t(*times)[8] = static_cast<uint8_t(*)[8]>(OsDriver_AllocZero(n * 8));
    // The three blocks are tested together, so whichever were allocated are freed before the error
    // is returned.
    if (!list || !numbers || !times) {
        if (list) os->Free(list);
        if (numbers) os->Free(numbers);
        if (times) os->Free(times);
        return s->u8Error = SDVIDEO_ERR_MEMORY;
    }
    for (uint32_t i = 0; i < n; ++i) numbers[i] = get(f, entryAt(i) * 8 + 20, 12);
    list->u32NumMO = n;
    list->pu32MONo = numbers;
    list->pau8CreationTime = times;
    *out = list;
    return SDVIDEO_OK;
}

// Replaces all extension records with those in the state; the MO entries and further words before
// them are kept.
int PGI_SetExtData(SdRecorderData* s) {
    SdMgmtFile* f = s->pPGI;
    uint32_t n = moCount(f);
    if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    uint32_t keep = entryAt(n) + getByte(f, 29, 1) * 4;
    uint32_t length = keep;
    // u32Length already includes the 7 header bytes. With keep at 40, payloads of 10 and 0 bytes
    // give 40 + 17 + 7 = 64.
    for (uint32_t i = 0; i < s->u32ExtDataNum; ++i) length += s->astExtData[i].u32Length;
    // The old records are cut off first, so the resize supplies zeroed bytes instead of leaving
    // parts of them behind.
    removeBytes(f, keep, f->u32Size - keep);
    int r = resize(f, length);
    if (r != SDVIDEO_OK) return s->u8Error = static_cast<uint8_t>(r);
    uint32_t at = keep;
    for (uint32_t i = 0; i < s->u32ExtDataNum; ++i) {
        const SdVideoExtData* e = &s->astExtData[i];
        putByte(f, at, 2, e->u16Id);
        putByte(f, at + 2, 4, e->u32Length);
        putByte(f, at + 6, 1, e->u8Type);
        // A record of length 7 has no payload, and the test also keeps the subtraction from
        // wrapping.
        if (e->u32Length > 7) putBuffer(f, (at + 7) * 8, e->au8Data, (e->u32Length - 7) * 8);
        at += e->u32Length;
    }
    writeLength(f);
    putByte(f, 30, 2, s->u32ExtDataNum);
    SDVIDEO_TRACE("PGI_SetExtData length:%d buffer:%d", length, s->u32ExtDataNum);
    return cursorResult(f);
}
