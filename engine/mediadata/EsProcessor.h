#pragma once
// Elementary-stream processors of a playing service: the common head, the stream descriptions
// the AV manager is given, and the AV manager's two slots.
#include <stdint.h>

#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"

// Media types as the PMT handling assigns them.
enum EsMediaType {
    ES_MEDIA_H264 = 1,
    ES_MEDIA_AAC_ADTS = 2,
    ES_MEDIA_AAC_LATM = 6,
};

// What the service manager knows of one elementary stream.
typedef struct EsStreamDescription {
    uint32_t context;  // passed back as the second word of every media output call
    uint32_t type;
    uint16_t pid;
} EsStreamDescription;

typedef struct EsProcessor EsProcessor;
struct EsProcessor {
    void (*destroy)(EsProcessor* processor);
    void* specificInfo;
    uint32_t contextA;
    uint32_t contextB;
    uint16_t pid;
    uint32_t type;
    uint16_t filterKey;  // the demultiplexer's key for `pid`, 0 while not registered
};

typedef struct AvManager {
    EsProcessor* video;
    EsProcessor* audio;
} AvManager;

// Mode word of a PES callback that resets the audio paths (and plays video out at once).
#define ES_MODE_RESET 0xFFFFFFFFu

int AVManager_Initialize(AvManager* avManager, uint32_t contextWordA, const EsStreamDescription* video,
                         const EsStreamDescription* audio);
int AVManager_Teminate(AvManager* avManager);
int AVManager_AudioInitialize(AvManager* avManager, uint32_t contextWordA, const EsStreamDescription* audio);
int AVManager_AudioTeminate(AvManager* avManager);

// Filter key of a processor's PID in the demultiplexer (0 when not registered).
uint16_t AVManager_GetFilterKey(const EsProcessor* processor);
