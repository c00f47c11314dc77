#pragma once
// The engine's root record: its managers, the tuning state, the status machine that gates
// every public request, and the host's four output interface records.
#include <stdint.h>

#include "os/DebugPolicy.h"
#include "os/MemAllocInfo.h"
#include "os/OSDriver.h"

struct Mpeg2System;
struct ServiceManager;
struct EPGManager;
struct EventHandler;
struct Discovery;
struct AnalogScanManager;

// Data callback of the tuner link: (chunk, length, flag).
typedef int (*DataLinkCallback)(uint8_t* chunk, uint32_t length, uint32_t flag);

// Six-slot tuner link (device or simulator).
typedef struct DataLink {
    int (*Initialize)(DataLinkCallback callback, void* option);
    int (*Terminate)(void);
    int (*SetFrequency)(uint32_t kHz, uint32_t bandwidth, uint32_t mode);
    int (*GetSignalQuality)(void);
    int (*StartGetTsData)(void);
    int (*StopGetTSData)(void);
} DataLink;

// Output records owned by the host; a null slot means nobody listens.
typedef struct MediaDataInterface {
    void (*VideoInit)(uint32_t a, uint32_t b, uint32_t kind, void* info, uintptr_t user);
    void (*AudioInit)(uint32_t a, uint32_t b, uint32_t kind, void* info, uintptr_t user);
    void (*VideoFrame)(uint32_t a, uint32_t b, uint8_t* data, uint32_t length, uint32_t ptsA, uint32_t ptsB,
                       uint8_t discontinuity, uintptr_t user);
    void (*AudioFrame)(uint32_t a, uint32_t b, uint8_t* payload, uint32_t length, uint32_t dts, uint32_t pts,
                       uint8_t discontinuity, uintptr_t user);
    void (*CaptionFrame)(uint32_t a, uint32_t b, uint8_t* statement, uint32_t length, uint32_t ptsA,
                         uint32_t ptsB, void* patterns, uintptr_t user);
    uintptr_t user;
} MediaDataInterface;

typedef struct ChannelInterface {
    void (*ChannelStarted)(uint32_t result, uint32_t channel, uint32_t videoPid, uint32_t audioPid,
                           uint32_t audioType, uint32_t audio2Pid, uint32_t audio2Type, uint32_t captionPid,
                           uint32_t pcrPid);
    void (*ChannelStopped)(void);
    void (*StreamChanged)(void);
    void (*StreamPidChanged)(uint32_t videoPid, uint32_t audioPid, uint32_t audioType, uint32_t audio2Pid,
                             uint32_t audio2Type, uint32_t captionPid, uint32_t pcrPid);
    void* unused4;
    void (*AudioStreamCount)(uint32_t count);
    void* unused6;
    void (*DeviceInit)(uint32_t result);
} ChannelInterface;

typedef struct EpgInterface {
    void (*TotReceived)(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                        uint32_t second);
    void* unused1;
    void (*ParentalRating)(uint32_t rating, uint32_t a, uint32_t b);
    void (*ParentalRatingState)(uint32_t state, uint32_t value);
    void (*EpgState)(uint32_t state, uint32_t value);
    void (*ServiceListUpdate)(uint32_t channel, uint32_t networkId, uint32_t transportStreamId,
                              uint32_t serviceId);
    void* unused6;
} EpgInterface;

struct DsmccAuxiliaryInfo;
struct DsmccFilesInfo;

typedef struct InteractiveInterface {
    // Japanese data carousel (slots 0-5).
    void (*AuxiliaryInfo)(const struct DsmccAuxiliaryInfo* info);
    void (*EventMessage)(uint16_t eventMsgGroupId, uint8_t eventMsgIdHigh, uint8_t eventMsgIdLow, uint8_t dataEventId,
                         const uint8_t* privateData, uint32_t privateDataLength, const char* componentTag,
                         uint32_t kind);
    void (*FilesInfo)(const struct DsmccFilesInfo* info);
    void (*FileComplete)(const char* path, uint32_t length);
    void (*AffiliationIds)(const uint8_t* ids, uint32_t count);
    void (*DataEventChanged)(uint8_t dataEventId, uint16_t componentTag, uint8_t empty);
    void (*CarouselCompleted)(const char* path, uint32_t length);
    void (*CarouselVersionChanged)(uint32_t aitVersion, uint32_t diiVersion);
    void (*Progress)(uint32_t percent);
    void* unused9;
} InteractiveInterface;

typedef struct TansyBase {
    struct Mpeg2System* mpeg2System;
    struct ServiceManager* serviceManager;
    struct EPGManager* epgManager;
    struct EventHandler* eventHandler;
    struct Discovery* discovery;
    uint32_t currentFrequency;  // kHz of the last tuning request
    uint8_t region;             // 0 Japan, 1 Brazil
    uint32_t status;
    struct AnalogScanManager* analogScanManager;
    uint8_t analogChannels[256];
    MediaDataInterface* mediaDataInterface;
    ChannelInterface* channelInterface;
    EpgInterface* epgInterface;
    InteractiveInterface* interactiveInterface;
} TansyBase;

// Engine status values: the last operation admitted by the status machine.
enum TansyStatus {
    TANSY_STATUS_CREATED = 0,
    TANSY_STATUS_ENGINE_INIT = 1,
    TANSY_STATUS_DEVICE_INIT = 2,
    TANSY_STATUS_SCAN_START = 5,
    TANSY_STATUS_SCAN_NEXT = 6,
    TANSY_STATUS_SCAN_FORCE_STOP = 7,
    TANSY_STATUS_SCAN_DONE = 8,
    TANSY_STATUS_SERVICE_START = 9,
    TANSY_STATUS_SERVICE_STOP = 10,
    TANSY_STATUS_RATING_START = 11,
    TANSY_STATUS_RATING_STOP = 12,
    TANSY_STATUS_CAPTION_START = 13,
    TANSY_STATUS_CAPTION_STOP = 14,
    TANSY_STATUS_DEVICE_TERM = 15,
    TANSY_STATUS_AUDIO_CHANGE = 17,
    TANSY_STATUS_DSMCC_START = 18,
    TANSY_STATUS_DSMCC_STOP = 19,
};

int TansyBase_Initialize(MediaDataInterface* media, ChannelInterface* channel, EpgInterface* epg,
                         InteractiveInterface* interactive);
int TansyBase_Terminate(void);
TansyBase* TansyBase_GetTansyBase(void);
// Queues on the record's event handler; 0 without a record. Safe against a concurrent Terminate.
struct EventInfo;
int TansyBase_QueueEvent(struct EventInfo* event);

struct Mpeg2System* TansyBase_GetMpeg2SystemManager(void);
struct ServiceManager* TansyBase_GetServiceManager(void);
struct EPGManager* TansyBase_GetEpgManager(void);
struct EventHandler* TansyBase_GetEventHandler(void);
struct Discovery* TansyBase_GetServiceDiscoveryManager(void);
struct AnalogScanManager* TansyBase_GetScanManagerAnalog(void);

// Valid while the record exists; null without one.
MediaDataInterface* TansyBase_GetMediaDataInterface(void);
ChannelInterface* TansyBase_GetChannelInterface(void);
EpgInterface* TansyBase_GetEpgInterface(void);
InteractiveInterface* TansyBase_GetInteractiveInterface(void);

uint32_t TansyBase_GetCurrentFreuqency(void);
int TansyBase_SetFrequency(uint32_t kHz, uint32_t bandwidth, uint32_t flag);
uint32_t TansyBase_GetCurrentChannel(void);
uint8_t TansyBase_GetRegion(void);
void TansyBase_SetRegion(uint8_t region);

uint32_t TansyBase_GetTansyStatus(void);
void TansyBase_SetTansyStatus(uint32_t status);
// Admits op when the current status allows it (status := op, 1); else traces and gives 0.
// Atomic: callers on several threads cannot both pass one check.
int TansyBase_TansyStatusCheck(uint32_t op);
// Whether op may follow status, without changing anything.
int TansyBase_IsTransitionAllowed(uint32_t status, uint32_t op);

DataLink* TansyBase_GetDataLink(void);
void TansyBase_SetDataLink(const DataLink* link);
DataLink* TansyBase_GetDataLinkAnalog(void);
void TansyBase_SetDataLinkAnalog(const DataLink* link);
int TansyBase_SetFrequencyAnalog(uint32_t a, uint32_t b);
