#pragma once
// MP4 file writer: H.264 NAL units and raw AAC blocks into one mdat right behind ftyp, the
// sample tables spilled into side files and turned into the moov box at completion.
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAVIX_MOD_FILE_WRITER 0x203

#define PVR_MIN_FILE_SIZE 102400u
#define PVR_MEDIA_BUFFER_SIZE 1310720u
#define PVR_TABLE_BUFFER_SIZE 131072u
#define PVR_MAX_SAMPLE_SIZE 655360u
#define PVR_PATH_SIZE 256
// 32-bit mdat sizes and chunk offsets hold below 4 GiB; no recording grows past this.
#define PVR_MAX_MP4_SIZE (0xFFFFFFFFu - 0x100000u)

enum {
    PVR_STATE_ALLOCATED = 2,
    PVR_STATE_CONFIGURED = 3,
    PVR_STATE_RECORDING = 4,
    PVR_STATE_SIZE_LIMIT = 6,
    PVR_STATE_STOPPING = 7,
    PVR_STATE_DISCARDED = 8,
    PVR_STATE_COMPLETING = 9,
    PVR_STATE_DATA_ERROR = 11,
};

// The recorder's codec configuration, which the recorder context carries first.
typedef struct {
    int present;
    uint8_t* sps;  // parameter sets without start codes
    int spsLength;
    uint8_t* pps;
    int ppsLength;
} PAVIX_RecVideoConfig;

typedef struct {
    int32_t sampleRate;
    int32_t channels;
    uint8_t objectType;
} PAVIX_RecAudioConfig;

typedef struct {
    PAVIX_RecVideoConfig video;
    PAVIX_RecAudioConfig audio;
} PAVIX_RecCodecConfig;

typedef struct {
    uint32_t timestamp;
    int flag;
    int isVideo;
} Pvr_MediaInfo;

typedef struct Mp4CreateContext Mp4CreateContext;
typedef struct Pvr_Handle Pvr_Handle;

Pvr_Handle* Pvr_StartRecording(const PAVIX_RecCodecConfig* recorderContext, const char* path, uint32_t maxFileSize);
// 0 taken or dropped, 1 size limit reached, 2 data error or wrong state.
int Pvr_RecordMediaData(Pvr_Handle* handle, int kind, const uint8_t* data, uint32_t length, Pvr_MediaInfo info);
// 1 when the file was completed; otherwise 0 and the output is removed.
int Pvr_StopRecording(Pvr_Handle* handle, int complete, int width, int height);
int Pvr_IsValidHandle(const Pvr_Handle* handle);
Pvr_Handle* Pvr_AllocateHandle(void);
void Pvr_DeAllocateHandle(Pvr_Handle* handle);
int Pvr_GetState(const Pvr_Handle* handle);
// Bytes of audio and video data recorded so far, and of their sample-table entries; bytes still
// held in memory; 0 for an invalid handle. Taken under the writer's lock.
int Pvr_GetRecordedSizes(Pvr_Handle* handle, uint64_t* mediaBytes, uint64_t* infoBytes, uint32_t* bufferedBytes);
// Keeps the cluster size in the writer's context (which does not use it); 0 for an invalid handle.
int Pvr_SetClusterSize(Pvr_Handle* handle, int bytes);

// Entry points of the recording library's agent.
Pvr_Handle* PAVIX_StartRecording(const PAVIX_RecCodecConfig* ctx, const char* path, uint32_t maxFileSize,
                                 int reserved, int type);
int PAVIX_RecordMediaData(Pvr_Handle* handle, int kind, const uint8_t* data, uint32_t length, uint32_t timestamp,
                          int flag, int isVideo);
int PAVIX_StopRecording(Pvr_Handle* handle, int complete, int width, int height);

// AudioSpecificConfig of an AAC stream; 0 when the rate is not in the sampling frequency table.
uint16_t Pvr_Mp4_AudioSpecificConfig(int objectType, int sampleRate, int channels);
int Pvr_Mp4_SampleRateIndex(int sampleRate);

// Time-to-sample walk over one track's timestamps (the writer's own rule for the first samples).
typedef struct {
    uint32_t count;
    uint32_t delta;
} Pvr_SttsEntry;
// Fills up to `max` entries, returns their number (or the number needed when more); the
// track duration goes to `duration`.
uint32_t Pvr_Mp4_WalkStts(const uint32_t* ts, uint32_t n, int isVideo, uint32_t firstAudio, uint32_t firstVideo,
                          Pvr_SttsEntry* out, uint32_t max, uint32_t* duration);

void intTochar(uint32_t value, uint8_t* out);
void shortTochar(uint16_t value, uint8_t* out);
uint32_t charArrToInt(const uint8_t* buffer, uint32_t offset);
uint16_t int32Toshort(uint32_t value);
void Write_Matrix(uint8_t* out);
void Write_CreationTime(uint8_t* out);
void Make_FullBox(uint8_t version, uint32_t flags, uint8_t* out);
int Make_Mp4_BoxHeader(Mp4CreateContext* ctx, const char* type, uint32_t size, long offset);
int Mp4_FileSetPos(FILE* file, long offset);
void Mp4_FileRelease(FILE* file);
int Mp4_FileRemove(const char* path);
size_t Mp4_FileWrite(const void* data, size_t length, int reserved, FILE* file);

#ifdef __cplusplus
}
#endif
