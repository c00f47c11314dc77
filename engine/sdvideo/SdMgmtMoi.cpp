// MOI (one per MO: times, packet-sequence length and the I-frame tables) and MAI (its
// section table).
#include <string.h>

#include "os/OSDriver.h"
#include "sdvideo/SdMgmtFile.h"
#include "sdvideo/SdMgmtImage.h"
#include "sdvideo/SdRecorderData.h"

using namespace sdmgmt;

namespace {

// SDVideo_MakePath builds the real path from this pattern with the current program and MO numbers.
// The pattern is 26 characters long, so path[40] in openWith leaves room for it and its end.
const char kMoiTemplate[] = "SD_VIDEO/PRG000/MOV000.MOI";
const char kMaiTemplate[] = "SD_VIDEO/PRG000/MOV000.MAI";

// The image starts zeroed, so the table count in bytes 190-191 is 0 and a new file describes no
// tables until MOI_SetTSEInfo runs.
int buildMoi(SdMgmtFile* f, void*) {
    int r = create(f, MOI_HEADER_SIZE, "V6");
    if (r != SDVIDEO_OK) return r;
    putByte(f, 34, 2, 0x1000);
    putByte(f, 127, 1, 5);
    putByte(f, 130, 2, 1);
    putByte(f, 147, 1, 0x40);
    return SDVIDEO_OK;
}

// The zeroed header gives an entry count of 0 in bytes 14-15, from which MAI_SetSecInfo starts
// appending.
int buildMai(SdMgmtFile* f, void*) { return create(f, MAI_HEADER_SIZE, "V8"); }

// The TSE entry's packet position as a unit index: information units counted in.
uint32_t unitIndex(uint32_t tpi, uint32_t n) { return n >= 2 ? tpi + 1 + tpi / (n - 1) : tpi + 1; }

// The path comes from the program and MO numbers in the state, so both must be set before the
// open. A failure is returned and also kept in s->u8Error.
int openWith(SdRecorderData* s, SdMgmtFile** place, const char* tmpl, uint32_t maxSize, uint32_t header,
             uint8_t mode, int (*build)(SdMgmtFile*, void*)) {
    char path[40];
    SDVideo_MakePath(path, tmpl, s->u32CurrentProgramNo, s->u32CurrentMOFile);
    int r = openKind(place, path, 0, maxSize, mode, build, nullptr);
    // An image shorter than its header is refused here because the field methods use fixed
    // offsets, and MOI_GetTSEInfo subtracts MOI_HEADER_SIZE from the unsigned size, which would
    // wrap. The image is marked unchanged before it is closed.
    if (r == SDVIDEO_OK && (*place)->u32Size < header) {
        SDVIDEO_TRACE("file read fail: %s\n", path);
        (*place)->u8Dirty = 0;
        FM_CloseFile(place);
        r = SDVIDEO_ERR_READ;
    }
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

int closeWithLength(SdRecorderData* s, SdMgmtFile** place) {
    // MOI_SetTSEInfo and MAI_SetSecInfo resize the image without calling writeLength, so the
    // length in bytes 2-5 is brought up to date here, before the close. An unchanged image is left
    // as it was read.
    if (*place && (*place)->u8Dirty) writeLength(*place);
    int r = FM_CloseFile(place);
    if (r != SDVIDEO_OK) s->u8Error = static_cast<uint8_t>(r);
    return r;
}

}  // namespace

int MOI_OpenFile(SdRecorderData* s, uint8_t mode) {
    return openWith(s, &s->pMOI, kMoiTemplate, MOI_MAX_SIZE, MOI_HEADER_SIZE, mode, buildMoi);
}

int MOI_CloseFile(SdRecorderData* s) { return closeWithLength(s, &s->pMOI); }

int MOI_SetPlaybackDuration(SdRecorderData* s) {
    putByte(s->pMOI, 14, 4, s->u32PlaybackDuration);
    // The cursor remembers a refused access, so this result also covers earlier accesses to the
    // same open image, and a refused write is reported as SDVIDEO_ERR_READ.
    return cursorResult(s->pMOI);
}

int MOI_GetPlaybackDuration(SdRecorderData* s) {
    s->u32PlaybackDuration = getByte(s->pMOI, 14, 4);
    SDVIDEO_TRACE("u32PlaybackDuration:%d\n", s->u32PlaybackDuration);
    return cursorResult(s->pMOI);
}

int MOI_SetPacketSeqPacketNum(SdRecorderData* s) {
    // The count includes the information unit. SdRecorder_WriteRecord accepts at most 0xFFFE
    // packets, so with the unit added it still fits these two bytes.
    putByte(s->pMOI, 128, 2, s->u32PacketSeqPacketNum);
    return cursorResult(s->pMOI);
}

int MOI_GetPacketSeqPacketNum(SdRecorderData* s) {
    // The value reaches the state before it is checked. After an error the state holds the refused
    // number, so a caller must stop on the result instead of using it.
    s->u32PacketSeqPacketNum = getByte(s->pMOI, 128, 2);
    SDVIDEO_TRACE("u32PacketSeqPacketNum:%d\n", s->u32PacketSeqPacketNum);
    if (cursorResult(s->pMOI) != SDVIDEO_OK) return s->u8Error = SDVIDEO_ERR_READ;
    // A sequence is an information unit and at least one packet; readers divide by N - 1.
    if (s->u32PacketSeqPacketNum < 2) return s->u8Error = SDVIDEO_ERR_WRONG;
    return SDVIDEO_OK;
}

int MOI_SetCreationTime(SdRecorderData* s) {
    // Positions are in bits: eight bytes from byte 6 to 13, ending right before the playback
    // duration at byte 14.
    putBuffer(s->pMOI, 6 * 8, s->au8CreationTime, 64);
    return cursorResult(s->pMOI);
}

int MOI_GetCreationTime(SdRecorderData* s) {
    getBuffer(s->pMOI, 6 * 8, s->au8CreationTime, 64);
    return cursorResult(s->pMOI);
}

int MOI_SetStartEndPTM(SdRecorderData* s) {
    // Each field has three bytes, so just the low 24 bits are kept: 0x1234567 is stored as
    // 0x234567.
    putByte(s->pMOI, 156, 3, s->u32StartPTM & 0xFFFFFF);
    putByte(s->pMOI, 160, 3, s->u32EndPTM & 0xFFFFFF);
    return cursorResult(s->pMOI);
}

// Replaces the whole table area with the tables gathered in the state. When there are none, one
// table without entries is written from a local fallback, and the state itself is not changed.
int MOI_SetTSEInfo(SdRecorderData* s) {
    SdMgmtFile* f = s->pMOI;
    SdVideoTseTable fallback;
    memset(&fallback, 0, sizeof fallback);
    const SdVideoTseTable* tables = s->pTSETable;
    uint32_t count = s->u32TSENum;
    if (count == 0 || !tables) {
        SdRecorder_FillServicePids(&fallback);
        tables = &fallback;
        count = 1;
    }
    // The size is summed in 64 bits and checked before the resize, so refused tables leave the
    // image untouched. Two tables with 3 and 0 entries need 192 + 28 + 36 + 28 = 284 bytes.
    uint64_t size = MOI_HEADER_SIZE;
    for (uint32_t i = 0; i < count; ++i) size += MOI_TSE_TABLE_SIZE + MOI_TSE_ENTRY_SIZE * tables[i].TseInfoNum;
    if (size > MOI_MAX_SIZE || count > 0xFFFF) return s->u8Error = SDVIDEO_ERR_PARAM;
    int r = resize(f, static_cast<uint32_t>(size));
    if (r != SDVIDEO_OK) return s->u8Error = static_cast<uint8_t>(r);
    putByte(f, 190, 2, count);
    uint32_t at = MOI_HEADER_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        const SdVideoTseTable* t = &tables[i];
        putByte(f, at, 4, t->u32FirstPacketIndex);
        putByte(f, at + 4, 2, t->u16VideoPID);
        putByte(f, at + 6, 2, t->u16AudioPID);
        putByte(f, at + 8, 2, 0xFFFF);
        putByte(f, at + 10, 2, 0xFFFF);
        putByte(f, at + 12, 2, t->u16PmtPID);
        putByte(f, at + 14, 2, 0x001F);
        putByte(f, at + 16, 2, t->u16CaptionPID);
        putByte(f, at + 26, 2, t->TseInfoNum);
        at += MOI_TSE_TABLE_SIZE;
        for (uint32_t k = 0; k < t->TseInfoNum; ++k) {
            const SdVideoTseInfo* e = &t->pTseInfo[k];
            // The five fields take 3 + 12 + 25 + 24 + 32 = 96 bits, exactly MOI_TSE_ENTRY_SIZE.
            // They cross byte borders, hence bit positions instead of putByte.
            put(f, at * 8, 3, 0);
            put(f, at * 8 + 3, 12, e->u16PacketIndex);
            // The packet index becomes a position in units on the card. With N = 8, packet 7 is
            // the first of the second sequence: 7 + 1 + 7 / 7 = 9, past information units 0 and 8.
            // While N is below 2 the division is skipped.
            put(f, at * 8 + 15, 25, unitIndex(e->u32TPI, s->u32PacketSeqPacketNum));
            put(f, at * 8 + 40, 24, e->u32PTS);
            put(f, at * 8 + 64, 32, e->u32IframeTime);
            at += MOI_TSE_ENTRY_SIZE;
        }
    }
    return cursorResult(f);
}

// Rebuilds the tables in the state from the image. The old ones are freed first, so after any
// error the state holds no tables.
int MOI_GetTSEInfo(SdRecorderData* s) {
    SdMgmtFile* f = s->pMOI;
    SdRecorder_FreeTSETables(s);
    uint32_t count = getByte(f, 190, 2);
    SDVIDEO_TRACE("MOI GetTSEInfo / u32TSENum %d\n", count);
    // The count is from the card, so the table headers alone must fit the image before memory is
    // allocated for them.
    if (cursorResult(f) != SDVIDEO_OK || static_cast<uint64_t>(count) * MOI_TSE_TABLE_SIZE > f->u32Size - MOI_HEADER_SIZE)
        return s->u8Error = SDVIDEO_ERR_READ;
    if (count == 0) return SDVIDEO_OK;
    SdVideoTseTable* tables = static_cast<SdVideoTseTable*>(OsDriver_AllocZero(count * sizeof(SdVideoTseTable)));
    if (!tables) return s->u8Error = SDVIDEO_ERR_MEMORY;
    // The zeroed array goes into the state before it is filled, so SdRecorder_FreeTSETables can
    // clean up from any later failure: tables not reached yet have a null entry pointer.
    s->pTSETable = tables;
    s->u32TSENum = count;
    uint32_t at = MOI_HEADER_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        SdVideoTseTable* t = &tables[i];
        // The entries of earlier tables may have used up the room that the first check counted.
        // The position never passes the end, so the subtraction cannot wrap.
        if (f->u32Size - at < MOI_TSE_TABLE_SIZE) {
            SdRecorder_FreeTSETables(s);
            return s->u8Error = SDVIDEO_ERR_READ;
        }
        t->u32FirstPacketIndex = getByte(f, at, 4);
        t->u16VideoPID = static_cast<uint16_t>(getByte(f, at + 4, 2));
        t->u16AudioPID = static_cast<uint16_t>(getByte(f, at + 6, 2));
        t->u16Reserved1 = t->u16Reserved2 = 0xFFFF;
        t->u16PmtPID = static_cast<uint16_t>(getByte(f, at + 12, 2));
        t->u16Reserved3 = 0x001F;
        t->u16CaptionPID = static_cast<uint16_t>(getByte(f, at + 16, 2));
        uint32_t n = getByte(f, at + 26, 2);
        at += MOI_TSE_TABLE_SIZE;
        SDVIDEO_TRACE("MOI GetTSEInfo / VPID 0x%x, A1PID 0x%x, CAPTIONPID 0x%x\n", t->u16VideoPID, t->u16AudioPID,
                      t->u16CaptionPID);
        SDVIDEO_TRACE("MOI GetTSEInfo / pTSETable[i].TseInfoNum %d\n", n);
        if (static_cast<uint64_t>(n) * MOI_TSE_ENTRY_SIZE > f->u32Size - at) {
            SdRecorder_FreeTSETables(s);
            return s->u8Error = SDVIDEO_ERR_READ;
        }
        if (n == 0) continue;
        t->pTseInfo = static_cast<SdVideoTseInfo*>(OsDriver_AllocZero(n * sizeof(SdVideoTseInfo)));
        if (!t->pTseInfo) {
            SdRecorder_FreeTSETables(s);
            return s->u8Error = SDVIDEO_ERR_MEMORY;
        }
        // The count is set once the entry array exists, so a table never claims entries it has no
        // memory for.
        t->TseInfoNum = static_cast<uint16_t>(n);
        SDVIDEO_TRACE("******************* MOI TSE_INFO5 ************************\n");
        SDVIDEO_TRACE("Packet# \t TPI \t PTS \t Offset \n");
        for (uint32_t k = 0; k < n; ++k) {
            SdVideoTseInfo* e = &t->pTseInfo[k];
            e->u16PacketIndex = static_cast<uint16_t>(get(f, at * 8 + 3, 12));
            // This is the stored unit index. It is not turned back into the packet index that
            // MOI_SetTSEInfo started from.
            e->u32TPI = get(f, at * 8 + 15, 25);
            e->u32PTS = get(f, at * 8 + 40, 24);
            e->u32IframeTime = get(f, at * 8 + 64, 32);
            SDVIDEO_TRACE("%d      \t %d  \t %d  \t %d\n", e->u16PacketIndex, e->u32TPI, e->u32PTS, e->u32IframeTime);
            at += MOI_TSE_ENTRY_SIZE;
        }
    }
    if (cursorResult(f) != SDVIDEO_OK) {
        SdRecorder_FreeTSETables(s);
        return s->u8Error = SDVIDEO_ERR_READ;
    }
    return SDVIDEO_OK;
}

int MAI_OpenFile(SdRecorderData* s, uint8_t mode) {
    return openWith(s, &s->pMAI, kMaiTemplate, MAI_MAX_SIZE, MAI_HEADER_SIZE, mode, buildMai);
}

int MAI_CloseFile(SdRecorderData* s) { return closeWithLength(s, &s->pMAI); }

// Appends the gathered sections behind those already in the image. With no sections the size stays
// the same and the old count is written back.
int MAI_SetSecInfo(SdRecorderData* s) {
    SdMgmtFile* f = s->pMAI;
    uint32_t count = s->u32SecEntryNum > 0xFFFF ? 0xFFFF : s->u32SecEntryNum;
    int r = resize(f, f->u32Size + count * MAI_ENTRY_SIZE);
    if (r != SDVIDEO_OK) return s->u8Error = static_cast<uint8_t>(r);
    uint32_t first = getByte(f, 14, 2);
    // Tests the stored count against the grown image. With 2 entries in a 40-byte file and 3 new
    // ones, 16 + 5 * 12 = 76 fits; a stored count of 5 in that file would need 112 and is refused.
    if (MAI_HEADER_SIZE + (first + count) * MAI_ENTRY_SIZE > f->u32Size) return s->u8Error = SDVIDEO_ERR_READ;
    putByte(f, 14, 2, first + count);
    uint32_t at = MAI_HEADER_SIZE + first * MAI_ENTRY_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        const SdVideoSecEntry* e = &s->pSecEntry[i];
        // The fields take 7 + 25 + 16 + 24 + 24 = 96 bits, one MAI_ENTRY_SIZE.
        put(f, at * 8, 7, e->u8Kind);
        put(f, at * 8 + 7, 25, e->u32PacketIndex);
        put(f, at * 8 + 32, 16, 0);
        put(f, at * 8 + 48, 24, e->u32StartTimeWord);
        put(f, at * 8 + 72, 24, e->u32Duration);
        at += MAI_ENTRY_SIZE;
    }
    return cursorResult(f);
}
