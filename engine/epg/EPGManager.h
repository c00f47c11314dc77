#pragma once
// Programme guide: network -> transport stream -> service -> event, from the NIT (scan and
// service start) and the present/following EIT of the playing service, with the parental
// rating monitor and the broadcast time (TOT) of the playing service. Engine thread; the API
// readers walk the tree under the event handler's data lock.
#include <stdint.h>

#include "containers/LinearListMap.h"
#include "si/BroadcastTime.h"

struct DiscoveryStoredChannel;

#define EPG_NAME_BUFFER 256
#define EPG_SECTION_MAP 256  // one byte per section_number 0-255
#define EPG_NONE 255

typedef void (*EpgNitCompleteCallback)(void* argument);

typedef struct EPGManager {
    LinearListMap* epgNetworkList;
    EpgNitCompleteCallback nitCallback;
    void* nitArgument;
    char networkName[EPG_NAME_BUFFER];
    uint8_t sectionMap[EPG_SECTION_MAP];
    uint16_t parentalServiceId;
    uint16_t networkId_ForceMakeSdt;
    uint16_t transportStreamId_ForceMakeSdt;
    uint16_t lastOriginalNetworkId;
    uint16_t lastTransportStreamId;
    uint16_t lastServiceId;
    uint16_t presentEventId;
    uint8_t networkNameLength;
    uint8_t remoteControlKeyId;
    uint8_t lastRating;
    uint8_t awaitedLastSection;
    uint8_t listVersion;
    uint8_t supersededVersion;
    uint8_t eitActive;
    uint8_t nitActive;
    uint8_t parentalActive;
    uint32_t parentalCount;
    BroadcastTime lastTotTime;
} EPGManager;

typedef struct EpgContentInfo EpgContentInfo;
struct EpgContentInfo {
    EpgContentInfo* next;
    uint8_t content_nibble_level_1;
    uint8_t content_nibble_level_2;
    uint8_t user_nibble_1;
    uint8_t user_nibble_2;
};

typedef struct EpgParentalRatingInfo EpgParentalRatingInfo;
struct EpgParentalRatingInfo {
    EpgParentalRatingInfo* next;
    uint8_t country_code[3];
    uint8_t rating;
};

typedef struct EpgEventInfo {
    char* event_name_char;  // event_name_length bytes, no terminator
    char* text_char;        // text_length bytes, no terminator
    EpgContentInfo* contentInfo;
    EpgParentalRatingInfo* parentalRatingInfo;
    char ISO_639_language_code[4];
    uint8_t start_time[5];
    uint8_t duration[3];
    uint16_t event_id;
    uint8_t version_number;
    uint8_t running_status;
    uint8_t event_name_length;
    uint8_t text_length;
    uint8_t section_number;
} EpgEventInfo;

typedef struct EpgServiceInfo {
    LinearListMap* eventInfoList;
    char* serviceName;
    uint32_t serviceNameLength;
    uint32_t service_id;
    uint32_t frequency;
    uint32_t channel;
    uint8_t remoteControlKeyId;
    uint8_t multiServiceFlag;
    uint8_t daylightSavingPolarity;
    uint8_t daylightSavingOffset;
} EpgServiceInfo;

typedef struct EpgTransportInfo {
    LinearListMap* serviceInfoList;
    uint16_t transport_stream_id;
} EpgTransportInfo;

typedef struct EpgNetworkInfo {
    LinearListMap* transportInfoList;
    uint16_t network_id;
} EpgNetworkInfo;

int EPGManager_Initialize(EPGManager* epg);
int EPGManager_Initialize2(EPGManager* epg);
int EPGManager_Terminate(EPGManager* epg);
int EpgManager_StartDiscoveryNIT(EPGManager* epg, EpgNitCompleteCallback callback, void* argument);
int EpgManager_StopDiscoveryNIT(EPGManager* epg);
int EpgManager_SetDiscoveryNIT(EPGManager* epg, EpgNitCompleteCallback callback, void* argument,
                               struct DiscoveryStoredChannel* storedEntry);
int EPGManager_SetNITData(struct DiscoveryStoredChannel* storedEntry, EPGManager* epg);
int EpgManager_StartDiscoveryEIT(EPGManager* epg, void* argument);
int EpgManager_StopDiscoveryEIT(EPGManager* epg);
int EpgManager_StartDiscoveryEIT_ForParentalRating(EPGManager* epg, uint16_t serviceId);
int EpgManager_StopDiscoveryEIT_ForParentalRating(EPGManager* epg);
int EPGManager_ForceSDTMakeUp(uint32_t channel, uint32_t serviceId, uint8_t multiFlag, uint32_t n);

int EPGManager_NITDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void* info, void* user,
                               uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int EPGManager_EITDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void* info, void* user,
                               uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
int EPGManager_EITDataCallback_ForParentalRating(uint16_t pid, uint8_t* section, uint32_t length, void* info,
                                                 void* user, uint32_t mode, uint32_t firstPacketIndex,
                                                 uint32_t lastPacketIndex);

void EPGManager_ClearNetworkList(void* item);
void EPGManager_ClearTransportList(void* item);
void EPGManager_ClearServiceList(void* item);
void EPGManager_ClearEventList(void* item);

// Finds, or adds, the network and transport entries of a NIT's first transport stream. 1, or 0
// (traced with `who`'s texts) when an entry cannot be made.
int EPGManager_AddNetworkAndTransport(EPGManager* epg, uint16_t networkId, uint16_t transportStreamId, int who);
// The made-up service list of a network and transport stream, or null.
LinearListMap* EPGManager_FindServiceList(EPGManager* epg, uint16_t networkId, uint16_t transportStreamId);
// Rating as reported: Japan unchanged; Brazil's low nibble 2-6 -> 10-18, else 1.
uint8_t EPGManager_MapRating(uint8_t rating, uint8_t region);

// Broadcast time on PID 0x0014 (user = the EPGManager).
int TOTManager_StartDiscovery(EPGManager* epg);
int TOTManager_StopDiscovery(void);
int TOTManager_TOTDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void* info, void* user,
                               uint32_t mode, uint32_t firstPacketIndex, uint32_t lastPacketIndex);
// Shifts a time by +hours (polarity 0) or -hours (polarity 1), across day, month and year ends.
void TOTManager_ApplyOffset(BroadcastTime* t, uint8_t polarity, uint32_t hours);
