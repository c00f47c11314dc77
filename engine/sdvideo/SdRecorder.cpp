/*
 * Runs one recording, playback or erase at a time on a single global state guarded by a module
 * lock. A caller starts an operation, moves stream data through it and stops it; SDVideo_
 * functions do the start and stop work, while packets are packed and unpacked here. On the card a
 * packet sequence is one information unit followed by N - 1 packet units, and a recording's first
 * write fixes N. Index entries gather in the state during the recording and go to
 * SDVideo_WriteInformationFile at the stop. Public calls that use the state take the lock
 * themselves, so code already holding it uses the inner helpers instead.
 */
#include "sdvideo/SdRecorder.h"

#include <string.h>

#include "base/TansyBase.h"
#include "event/EventHandler.h"
#include "mediadata/VideoControl.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"

#define SD_TRACE(...) DebugPolicy_Trace(QE_SDVIDEO, __FILE__, __LINE__, __VA_ARGS__)

// Null until SdRecorder_Init succeeds and again after SdRecorder_DeInit, which clears it with the
// lock held.
SdRecorderData* g_pSdRecorderData = nullptr;
OSLock g_pSdRecorderMutex = nullptr;

namespace {

// TseInfoNum and its field in the MOI are 16 bits wide.
const uint32_t kMaxTseEntriesPerTable = 0xFFFF;
// The MAI stores its entry count in two bytes.
const uint32_t kMaxSecEntries = 0xFFFF;

OSDriver* os() { return TansyBase_GetOSDriver(); }

// The module lock for one call; no state means no lock to take.
class ModuleLock {
public:
    ModuleLock() : held_(false) {
        if (!g_pSdRecorderData || !g_pSdRecorderMutex) return;
        os()->AcquireLock(g_pSdRecorderMutex);
        // Remembers that the lock was taken, so the destructor releases it even if the global
        // state has changed meanwhile.
        held_ = true;
    }
    ~ModuleLock() {
        if (held_) os()->ReleaseLock(g_pSdRecorderMutex);
    }
    // The state, or null when the module is not initialised (traced).
    SdRecorderData* state() const {
        // The pointer is tested again under the lock, because SdRecorder_DeInit may have cleared
        // it while this call was waiting.
        if (held_ && g_pSdRecorderData) return g_pSdRecorderData;
        SD_TRACE("SdRecorder is not ready: SdRecorder_Init has not run\n");
        return nullptr;
    }

private:
    bool held_;
};

// Stores a result in the state, the request or both; a null pointer leaves that side alone. Calls
// refused because another operation is running pass a null state, so that operation's own error is
// kept.
int finish(SdRecorderData* s, SdVideoRequest* r, int code) {
    if (s) s->u8Error = static_cast<uint8_t>(code);
    if (r) r->u8Result = static_cast<uint8_t>(code);
    return code;
}

bool isPlayback(uint8_t op) { return op == SDVIDEO_OP_PLAYBACK || op == SDVIDEO_OP_PLAYBACK2; }

// Includes the information unit. It is 0 while N is not fixed, so it may be used as a divisor only
// once a recording has written or a playback has started.
uint32_t sequenceBytes(const SdRecorderData* s) { return s->u32PacketSeqPacketNum * SDVIDEO_UNIT_SIZE; }

void freeBuffer(SdRecorderData* s) {
    if (s->pBuffer) os()->Free(s->pBuffer);
    s->pBuffer = nullptr;
    s->u32BufferAllocated = s->u32BufferUsed = 0;
}

// A buffer of at least size bytes; reallocated only when the size changes.
bool ensureBuffer(SdRecorderData* s, uint32_t size) {
    // The match is exact: a smaller request also reallocates, and the old contents are lost. A
    // failed allocation leaves no buffer at all.
    if (s->pBuffer && s->u32BufferAllocated == size) return true;
    freeBuffer(s);
    s->pBuffer = static_cast<uint8_t*>(os()->Malloc(size ? size : 1));
    if (!s->pBuffer) return false;
    s->u32BufferAllocated = size;
    return true;
}

void freeSections(SdRecorderData* s) {
    if (s->pSecEntry) os()->Free(s->pSecEntry);
    s->pSecEntry = nullptr;
    s->u32SecEntryNum = s->u32SecEntryAllocated = 0;
}

// Extension data and the name may be given before the start: they stay.
void clearRecordingIndex(SdRecorderData* s) {
    // SdRecorder_FreeTSETables also resets the table and entry totals, so the size limit in
    // SdRecorder_insertTSEInfo starts afresh.
    SdRecorder_FreeTSETables(s);
    freeSections(s);
    s->u32LastTPI = 0;
}

// Grows an array of count elements of size bytes to hold one more; false when out of memory.
bool growFor(void** array, uint32_t* allocated, uint32_t count, uint32_t size) {
    // Room grows 16, 32, 64 and so on. With 16 elements held and room for 16, the next call moves
    // them into a zeroed block of 32. If that fails, the old array and its room stay valid.
    if (count < *allocated) return true;
    uint32_t room = *allocated ? *allocated * 2 : 16;
    void* bigger = OsDriver_AllocZero(room * size);
    if (!bigger) return false;
    if (*array) {
        OsDriver_Copy(bigger, *array, count * size);
        os()->Free(*array);
    }
    *array = bigger;
    *allocated = room;
    return true;
}

// The new table begins at the last TPI reported, so SdRecorder_SetLastTPI has to come before the
// table is added.
bool appendTable(SdRecorderData* s) {
    void* tables = s->pTSETable;
    // The MOI holds the table count in two bytes. growFor works on a local pointer, which must be
    // stored back afterwards because the array may have moved.
    if (s->u32TSENum >= 0xFFFF || !growFor(&tables, &s->u32TSEAllocated, s->u32TSENum, sizeof(SdVideoTseTable)))
        return false;
    s->pTSETable = static_cast<SdVideoTseTable*>(tables);
    SdVideoTseTable* t = &s->pTSETable[s->u32TSENum++];
    memset(t, 0, sizeof *t);
    t->u32FirstPacketIndex = s->u32LastTPI;
    SdRecorder_FillServicePids(t);
    return true;
}

// Expects the module lock to be held. When the list is full or memory runs out, the entry is
// dropped with a trace and the recording goes on.
void insertSection(SdRecorderData* s, uint32_t kind, uint32_t packetIndex, uint32_t word, uint32_t duration) {
    void* entries = s->pSecEntry;
    if (s->u32SecEntryNum >= kMaxSecEntries ||
        !growFor(&entries, &s->u32SecEntryAllocated, s->u32SecEntryNum, sizeof(SdVideoSecEntry))) {
        SD_TRACE("section entry dropped: %d entries\n", s->u32SecEntryNum);
        return;
    }
    s->pSecEntry = static_cast<SdVideoSecEntry*>(entries);
    SdVideoSecEntry* e = &s->pSecEntry[s->u32SecEntryNum++];
    e->u8Kind = static_cast<uint8_t>(kind);
    e->u32PacketIndex = packetIndex;
    e->u32StartTimeWord = word;
    e->u32Duration = duration;
}

// The unit is laid out like a packet unit, with its packet starting at byte 4. The counter takes
// the low four bits of byte 7, so counter 5 gives 0x15.
void fillInformationUnit(uint8_t* unit, uint8_t counter) {
    memset(unit, 0, SDVIDEO_UNIT_SIZE);
    unit[4] = 0x47;
    unit[5] = 0x00;
    unit[6] = 0x1F;
    unit[7] = static_cast<uint8_t>(0x10 | (counter & 0x0F));
    unit[9] = 0x80;
    unit[10] = 0x30;
    unit[11] = 0xB4;
    unit[96] = 0x08;
    unit[97] = 0x00;
    unit[98] = 0x1F;
    unit[159] = 0x39;
}

// Copies the packets out of bytes of stream data (whole sequences, then what a partial last
// sequence holds) and zero-fills the rest of out. Returns the packets copied.
uint32_t convertSequences(const SdRecorderData* s, const uint8_t* in, uint32_t bytes, uint8_t* out, uint32_t outLength) {
    // With N = 8 and 20 units of data, two whole sequences give 7 packets each and the remaining 4
    // units give 3, 17 in all. N must be at least 2 here, which also keeps seq from being 0.
    uint32_t n = s->u32PacketSeqPacketNum, seq = sequenceBytes(s);
    uint32_t whole = bytes / seq, rest = bytes % seq;
    // A tail shorter than its information unit (a truncated file) holds no packet.
    uint32_t tail = rest >= SDVIDEO_UNIT_SIZE ? (rest - SDVIDEO_UNIT_SIZE) / SDVIDEO_UNIT_SIZE : 0;
    uint32_t packets = 0;
    uint8_t* o = out;
    // The pass where q equals whole handles the partial last sequence. Each pass starts one unit
    // in, past the information unit.
    for (uint32_t q = 0; q <= whole; ++q) {
        uint32_t count = q < whole ? n - 1 : tail;
        const uint8_t* unit = in + static_cast<uint64_t>(q) * seq + SDVIDEO_UNIT_SIZE;
        for (uint32_t k = 0; k < count; ++k, unit += SDVIDEO_UNIT_SIZE) {
            // Only whole packets that still fit are copied; what is left of the output is zeroed
            // below.
            if (static_cast<uint64_t>(packets + 1) * SDVIDEO_TS_PACKET_SIZE > outLength) break;
            memcpy(o, unit + 4, SDVIDEO_TS_PACKET_SIZE);
            o += SDVIDEO_TS_PACKET_SIZE;
            ++packets;
        }
    }
    uint32_t used = packets * SDVIDEO_TS_PACKET_SIZE;
    if (outLength > used) memset(out + used, 0, outLength - used);
    return packets;
}

// Moves the stream file by the request's seek origin; 0 or a result code.
int seekByOrigin(SdRecorderData* s, SdVideoRequest* r) {
    SdFile* f = &s->stStreamFile;
    switch (r->enuPlaybackSeekOrigin) {
    case SDVIDEO_SEEK_START:
        f->nSeekOrigin = 0;
        f->lSeekOffset = 0;
        break;
    case SDVIDEO_SEEK_CURRENT:
        return SDVIDEO_OK;
    case SDVIDEO_SEEK_INDEX: {
        uint64_t at = static_cast<uint64_t>(r->u32SeqIndex) * sequenceBytes(s);
        // An index past the end stops at the end of the file: sequence 10 of a 5-sequence file
        // leaves nothing to read, and SdRecorder_ReadPlayback then returns SDVIDEO_END_OF_FILE.
        if (at > s->u32StreamFileSize) at = s->u32StreamFileSize;
        f->nSeekOrigin = 0;
        f->lSeekOffset = static_cast<long>(at);
        break;
    }
    default:
        SD_TRACE("PLAYBACK enuPlaybackSeekOrigin:%d is wrong\n", r->enuPlaybackSeekOrigin);
        return SDVIDEO_ERR_PARAM;
    }
    return FileSeek(f) ? SDVIDEO_OK : SDVIDEO_ERR_READ;
}

int startRecord(SdRecorderData* s, SdVideoRequest* r) {
    if (r->u8FileType != 0) {
        SD_TRACE("only support TOD file for recording operation now\n");
        return SDVIDEO_ERR_WRONG;
    }
    SD_TRACE("RecordingProgramNo:%d\n", r->u32RecordingProgramNo);
    clearRecordingIndex(s);
    // Program number 0 asks for a new program, whose first MO is 1. For an existing program the MO
    // stays 0 until a number is assigned, and SdRecorder_WriteInformation does nothing while it is
    // 0.
    s->u8NewProgram = r->u32RecordingProgramNo == 0;
    s->u32CurrentProgramNo = r->u32RecordingProgramNo;
    s->u32CurrentMOFile = s->u8NewProgram ? 1 : 0;
    // Setting N to 0 lets the first SdRecorder_WriteRecord choose the sequence length for this
    // recording.
    s->u32PacketSeqPacketNum = 0;
    s->u32PlaybackDuration = 0;
    int code = SDVideo_CheckRecordProgramNo(s);
    if (code == SDVIDEO_OK) code = SDVideo_StartRecord(s);
    return code;
}

int startPlayback(SdRecorderData* s, SdVideoRequest* r) {
    if (r->u8FileType != 0) {
        SD_TRACE("only support TOD file for playback operation now\n");
        return SDVIDEO_ERR_WRONG;
    }
    // Program and MO numbers count from 1, so 0 means not given. The output pointers are checked
    // before the state is changed.
    if (!r->pReadPacketSequenceNum || !r->pPacketNumInOnePacketSequence || !r->pPlaybackDuration ||
        r->u32PlaybackProgramNo == 0 || r->u32PlaybackMOFileNo == 0)
        return SDVIDEO_ERR_PARAM;
    SD_TRACE("PlaybackProgramNo:%d  PlaybackMOFileNo:%d\n", r->u32PlaybackProgramNo, r->u32PlaybackMOFileNo);
    s->u32CurrentProgramNo = r->u32PlaybackProgramNo;
    s->u32CurrentMOFile = r->u32PlaybackMOFileNo;
    // The lookup uses the two numbers just stored, and playback starts only if it succeeds.
    int code = SDVideo_GetTKUREIndex(s);
    if (code == SDVIDEO_OK) code = SDVideo_StartPlayback(s, r);
    return code;
}

// The erase is done during the start, but the operation still counts as running until
// SdRecorder_StopVideoOperation ends it.
int startErase(SdRecorderData* s, SdVideoRequest* r) {
    if (r->u32PlaybackProgramNo == 0 || r->u32PlaybackMOFileNo == 0) return SDVIDEO_ERR_PARAM;
    s->u32CurrentProgramNo = r->u32PlaybackProgramNo;
    s->u32CurrentMOFile = r->u32PlaybackMOFileNo;
    int code = SDVideo_GetTKUREIndex(s);
    if (code == SDVIDEO_OK) code = SDVideo_StartErase(s);
    return code;
}

}  // namespace

// Touches nothing but the PID and reserved fields, so the first packet index set by appendTable
// survives.
void SdRecorder_FillServicePids(SdVideoTseTable* table) {
    // The engine keeps no player record of the playing service yet: every stream counts as absent.
    table->u16VideoPID = table->u16AudioPID = table->u16PmtPID = table->u16CaptionPID = 0;
    table->u16Reserved1 = table->u16Reserved2 = 0xFFFF;
    table->u16Reserved3 = 0x001F;
}

// Also works on tables that are only partly filled, as null entry pointers are skipped. All counts
// return to 0 with the pointers, so a second call finds nothing to free.
void SdRecorder_FreeTSETables(SdRecorderData* s) {
    for (uint32_t i = 0; i < s->u32TSENum; ++i) {
        if (s->pTSETable[i].pTseInfo) os()->Free(s->pTSETable[i].pTseInfo);
    }
    if (s->pTSETable) os()->Free(s->pTSETable);
    s->pTSETable = nullptr;
    s->u32TSENum = s->u32TSEAllocated = s->u32TSEEntryTotal = 0;
}

int SdRecorder_Init(void) {
    // A repeated Init discards the old state, including a running operation, and begins again.
    if (g_pSdRecorderMutex) SdRecorder_DeInit();
    SdRecorderData* s = static_cast<SdRecorderData*>(OsDriver_AllocZero(sizeof(SdRecorderData)));
    if (!s) return 0;
    OSLock lock = os()->CreateLock();
    if (!lock) {
        os()->Free(s);
        return 0;
    }
    // Both globals are set only after the state and the lock exist, so a failed Init leaves them
    // null.
    g_pSdRecorderMutex = lock;
    g_pSdRecorderData = s;
    return 1;
}

void SdRecorder_DeInit(void) {
    if (!g_pSdRecorderMutex) return;
    os()->AcquireLock(g_pSdRecorderMutex);
    SdRecorderData* s = g_pSdRecorderData;
    // The state is hidden first, so a call that gets the lock later finds the module not ready.
    g_pSdRecorderData = nullptr;
    if (s) {
        FileClose(&s->stStreamFile);
        SdMgmtFile** files[] = {&s->pPGI, &s->pMOI, &s->pMAI, &s->pMGR_DATA, &s->pPRG_MGR};
        for (SdMgmtFile** f : files) {
            // Clearing the mark closes the management images as unchanged; a recording still
            // running here is dropped, not completed.
            if (*f) (*f)->u8Dirty = 0;
            FM_CloseFile(f);
        }
        freeBuffer(s);
        clearRecordingIndex(s);
        os()->Free(s);
    }
    OSLock lock = g_pSdRecorderMutex;
    g_pSdRecorderMutex = nullptr;
    // The lock is released before it is destroyed, and the global was cleared above so that new
    // calls no longer take it.
    os()->ReleaseLock(lock);
    os()->DestroyLock(lock);
}

int SdRecorder_StartVideoOperation(SdVideoRequest* r) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    if (!r) {
        SD_TRACE("Parameter is NULL\n");
        return finish(s, nullptr, SDVIDEO_ERR_PARAM);
    }
    // u8State is 0 when idle, 1 when running and 2 when paused. A paused operation also blocks a
    // new start until it is stopped.
    if (s->u8State != 0) {
        SD_TRACE("Operation:%d is running now, start operation:%d error\n", s->u8Operation, r->u8Operation);
        return finish(nullptr, r, SDVIDEO_ERR_WRONG);
    }
    // The operation is recorded even if the start fails. Only u8State tells whether it is running.
    s->u8Operation = r->u8Operation;
    s->u8Error = 0;
    r->u8Result = 0;
    int code;
    switch (r->u8Operation) {
    case SDVIDEO_OP_RECORD: code = startRecord(s, r); break;
    case SDVIDEO_OP_ERASE: code = startErase(s, r); break;
    case SDVIDEO_OP_PLAYBACK:
    case SDVIDEO_OP_PLAYBACK2: code = startPlayback(s, r); break;
    case SDVIDEO_OP_ERASE_ALL: code = SDVideo_StartEraseAll(s); break;
    // These operation numbers are recognised but refused with a code of their own; other unknown
    // numbers give SDVIDEO_ERR_WRONG.
    case 2: case 3: case 4: case 5: code = SDVIDEO_ERR_NOT_SUPPORTED; break;
    default: code = SDVIDEO_ERR_WRONG; break;
    }
    if (code == SDVIDEO_OK) s->u8State = 1;
    return finish(s, r, code);
}

// Each call writes exactly one sequence: a fresh information unit, then the caller's packets.
int SdRecorder_WriteRecord(SdVideoRequest* r) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    if (!r) return finish(s, nullptr, SDVIDEO_ERR_PARAM);
    if (s->u8State != 1 || s->u8Operation != SDVIDEO_OP_RECORD) {
        SD_TRACE("Operation is already stopped\n");
        return finish(s, r, SDVIDEO_ERR_WRONG);
    }
    if (!s->stStreamFile.pHandle) {
        SD_TRACE("Operation is not started\n");
        return finish(s, r, SDVIDEO_ERR_WRONG);
    }
    if (!r->pBuffer) {
        SD_TRACE("RECORD Buffer is NULL\n");
        return finish(s, r, SDVIDEO_ERR_PARAM);
    }
    uint32_t packets = r->u32RecordingPacketNum;
    // The product is taken in 64 bits so a large packet count cannot wrap and pass. The limit
    // 0xFFFE leaves room for the information unit in the MOI's two-byte N.
    if (r->u32BuffLen == 0 || packets == 0 ||
        r->u32BuffLen < static_cast<uint64_t>(packets) * SDVIDEO_TS_PACKET_SIZE || packets > 0xFFFE) {
        SD_TRACE("RECORD BuffLen:%d RecordingPacketNum:%d, error\n", r->u32BuffLen, packets);
        return finish(s, r, SDVIDEO_ERR_PARAM);
    }
    if (s->u32PacketSeqPacketNum == 0) {
        // The buffer comes before N is stored, so after a memory failure N is still open and the
        // next write may choose it again.
        if (!ensureBuffer(s, (packets + 1) * SDVIDEO_UNIT_SIZE)) return finish(s, r, SDVIDEO_ERR_MEMORY);
        s->u32PacketSeqPacketNum = packets + 1;
    } else if (s->u32PacketSeqPacketNum != packets + 1) {
        // The sequence length cannot change within a recording, because positions on the card are
        // computed from one N.
        SD_TRACE("RecordingPacketNum initial:%d current:%d, error\n", s->u32PacketSeqPacketNum - 1, packets);
        return finish(s, r, SDVIDEO_ERR_PARAM);
    }
    uint32_t seq = sequenceBytes(s);
    s->u8InfoCounter = static_cast<uint8_t>((s->u8InfoCounter + 1) & 0x0F);
    fillInformationUnit(s->pBuffer, s->u8InfoCounter);
    uint8_t* unit = s->pBuffer + SDVIDEO_UNIT_SIZE;
    const uint8_t* packet = r->pBuffer;
    for (uint32_t k = 0; k < packets; ++k, unit += SDVIDEO_UNIT_SIZE, packet += SDVIDEO_TS_PACKET_SIZE) {
        // Each packet unit begins with four zero bytes, followed by the packet itself.
        memset(unit, 0, 4);
        memcpy(unit + 4, packet, SDVIDEO_TS_PACKET_SIZE);
    }
    SdFile* f = &s->stStreamFile;
    f->pData = s->pBuffer;
    f->u32Length = seq;
    f->u8Error = 0;
    if (FileWrite(f) != seq || f->u8Error) return finish(s, r, SDVIDEO_ERR_WRITE);
    s->u32BufferUsed = seq;
    long at = FileTell(f);
    // The file position after the write, in whole sequences: after the third sequence of a file
    // the index is 3, where the next one will start.
    if (r->pCurrentSeqIndex) *r->pCurrentSeqIndex = at > 0 ? static_cast<uint32_t>(at / seq) : 0;
    return finish(s, r, SDVIDEO_OK);
}

int SdRecorder_ReadPlayback(SdVideoRequest* r) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    if (!r) return finish(s, nullptr, SDVIDEO_ERR_PARAM);
    if (s->u8State != 1 || !isPlayback(s->u8Operation)) {
        SD_TRACE("Operation is already stopped\n");
        return finish(s, r, SDVIDEO_ERR_WRONG);
    }
    if (!s->stStreamFile.pHandle) {
        SD_TRACE("Operation is not started\n");
        return finish(s, r, SDVIDEO_ERR_WRONG);
    }
    if (!r->pBuffer) {
        SD_TRACE("PLAYBACK Buffer is NULL\n");
        return finish(s, r, SDVIDEO_ERR_PARAM);
    }
    if (!r->pReadPacketSequenceNum) {
        SD_TRACE("PLAYBACK pReadPacketSequenceNum is NULL\n");
        return finish(s, r, SDVIDEO_ERR_PARAM);
    }
    uint32_t n = s->u32PacketSeqPacketNum, count = r->u32RequestPacketSequenceNum;
    // The caller's buffer must hold every packet asked for, without information units: 2 sequences
    // at N = 8 need 14 packets. This relies on the start having set N to at least 2.
    if (r->u32BuffLen == 0 || count == 0 ||
        r->u32BuffLen < static_cast<uint64_t>(count) * (n - 1) * SDVIDEO_TS_PACKET_SIZE) {
        SD_TRACE("PLAYBACK BuffLen:%d RequestPacketSequenceNum:%d PacketNumInOnePacketSequence:%d , error\n",
                 r->u32BuffLen, count, n - 1);
        return finish(s, r, SDVIDEO_ERR_PARAM);
    }
    // The seek comes before the remaining size is worked out, since that depends on the new
    // position.
    int code = seekByOrigin(s, r);
    if (code != SDVIDEO_OK) return finish(s, r, code);
    SdFile* f = &s->stStreamFile;
    long at = FileTell(f);
    uint32_t position = at > 0 ? static_cast<uint32_t>(at) : 0;
    uint32_t remain = s->u32StreamFileSize > position ? s->u32StreamFileSize - position : 0;
    if (remain == 0) {
        SD_TRACE("PLAYBACK file remain_size is 0\n");
        return finish(s, r, SDVIDEO_END_OF_FILE);
    }
    uint32_t seq = sequenceBytes(s);
    uint64_t want = static_cast<uint64_t>(count) * seq;
    // A request reaching past the end is shortened to what is left, and the last sequence may then
    // be partial.
    uint32_t bytes = want < remain ? static_cast<uint32_t>(want) : remain;
    if (!ensureBuffer(s, bytes)) return finish(s, r, SDVIDEO_ERR_MEMORY);
    f->pData = s->pBuffer;
    f->u32Length = bytes;
    f->u8Error = 0;
    if (FileRead(f) != bytes || f->u8Error) return finish(s, r, SDVIDEO_ERR_READ);
    s->u32BufferUsed = bytes;
    convertSequences(s, s->pBuffer, bytes, r->pBuffer, r->u32BuffLen);
    *r->pReadPacketSequenceNum = (bytes + seq - 1) / seq;
    // The sequences read are rounded up, but the position is rounded down. Reading 2.5 sequences
    // from sequence 4 reports 3 read and index 6.
    if (r->pCurrentSeqIndex) *r->pCurrentSeqIndex = (position + bytes) / seq;
    return finish(s, r, SDVIDEO_OK);
}

// Reads a span given by sequence indexes and returns its packets in a newly allocated buffer. The
// state's own buffer is used only for the raw data.
int SdRecorder_ReadPlaybackWithinIframe(SdVideoRequest* r) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    if (!r) return finish(s, nullptr, SDVIDEO_ERR_PARAM);
    if (s->u8State != 1 || !isPlayback(s->u8Operation) || !s->stStreamFile.pHandle) {
        SD_TRACE("Operation is not started\n");
        return finish(s, r, SDVIDEO_ERR_WRONG);
    }
    int code = seekByOrigin(s, r);
    if (code != SDVIDEO_OK) return finish(s, r, code);
    SdFile* f = &s->stStreamFile;
    uint64_t seq = sequenceBytes(s), size_file = s->u32StreamFileSize;
    long tell = FileTell(f);
    uint64_t p = tell > 0 ? static_cast<uint64_t>(tell) : 0;
    uint64_t start, size;
    if (r->u8Direction) {
        // Going forward, index B is the target, with 0 meaning the end of the file. The size runs
        // from the current position to the target, while reading starts at index A.
        uint64_t target = r->u32SeqIndexB ? r->u32SeqIndexB * seq : size_file;
        start = r->u32SeqIndexA * seq;
        SD_TRACE("IFRAME forward: position %llu target %llu start %llu\n", (unsigned long long)p,
                 (unsigned long long)target, (unsigned long long)start);
        // Positions outside the file or behind the current one give no size.
        if (target < p || target > size_file || start > size_file) return finish(s, r, SDVIDEO_ERR_PARAM);
        size = target - p;
    } else {
        // Going backward, the span runs from index B up to the current position, so B must not lie
        // behind it.
        start = r->u32SeqIndexB * seq;
        SD_TRACE("IFRAME backward: position %llu start %llu\n", (unsigned long long)p, (unsigned long long)start);
        if (start > p) return finish(s, r, SDVIDEO_ERR_PARAM);
        size = p - start;
    }
    if (size == 0) return finish(s, r, SDVIDEO_ERR_PARAM);
    // The overhead is what a sequence holds besides its packets. At N = 8, two whole sequences
    // come out as exactly 14 packets. A partial sequence is counted with its overhead, and the
    // unused room is zero-filled.
    uint64_t overhead = seq - (s->u32PacketSeqPacketNum - 1) * SDVIDEO_TS_PACKET_SIZE;
    uint64_t outLength = size - (size / seq) * overhead;
    f->nSeekOrigin = 0;
    f->lSeekOffset = static_cast<long>(start);
    if (!FileSeek(f)) return finish(s, r, SDVIDEO_ERR_READ);
    // The size may reach past the end when reading from the start index, so the read is cut there.
    // With nothing left to read the output is all zeros.
    uint64_t bytes = size < size_file - start ? size : size_file - start;
    uint8_t* out = static_cast<uint8_t*>(os()->Malloc(static_cast<uint32_t>(outLength)));
    // Either allocation may fail, so the output is freed again before the request is touched.
    if (!out || !ensureBuffer(s, static_cast<uint32_t>(bytes ? bytes : 1))) {
        if (out) os()->Free(out);
        return finish(s, r, SDVIDEO_ERR_MEMORY);
    }
    f->pData = s->pBuffer;
    f->u32Length = static_cast<uint32_t>(bytes);
    f->u8Error = 0;
    uint32_t got = bytes ? FileRead(f) : 0;
    // A short read is traced but is not an error: the packets that did arrive are converted and
    // the rest of the output is zero.
    if (got != bytes) SD_TRACE("IFRAME read size mismatch: %u of %llu\n", got, (unsigned long long)size);
    convertSequences(s, s->pBuffer, got, out, static_cast<uint32_t>(outLength));
    // The caller now owns this buffer and can release it with SdRecorder_FreeBuffer. Any pointer
    // the request held before is replaced, not freed.
    r->pBuffer = out;
    r->u32BuffLen = static_cast<uint32_t>(outLength);
    // Here the field receives the length of the span in whole sequences, not a position in the
    // file as in SdRecorder_ReadPlayback.
    if (r->pCurrentSeqIndex) *r->pCurrentSeqIndex = static_cast<uint32_t>(size / seq);
    return finish(s, r, SDVIDEO_OK);
}

int SdRecorder_PauseVideoOperation(SdVideoRequest* r) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    if (s->u8State != 1 || !isPlayback(s->u8Operation)) {
        SD_TRACE("Operation isn't started\n");
        return finish(nullptr, r, SDVIDEO_ERR_WRONG);
    }
    // State 2 makes the read calls refuse until the operation is resumed. The file stays open at
    // its position.
    s->u8State = 2;
    return finish(nullptr, r, s->u8Error);
}

int SdRecorder_ResumeVideoOperation(SdVideoRequest* r) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    if (s->u8State != 2 || !isPlayback(s->u8Operation)) {
        SD_TRACE("Operation isn't started\n");
        return finish(nullptr, r, SDVIDEO_ERR_WRONG);
    }
    // Nothing is reopened or moved, so a read from the current position continues where the pause
    // began.
    s->u8State = 1;
    return finish(nullptr, r, s->u8Error);
}

int SdRecorder_SeekVideoOperation(SdVideoRequest* r) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    if (!r) return SDVIDEO_ERR_PARAM;
    // The file does not move here. The origin is only noted in the request, and the seek happens
    // when the same request is passed to a read call.
    r->enuPlaybackSeekOrigin = r->u32SeqIndex ? SDVIDEO_SEEK_INDEX : SDVIDEO_SEEK_START;
    return finish(nullptr, r, s->u8Error);
}

int SdRecorder_StopVideoOperation(SdVideoRequest* r) {
    if (!g_pSdRecorderData) {
        SD_TRACE("SdRecorder is not ready: SdRecorder_Init has not run\n");
        return finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
    }
    // The engine thread holds the data lock when it calls into this module: the data lock first.
    EventHandler* handler = TansyBase_GetEventHandler();
    // Taking the two locks in the opposite order could leave this thread and the engine thread
    // each waiting for the other.
    EventHandler_AcquireDataLock(handler);
    int code;
    {
        // This inner block ends before the data lock is released, so the locks are given back in
        // reverse order.
        ModuleLock lock;
        SdRecorderData* s = lock.state();
        if (!s) {
            code = finish(nullptr, r, SDVIDEO_ERR_NOT_READY);
        } else if (!r) {
            code = finish(s, nullptr, SDVIDEO_ERR_PARAM);
        } else if (s->u8State == 0) {
            SD_TRACE("Operation already stopped, stop operation:%d error\n", r->u8Operation);
            code = finish(s, r, SDVIDEO_ERR_WRONG);
        } else if (s->u8Operation != r->u8Operation) {
            // The request must name the operation that is running, which keeps one caller from
            // stopping another's operation by mistake.
            SD_TRACE("Operation:%d is running now, stop operation:%d error\n", s->u8Operation, r->u8Operation);
            code = finish(s, r, SDVIDEO_ERR_WRONG);
        } else {
            code = SDVIDEO_OK;
            if (s->u8Operation == SDVIDEO_OP_RECORD) {
                // The times are known only at the stop. They go into the state first because the
                // MOI setters read them from there.
                s->u32PlaybackDuration = r->u32Duration;
                memcpy(s->au8CreationTime, r->au8CreationTime, sizeof s->au8CreationTime);
                s->u32StartPTM = r->u32StartPTM;
                s->u32EndPTM = r->u32EndPTM;
                code = SDVideo_StopRecord(s);
                // A section still open at the stop is closed and appended as kind 1 before the
                // information files are written, so that it is among the entries.
                uint32_t packetIndex = 0, word = 0, duration = 0;
                if (VideoControl_CloseRecordSection(&packetIndex, &word, &duration))
                    insertSection(s, 1, packetIndex, word, duration);
                int written = SDVideo_WriteInformationFile(s);
                // The information is written even if stopping the stream failed, and the first
                // error is the one returned.
                if (code == SDVIDEO_OK) code = written;
                VideoControl_ClearRecordSection();
            } else if (isPlayback(s->u8Operation)) {
                code = SDVideo_StopPlayback(s);
            } else if (s->u8Operation == SDVIDEO_OP_ERASE) {
                SD_TRACE("ERASE is done!!!\n");
            } else if (s->u8Operation == SDVIDEO_OP_ERASE_ALL) {
                SD_TRACE("ERASE_ALL is done!!!\n");
            }
            // The module becomes idle even when the stop reports an error, so a new operation can
            // start.
            s->u8State = 0;
            code = finish(s, r, code);
        }
    }
    EventHandler_ReleaseDataLock(handler);
    return code;
}

// Lists the programs from the program list, their MOs from each PGI and the creation times from
// each MOI. The caller releases the result with SdRecorder_FreeRecordedProgramsInfo.
SdVideoProgramsInfo* SdRecorder_GetRecordedProgramsInfo(void) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return nullptr;
    // The walk below overwrites the current program and MO numbers and uses the management file
    // slots of the state, so it may run only when idle.
    if (s->u8State != 0) {
        SD_TRACE("Operation:%d is running now, Request Error\n", s->u8Operation);
        return nullptr;
    }
    SdVideoProgramsInfo* list = nullptr;
    int code = PRG_MGR_OpenFile(s, SDMGMT_READ);
    if (code != SDVIDEO_OK) {
        SD_TRACE("PRG_MGR open, error:%d\n", code);
        return nullptr;
    }
    code = PRG_MGR_GetRecordedProgramsInfo(s, &list);
    int closed = PRG_MGR_CloseFile(s);
    if (closed != SDVIDEO_OK) SD_TRACE("PRG_MGR close, error:%d\n", closed);
    if (code != SDVIDEO_OK || !list) return nullptr;
    uint32_t kept = 0, mos = 0;
    for (uint32_t i = 0; i < list->u32NumPrg; ++i) {
        SdVideoProgramInfo program = list->pProgram[i];
        s->u32CurrentProgramNo = program.u32ProgramNo;
        program.pMOList = nullptr;
        code = PGI_OpenFile(s, SDMGMT_READ);
        if (code != SDVIDEO_OK) {
            SD_TRACE("PGI open, error:%d ProgramNo:%d\n", code, program.u32ProgramNo);
        } else {
            PGI_GetRecordedMOsInfo(s, &program.pMOList);
            code = PGI_CloseFile(s);
            if (code != SDVIDEO_OK) SD_TRACE("PGI close, error:%d ProgramNo:%d\n", code, program.u32ProgramNo);
        }
        // A program whose PGI cannot be read or lists no MO is left out of the result.
        if (!program.pMOList) {
            SD_TRACE("ProgramNo:%d PrgMOInfo is NULL\n", program.u32ProgramNo);
            continue;
        }
        for (uint32_t k = 0; k < program.pMOList->u32NumMO; ++k) {
            s->u32CurrentMOFile = program.pMOList->pu32MONo[k];
            code = MOI_OpenFile(s, SDMGMT_READ);
            if (code != SDVIDEO_OK) {
                SD_TRACE("MOI open, error:%d ProgramNo:%d MOINo:%d\n", code, program.u32ProgramNo, s->u32CurrentMOFile);
                // An MO whose MOI does not open stays in the list with its creation time still
                // zero.
                continue;
            }
            if (MOI_GetCreationTime(s) == SDVIDEO_OK)
                memcpy(program.pMOList->pau8CreationTime[k], s->au8CreationTime, 8);
            code = MOI_CloseFile(s);
            if (code != SDVIDEO_OK)
                SD_TRACE("MOI close, error:%d ProgramNo:%d MOINo:%d\n", code, program.u32ProgramNo, s->u32CurrentMOFile);
        }
        mos += program.pMOList->u32NumMO;
        // Kept programs close up towards the front. If the second of three is dropped, the third
        // moves to slot 1 and the count becomes 2. kept never passes i, so no unvisited entry is
        // overwritten.
        list->pProgram[kept++] = program;
    }
    list->u32NumPrg = kept;
    SD_TRACE("NumPrg MGR:%d PGI:%d\n", kept, mos);
    // Errors from skipped programs and MOs would otherwise remain in the state after a usable list
    // was built.
    s->u8Error = 0;
    if (kept == 0) {
        SdRecorder_FreeRecordedProgramsInfo(list);
        return nullptr;
    }
    return list;
}

// Accepts null and partly filled lists. It takes no lock, so SdRecorder_GetRecordedProgramsInfo
// can call it while holding the module lock.
void SdRecorder_FreeRecordedProgramsInfo(SdVideoProgramsInfo* list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->u32NumPrg; ++i) {
        SdVideoMOList* m = list->pProgram[i].pMOList;
        if (!m) continue;
        if (m->pu32MONo) os()->Free(m->pu32MONo);
        if (m->pau8CreationTime) os()->Free(m->pau8CreationTime);
        os()->Free(m);
    }
    if (list->pProgram) os()->Free(list->pProgram);
    os()->Free(list);
}

void SdRecorder_FreeBuffer(uint8_t** place) {
    if (!place || !*place) return;
    os()->Free(*place);
    *place = nullptr;
}

int SdRecorder_GetState(void) {
    ModuleLock lock;
    // Reads the global directly instead of through state(), so asking before Init gives 0 without
    // a trace, the same value as idle.
    return g_pSdRecorderData ? g_pSdRecorderData->u8State : 0;
}

int SdRecorder_GetOperation(void) {
    ModuleLock lock;
    return g_pSdRecorderData ? g_pSdRecorderData->u8Operation : 0;
}

const char* SdRecorder_GetFileName(void) {
    ModuleLock lock;
    // The pointer leads into the state and is used after the lock is released, so it must not be
    // kept past SdRecorder_DeInit.
    return g_pSdRecorderData ? g_pSdRecorderData->acStreamPath : nullptr;
}

uint32_t SdRecorder_GetProgramID(void) {
    ModuleLock lock;
    return g_pSdRecorderData ? g_pSdRecorderData->u32CurrentProgramNo : 0;
}

uint32_t SdRecorder_GetPacketLength(void) {
    ModuleLock lock;
    SdRecorderData* s = g_pSdRecorderData;
    // Packets per sequence without the information unit: N = 8 gives 7. It is 0 until N is known,
    // which also avoids wrapping below zero.
    return (s && s->u32PacketSeqPacketNum) ? s->u32PacketSeqPacketNum - 1 : 0;
}

int SdRecorder_setProgramName(const uint8_t* text, uint32_t length) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return SDVIDEO_ERR_NOT_READY;
    if (!text && length) return SDVIDEO_ERR_PARAM;
    s->stProgramName.u16TextWordA = 0;
    s->stProgramName.u16TextWordB = 1;
    // The field is cleared first, so a shorter name leaves no end of the previous one behind it.
    memset(s->stProgramName.au8Text, 0, SDVIDEO_NAME_LENGTH);
    // The card's field holds 200 bytes: a longer name is cut.
    if (length > SDVIDEO_NAME_LENGTH) length = SDVIDEO_NAME_LENGTH;
    if (length) memcpy(s->stProgramName.au8Text, text, length);
    s->u8NameSet = 1;
    return SDVIDEO_OK;
}

// Adds one record to those that PGI_SetExtData writes. The data is copied, so the caller's buffer
// is not needed afterwards.
int SdRecorder_setExtData(const uint8_t* data, uint16_t id, uint32_t length, uint8_t type) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return SDVIDEO_ERR_NOT_READY;
    if ((!data && length) || length > SDVIDEO_EXT_DATA_MAX || s->u32ExtDataNum >= SDVIDEO_EXT_DATA_COUNT_MAX) {
        SD_TRACE("extension data refused: length:%d count:%d\n", length, s->u32ExtDataNum);
        return SDVIDEO_ERR_PARAM;
    }
    SdVideoExtData* e = &s->astExtData[s->u32ExtDataNum++];
    memset(e, 0, sizeof *e);
    e->u16Id = id;
    // The stored length includes the 7-byte record header, as the PGI expects: 10 bytes of data
    // give 17.
    e->u32Length = length + 7;
    e->u8Type = type;
    if (length) memcpy(e->au8Data, data, length);
    return SDVIDEO_OK;
}

void SdRecorder_insertTSETable(void) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (s && !appendTable(s)) SD_TRACE("TSE table dropped: %d tables\n", s->u32TSENum);
}

void SdRecorder_insertTSEInfo(uint32_t packetIndex, uint32_t tpi, uint32_t pts, uint32_t iFrameTimeMs) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (!s) return;
    // The first entry creates its table if none was opened, so a caller need not insert one
    // beforehand.
    if (s->u32TSENum == 0 && !appendTable(s)) return;
    SdVideoTseTable* t = &s->pTSETable[s->u32TSENum - 1];
    // The size the MOI would have with this entry, by the same sum as in MOI_SetTSEInfo. With 2
    // tables and 3 entries held, the fourth gives 192 + 56 + 48 = 296.
    uint64_t moi = MOI_HEADER_SIZE + static_cast<uint64_t>(s->u32TSENum) * MOI_TSE_TABLE_SIZE +
                   (static_cast<uint64_t>(s->u32TSEEntryTotal) + 1) * MOI_TSE_ENTRY_SIZE;
    void* entries = t->pTseInfo;
    if (t->TseInfoNum >= kMaxTseEntriesPerTable || moi > MOI_MAX_SIZE ||
        !growFor(&entries, &t->u32Allocated, t->TseInfoNum, sizeof(SdVideoTseInfo))) {
        SD_TRACE("TSE entry dropped: %d entries\n", t->TseInfoNum);
        return;
    }
    t->pTseInfo = static_cast<SdVideoTseInfo*>(entries);
    SdVideoTseInfo* e = &t->pTseInfo[t->TseInfoNum++];
    e->u16PacketIndex = static_cast<uint16_t>(packetIndex);
    e->u32TPI = tpi;
    e->u32PTS = pts;
    e->u32IframeTime = iFrameTimeMs;
    // Counts entries over all tables, so the size above needs no walk through them.
    ++s->u32TSEEntryTotal;
}

// The value is used when the next table is added; tables already present keep their first packet
// index.
void SdRecorder_SetLastTPI(uint32_t packetIndex) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (s) s->u32LastTPI = packetIndex;
}

void SdRecorder_insertSECEntry(uint32_t kind, uint32_t packetIndex, uint32_t startTimeWord, uint32_t duration) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (s) insertSection(s, kind, packetIndex, startTimeWord, duration);
}

// Writes the information files without stopping the recording. It needs an assigned MO number, as
// the paths of the MOI and MAI are made from it.
void SdRecorder_WriteInformation(void) {
    ModuleLock lock;
    SdRecorderData* s = lock.state();
    if (s && s->u8Operation == SDVIDEO_OP_RECORD && s->u32CurrentMOFile != 0) SDVideo_WriteInformationFile(s);
}
