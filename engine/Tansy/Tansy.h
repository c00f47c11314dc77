/*
 * Declares the C entry points an application calls and the plain structs the readers give back.
 * Results are singly linked lists whose head is the first node, so an empty result is a null
 * pointer; an event node carries two further lists and two texts of its own. A request answers 0
 * when the status machine refuses it, and the status then stays as it was. Tansy_InitializeTansy
 * comes first, since the others act on the engine it sets up.
 */
#pragma once
// The engine's public surface: requests that pass the status machine on the caller's thread and
// queue one event, synchronous readers that build heap lists under the data lock (the caller
// frees them with the matching Clear), and small setters and getters.
#include <stdint.h>

#include "base/TansyBase.h"

typedef struct TansyInitInfo {
    DataLink dataLink;
    OSDriver osDriver;
} TansyInitInfo;

typedef struct QZText {
    char* string;  // owned, NUL-terminated; null when there is none
    uint32_t length;
} QZText;

typedef struct QZServiceList QZServiceList;
struct QZServiceList {
    QZServiceList* next;
    QZText serviceName;
    uint16_t networkId;
    uint16_t transport_stream_id;
    uint16_t service_id;
    uint8_t channel;
    uint8_t remote_control_key_id;
};

typedef struct QZContentInfo QZContentInfo;
struct QZContentInfo {
    QZContentInfo* next;
    uint8_t content_nibble_level_1;
    uint8_t content_nibble_level_2;
    uint8_t user_nibble_1;
    uint8_t user_nibble_2;
};

typedef struct QZParentalRatingInfo QZParentalRatingInfo;
struct QZParentalRatingInfo {
    QZParentalRatingInfo* next;
    uint8_t country_code[3];
    uint8_t rating;
};

// Holds the full year and months counted from 1, unlike struct tm: 21 December 2026 is {2026, 12,
// 21}.
typedef struct QZTime {
    uint32_t year, month, day, hour, minute, second;
} QZTime;

typedef struct QZEventList QZEventList;
struct QZEventList {
    QZEventList* next;
    QZContentInfo* contentInfo;
    QZParentalRatingInfo* parentalRatingInfo;
    QZText eventName;
    QZText eventDescription;
    // Three bytes with no room for a terminator, so string functions must not be used on it.
    uint8_t ISO_639_language_code[3];
    QZTime startTime;  // zero when the guide's start_time is all ones
    QZTime duration;   // hour, minute and second only; zero when all ones
    uint16_t networkId;
    uint16_t transport_stream_id;
    uint16_t service_id;
    uint16_t event_id;
    uint8_t channel;
    uint8_t running_status;
};

#define TANSY_API __attribute__((visibility("default")))

extern "C" {

TANSY_API int Tansy_InitializeTansy(const TansyInitInfo* initInfo, MediaDataInterface* media, ChannelInterface* channel,
                          EpgInterface* epg, InteractiveInterface* interactive);
TANSY_API int Tansy_TerminateTansy(void);
TANSY_API int Tansy_DataReceivedCallback(uint8_t* chunk, uint32_t length, uint32_t flag);
TANSY_API int Tansy_SetRegion(uint8_t region);
TANSY_API void Tansy_SwitchOnModuleTrace(uint32_t module, uint32_t on);
TANSY_API void Tansy_SwitchOnTrace(uint32_t on);
TANSY_API const char* Tansy_GetVersion(uint32_t which);

TANSY_API int Tansy_InitializeDevice(const uint32_t* option);
TANSY_API int Tansy_TerminateDevice(void);
TANSY_API int Tansy_StartServiceDiscovery(const void* options);
TANSY_API int Tansy_ForceNextFrequency(void);
TANSY_API int Tansy_ForceStopServiceDiscovery(void);
TANSY_API int Tansy_StartService(uint8_t channel, uint32_t serviceId, uint32_t originalNetworkId);
TANSY_API int Tansy_StopService(void);
TANSY_API int Tansy_StartGetParentRating(uint8_t channel, uint32_t serviceId);
TANSY_API int Tansy_StopGetParentRating(void);
TANSY_API int Tansy_StartCaption(uint32_t index);
TANSY_API int Tansy_StopCaption(void);
TANSY_API int Tansy_ChangeAudioLanguage(uint32_t index);
TANSY_API int Tansy_StartDsmcc(const char* directory, uint32_t length);
TANSY_API int Tansy_StopDsmcc(void);

TANSY_API const char16_t* Tansy_GetJapanMainRegionList(uint32_t* count, uint32_t* width);
TANSY_API const char16_t* Tansy_GetJapanSubRegionList(uint32_t main, uint32_t* count, uint32_t* width);
TANSY_API uint32_t Tansy_GetJapanRegionIndex(uint32_t main, uint32_t sub);
TANSY_API uint32_t Tansy_GetChannelCountJapanRegion(uint32_t row);

// Channel 255 with serviceId 0 lists all services. A nonzero serviceId selects on every channel:
// asking for channel 20 and 0x0400 also returns service 0x0400 on channel 30.
TANSY_API QZServiceList* Tansy_GetServiceList_ChNum(uint8_t channel, uint16_t serviceId);
// Channel and serviceId must both match here, otherwise the result is null. The region decides the
// order of the events.
TANSY_API QZEventList* Tansy_GetEventList_ChNum(uint8_t channel, uint16_t serviceId);
TANSY_API void Tansy_ClearServiceList(QZServiceList* list);
TANSY_API void Tansy_ClearEventList(QZEventList* list);
TANSY_API QZEventList* Tansy_SortList(QZEventList* list);
// Shifts *time in place, forward for polarity 0 and back for polarity 1, carrying through day,
// month and year: 2014-12-31 23:00 plus one hour becomes 2015-01-01 00:00.
TANSY_API int SetDaylightSavingTime(uint8_t polarity, uint32_t hours, QZTime* time);
TANSY_API int Tansy_SetServiceList(QZServiceList* list);
// The string belongs to the caller, who releases it with the OS driver's Free; a kind without an
// id gives null.
TANSY_API char* Tansy_GetProgramId(uint32_t kind);
TANSY_API uint32_t Tansy_DetectComponent(const char* tagText);
TANSY_API uint32_t Tansy_EpgGetEventDuration(const char* eventRef);
TANSY_API uint32_t Tansy_EpgGetEventStartTime(const char* eventRef);
// Seconds from the present event's start to the last received TOT time, dates included.
TANSY_API int32_t Tansy_GetProgramRelativeTime(void);

}  // extern "C"
