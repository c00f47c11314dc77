#pragma once
// Recording library: one context per recording, a sync filter that merges the audio and video
// tracks in timestamp order and waits for the stream to become recordable, and the agent task
// "TANSY_PVR" that feeds the MP4 writer off the caller's thread.
#include <stdint.h>

#include "Mp4/Pvr_Mp4.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAVIX_MOD_AVR_INTERFACE 0x200
#define PAVIX_MOD_REC_AGENT 0x201
#define PAVIX_MOD_Q_CONTROLLER 0x202
#define PAVIX_MOD_SYNC_FILTER 0x204

enum {
    PAVIX_REC_OK = 0,
    PAVIX_REC_NOT_RECORDABLE = 1,
    PAVIX_REC_NEED_SETUP = 2,
    PAVIX_REC_ALREADY_SET = 3,
    PAVIX_REC_NO_MEMORY = 4,
    PAVIX_REC_WRONG_PARAM = 5,
    PAVIX_REC_QUEUE_FAILED = 7,
    PAVIX_REC_NOT_INITED = 9,
    PAVIX_REC_START_FAILED = 10,
    PAVIX_REC_STOP_FAILED = 11,
    PAVIX_REC_SIZE_LIMIT = 12,
};

#define PAVIX_REC_PATH_SIZE 256
#define PAVIX_REC_RING_SIZE 262144
#define PAVIX_REC_QUEUE_CAPACITY 256
#define PAVIX_REC_TRACK_POOL 1024
#define PAVIX_SYNC_MAX_FRAME 4194304
#define PAVIX_SYNC_MAX_POOL 10485759
#define PAVIX_SYNC_FAILED (-999)

enum { PAVIX_REC_MSG_DATA = 0, PAVIX_REC_MSG_STOP = 6 };

typedef struct {
    const uint8_t* sps;  // without start code
    int spsLength;
    const uint8_t* pps;
    int ppsLength;
} PAVIX_RecH264Config;

typedef struct {
    uint8_t objectType;
    int32_t sampleRate;
    int32_t channels;
} PAVIX_RecAACConfig;

// Callback of the sync filter: one frame leaving in timestamp order.
typedef int (*SyncFilter_Callback)(void* context, const uint8_t* data, uint32_t length, uint32_t timestamp,
                                   int trackNumber);

typedef struct SyncFilter_Track {
    void* ring;  // pavix_ts_mediaQ
    uint8_t* pool;
    uint32_t poolSize;
    int trackNumber;
    uint32_t lastTimestamp;
    int delivered;
} SyncFilter_Track;

typedef struct SyncFilter {
    SyncFilter_Track* tracks;
    uint32_t* firstTimestamps;  // 0 = none yet
    uint32_t* oldest;
    int trackCount;
    SyncFilter_Callback callback;
    void* context;
} SyncFilter;

SyncFilter* SyncFilter_init(int trackCount, SyncFilter_Callback callback, uint32_t poolSize, void* context);
int SyncFilter_pushData(SyncFilter* filter, int track, const uint8_t* data, uint32_t length, uint32_t timestamp);
void SyncFilter_deinit(SyncFilter* filter);
// Pool size of one track (tests and diagnostics); 0 for a bad track.
uint32_t SyncFilter_poolSize(const SyncFilter* filter, int track);

typedef struct PAVIX_RecContext PAVIX_RecContext;

PAVIX_RecContext* PAVIX_RecInitRecorder(const char* path, uint32_t maxFileSize);
int PAVIX_RecSetH264VideoConfig(PAVIX_RecContext* ctx, const PAVIX_RecH264Config* config, int which);
int PAVIX_RecSetAACAudioConfig(PAVIX_RecContext* ctx, const PAVIX_RecAACConfig* config, int which);
// Video: one NAL unit without start code; audio: one raw AAC block without ADTS header.
int PAVIX_RecRecordMedia(PAVIX_RecContext* ctx, int isAudio, uint32_t timestamp, const uint8_t* data,
                         uint32_t length);
int PAVIX_RecDeinitRecorder(PAVIX_RecContext* ctx, uint8_t complete, unsigned width, unsigned height);
int PAVIX_RecGetResultSize(PAVIX_RecContext* ctx);
int PAVIX_RecGetNeedStorageSizeToCompleteRecording(PAVIX_RecContext* ctx);
int PAVIX_RecSetClusterSize(PAVIX_RecContext* ctx, int bytes);
void PAVIX_RecLoadDefaultTraceFilter(void);

void TansyPvr_SwitchOnModuleTrace(int module, int on);
int Pvr_IsSwitchOnModuleTrace(void);

// Picture size of an SPS (NAL header first, no start code); 0 when it cannot be read.
int PAVIX_RecSpsPictureSize(const uint8_t* sps, uint32_t length, unsigned* width, unsigned* height);

// Agent and message queue of one context.
int Recording_StartAgent(PAVIX_RecContext* ctx);
int Recording_StopAgent(PAVIX_RecContext* ctx);
int Recording_SendMsgData(PAVIX_RecContext* ctx, const void* message, int length);

#ifdef __cplusplus
}
#endif
