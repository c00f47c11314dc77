#pragma once
// SD-Video management files: each held whole in memory from its open to its close, read and
// written field by field through a Tok cursor. Card files are outside input: every count is
// checked against the image before anything is allocated or walked.
#include <stdint.h>

#include "sdvideo/SdFile.h"
#include "sdvideo/Tok.h"

enum SdVideoResult {
    SDVIDEO_OK = 0,
    SDVIDEO_ERR_MEMORY = 1,
    SDVIDEO_ERR_NOT_SUPPORTED = 9,
    SDVIDEO_ERR_WRONG = 11,  // not started, running, wrong type or mode, not found
    SDVIDEO_ERR_NOT_READY = 12,
    SDVIDEO_ERR_PARAM = 13,
    SDVIDEO_ERR_MAX_MO = 14,
    SDVIDEO_ERR_MAX_PROGRAM = 15,
    SDVIDEO_ERR_NO_PROGRAM = 16,
    SDVIDEO_ERR_READ = 17,
    SDVIDEO_ERR_OPEN = 18,
    SDVIDEO_ERR_WRITE = 19,
    SDVIDEO_ERR_EMPTY = 20,
    SDVIDEO_END_OF_FILE = 100,
};

enum SdMgmtMode { SDMGMT_READ = 0, SDMGMT_CREATE = 1, SDMGMT_UPDATE = 2, SDMGMT_UPDATE_OR_CREATE = 3 };

typedef struct SdMgmtFile {
    Tok tok;
    SdFile file;  // pData/u32Length: the image
    uint32_t u32Size;
    uint32_t u32FixedSize;
    uint8_t u8Dirty;
} SdMgmtFile;

#define MGR_DATA_SIZE 256
#define PRG_MGR_HEADER_SIZE 40
#define PRG_MGR_ENTRY_SIZE 280
#define PGI_HEADER_SIZE 32
#define PGI_ENTRY_SIZE 8
#define MOI_HEADER_SIZE 192
#define MOI_TSE_TABLE_SIZE 28
#define MOI_TSE_ENTRY_SIZE 12
#define MAI_HEADER_SIZE 16
#define MAI_ENTRY_SIZE 12

// Largest images a card file may hold; a larger file is refused when opened.
#define MGR_DATA_MAX_SIZE MGR_DATA_SIZE
#define PRG_MGR_MAX_SIZE (PRG_MGR_HEADER_SIZE + 99 * PRG_MGR_ENTRY_SIZE)
#define PGI_MAX_SIZE (64u * 1024)
#define MOI_MAX_SIZE (16u * 1024 * 1024)
#define MAI_MAX_SIZE (MAI_HEADER_SIZE + 65535u * MAI_ENTRY_SIZE)

struct SdRecorderData;

// Lists handed to callers; freed by SdRecorder_FreeRecordedProgramsInfo.
typedef struct SdVideoMOList {
    uint32_t u32NumMO;
    uint32_t* pu32MONo;
    uint8_t (*pau8CreationTime)[8];
} SdVideoMOList;

typedef struct SdVideoProgramInfo {
    uint32_t u32ProgramNo;
    uint16_t u16TextWordA;
    uint16_t u16TextWordB;
    uint8_t au8Name[200];
    SdVideoMOList* pMOList;
} SdVideoProgramInfo;

typedef struct SdVideoProgramsInfo {
    uint32_t u32NumPrg;
    SdVideoProgramInfo* pProgram;
} SdVideoProgramsInfo;

// maxSize (0 for none) caps what is read from the card.
int FM_OpenFile(SdMgmtFile** place, const char* path, uint32_t fixedSize, uint32_t maxSize, uint8_t mode);
int FM_CloseFile(SdMgmtFile** place);

int MGR_DATA_OpenFile(struct SdRecorderData* s, uint8_t mode);
int MGR_DATA_CloseFile(struct SdRecorderData* s);

int PRG_MGR_OpenFile(struct SdRecorderData* s, uint8_t mode);
int PRG_MGR_CloseFile(struct SdRecorderData* s);
int PRG_MGR_GetNewProgramNo(struct SdRecorderData* s);
int PRG_MGR_CheckProgramNoExist(struct SdRecorderData* s);
// 1 when the open list has a live entry for the program (no trace).
int PRG_MGR_IsListed(struct SdRecorderData* s, uint32_t programNo);
int PRG_MGR_SetPRG_ATTR(struct SdRecorderData* s);
int PRG_MGR_SetPlaybackDuration(struct SdRecorderData* s);
int PRG_MGR_SetTextInfo(struct SdRecorderData* s);
int PRG_MGR_RemovePRG_ATTR(struct SdRecorderData* s);
int PRG_MGR_RemoveMoInfo(struct SdRecorderData* s);
int PRG_MGR_RemovePRG_ATTRAll(struct SdRecorderData* s);
// On success *out holds the programs (MO lists not yet filled).
int PRG_MGR_GetRecordedProgramsInfo(struct SdRecorderData* s, SdVideoProgramsInfo** out);

int PGI_OpenFile(struct SdRecorderData* s, uint8_t mode);
int PGI_CloseFile(struct SdRecorderData* s);
int PGI_SetTKUREIndex(struct SdRecorderData* s);
int PGI_GetTKUREIndex(struct SdRecorderData* s);
int PGI_SetMoDuration(struct SdRecorderData* s);
int PGI_GetMoDuration(struct SdRecorderData* s);
int PGI_RemoveMoInfo(struct SdRecorderData* s);
uint32_t PGI_NumMoInfo(struct SdRecorderData* s);
int PGI_RemoveMoInfoAll(struct SdRecorderData* s);
int PGI_GetRecordedMOsInfo(struct SdRecorderData* s, SdVideoMOList** out);
int PGI_SetExtData(struct SdRecorderData* s);

int MOI_OpenFile(struct SdRecorderData* s, uint8_t mode);
int MOI_CloseFile(struct SdRecorderData* s);
int MOI_SetPlaybackDuration(struct SdRecorderData* s);
int MOI_GetPlaybackDuration(struct SdRecorderData* s);
int MOI_SetPacketSeqPacketNum(struct SdRecorderData* s);
int MOI_GetPacketSeqPacketNum(struct SdRecorderData* s);
int MOI_SetCreationTime(struct SdRecorderData* s);
int MOI_GetCreationTime(struct SdRecorderData* s);
int MOI_SetStartEndPTM(struct SdRecorderData* s);
int MOI_SetTSEInfo(struct SdRecorderData* s);
int MOI_GetTSEInfo(struct SdRecorderData* s);

int MAI_OpenFile(struct SdRecorderData* s, uint8_t mode);
int MAI_CloseFile(struct SdRecorderData* s);
int MAI_SetSecInfo(struct SdRecorderData* s);

// Paths of the card's files (out holds at least 32 bytes).
void SDVideo_MakePath(char* out, const char* tmpl, uint32_t programNo, uint32_t moNo);
