#pragma once
// SD-Video recorder: records the playing service's transport stream into packet sequences of
// N 192-byte units on the card, plays them back, keeps the I-frame and section index of a
// running recording and writes the management files when it stops. One operation at a time;
// every call returns (and leaves in the request) a result code of SdVideoResult.
#include <stdint.h>

#include "mediadata/SdRecorder.h"
#include "sdvideo/SdMgmtFile.h"
#include "sdvideo/SdRecorderData.h"

enum SdVideoOperation {
    SDVIDEO_OP_RECORD = 0,
    SDVIDEO_OP_ERASE = 1,
    SDVIDEO_OP_PLAYBACK = 6,
    SDVIDEO_OP_PLAYBACK2 = 7,
    SDVIDEO_OP_ERASE_ALL = 8,
};

enum SdVideoSeekOrigin { SDVIDEO_SEEK_START = 0, SDVIDEO_SEEK_CURRENT = 1, SDVIDEO_SEEK_INDEX = 2 };

typedef struct SdVideoRequest {
    uint8_t u8Result;
    uint8_t u8FileType;   // 0 TOD
    uint8_t u8Operation;  // SdVideoOperation
    uint32_t u32RecordingProgramNo;  // 0 starts a new program
    uint32_t u32PlaybackProgramNo;
    uint32_t u32PlaybackMOFileNo;
    uint8_t* pBuffer;
    uint32_t u32BuffLen;
    uint32_t u32RecordingPacketNum;  // TS packets per write
    uint8_t enuPlaybackSeekOrigin;
    uint32_t u32SeqIndex;
    uint32_t u32RequestPacketSequenceNum;
    uint8_t u8Direction;  // I-frame reads: non-zero forward
    uint32_t u32SeqIndexA;
    uint32_t u32SeqIndexB;
    uint32_t* pCurrentSeqIndex;
    uint32_t* pPacketNumInOnePacketSequence;
    // Start of a playback: the whole sequences of the file; a read: the sequences it read.
    uint32_t* pReadPacketSequenceNum;
    uint32_t* pPlaybackDuration;
    SdVideoIframeInfo* pIframeTable;
    uint32_t* pIframeNum;  // in: room of pIframeTable in entries; out: entries stored
    uint32_t u32Duration;  // stopping a recording: ms
    uint8_t au8CreationTime[8];
    uint32_t u32StartPTM;
    uint32_t u32EndPTM;
} SdVideoRequest;

int SdRecorder_Init(void);
void SdRecorder_DeInit(void);
int SdRecorder_StartVideoOperation(SdVideoRequest* request);
int SdRecorder_WriteRecord(SdVideoRequest* request);
int SdRecorder_ReadPlayback(SdVideoRequest* request);
// Allocates request->pBuffer (length in u32BuffLen); the caller frees it with SdRecorder_FreeBuffer.
int SdRecorder_ReadPlaybackWithinIframe(SdVideoRequest* request);
int SdRecorder_PauseVideoOperation(SdVideoRequest* request);
int SdRecorder_ResumeVideoOperation(SdVideoRequest* request);
int SdRecorder_SeekVideoOperation(SdVideoRequest* request);
int SdRecorder_StopVideoOperation(SdVideoRequest* request);
SdVideoProgramsInfo* SdRecorder_GetRecordedProgramsInfo(void);
void SdRecorder_FreeRecordedProgramsInfo(SdVideoProgramsInfo* list);
void SdRecorder_FreeBuffer(uint8_t** place);

const char* SdRecorder_GetFileName(void);
uint32_t SdRecorder_GetProgramID(void);
uint32_t SdRecorder_GetPacketLength(void);

int SdRecorder_setProgramName(const uint8_t* text, uint32_t length);
int SdRecorder_setExtData(const uint8_t* data, uint16_t id, uint32_t length, uint8_t type);
void SdRecorder_insertTSETable(void);

int SDVideo_CheckRecordProgramNo(SdRecorderData* s);
int SDVideo_StartRecord(SdRecorderData* s);
int SDVideo_StopRecord(SdRecorderData* s);
int SDVideo_WriteInformationFile(SdRecorderData* s);
int SDVideo_GetTKUREIndex(SdRecorderData* s);
int SDVideo_StartPlayback(SdRecorderData* s, SdVideoRequest* request);
int SDVideo_StopPlayback(SdRecorderData* s);
int SDVideo_StartErase(SdRecorderData* s);
int SDVideo_StartEraseAll(SdRecorderData* s);

extern SdRecorderData* g_pSdRecorderData;
extern OSLock g_pSdRecorderMutex;
