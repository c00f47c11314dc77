#pragma once
// Caption path: the broadcast engine's transcoder, loaded at run time, turns each caption blob
// into blocks of cell words that go to the application as data 17.
#include <stdint.h>

#define PAVIX_MOD_CAPTION_DISPLAY 0x8004
// The engine library that exports the transcoder; the setting names another file (tests).
#define PAVIX_CAPTION_LIBRARY_ENV "TANSY_PAVIX_CAPTION_LIBRARY"
#define PAVIX_CAPTION_LIBRARY_DEFAULT "libTansyPG.so"

typedef void (*PAVIX_CaptionCallback)(int* words, int count, int a, int b);
typedef void (*PAVIX_TranscodeCaption)(const unsigned char* data, int length, PAVIX_CaptionCallback callback);

typedef struct {
    int32_t length;
    int32_t timestamp;
    const uint8_t* data;
} PAVIX_SubtitleFrame;

extern "C" {
int openCaptionHandler(void* context, int reserved, PAVIX_CaptionCallback callback);
int closeCaptionHandler(void* context);
int decodeCaptionFrame(void* context, const uint8_t* data, int length, int timestamp);
void tansyCb(int* words, int count, int a, int b);
void captionHandler(int* words, int count, int a, int b);
int PAVIX_PG_SetupSubTitle(void* context, void* subscriber, void* config);
int PAVIX_PG_SupplySubTitleData(void* subscriber, void* service, const PAVIX_SubtitleFrame* frame);
void PAVIX_PG_StopSubTitle(void* subscriber, int stop);
int PAVIX_PG_InitSubtitle(void);
int PAVIX_PG_DeInitSubtitle(void);
// Whether a transcoder is resolved (for diagnostics and tests).
int PAVIX_PG_CaptionTranscoderLoaded(void);
}
