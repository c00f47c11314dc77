#pragma once
// The services the engine knows (serviceList) and the one it plays (playingList), both keyed
// (service_id << 16) | channel; the start, stop, audio switch, captions, data carousel and the
// parental-rating watch of the playing service. Engine thread only (event runs), except the
// list readers, which walk the lists under the event handler's data lock.
#include <stdint.h>

#include "caption/Caption.h"
#include "containers/LinearListMap.h"
#include "mediadata/EsProcessor.h"

struct QZDSMCCManager;

#define SERVICE_ELEMENTARY_COUNT 8
#define SERVICE_ENTRY_VIDEO 0
#define SERVICE_ENTRY_AUDIO1 1
#define SERVICE_ENTRY_AUDIO2 2
#define SERVICE_ENTRY_CAPTION 3
#define SERVICE_MEDIA_CAPTION 8

// Key of a service or player in both lists.
#define SERVICE_KEY(serviceId, channel) ((((uint32_t)(serviceId)) << 16) | ((uint32_t)(channel) & 0xFFFFu))

typedef struct elementaryServiceInfo {
    uint32_t context;      // always 0; handed to the AV manager as the stream's context word
    uint32_t stream_type;  // audio entries only
    uint32_t mediaType;    // 1 H.264, 2 ADTS, 6 LATM, 8 caption, 0 none
    uint16_t PID;
    uint16_t unused;
    uint8_t component_tag;
} elementaryServiceInfo;

typedef struct serviceInfo {
    elementaryServiceInfo* elementaryServiceArray;
    uint32_t frequency;  // kHz
    uint32_t service_id;
    uint32_t channel;
    uint16_t pmtPid;
    uint16_t PCR_PID;
    uint8_t numberOfElementary;
    uint8_t multiServiceFlag;
    uint8_t oneSegCount;
} serviceInfo;

typedef struct ServicePlayer {
    AvManager avManager;
    CaptionManager captionManager;
    struct QZDSMCCManager* dsmccManager;
    uint8_t dsmccStarted;
    uint32_t serviceID;
    uint32_t originalNetworkId;
    uint16_t pmtPid;
    uint8_t channel;
    uint16_t pmtFilterKey;
    uint8_t audioCountReported;
    uint8_t audioCount;
    uint16_t currentAudioPid;
    uint32_t audioMediaType;
    uint16_t firstAudioPid;
    uint16_t secondAudioPid;
    uint8_t oneSegCount;
    uint8_t rescanRunning;
} ServicePlayer;

typedef struct ServiceManager {
    LinearListMap* serviceList;
    LinearListMap* playingList;
} ServiceManager;

// Channel slot 0 result codes.
enum ServiceStartResult {
    SERVICE_START_AV = 0,
    SERVICE_START_AUDIO_ONLY = 1,
    SERVICE_START_VIDEO_ONLY = 2,
    SERVICE_START_NONE = 3,
    SERVICE_START_TUNE_FAILED = 4,
    SERVICE_START_NO_PLAYER = 5,
};

int Base_ServiceManager_Initialize(ServiceManager* sm);
int Base_ServiceManager_Terminate(ServiceManager* sm);
int ServiceManager_Initialize(ServiceManager* sm);
int ServiceManager_Terminate(ServiceManager* sm);
int ServiceManager_ServiceStart(ServiceManager* sm, uint8_t channel, uint32_t serviceId, uint32_t originalNetworkId);
int ServiceManager_ServiceStart_ForManual(ServiceManager* sm, uint8_t channel, uint32_t serviceId);
int ServiceManager_ServiceStop(ServiceManager* sm);
int ServiceManager_ChangeAudioLanguage(ServiceManager* sm, uint8_t index);
int ServiceManager_StartCaption(ServiceManager* sm, uint8_t index);
int ServiceManager_StopCaption(ServiceManager* sm);
int ServiceManager_StartDsmcc(ServiceManager* sm, const char* directory, uint32_t length);
int ServiceManager_ReStartDsmcc(ServiceManager* sm, const char* directory, uint32_t length);
int ServiceManager_StopDsmcc(ServiceManager* sm);
int ServiceManager_StartGetParentRating(ServiceManager* sm, uint8_t channel, uint16_t serviceId);
int ServiceManager_StopGetParentRating(void);
serviceInfo* ServiceManager_GetServiceInfo(ServiceManager* sm, uint32_t key);
LinearListMap* ServiceManager_GetServiceList(ServiceManager* sm);
int ServiceManager_ClearServiceList(ServiceManager* sm);
int ServiceManager_StopAllService(ServiceManager* sm);
// The player of the playing service (first of playingList), or null.
ServicePlayer* ServiceManager_GetCurrentPlayer(ServiceManager* sm);

int ServiceManager_ClearServiceInfo(serviceInfo* info);
void ServiceManager_ClearServiceInfo_Wrapper(void* item);
int ServiceManager_ClearPlayingService(ServicePlayer* player);
void ServiceManager_ClearPlayingService_Wrapper(void* item);

// PMT acquisition (user = the Discovery record).
int PmtProcessor_PmtCallback_MultiPmt(uint16_t pid, uint8_t* section, uint32_t length, void* info, void* user,
                                      uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int PmtProcessor_PmtCallback_ForManualScan_MultiPmt(uint16_t pid, uint8_t* section, uint32_t length, void* info,
                                                    void* user, uint32_t mode, uint32_t firstPacketIndex,
                                                    uint32_t lastPacketIndex);

// Dynamic PMT and NIT monitors of the playing service.
int DynamicPmt_Start(ServicePlayer* player);
int DynamicPmt_Stop(ServicePlayer* player);
int DynamicNit_Start(ServicePlayer* player);
int DynamicNit_Stop(void);
int DynamicPmt_DataCallback(uint16_t pid, uint8_t* section, uint32_t length, void* info, void* user, uint32_t mode,
                            uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int DynamicNit_DataCallback(uint16_t pid, uint8_t* section, uint32_t length, void* info, void* user, uint32_t mode,
                            uint32_t firstPacketIndex, uint32_t lastPacketIndex);

// Gives the first item under oldKey the key newKey; 1 when one was found.
int ServiceManager_ReKey(LinearListMap* list, uint32_t oldKey, uint32_t newKey);
// The CRC-32 in a section's last four bytes against the rest; 0 for sections under 4 bytes.
int ServiceManager_SectionCrcOk(const uint8_t* section, uint32_t length);
// component_tag of the first stream_identifier descriptor of a chain, 0 when none.
uint8_t ServiceManager_ComponentTag(const void* firstDescriptor);
