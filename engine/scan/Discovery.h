#pragma once
// Band scan: walks the region's UHF plan (or a list, or a Japanese sub-region), tunes each
// frequency, collects its NIT through the programme guide and its one-segment PMTs, and reports
// progress through the options' callback. The same record carries the manual scan of a service
// start and the re-scan of the dynamic NIT monitor. Engine thread, except the two preprocess
// calls.
#include <stdint.h>

struct ServiceManager;

#define DISCOVERY_STORED_CHANNELS 55
#define DISCOVERY_LIST_ENTRIES 64
#define DISCOVERY_LIST_MAX_COUNT 63  // the sentinel takes the entry after the last used one
#define DISCOVERY_SERVICE_HANDLES 9
#define DISCOVERY_PMT_FILTERS 8
#define DISCOVERY_SELECTOR_SWEEP 0u
#define DISCOVERY_SELECTOR_LIST 65535u
#define DISCOVERY_SUBREGION_COUNT 2130u
#define DISCOVERY_PREFECTURE_COUNT 47u

enum DiscoveryPurpose {
    DISCOVERY_PURPOSE_SERVICE_START = 0,
    DISCOVERY_PURPOSE_BAND_SCAN = 1,
    DISCOVERY_PURPOSE_NONE = 2,
    DISCOVERY_PURPOSE_RESCAN = 3,
};

// progress(1, kHz, found 0/1, user) per frequency; progress(0, 0, 0, user) at the end.
typedef void (*DiscoveryProgressCallback)(uint32_t kind, uint32_t frequencyKHz, uint32_t found, uintptr_t user);

typedef struct DiscoveryFrequency {
    uint32_t step;       // kHz
    uint32_t frequency;  // kHz
} DiscoveryFrequency;

typedef struct DiscoveryOptions {
    DiscoveryFrequency frequencyList[DISCOVERY_LIST_ENTRIES];
    DiscoveryProgressCallback progress;
    uintptr_t user;
    uint32_t startFrequency;
    uint32_t endFrequency;
    uint32_t step;
    uint32_t listSelector;  // 0 sweep, 1-2130 Japanese sub-region, 65535 the list
    uint8_t listCount;
    uint8_t mode;  // 1: sweep after dropping what was found before
    uint8_t direction;
    uint8_t unused;
} DiscoveryOptions;

// A channel of the host's saved list.
typedef struct DiscoveryStoredChannel {
    char* networkName;  // owned
    uint32_t networkNameLength;
    uint16_t networkId;
    uint16_t transportStreamId;
    uint16_t unused;
    uint8_t channel;
    uint8_t remoteControlKeyId;
    uint8_t oneSegCount;
    uint8_t multiServiceFlag;
    uint8_t region;
} DiscoveryStoredChannel;

typedef struct Discovery {
    DiscoveryStoredChannel storedChannels[DISCOVERY_STORED_CHANNELS];
    DiscoveryOptions options;
    struct ServiceManager* serviceManager;
    uint32_t currentFrequency;
    uint32_t serviceHandles[DISCOVERY_SERVICE_HANDLES];
    uint32_t requestedServiceId;   // 0xFFFFFFFF: any
    uint32_t requestedNetworkId;   // original_network_id of the service start
    uint8_t pmtDone;
    uint8_t nitReceived;
    uint8_t forcedStop;
    uint8_t manualScanActive;
    uint32_t listIndex;
    uint8_t awaitedServiceCount;
    uint8_t totalServiceCount;
    uint16_t partialReceptionIds[DISCOVERY_SERVICE_HANDLES];
    uint8_t multiServiceFlag;
    uint8_t requestedChannel;
    uint8_t changedFlag;  // network changed, or the requested service substituted
    uint8_t retryCount;
    uint16_t scanPmtKeys[DISCOVERY_PMT_FILTERS];
    uint16_t manualPmtKeys[DISCOVERY_PMT_FILTERS];
    uint8_t purpose;
} Discovery;

int Discovery_Initialize(Discovery* discovery, struct ServiceManager* serviceManager);
int Discovery_Terminate(Discovery* discovery);
void Discovery_ResetManagerMembers(Discovery* discovery);
void Discovery_Start_Preprocess(void);
int Discovery_Start(Discovery* discovery, void* options);
int Discovery_Process(Discovery* discovery);
int Discovery_ProcessNextFrequency(Discovery* discovery);
void Discovery_ForceStop_Preprocess(void);
int Discovery_ForceStop(Discovery* discovery);
int Discovery_ForceNextFrequency(Discovery* discovery);
void Discovery_NitProcessingCallback(void* discovery);
void Discovery_PmtProcessingCallback(Discovery* discovery);
int ReManualScan_Start(uint8_t count);
int ReManualScan_Stop(void);
void Discovery_ManualScanNitCompleteCallback(void* discovery);
void Discovery_ManualScanPmtCompleteCallback(Discovery* discovery);

// The stored entry of a channel, or null.
DiscoveryStoredChannel* Discovery_FindStoredChannel(Discovery* discovery, uint8_t channel);
// Removes the eight PMT filters of one set and clears their keys.
void Discovery_RemovePmtFilters(uint16_t keys[DISCOVERY_PMT_FILTERS]);

// Japanese broadcast plan.
extern const char16_t frequencyMainRegion_JapanRegion[DISCOVERY_PREFECTURE_COUNT][3];
extern const uint32_t frequencyMainRegion_Index[DISCOVERY_PREFECTURE_COUNT][2];
extern const char16_t frequencySubRegion_JapanRegion[DISCOVERY_SUBREGION_COUNT][8];
extern const uint32_t frequencyNumber_JapanRegion[DISCOVERY_SUBREGION_COUNT][10];
