/*
 * Loads a card management file whole into memory, edits it there by bit position, and writes it
 * back in one piece at close. An open ends in FM_OpenFile, which reads and size-checks an existing
 * file, while a build function gives a new one its first image. Every write goes through the
 * cursor in tok and raises u8Dirty, which decides whether FM_CloseFile touches the card. The
 * program list must be open in s->pPRG_MGR before its operations run, and most of them work on the
 * program in s->u32CurrentProgramNo. Cursor errors stay set, so a run of reads and writes can be
 * checked once at its end.
 */
#include "sdvideo/SdMgmtFile.h"

#include <stdio.h>
#include <string.h>

#include "os/OSDriver.h"
#include "sdvideo/SdMgmtImage.h"
#include "sdvideo/SdRecorderData.h"

namespace sdmgmt {

// The cursor moves only by relative steps, so the unsigned difference is cast to a signed
// distance, negative for a field behind it. If it does not land exactly on bitPos, nothing is read
// and the result is 0, which a caller cannot tell from a stored 0 without cursorResult.
uint32_t get(SdMgmtFile* f, uint32_t bitPos, uint8_t bits) {
    TOK_JumpBits(&f->tok, static_cast<int32_t>(bitPos - TOK_GetPosition(&f->tok)));
    if (TOK_GetPosition(&f->tok) != bitPos) return 0;
    return TOK_GetBits(&f->tok, bits, 1);
}

// A write that cannot reach bitPos is dropped and leaves u8Dirty as it was.
void put(SdMgmtFile* f, uint32_t bitPos, uint8_t bits, uint32_t value) {
    TOK_JumpBits(&f->tok, static_cast<int32_t>(bitPos - TOK_GetPosition(&f->tok)));
    if (TOK_GetPosition(&f->tok) != bitPos) return;
    TOK_PutBits(&f->tok, bits, value);
    f->u8Dirty = 1;
}

void getBuffer(SdMgmtFile* f, uint32_t bitPos, uint8_t* out, uint32_t nBits) {
    TOK_JumpBits(&f->tok, static_cast<int32_t>(bitPos - TOK_GetPosition(&f->tok)));
    if (TOK_GetPosition(&f->tok) != bitPos) return;
    TOK_GetBitBuffer(&f->tok, out, nBits);
}

void putBuffer(SdMgmtFile* f, uint32_t bitPos, const uint8_t* in, uint32_t nBits) {
    TOK_JumpBits(&f->tok, static_cast<int32_t>(bitPos - TOK_GetPosition(&f->tok)));
    if (TOK_GetPosition(&f->tok) != bitPos) return;
    TOK_PutBitBuffer(&f->tok, in, nBits);
    f->u8Dirty = 1;
}

// The new image is allocated before the old one is freed, so running out of memory leaves the file
// as it was. Bytes past the old size are zero, which the build functions and insertBytes rely on.
// Pointers into the old image are dead afterwards.
int resize(SdMgmtFile* f, uint32_t size) {
    OSDriver* os = TansyBase_GetOSDriver();
    // Size 0 still gets one byte, so pData is never null after success.
    uint8_t* image = static_cast<uint8_t*>(OsDriver_AllocZero(size ? size : 1));
    if (!image) return SDVIDEO_ERR_MEMORY;
    uint32_t keep = f->u32Size < size ? f->u32Size : size;
    if (f->file.pData) {
        OsDriver_Copy(image, f->file.pData, keep);
        os->Free(f->file.pData);
    }
    // The error flag is carried across TOK_Init, so an earlier failed access is still reported
    // after the image changes size.
    uint8_t sticky = f->tok.u8Error;
    f->file.pData = image;
    f->file.u32Length = size;
    f->u32Size = size;
    TOK_Init(&f->tok, image, size * 8);
    f->tok.u8Error = sticky;
    f->u8Dirty = 1;
    return SDVIDEO_OK;
}

int create(SdMgmtFile* f, uint32_t size, const char* signature) {
    // Size 0 makes resize keep nothing of an earlier image, so the new one starts as all zeros.
    f->u32Size = 0;
    int r = resize(f, size);
    if (r != SDVIDEO_OK) return r;
    f->file.pData[0] = static_cast<uint8_t>(signature[0]);
    f->file.pData[1] = static_cast<uint8_t>(signature[1]);
    writeLength(f);
    return SDVIDEO_OK;
}

// Opens a zeroed gap of n bytes at at; at equal to the size appends. With a 320-byte list,
// inserting 280 bytes at 40 grows it to 600, moves bytes 40-319 to 320-599 and clears 40-319. The
// stored length is not touched, so the caller follows with writeLength.
int insertBytes(SdMgmtFile* f, uint32_t at, uint32_t n) {
    uint32_t old = f->u32Size;
    if (at > old) return SDVIDEO_ERR_READ;
    int r = resize(f, old + n);
    if (r != SDVIDEO_OK) return r;
    // The image must grow first, as the tail moves up into the new room. The ranges can overlap,
    // hence memmove.
    memmove(f->file.pData + at + n, f->file.pData + at, old - at);
    memset(f->file.pData + at, 0, n);
    return SDVIDEO_OK;
}

// Shrinks the image in place without reallocating; n is cut to what lies behind at. The cursor is
// set up again with the smaller bit count so that it ends where the image now ends. As with
// insertBytes, the caller updates the stored length.
void removeBytes(SdMgmtFile* f, uint32_t at, uint32_t n) {
    if (at > f->u32Size) return;
    if (n > f->u32Size - at) n = f->u32Size - at;
    memmove(f->file.pData + at, f->file.pData + at + n, f->u32Size - at - n);
    f->u32Size -= n;
    f->file.u32Length = f->u32Size;
    uint8_t sticky = f->tok.u8Error;
    TOK_Init(&f->tok, f->file.pData, f->u32Size * 8);
    f->tok.u8Error = sticky;
    f->u8Dirty = 1;
}

// Bytes 2-5 hold the size of the whole image. selfDescribed compares them with the real size, so a
// list closed without this call after a size change is refused at its next open.
void writeLength(SdMgmtFile* f) { putByte(f, 2, 4, f->u32Size); }

// Needed after an image shrinks. With the handle closed and the mode set to create, FM_CloseFile
// opens the file anew and truncates it; writing through the update handle would leave old bytes
// behind the new end, and the stored length would no longer match.
int reopenForCreate(SdMgmtFile* f) {
    FileClose(&f->file);
    f->file.u8Mode = SDFILE_CREATE;
    f->u8Dirty = 1;
    return SDVIDEO_OK;
}

// The size test comes first because the signature bytes are read straight from the image. The
// cursor error is tested last so that it also covers the length just read.
bool selfDescribed(SdMgmtFile* f, const char* signature) {
    return f->u32Size >= 6 && f->file.pData[0] == static_cast<uint8_t>(signature[0]) &&
           f->file.pData[1] == static_cast<uint8_t>(signature[1]) && getByte(f, 2, 4) == f->u32Size &&
           !f->tok.u8Error;
}

int cursorResult(SdMgmtFile* f) { return f->tok.u8Error ? SDVIDEO_ERR_READ : SDVIDEO_OK; }

// build runs only for a new file, because FM_OpenFile returns that one without an image. In
// update-or-create mode any failed update leads to a create, whatever the reason; PRG_MGR_OpenFile
// resolves that mode itself to be stricter.
int openKind(SdMgmtFile** place, const char* path, uint32_t fixedSize, uint32_t maxSize, uint8_t mode,
             int (*build)(SdMgmtFile*, void*), void* context) {
    if (mode > SDMGMT_UPDATE_OR_CREATE) {
        SDVIDEO_TRACE("file mode:%d wrong\n", mode);
        return SDVIDEO_ERR_WRONG;
    }
    int r;
    if (mode == SDMGMT_UPDATE_OR_CREATE) {
        r = FM_OpenFile(place, path, fixedSize, maxSize, SDMGMT_UPDATE);
        if (r == SDVIDEO_OK) return r;
        mode = SDMGMT_CREATE;
    }
    r = FM_OpenFile(place, path, fixedSize, maxSize, mode);
    if (r != SDVIDEO_OK || mode != SDMGMT_CREATE) return r;
    r = build(*place, context);
    if (r != SDVIDEO_OK) FM_CloseFile(place);
    return r;
}

}  // namespace sdmgmt

using namespace sdmgmt;

// Puts the numbers into the first two "000" groups as three lowercase hex digits, keeping the
// length of the template. "A000/B000" with 26 and 1 becomes "A01a/B001". A template with one group
// ignores moNo.
void SDVideo_MakePath(char* out, const char* tmpl, uint32_t programNo, uint32_t moNo) {
    size_t n = strlen(tmpl);
    memcpy(out, tmpl, n + 1);
    uint32_t numbers[2] = {programNo, moNo};
    int group = 0;
    for (size_t i = 0; i + 3 <= n && group < 2; ++i) {
        if (memcmp(out + i, "000", 3) != 0) continue;
        char digits[8];
        // The mask keeps the number to three digits, so it exactly fills its group.
        snprintf(digits, sizeof digits, "%03x", numbers[group++] & 0xFFF);
        memcpy(out + i, digits, 3);
        // Steps past the digits just written; otherwise a number 0, written as "000", would be
        // taken for the next group.
        i += 2;
    }
}

// On failure *place is null and everything acquired here is released. Update-or-create is not
// accepted; openKind splits it into update and create first. The modes 0-2 have the same values as
// SdFileMode and are passed on as they are.
int FM_OpenFile(SdMgmtFile** place, const char* path, uint32_t fixedSize, uint32_t maxSize, uint8_t mode) {
    if (!place || !path) return SDVIDEO_ERR_PARAM;
    OSDriver* os = TansyBase_GetOSDriver();
    *place = nullptr;
    SdMgmtFile* f = static_cast<SdMgmtFile*>(OsDriver_AllocZero(sizeof(SdMgmtFile)));
    uint32_t pathLength = static_cast<uint32_t>(strlen(path)) + 1;
    char* copy = static_cast<char*>(os->Malloc(pathLength));
    if (!f || !copy) {
        if (f) os->Free(f);
        if (copy) os->Free(copy);
        return SDVIDEO_ERR_MEMORY;
    }
    memcpy(copy, path, pathLength);
    f->file.pPath = copy;
    f->file.u8Mode = mode;
    f->u32FixedSize = fixedSize;
    int r = SDVIDEO_OK;
    // A created file is opened when its image is written at close: a step that fails before
    // then leaves nothing on the card.
    if (mode > SDMGMT_UPDATE || (mode != SDMGMT_CREATE && !FileOpen(&f->file))) {
        SDVIDEO_TRACE("file open fail, %s mode:%d\n", path, mode);
        r = SDVIDEO_ERR_OPEN;
    } else if (mode != SDMGMT_CREATE) {
        // A fixed size decides how much is read, otherwise the size on the card does. For MGR_DATA
        // the fixed and largest sizes are both 256, so only a file of exactly 256 bytes passes.
        uint32_t size = fixedSize ? fixedSize : FileSize(&f->file);
        uint32_t onCard = FileSize(&f->file);
        if (size == 0) {
            SDVIDEO_TRACE("file size is 0\n");
            r = SDVIDEO_ERR_EMPTY;
        } else if ((maxSize && onCard > maxSize) || onCard < size) {
            // Larger than any image of its kind, or shorter than its fixed size: damaged.
            SDVIDEO_TRACE("file read fail: %s\n", path);
            r = SDVIDEO_ERR_READ;
        } else if ((r = resize(f, size)) == SDVIDEO_OK) {
            // resize marks the image as changed, but this one is about to mirror the card. Without
            // the reset, closing a file that was only read would write it.
            f->u8Dirty = 0;
            f->file.nSeekOrigin = 0;
            f->file.lSeekOffset = 0;
            if (!FileSeek(&f->file) || FileRead(&f->file) != size || f->file.u8Error) {
                SDVIDEO_TRACE("file read fail: %s\n", path);
                r = SDVIDEO_ERR_READ;
            }
        }
    }
    if (r != SDVIDEO_OK) {
        // With the flag cleared, the close only releases the handle and the memory and writes
        // nothing.
        f->u8Dirty = 0;
        FM_CloseFile(&f);
        return r;
    }
    *place = f;
    return SDVIDEO_OK;
}

// Handle, image and path are released and *place is cleared even when opening or writing fails, so
// a failed close cannot be repeated. The result is then the only sign that changes were lost.
int FM_CloseFile(SdMgmtFile** place) {
    if (!place || !*place) return SDVIDEO_OK;
    SdMgmtFile* f = *place;
    OSDriver* os = TansyBase_GetOSDriver();
    int r = SDVIDEO_OK;
    // This is where a created file, or one passed through reopenForCreate, reaches the card. If
    // the open fails, the handle stays null, the write below is skipped and the open error is
    // returned.
    if (f->u8Dirty && f->file.pData && !f->file.pHandle && f->file.u8Mode == SDFILE_CREATE &&
        !FileOpen(&f->file)) {
        SDVIDEO_TRACE("file open fail, %s mode:%d\n", f->file.pPath, SDMGMT_CREATE);
        r = SDVIDEO_ERR_OPEN;
    }
    if (f->u8Dirty && f->file.pHandle && f->file.pData) {
        f->file.nSeekOrigin = 0;
        f->file.lSeekOffset = 0;
        f->file.u32Length = f->u32Size;
        // Clears what an earlier transfer may have left, so the test below judges this write
        // alone.
        f->file.u8Error = 0;
        if (!FileSeek(&f->file) || FileWrite(&f->file) != f->u32Size || f->file.u8Error) {
            SDVIDEO_TRACE("file write fail\n");
            r = SDVIDEO_ERR_WRITE;
        }
    }
    FileClose(&f->file);
    if (f->file.pData) os->Free(f->file.pData);
    if (f->file.pPath) os->Free(f->file.pPath);
    os->Free(f);
    *place = nullptr;
    return r;
}

namespace {

int buildMgrData(SdMgmtFile* f, void*) {
    int r = create(f, MGR_DATA_SIZE, "V1");
    if (r != SDVIDEO_OK) return r;
    putByte(f, 6, 1, 1);
    putByte(f, 7, 1, 4);
    putByte(f, 53, 1, 1);
    putByte(f, 55, 1, 1);
    return SDVIDEO_OK;
}

// A new list is the 40-byte header alone. The program count at byte 38 and the total duration at
// byte 8 stay zero from the allocation, so it passes prgMgrHolds at once.
int buildPrgMgr(SdMgmtFile* f, void*) {
    int r = create(f, PRG_MGR_HEADER_SIZE, "V2");
    if (r != SDVIDEO_OK) return r;
    putByte(f, 6, 1, 1);
    putByte(f, 7, 1, 0);
    return SDVIDEO_OK;
}

const char kMgrDataPath[] = "SD_VIDEO/MGR_INFO/MGR_DATA";
const char kPrgMgrPath[] = "SD_VIDEO/MGR_INFO/PRG_MGR";

// Entry field positions, in bits from the entry's start.
const uint32_t kEntryLive = 16, kEntryNumber = 24, kEntryDuration = 48, kEntryTextA = 208, kEntryTextB = 224,
               kEntryName = 240, kEntryMoCount = 1840, kEntryExtCount = 1864, kEntryExtMark = 1888,
               kEntryCreation = 1904;

// Entry 1 starts at byte 40 + 280 = 320, bit 2560; its number then lies at bit 2584.
uint32_t entryBit(uint32_t i) { return (PRG_MGR_HEADER_SIZE + i * PRG_MGR_ENTRY_SIZE) * 8; }

// Program count, checked against the image (0 on a damaged file, with the cursor error set).
uint32_t programCount(SdMgmtFile* f) {
    // Two programs need 40 + 2 * 280 = 600 bytes. The error set on a bad count is what lets
    // callers tell a damaged list from an empty one, as both give 0.
    uint32_t n = getByte(f, 38, 2);
    if (n > SDVIDEO_MAX_PROGRAMS || PRG_MGR_HEADER_SIZE + n * PRG_MGR_ENTRY_SIZE > f->u32Size) {
        SDVIDEO_TRACE("PRG_MGR NumPrg:%d exceeds the file\n", n);
        f->tok.u8Error = 1;
        return 0;
    }
    return n;
}

// Zero means live, so an entry fresh from insertBytes is live without a write. An index past the
// image could also read as 0; callers keep i below the checked count.
bool live(SdMgmtFile* f, uint32_t i) { return get(f, entryBit(i) + kEntryLive, 8) == 0; }

// The list describes itself: its signature, its length, one 280-byte entry per program and the
// live entries in ascending number. Numbering and insertion rely on all of it.
bool prgMgrHolds(SdMgmtFile* f) {
    if (!selfDescribed(f, "V2") || f->u32Size < PRG_MGR_HEADER_SIZE) return false;
    uint32_t n = getByte(f, 38, 2);
    if (n > SDVIDEO_MAX_PROGRAMS || f->u32Size != PRG_MGR_HEADER_SIZE + n * PRG_MGR_ENTRY_SIZE) return false;
    // Starting from 0 also refuses a live number 0. Numbers 1, 3, 3 fail at the third entry, since
    // an equal number is not ascending.
    uint32_t last = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!live(f, i)) continue;
        uint32_t number = get(f, entryBit(i) + kEntryNumber, 12);
        if (number <= last) return false;
        last = number;
    }
    return !f->tok.u8Error;
}

// Index of the program's live entry, or -1.
int findProgram(SdMgmtFile* f, uint32_t programNo) {
    // A damaged count gives 0 and so ends in -1 as well; callers ask cursorResult to tell that
    // from a program that is not listed.
    uint32_t n = programCount(f);
    for (uint32_t i = 0; i < n; ++i) {
        if (live(f, i) && get(f, entryBit(i) + kEntryNumber, 12) == programNo) return static_cast<int>(i);
    }
    return -1;
}

// Stops at 0, where plain unsigned subtraction would wrap: 5 less 7 gives 0, not 4294967294.
void subtractSaturating(SdMgmtFile* f, uint32_t bitPos, uint32_t amount) {
    uint32_t v = get(f, bitPos, 32);
    put(f, bitPos, 32, v > amount ? v - amount : 0);
}

void putCreationTime(SdMgmtFile* f, uint32_t bitPos, const uint8_t* t) { putBuffer(f, bitPos, t, 64); }

}  // namespace

int MGR_DATA_OpenFile(SdRecorderData* s, uint8_t mode) {
    int r = openKind(&s->pMGR_DATA, kMgrDataPath, MGR_DATA_SIZE, MGR_DATA_MAX_SIZE, mode, buildMgrData, nullptr);
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

int MGR_DATA_CloseFile(SdRecorderData* s) {
    int r = FM_CloseFile(&s->pMGR_DATA);
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

int PRG_MGR_OpenFile(SdRecorderData* s, uint8_t mode) {
    int r;
    if (mode == SDMGMT_UPDATE_OR_CREATE) {
        // Only a missing or empty list is created: a damaged one is refused, not replaced by an
        // empty list that would lose every program on the card.
        // One that is there but does not open (a link, not a regular file) is refused too.
        r = openKind(&s->pPRG_MGR, kPrgMgrPath, 0, PRG_MGR_MAX_SIZE, SDMGMT_UPDATE, buildPrgMgr, nullptr);
        // FileExists also answers 1 when the lookup is not available, so in that case no list is
        // created over one that may be there.
        if ((r == SDVIDEO_ERR_OPEN && !FileExists(kPrgMgrPath)) || r == SDVIDEO_ERR_EMPTY)
            r = openKind(&s->pPRG_MGR, kPrgMgrPath, 0, PRG_MGR_MAX_SIZE, SDMGMT_CREATE, buildPrgMgr, nullptr);
    } else {
        r = openKind(&s->pPRG_MGR, kPrgMgrPath, 0, PRG_MGR_MAX_SIZE, mode, buildPrgMgr, nullptr);
    }
    // Checked after every successful open, a new list included. The operations below rely on it
    // for entry order and for a size of at least the header.
    if (r == SDVIDEO_OK && !prgMgrHolds(s->pPRG_MGR)) {
        SDVIDEO_TRACE("file read fail: %s\n", kPrgMgrPath);
        // A refused list must not be written back.
        s->pPRG_MGR->u8Dirty = 0;
        FM_CloseFile(&s->pPRG_MGR);
        r = SDVIDEO_ERR_READ;
    }
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

int PRG_MGR_CloseFile(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    if (!f) return SDVIDEO_OK;
    // Extension data is recorded only here, so the entry is stamped while the image is still open.
    // The writes raise u8Dirty, and the close below then stores them.
    if (s->u32ExtDataNum > 0) {
        uint32_t n = programCount(f);
        for (uint32_t i = 0; i < n; ++i) {
            if (!live(f, i) || get(f, entryBit(i) + kEntryNumber, 12) != s->u32CurrentProgramNo) continue;
            put(f, entryBit(i) + kEntryExtCount, 16, s->u32ExtDataNum);
            put(f, entryBit(i) + kEntryExtMark, 16, 0x1000);
            putCreationTime(f, entryBit(i) + kEntryCreation, s->au8CreationTime);
            break;
        }
    }
    int r = FM_CloseFile(&s->pPRG_MGR);
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

int PRG_MGR_GetNewProgramNo(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    uint32_t n = programCount(f);
    if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    if (n >= SDVIDEO_MAX_PROGRAMS) {
        SDVIDEO_TRACE("PRG_MGR Max Program error\n");
        return s->u8Error = SDVIDEO_ERR_MAX_PROGRAM;
    }
    // Relies on ascending numbers: the first live entry whose number exceeds its index plus 1
    // marks a gap. Numbers 1, 2, 4 give 3, and 1, 2, 3 give 4. Only the current number is set;
    // PRG_MGR_SetPRG_ATTR adds the entry.
    uint32_t number = n + 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (live(f, i) && get(f, entryBit(i) + kEntryNumber, 12) > i + 1) {
            number = i + 1;
            break;
        }
    }
    s->u32CurrentProgramNo = number;
    return cursorResult(f);
}

int PRG_MGR_IsListed(SdRecorderData* s, uint32_t programNo) { return findProgram(s->pPRG_MGR, programNo) >= 0; }

int PRG_MGR_CheckProgramNoExist(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    if (findProgram(f, s->u32CurrentProgramNo) < 0) {
        if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
        SDVIDEO_TRACE("Program Number:%d not found\n", s->u32CurrentProgramNo);
        return s->u8Error = SDVIDEO_ERR_NO_PROGRAM;
    }
    return SDVIDEO_OK;
}

// Counts one more MO for the current program: a listed program has its count raised by 1, a new
// one gets an entry with count 1.
int PRG_MGR_SetPRG_ATTR(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    int i = findProgram(f, s->u32CurrentProgramNo);
    // Must come before the insertion, or a damaged list would look like one that lacks the program
    // and be given a new entry.
    if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    if (i >= 0) {
        uint32_t at = entryBit(static_cast<uint32_t>(i)) + kEntryMoCount;
        put(f, at, 16, get(f, at, 16) + 1);
        return cursorResult(f);
    }
    uint32_t n = programCount(f);
    if (n >= SDVIDEO_MAX_PROGRAMS) {
        SDVIDEO_TRACE("PRG_MGR Max Program error\n");
        return s->u8Error = SDVIDEO_ERR_MAX_PROGRAM;
    }
    // The entry goes before the first live one with a higher number, or at the end, which keeps
    // the order prgMgrHolds demands. Adding 3 to 1, 2, 4 gives place 2, byte 600.
    uint32_t place = n;
    for (uint32_t k = 0; k < n; ++k) {
        if (live(f, k) && get(f, entryBit(k) + kEntryNumber, 12) > s->u32CurrentProgramNo) {
            place = k;
            break;
        }
    }
    int r = insertBytes(f, PRG_MGR_HEADER_SIZE + place * PRG_MGR_ENTRY_SIZE, PRG_MGR_ENTRY_SIZE);
    if (r != SDVIDEO_OK) return s->u8Error = static_cast<uint8_t>(r);
    // Length and count must both follow the insertion, as prgMgrHolds compares each with the image
    // size. The list has grown, so writing it from the start covers the old file and no reopening
    // is needed.
    writeLength(f);
    putByte(f, 38, 2, n + 1);
    SDVIDEO_TRACE("PRG_MGR NumPrg:%d\n", n + 1);
    uint32_t e = entryBit(place);
    // The entry is all zeros here, so only fields with other values are written.
    put(f, e + 0, 8, 1);
    put(f, e + 8, 8, 4);
    put(f, e + kEntryNumber, 12, s->u32CurrentProgramNo);
    put(f, e + 96, 16, 3);
    put(f, e + 112, 16, 0x0412);
    put(f, e + 128, 16, 0x0101);
    put(f, e + kEntryMoCount, 16, 1);
    put(f, e + kEntryExtMark, 16, 0x1000);
    return cursorResult(f);
}

// u32PlaybackDuration is an amount to add, not a new total: each call raises both the header's
// total at byte 8 and the program's own duration. The removals subtract from the same total.
int PRG_MGR_SetPlaybackDuration(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    int i = findProgram(f, s->u32CurrentProgramNo);
    if (i < 0) {
        SDVIDEO_TRACE("PRG_MGR PRG_ATTR not found, NumPrg:%d u32ProgramNo:%d\n", getByte(f, 38, 2),
                      s->u32CurrentProgramNo);
        return s->u8Error = SDVIDEO_ERR_WRONG;
    }
    putByte(f, 8, 4, getByte(f, 8, 4) + s->u32PlaybackDuration);
    uint32_t at = entryBit(static_cast<uint32_t>(i)) + kEntryDuration;
    put(f, at, 32, get(f, at, 32) + s->u32PlaybackDuration);
    return cursorResult(f);
}

int PRG_MGR_SetTextInfo(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    int i = findProgram(f, s->u32CurrentProgramNo);
    if (i < 0) {
        SDVIDEO_TRACE("PRG_MGR PRG_ATTR not found, NumPrg:%d u32ProgramNo:%d\n", getByte(f, 38, 2),
                      s->u32CurrentProgramNo);
        return s->u8Error = SDVIDEO_ERR_WRONG;
    }
    uint32_t e = entryBit(static_cast<uint32_t>(i));
    put(f, e + kEntryTextA, 16, s->stProgramName.u16TextWordA);
    put(f, e + kEntryTextB, 16, s->stProgramName.u16TextWordB);
    putBuffer(f, e + kEntryName, s->stProgramName.au8Text, SDVIDEO_NAME_LENGTH * 8);
    return cursorResult(f);
}

int PRG_MGR_RemovePRG_ATTR(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    int i = findProgram(f, s->u32CurrentProgramNo);
    if (i < 0) {
        if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
        SDVIDEO_TRACE("Program Number:%d not found\n", s->u32CurrentProgramNo);
        return s->u8Error = SDVIDEO_ERR_NO_PROGRAM;
    }
    uint32_t n = programCount(f);
    // Read before the entry is removed; afterwards index i belongs to the next program or lies
    // past the end.
    uint32_t duration = get(f, entryBit(static_cast<uint32_t>(i)) + kEntryDuration, 32);
    removeBytes(f, PRG_MGR_HEADER_SIZE + static_cast<uint32_t>(i) * PRG_MGR_ENTRY_SIZE, PRG_MGR_ENTRY_SIZE);
    writeLength(f);
    // Bit 64 is byte 8, the duration of all programs together.
    subtractSaturating(f, 8 * 8, duration);
    putByte(f, 38, 2, n - 1);
    SDVIDEO_TRACE("PRG_MGR NumPrg:%d\n", n - 1);
    if (reopenForCreate(f) != SDVIDEO_OK) {
        SDVIDEO_TRACE("PRG_MGR file open fail, RemovePRG_ATTR fail\n");
        return s->u8Error = SDVIDEO_ERR_OPEN;
    }
    return cursorResult(f);
}

int PRG_MGR_RemoveMoInfo(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    int i = findProgram(f, s->u32CurrentProgramNo);
    if (i < 0) {
        if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
        SDVIDEO_TRACE("Program Number:%d not found\n", s->u32CurrentProgramNo);
        return s->u8Error = SDVIDEO_ERR_NO_PROGRAM;
    }
    uint32_t e = entryBit(static_cast<uint32_t>(i));
    // The caller sets u32RemovedMoDuration beforehand. It leaves both totals, and the entry stays
    // listed even when its count reaches 0. The image keeps its size, so the file is not reopened.
    subtractSaturating(f, 8 * 8, s->u32RemovedMoDuration);
    subtractSaturating(f, e + kEntryDuration, s->u32RemovedMoDuration);
    uint32_t mos = get(f, e + kEntryMoCount, 16);
    put(f, e + kEntryMoCount, 16, mos ? mos - 1 : 0);
    SDVIDEO_TRACE("PRG_MGR NumMoInfo:%d\n", mos ? mos - 1 : 0);
    return cursorResult(f);
}

int PRG_MGR_RemovePRG_ATTRAll(SdRecorderData* s) {
    SdMgmtFile* f = s->pPRG_MGR;
    // Leaves just the header. The subtraction cannot wrap, because prgMgrHolds refused any list
    // shorter than the header.
    removeBytes(f, PRG_MGR_HEADER_SIZE, f->u32Size - PRG_MGR_HEADER_SIZE);
    writeLength(f);
    putByte(f, 8, 4, 0);
    putByte(f, 38, 2, 0);
    if (reopenForCreate(f) != SDVIDEO_OK) {
        SDVIDEO_TRACE("PRG_MGR file open fail, PRG_MGR_RemovePRG_ATTRAll fail\n");
        return s->u8Error = SDVIDEO_ERR_OPEN;
    }
    return cursorResult(f);
}

int PRG_MGR_GetRecordedProgramsInfo(SdRecorderData* s, SdVideoProgramsInfo** out) {
    SdMgmtFile* f = s->pPRG_MGR;
    *out = nullptr;
    uint32_t n = programCount(f);
    if (cursorResult(f) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    // An empty list is reported as an error, not as a result with no programs.
    if (n == 0) return s->u8Error = SDVIDEO_ERR_WRONG;
    SdVideoProgramsInfo* list = static_cast<SdVideoProgramsInfo*>(OsDriver_AllocZero(sizeof(SdVideoProgramsInfo)));
    // Sized for every entry, though only the live ones are filled in; the count was checked
    // against the image beforehand. Zeroed memory leaves each pMOList null.
    SdVideoProgramInfo* programs = static_cast<SdVideoProgramInfo*>(OsDriver_AllocZero(n * sizeof(SdVideoProgramInfo)));
    if (!list || !programs) {
        if (list) TansyBase_GetOSDriver()->Free(list);
        if (programs) TansyBase_GetOSDriver()->Free(programs);
        return s->u8Error = SDVIDEO_ERR_MEMORY;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!live(f, i)) continue;
        uint32_t e = entryBit(i);
        programs[k].u32ProgramNo = get(f, e + kEntryNumber, 12);
        programs[k].u16TextWordA = static_cast<uint16_t>(get(f, e + kEntryTextA, 16));
        programs[k].u16TextWordB = static_cast<uint16_t>(get(f, e + kEntryTextB, 16));
        // SDVIDEO_NAME_LENGTH must not exceed the 200 bytes of au8Name.
        getBuffer(f, e + kEntryName, programs[k].au8Name, SDVIDEO_NAME_LENGTH * 8);
        ++k;
    }
    list->u32NumPrg = k;
    list->pProgram = programs;
    // One check covers all the reads above; after a failed one the whole result is freed and *out
    // stays null.
    if (cursorResult(f) != SDVIDEO_OK) {
        TansyBase_GetOSDriver()->Free(programs);
        TansyBase_GetOSDriver()->Free(list);
        return s->u8Error = SDVIDEO_ERR_READ;
    }
    *out = list;
    return SDVIDEO_OK;
}
