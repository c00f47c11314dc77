#pragma once
// The SD-Video module's state and the records it keeps between the recorder and the
// management files.
#include <stdint.h>

#include "os/OSDriver.h"
#include "sdvideo/SdFile.h"
#include "sdvideo/SdMgmtFile.h"

#define SDVIDEO_MAX_PROGRAMS 99
#define SDVIDEO_MAX_MOS 99
#define SDVIDEO_NAME_LENGTH 200
#define SDVIDEO_EXT_DATA_MAX 103     // data bytes of one extension-data record
#define SDVIDEO_EXT_DATA_COUNT_MAX 16
#define SDVIDEO_UNIT_SIZE 192
#define SDVIDEO_TS_PACKET_SIZE 188

typedef struct SdVideoTseInfo {
    uint16_t u16PacketIndex;
    uint32_t u32TPI;
    uint32_t u32PTS;        // PTS word
    uint32_t u32IframeTime; // ms since the recording's first I-frame
} SdVideoTseInfo;

typedef struct SdVideoTseTable {
    uint32_t u32FirstPacketIndex;
    uint16_t u16VideoPID;
    uint16_t u16AudioPID;
    uint16_t u16Reserved1;  // 0xFFFF
    uint16_t u16Reserved2;  // 0xFFFF
    uint16_t u16PmtPID;
    uint16_t u16Reserved3;  // 0x001F
    uint16_t u16CaptionPID;
    uint16_t TseInfoNum;
    SdVideoTseInfo* pTseInfo;
    uint32_t u32Allocated;  // entries room
} SdVideoTseTable;

typedef struct SdVideoSecEntry {
    uint8_t u8Kind;  // 1 normal, 3 after a discontinuity
    uint32_t u32PacketIndex;
    uint32_t u32StartTimeWord;
    uint32_t u32Duration;  // 512/90000 s
} SdVideoSecEntry;

typedef struct SdVideoExtData {
    uint16_t u16Id;
    uint32_t u32Length;  // data length + 7
    uint8_t u8Type;
    uint8_t au8Data[SDVIDEO_EXT_DATA_MAX];
} SdVideoExtData;

typedef struct SdVideoProgramName {
    uint16_t u16TextWordA;
    uint16_t u16TextWordB;
    uint8_t au8Text[SDVIDEO_NAME_LENGTH];
} SdVideoProgramName;

// One I-frame of a recording as handed to a player.
typedef struct SdVideoIframeInfo {
    uint32_t u32SeqIndex;
    uint32_t u32IframeTime;  // ms
    uint32_t u32Pts;         // ms
} SdVideoIframeInfo;

typedef struct SdRecorderData {
    uint8_t u8Operation;
    uint8_t u8State;  // 0 stopped, 1 running, 2 paused
    uint8_t u8Error;
    uint8_t u8NewProgram;
    uint32_t u32CurrentProgramNo;
    uint32_t u32CurrentMOFile;
    SdFile stStreamFile;
    char acStreamPath[32];
    uint32_t u32StreamFileSize;
    uint8_t* pBuffer;
    uint32_t u32BufferAllocated;
    uint32_t u32BufferUsed;
    uint32_t u32PacketSeqPacketNum;  // N
    uint8_t u8InfoCounter;           // continuity counter of the last information unit
    uint32_t u32PlaybackDuration;
    uint8_t au8CreationTime[8];
    uint32_t u32StartPTM;
    uint32_t u32EndPTM;
    SdVideoProgramName stProgramName;
    SdVideoExtData astExtData[SDVIDEO_EXT_DATA_COUNT_MAX];
    uint32_t u32ExtDataNum;
    SdVideoTseTable* pTSETable;
    uint32_t u32TSENum;
    uint32_t u32TSEAllocated;
    uint32_t u32TSEEntryTotal;
    SdVideoSecEntry* pSecEntry;
    uint32_t u32SecEntryNum;
    uint32_t u32SecEntryAllocated;
    uint32_t u32LastTPI;
    uint32_t u32RemovedMoDuration;  // of the MO PGI_RemoveMoInfo took out, for PRG_MGR
    SdMgmtFile* pPGI;
    SdMgmtFile* pMOI;
    SdMgmtFile* pMAI;
    SdMgmtFile* pMGR_DATA;
    SdMgmtFile* pPRG_MGR;
    SdVideoIframeInfo* pIframeTable;
    uint32_t* pIframeNum;
    uint8_t u8NameSet;  // a name was given for the running recording
} SdRecorderData;

// The PIDs of the playing service for a new TSE table (0 where a stream is absent).
void SdRecorder_FillServicePids(SdVideoTseTable* table);
// Frees the TSE tables with their entries and clears the count.
void SdRecorder_FreeTSETables(SdRecorderData* s);
