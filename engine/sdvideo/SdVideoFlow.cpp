// The recorder's flows over the management files: each step only after the previous one
// succeeded, leaving the files written so far as they are.
#include <string.h>

#include "os/DebugPolicy.h"
#include "os/OSDriver.h"
#include "sdvideo/SdRecorder.h"

// Runs the start, stop and erase steps of recordings and playbacks against the stream file and the
// management files. The functions share SdRecorderData: u32CurrentProgramNo and u32CurrentMOFile
// select the files, and each open management image hangs off its own pointer there until it is
// closed or discarded. For a recording, SDVideo_CheckRecordProgramNo settles the program number
// before SDVideo_StartRecord uses it; SDVideo_StopRecord closes the stream, and
// SDVideo_WriteInformationFile stores the collected indexes. Where two lists change together, the
// PGI is written before PRG_MGR, so that a failed PGI write leaves the program list alone.
#define SD_TRACE(...) DebugPolicy_Trace(QE_SDVIDEO, __FILE__, __LINE__, __VA_ARGS__)

namespace {

// The path made from this goes into acStreamPath, which has 32 bytes; the template takes 27 with
// its terminator.
const char kStreamTemplate[] = "SD_VIDEO/PRG000/MOV000.TOD";

// A file whose open failed is closed without writing.
void discard(SdMgmtFile** place) {
    // The pointer is still null when the open gave no image, hence the test before the flag is
    // cleared.
    if (*place) (*place)->u8Dirty = 0;
    FM_CloseFile(place);
}

// After a failed step the image is left unwritten.
int closePrgMgr(SdRecorderData* s, int code) {
    // The discard has to come before the close, which would otherwise write the half-changed
    // image.
    if (code != SDVIDEO_OK) discard(&s->pPRG_MGR);
    int closed = PRG_MGR_CloseFile(s);
    if (closed != SDVIDEO_OK) SD_TRACE("PRG_MGR close, error:%d\n", closed);
    // The first failure wins; the result of the close counts only when the step before it
    // succeeded.
    return code != SDVIDEO_OK ? code : closed;
}

// Same contract as closePrgMgr: passing SDVIDEO_OK commits the image, and any other code drops it
// and comes back unchanged.
int closePgi(SdRecorderData* s, int code) {
    if (code != SDVIDEO_OK) discard(&s->pPGI);
    int closed = PGI_CloseFile(s);
    if (closed != SDVIDEO_OK) SD_TRACE("PGI close, error:%d\n", closed);
    return code != SDVIDEO_OK ? code : closed;
}

const char kProgramTemplate[] = "SD_VIDEO/PRG000";
const char kPgiTemplate[] = "SD_VIDEO/PRG000/PRG000.PGI";

// Tells presence only; whether the PGI can be read is left to PGI_OpenFile. The program number is
// passed twice because the template carries it in both the directory and the file name.
bool pgiOnCard(uint32_t programNo) {
    char path[40];
    SDVideo_MakePath(path, kPgiTemplate, programNo, programNo);
    return FileExists(path) != 0;
}

// A program number may go to a new recording when nothing of it is on the card, or when its PGI
// lists no MO (an erased program: the list reuses its number, as it reuses erased MO numbers).
bool programFreeOnCard(SdRecorderData* s, uint32_t programNo) {
    char path[40];
    SDVideo_MakePath(path, kProgramTemplate, programNo, 0);
    if (!FileExists(path)) return true;
    // PGI_OpenFile works on the current program, so the number under test is swapped in for the
    // probe. The number and the error are put back afterwards, so a probe that fails leaves no
    // trace in the state.
    uint32_t current = s->u32CurrentProgramNo;
    uint8_t error = s->u8Error;
    s->u32CurrentProgramNo = programNo;
    // The MO count is read only after a successful open. A directory whose PGI is missing or does
    // not open therefore counts as taken, not as erased.
    bool erased = PGI_OpenFile(s, SDMGMT_READ) == SDVIDEO_OK && PGI_NumMoInfo(s) == 0;
    discard(&s->pPGI);
    s->u32CurrentProgramNo = current;
    s->u8Error = error;
    return erased;
}

// The list's new number, or the next one that neither the list nor the card holds: the files of a
// program that the list does not name (a damaged or lost PRG_MGR) are never written into.
int takeNumberFreeOnCard(SdRecorderData* s) {
    // Searches upwards only, from the number PRG_MGR_GetNewProgramNo left. If it starts at 4, with
    // 4 unlisted but holding MOs on the card, 5 listed and 6 absent from both, the result is 6. A
    // start of 0 or above 99 skips the loop and ends in the error below. PRG_MGR must be open, as
    // PRG_MGR_IsListed consults it.
    for (uint32_t p = s->u32CurrentProgramNo; p >= 1 && p <= SDVIDEO_MAX_PROGRAMS; ++p) {
        if (PRG_MGR_IsListed(s, p)) continue;
        if (programFreeOnCard(s, p)) {
            s->u32CurrentProgramNo = p;
            return SDVIDEO_OK;
        }
        SD_TRACE("PRG_MGR program no:%d is on the card, not in the list\n", p);
    }
    SD_TRACE("PRG_MGR Max Program error\n");
    return s->u8Error = SDVIDEO_ERR_MAX_PROGRAM;
}

}  // namespace

int SDVideo_CheckRecordProgramNo(SdRecorderData* s) {
    // A new program may be the first on the card, so the list may be created; adding to an
    // existing program needs a list that already names it.
    int code = PRG_MGR_OpenFile(s, s->u8NewProgram ? SDMGMT_UPDATE_OR_CREATE : SDMGMT_READ);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PRG_MGR open, error:%d\n", code);
        return code;
    }
    if (s->u8NewProgram) {
        code = PRG_MGR_GetNewProgramNo(s);
        if (code == SDVIDEO_OK) code = takeNumberFreeOnCard(s);
        if (code == SDVIDEO_OK) SD_TRACE("PRG_MGR new program no:%d\n", s->u32CurrentProgramNo);
    } else {
        code = PRG_MGR_CheckProgramNoExist(s);
        if (code == SDVIDEO_OK) SD_TRACE("PRG_MGR program no:%d ok\n", s->u32CurrentProgramNo);
    }
    // On success the number stays in u32CurrentProgramNo for SDVideo_StartRecord.
    return closePrgMgr(s, code);
}

int SDVideo_StartRecord(SdRecorderData* s) {
    // Only a new program gets a fresh PGI; otherwise the existing one is updated so that its
    // earlier MOs are kept.
    int code = PGI_OpenFile(s, s->u8NewProgram ? SDMGMT_CREATE : SDMGMT_UPDATE);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PGI open, error:%d\n", code);
        return code;
    }
    code = PGI_SetTKUREIndex(s);
    if (code != SDVIDEO_OK) return closePgi(s, code);
    code = PRG_MGR_OpenFile(s, SDMGMT_UPDATE);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PRG_MGR open, error:%d\n", code);
        discard(&s->pPGI);
        return code;
    }
    code = PRG_MGR_SetPRG_ATTR(s);
    if (code != SDVIDEO_OK) {
        // Neither list has been written yet, so dropping both images leaves them on the card as
        // they were.
        discard(&s->pPGI);
        return closePrgMgr(s, code);
    }
    // The continuity counter has four bits, so the step after 15 wraps to 0.
    s->u8InfoCounter = 15;  // the first sequence says 0
    SDVideo_MakePath(s->acStreamPath, kStreamTemplate, s->u32CurrentProgramNo, s->u32CurrentMOFile);
    SdFile* f = &s->stStreamFile;
    memset(f, 0, sizeof *f);
    // Points into the state, not at a local copy, so the path outlives this function along with
    // the SdFile.
    f->pPath = s->acStreamPath;
    f->u8Mode = SDFILE_CREATE;
    // The stream is made before the lists name it: one that cannot be made (a link in its place)
    // leaves both lists as they were.
    if (!FileOpen(f)) {
        SD_TRACE("file open fail, %s mode:%d\n", s->acStreamPath, SDFILE_CREATE);
        discard(&s->pPGI);
        discard(&s->pPRG_MGR);
        return s->u8Error = SDVIDEO_ERR_OPEN;
    }
    // A failed PGI write drops the PRG_MGR image. If the PRG_MGR write is the one that fails, the
    // PGI is already on the card.
    code = closePgi(s, SDVIDEO_OK);
    if (code == SDVIDEO_OK) {
        code = closePrgMgr(s, SDVIDEO_OK);
    } else {
        discard(&s->pPRG_MGR);
    }
    if (code != SDVIDEO_OK) {
        FileClose(f);
        return code;
    }
    s->u32StreamFileSize = 0;
    return SDVIDEO_OK;
}

int SDVideo_StopRecord(SdRecorderData* s) {
    // Without an open stream nothing else is touched, the buffer included.
    if (!s->stStreamFile.pHandle) return s->u8Error = SDVIDEO_ERR_WRONG;
    FileClose(&s->stStreamFile);
    if (s->pBuffer) TansyBase_GetOSDriver()->Free(s->pBuffer);
    s->pBuffer = nullptr;
    // Cleared together with the pointer, so that the sizes never describe a freed buffer. The
    // I-frame and section indexes are left alone, because SDVideo_WriteInformationFile still needs
    // them.
    s->u32BufferAllocated = s->u32BufferUsed = 0;
    return SDVIDEO_OK;
}

// Writes MOI, MAI, PGI, MGR_DATA and PRG_MGR in that order and returns at the first failure. The
// indexes, extension data and name flag are released only after all five succeed, so after a
// failure they are still held in the state.
int SDVideo_WriteInformationFile(SdRecorderData* s) {
    int code = MOI_OpenFile(s, SDMGMT_CREATE);
    SD_TRACE("MOI open, error:%d\n", code);
    if (code != SDVIDEO_OK) return code;
    code = MOI_SetPlaybackDuration(s);
    if (code == SDVIDEO_OK) code = MOI_SetPacketSeqPacketNum(s);
    if (code == SDVIDEO_OK) code = MOI_SetCreationTime(s);
    if (code == SDVIDEO_OK) code = MOI_SetStartEndPTM(s);
    if (code == SDVIDEO_OK) code = MOI_SetTSEInfo(s);
    int closed = MOI_CloseFile(s);
    SD_TRACE("MOI close, error:%d\n", closed);
    if (code == SDVIDEO_OK) code = closed;
    if (code != SDVIDEO_OK) return code;

    code = MAI_OpenFile(s, SDMGMT_CREATE);
    SD_TRACE("MAI open, error:%d\n", code);
    if (code != SDVIDEO_OK) return code;
    code = MAI_SetSecInfo(s);
    closed = MAI_CloseFile(s);
    SD_TRACE("MAI close, error:%d\n", closed);
    if (code == SDVIDEO_OK) code = closed;
    if (code != SDVIDEO_OK) return code;

    code = PGI_OpenFile(s, SDMGMT_UPDATE);
    SD_TRACE("PGI open, error:%d\n", code);
    if (code != SDVIDEO_OK) return code;
    code = PGI_SetMoDuration(s);
    if (code == SDVIDEO_OK && s->u32ExtDataNum > 0) code = PGI_SetExtData(s);
    // The PGI also describes the program's other MOs, so a half-changed image must not replace it.
    if (code != SDVIDEO_OK) discard(&s->pPGI);
    closed = PGI_CloseFile(s);
    SD_TRACE("PGI close, error:%d\n", closed);
    if (code == SDVIDEO_OK) code = closed;
    if (code != SDVIDEO_OK) return code;

    // Nothing is set between this open and the close; the mode lets the file be created where the
    // card has none.
    code = MGR_DATA_OpenFile(s, SDMGMT_UPDATE_OR_CREATE);
    SD_TRACE("MGR_DATA open, error:%d\n", code);
    if (code != SDVIDEO_OK) return code;
    code = MGR_DATA_CloseFile(s);
    SD_TRACE("MGR_DATA close, error:%d\n", code);
    if (code != SDVIDEO_OK) return code;

    code = PRG_MGR_OpenFile(s, SDMGMT_UPDATE);
    SD_TRACE("PRG_MGR open, error:%d\n", code);
    if (code != SDVIDEO_OK) return code;
    // Adding an MO without a name keeps the name the program has.
    if (s->u8NameSet) code = PRG_MGR_SetTextInfo(s);
    if (code == SDVIDEO_OK) code = PRG_MGR_SetPlaybackDuration(s);
    if (code != SDVIDEO_OK) discard(&s->pPRG_MGR);
    closed = PRG_MGR_CloseFile(s);
    SD_TRACE("PRG_MGR close, error:%d\n", closed);
    if (code == SDVIDEO_OK) code = closed;
    if (code != SDVIDEO_OK) return code;

    // The next recording must not inherit this one's extension data or name flag.
    s->u32ExtDataNum = 0;
    s->u8NameSet = 0;
    SdRecorder_FreeTSETables(s);
    if (s->pSecEntry) TansyBase_GetOSDriver()->Free(s->pSecEntry);
    s->pSecEntry = nullptr;
    s->u32SecEntryNum = s->u32SecEntryAllocated = 0;
    return SDVIDEO_OK;
}

int SDVideo_GetTKUREIndex(SdRecorderData* s) {
    int code = PGI_OpenFile(s, SDMGMT_READ);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PGI_OpenFile, error:%d\n", code);
        return code;
    }
    code = PGI_GetTKUREIndex(s);
    int closed = PGI_CloseFile(s);
    if (closed != SDVIDEO_OK) SD_TRACE("PGI_CloseFile, error:%d\n", closed);
    // The close runs even when the lookup failed, and the lookup's error takes precedence.
    return code != SDVIDEO_OK ? code : closed;
}

// The program and MO numbers must already be set in the state. The duration, packet count and
// sequence count pointers of the request are written unconditionally and must be valid; the
// I-frame table and its count are optional, but work only as a pair.
int SDVideo_StartPlayback(SdRecorderData* s, SdVideoRequest* r) {
    int code = MOI_OpenFile(s, SDMGMT_READ);
    if (code != SDVIDEO_OK) {
        SD_TRACE("MOI open, error:%d\n", code);
        return code;
    }
    code = MOI_GetPlaybackDuration(s);
    // N has to be read before the I-frame table, since it is the divisor that turns a TPI into a
    // sequence index.
    if (code == SDVIDEO_OK) code = MOI_GetPacketSeqPacketNum(s);
    if (code == SDVIDEO_OK && r->pIframeTable && r->pIframeNum) {
        code = MOI_GetTSEInfo(s);
        if (code == SDVIDEO_OK) {
            uint32_t room = *r->pIframeNum, stored = 0;
            SD_TRACE("******************* MOI I_Frame Table ************************\n");
            SD_TRACE("NumTseTbl5 %d\n", s->u32TSENum);
            for (uint32_t i = 0; i < s->u32TSENum; ++i) {
                const SdVideoTseTable* t = &s->pTSETable[i];
                // Entries beyond the caller's room are dropped: with room for 100 and 250 stored,
                // the first 100 are returned.
                for (uint32_t k = 0; k < t->TseInfoNum && stored < room; ++k) {
                    const SdVideoTseInfo* e = &t->pTseInfo[k];
                    SdVideoIframeInfo* out = &r->pIframeTable[stored++];
                    // The stored TPI counts units: its sequence is TPI / N of this recording.
                    out->u32SeqIndex = e->u32TPI / s->u32PacketSeqPacketNum;
                    out->u32IframeTime = e->u32IframeTime;
                    // The PTS word counts 512 ticks of the 90 kHz clock, so 1000 becomes 512000 /
                    // 90 = 5688 ms. The product is taken in 64 bits because it exceeds 32 bits
                    // from a word of 8388608 on.
                    out->u32Pts = static_cast<uint32_t>(static_cast<uint64_t>(e->u32PTS) * 512 / 90);
                    SD_TRACE("%d \t %d \t %d\n", out->u32SeqIndex, out->u32IframeTime, out->u32Pts);
                }
            }
            *r->pIframeNum = stored;
        }
    }
    int closed = MOI_CloseFile(s);
    if (code == SDVIDEO_OK) code = closed;
    if (code != SDVIDEO_OK) {
        // After a success the tables stay loaded until SDVideo_StopPlayback frees them.
        SdRecorder_FreeTSETables(s);
        return s->u8Error = static_cast<uint8_t>(code);
    }
    SDVideo_MakePath(s->acStreamPath, kStreamTemplate, s->u32CurrentProgramNo, s->u32CurrentMOFile);
    SdFile* f = &s->stStreamFile;
    memset(f, 0, sizeof *f);
    f->pPath = s->acStreamPath;
    f->u8Mode = SDFILE_READ;
    if (!FileOpen(f)) {
        // An error recorded in the SdFile is reported as an empty recording, a failure without one
        // as a plain open error.
        bool empty = f->u8Error != 0;
        SD_TRACE("file open fail, %s mode:%d\n", s->acStreamPath, SDFILE_READ);
        SdRecorder_FreeTSETables(s);
        return s->u8Error = empty ? SDVIDEO_ERR_EMPTY : SDVIDEO_ERR_OPEN;
    }
    // The sequence count is rounded down: with N = 8 a sequence is 1536 bytes, so 16000 bytes give
    // 10 sequences and the last 640 bytes are not counted. The packet count reported for that N is
    // 7.
    s->u32StreamFileSize = FileSize(f);
    *r->pPlaybackDuration = s->u32PlaybackDuration;
    *r->pPacketNumInOnePacketSequence = s->u32PacketSeqPacketNum - 1;
    *r->pReadPacketSequenceNum = s->u32StreamFileSize / (s->u32PacketSeqPacketNum * SDVIDEO_UNIT_SIZE);
    return SDVIDEO_OK;
}

int SDVideo_StopPlayback(SdRecorderData* s) {
    FileClose(&s->stStreamFile);
    if (s->pBuffer) TansyBase_GetOSDriver()->Free(s->pBuffer);
    s->pBuffer = nullptr;
    s->u32BufferAllocated = s->u32BufferUsed = 0;
    SdRecorder_FreeTSETables(s);
    return SDVIDEO_OK;
}

int SDVideo_StartErase(SdRecorderData* s) {
    // Both lists are read and checked before either is written: a failed erase changes nothing.
    int code = PGI_OpenFile(s, SDMGMT_UPDATE);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PGI_OpenFile, error:%d\n", code);
        return code;
    }
    code = PRG_MGR_OpenFile(s, SDMGMT_UPDATE);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PRG_MGR open, error:%d\n", code);
        discard(&s->pPGI);
        return code;
    }
    code = PGI_GetTKUREIndex(s);
    if (code == SDVIDEO_OK) code = PRG_MGR_CheckProgramNoExist(s);
    // Also leaves the duration of the removed MO in the state, which PRG_MGR_RemoveMoInfo needs
    // later.
    if (code == SDVIDEO_OK) code = PGI_RemoveMoInfo(s);
    if (code != SDVIDEO_OK) {
        discard(&s->pPGI);
        discard(&s->pPRG_MGR);
        return code;
    }
    // Must be read before closePgi, which gives up the image.
    uint32_t left = PGI_NumMoInfo(s);
    code = closePgi(s, SDVIDEO_OK);
    if (code != SDVIDEO_OK) {
        discard(&s->pPRG_MGR);
        return code;
    }
    // Removing one of three MOs leaves 2 and only adjusts the program's entry; removing the last
    // leaves 0 and takes the entry out of the list.
    code = left == 0 ? PRG_MGR_RemovePRG_ATTR(s) : PRG_MGR_RemoveMoInfo(s);
    return closePrgMgr(s, code);
}

// The list may be created here, so a card that has lost it can still be erased. The loop
// overwrites u32CurrentProgramNo, which afterwards holds the last program visited.
int SDVideo_StartEraseAll(SdRecorderData* s) {
    // The program list first, then every PGI on the card is read before any is emptied: one that
    // is there but does not open (damaged, a link) refuses the erase and the card stays as it was.
    int code = PRG_MGR_OpenFile(s, SDMGMT_UPDATE_OR_CREATE);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PRG_MGR open, error:%d\n", code);
        return code;
    }
    // Pass 0 only proves that each PGI opens; pass 1 empties them. A failure in pass 1 leaves the
    // programs before it already emptied, with PRG_MGR unwritten.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t p = 1; p <= SDVIDEO_MAX_PROGRAMS; ++p) {
            if (!pgiOnCard(p)) continue;
            s->u32CurrentProgramNo = p;
            code = PGI_OpenFile(s, SDMGMT_UPDATE);
            if (code != SDVIDEO_OK) {
                SD_TRACE("PGI open %d, error:%d\n", p, code);
                discard(&s->pPRG_MGR);
                return code;
            }
            if (pass == 0) {
                discard(&s->pPGI);
                continue;
            }
            // The argument is evaluated first, so closePgi writes the emptied image, or drops it
            // if the removal failed.
            code = closePgi(s, PGI_RemoveMoInfoAll(s));
            if (code != SDVIDEO_OK) {
                discard(&s->pPRG_MGR);
                return code;
            }
        }
    }
    s->u8Error = 0;
    // Reached only once each PGI found has been emptied, so the list does not lose programs that
    // still have MOs in a PGI.
    code = PRG_MGR_RemovePRG_ATTRAll(s);
    return closePrgMgr(s, code);
}
