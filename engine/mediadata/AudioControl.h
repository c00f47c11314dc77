#pragma once
// AAC audio carried as ADTS frames (stream_type 0x0F) or as LATM in LOAS (stream_type 0x11):
// cut into access units, stamped with interpolated times, handed to the media output record.
#include <stdint.h>

#include "mediadata/EsProcessor.h"

#define AUDIO_FRAME_BUFFER_SIZE 8192
#define AUDIO_PES_BACKUP_SIZE 8192

typedef struct AdtsHeader {
    uint16_t syncword;
    uint8_t ID;
    uint8_t layer;
    uint8_t protection_absent;
    uint8_t profile;
    uint8_t sampling_frequency_index;
    uint8_t private_bit;
    uint8_t channel_configuration;
    uint8_t original_copy;
    uint8_t home;
    uint8_t copyright_identification_bit;
    uint8_t copyright_identification_start;
    uint16_t frame_length;
    uint16_t adts_buffer_fullness;
    uint8_t number_of_raw_data_blocks_in_frame;
    uint16_t crc_check;
} AdtsHeader;

typedef struct AdtsAudioInit {
    uint32_t reserved;
    uint32_t sampleRate;
    uint32_t samplingFrequencyIndex;
    uint16_t channelConfiguration;
} AdtsAudioInit;

typedef struct AdtsSpecificInfo {
    uint8_t* frameBuffer;
    AdtsHeader header;
    uint32_t headerLength;
    uint32_t remainLength;
    uint32_t frameBufferCapacity;
    AdtsAudioInit audioInit;
    uint8_t headerParsed;
} AdtsSpecificInfo;

typedef struct LatmMuxElement {
    uint32_t audioObjectType;
    uint32_t samplingFrequencyIndex;
    uint32_t samplingFrequency;
    uint32_t channelConfiguration;
    uint32_t extensionAudioObjectType;
    uint32_t extensionSamplingFrequencyIndex;
    uint32_t extensionSamplingFrequency;
    uint32_t payloadLength;
    uint8_t* payload;
} LatmMuxElement;

// ADTS path.
EsProcessor* ISDBT_AudioControl_CreateAudioInfo(uint32_t contextWordA, uint32_t contextWordB, uint16_t pid,
                                                uint32_t type);
void ISDBT_AudioControl_ClearAudioInfo(EsProcessor* processor);
int ISDBT_AudioControl_DataCallbackProcessor(uint16_t pid, uint8_t* data, uint32_t length, void* info, void* user,
                                             uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int ISDBT_AudioControl_AdaptaionFieldCallback(uint16_t pid, TsAdaptationField* field, void* user);
uint32_t AudioControl_ParsingADTS(EsProcessor* processor, const uint8_t* bytes, AdtsHeader* header);
const uint8_t* AudioControl_FindSync(const uint8_t* start, uint32_t length);
uint8_t AudioControl_FindCompleteFrameCount(const uint8_t* bytes, uint32_t length);

// LATM path: one LATM stream at a time, its working state is global.
EsProcessor* ISDBT_AudioControl_CreateAudioInfo_Latm(uint32_t contextWordA, uint32_t contextWordB, uint16_t pid,
                                                     uint32_t type);
void ISDBT_AudioControl_ClearAudioInfo_Latm(EsProcessor* processor);
int ISDBT_AudioControl_DataCallbackProcessor_Latm(uint16_t pid, uint8_t* data, uint32_t length, void* info,
                                                  void* user, uint32_t mode, uint32_t firstPacketIndex,
                                                  uint32_t lastPacketIndex);
int ISDBT_AudioControl_AdaptaionFieldCallback_Latm(uint16_t pid, TsAdaptationField* field, void* user);
void ISDBT_AudioControl_LatmGlobalReset(void);
// Finds the next complete LOAS frame; may return the carry-over buffer (see `found`).
uint8_t* ISDBT_AudioControl_LATM_Find_AudioSyncWord(uint8_t* data, uint32_t length, uint8_t* found);
uint8_t AudioControl_FindCompleteFrameCount_Latm(const uint8_t* bytes, uint32_t length);
// Decodes one AudioMuxElement; the result and its payload are the caller's to free.
LatmMuxElement* ISDBT_AudioControl_AudioMuxElement(const uint8_t* element, uint32_t length, int muxConfigPresent);
void ISDBT_AudioControl_FreeMuxElement(LatmMuxElement* element);
// Consumed-length bookkeeping of the carry-over, for the walk.
uint16_t ISDBT_AudioControl_LatmConsumedLength(void);

// 1: the next frame goes out marked discontinuous.
extern uint8_t g_bAudioForceDiscontinuity;
