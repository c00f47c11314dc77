#pragma once
// Decoder controller: turns the audio and video tasks' requests into messages of the Java
// decoder protocol, waits for Java's confirmations, filters the first NAL units and passes
// decoded-picture notices back as render (70) or release (71) messages.
#include <stdint.h>

#define PAVIX_MOD_AUDIO_DECODER 0x8000
#define PAVIX_MOD_VIDEO_DECODER 0x8002
#define PAVIX_MOD_PAVIX_PLAYER 0x800D
#define PAVIX_MOD_OTHER 0x8013

#define PAVIX_LAST_FRAME_SIZE 0x47800
#define PAVIX_NAL_BUFFER_SIZE (1024 * 1024)
#define PAVIX_PARAM_SET_BUFFER_SIZE 128
#define PAVIX_TRICK_BUFFER_SIZE 512000
// How long a setup or stop waits for Java's confirmation (milliseconds).
#define PAVIX_DECODER_WAIT_ENV "TANSY_PAVIX_DECODER_WAIT_MS"
#define PAVIX_DECODER_WAIT_DEFAULT_MS 3000

enum { VIDEO_DEC_IMPL_DEAD = 0, VIDEO_DEC_IMPL_NORMAL_DEC = 1, VIDEO_DEC_IMPL_TRICK_PLAY = 2 };

typedef struct {
    int32_t type;
    int32_t sampleRate;
    int32_t channels;
} PAVIX_AudioDecConfig;

// The H.264 configuration as the engine starter keeps it; parameter sets begin with 00 00 01.
typedef struct {
    const uint8_t* sps;
    int spsLength;
    const uint8_t* pps;
    int ppsLength;
    int height;
    int width;
    int codedWidth;
    int codedHeight;
} PAVIX_VideoDecConfig;

typedef struct {
    int32_t length;
    int32_t timestamp;
    const uint8_t* data;
} PAVIX_PG_Frame;

typedef struct {
    int32_t timestamp;
    const uint8_t* data;  // the 4-byte buffer index
    int32_t length;
    int32_t show;
} PAVIX_RenderFrame;

typedef struct {
    int width, height, bytesPerPixel, stride, sliceHeight, frameSize, pixelFormat;
    uint8_t* lastFrame;
    void* subscriber;
    void* service;
} PAVIX_VideoFormat;

// The render task's queue (picture pacing); returns 0 when it took the picture.
typedef int (*PAVIX_RenderQueuePush)(void* subscriber, int timestamp, const uint8_t* data, int length, void* service);
void PAVIX_PG_SetRenderQueuePush(PAVIX_RenderQueuePush push);

extern "C" {
int PAVIX_PG_InitializeAVDecoder(int type);
void PAVIX_PG_UninitializeAVDecoder(void);
int PAVIX_PG_InitAudioDec(void);
int PAVIX_PG_DeInitAudioDec(void);
int PAVIX_PG_InitVideoDec(void);
int PAVIX_PG_DeInitVideoDec(void);
int PAVIX_PG_InitMisc(void);
int PAVIX_PG_DeInitMisc(void);

int PAVIX_PG_SetupAudioDecoder(void* subscriber, const PAVIX_AudioDecConfig* config);
int PAVIX_PG_StartAudioDecoder(void* subscriber);
int PAVIX_PG_SupplyAudioData(void* subscriber, const PAVIX_PG_Frame* frame);
void PAVIX_PG_StopAudioDecoder(void* subscriber);
void PAVIX_PG_GiveAudioSignal(void);
uint16_t buildingCodecSpecificInfo(int channels, int sampleRate, int objectType);

int PAVIX_PG_SetupVideoDecoder(void* subscriber, void* service, const PAVIX_VideoDecConfig* config);
int PAVIX_PG_SupplyVideoData(void* subscriber, void* service, const PAVIX_PG_Frame* frame);
void PAVIX_PG_StopVideoDecoder(void* subscriber);
void PAVIX_PG_GiveVideoSignal(void);
int PAVIX_PG_SetVideoFormat(int width, int height, int stride, int sliceHeight, int pixelFormat, int frameSize);
int PAVIXGetVideoWidth(void);
int PAVIXGetVideoHeight(void);
void PAVIXEnableRenderTask(int flag);
int PAVIXReportPlayerState(int event);
// 1 to drop the unit (00 00 01 and the NAL unit), 0 to pass it.
int filterNalUnit(const uint8_t* unit, int length);
int PAVIX_PG_GetNalFilterState(void);
int PAVIX_PG_GetVideoDecoderState(void);

int PAVIXRequestCapture(void);
// Sends data 18 from `frame`, of which `heldBytes` are readable; -1 when it holds too few.
int captureImage(const uint8_t* frame, int heldBytes);
int PAVIXStartTrickPlay(void);
int PAVIXStopTrickPlay(void);
int PAVIXDrawVideoFrame(const uint8_t* data, int length, int timestamp);
int PAVIXSetVideoLatency(int ms);
void PAVIXSetMultiLanguage(int type);
int PAVIXGetMultiLanguageSeletionID(void);
void PAVIXSetSoundEffect(int earjack, int type);
void PAVIXSetVolume(int left, int right);
void PAVIXResetAudioTSInfo(void);
void PAVIXResetVideoTSInfo(void);
void PAVIXNotifySurfaceCreated(void);
void PAVIXNotifySurfaceChanged(int width, int height);
void PAVIXNotifySurfaceDestroyed(void);
void PAVIX_PG_SetSurface(void* surface);
void PAVIX_PG_NotifySurfaceCreated(void);
void PAVIX_PG_NotifySurfaceChanged(int width, int height);
void PAVIX_PG_NotifySurfaceDestroyed(void);
void PAVIX_PG_SetHeapMemoryName(const char* name);
const char* PAVIX_PG_GetHeapMemoryName(void);
int PAVIXGetFirstRenderedAudioTS(void);
int PAVIXGetLatestRenderedAudioTS(void);
int PAVIXGetAudioDeviceLatency(void);
int PAVIXGetFirstRenderedVideoTS(void);
int PAVIXGetLatestRenderedVideoTS(void);
int PAVIX_PG_GetFirstRenderedVideoTS(void);
int PAVIX_PG_GetLatestRenderedVideoTS(void);
void PAVIX_PG_ResetVideoTSInfo(void);
void PAVIX_GenericFunction(int function, int a, int b, int c);
int PAVIX_get3rdModuleLogSeverity(int module);
int PAVIX_get3rdGroupLogSeverity(int group);
int PAVIX_get3rdGlobalLogSeverity(void);
void PAVIX_set3rdModuleLogSeverity(int module, int severity);
void PAVIX_set3rdGroupLogSeverity(int group, int severity);
void PAVIX_set3rdGlobalLogSeverity(int severity);

void renderSetupCallback(void);
void renderStopCallback(void);
int renderTaskCallback(int pushType, int playType, PAVIX_RenderFrame frame, void* context);
void PAVIX_PG_InitVideoRender(void);
void PAVIX_PG_DeinitVideoRender(void);
void PAVIX_PG_SupplyVideoRender(const uint8_t* data, int timestamp, int length, int show);
// Release (71) for a picture that will not be shown, whatever its index.
void PAVIX_PG_ReleaseVideoRender(const uint8_t* data, int timestamp, int length);
void supplyYUVDirectly(const uint8_t* data, int length, int timestamp);
void decodedFrameCb(void* context, const uint8_t* pcm, int length, int timestamp);
}

// The surface overloads take a surface or a surface interface; both are accepted and unused.
void PAVIXSetISurface(void* surface);
void PAVIXSetISurface(const void* surfaceInterface, int kind);
