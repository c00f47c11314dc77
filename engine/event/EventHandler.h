#pragma once
// Every request that changes engine state becomes an event run later on the event thread.
#include <stdint.h>

#include "base/TansyBase.h"
#include "containers/DefaultQueue.h"
#include "os/OSDriver.h"

typedef struct EventInfo EventInfo;
struct EventInfo {
    void* data;                              // payload owned by the event, or null
    void (*remove)(EventInfo* event);        // frees the payload and the record
    void (*run)(uint32_t argument, void* data);
    uint32_t argument;
    uint32_t type;
};

enum EventType {
    EVENT_TS_DATA_PROCESS = 1,
    EVENT_DEVICE_INIT = 2,
    EVENT_DEVICE_TERM = 3,
    EVENT_SERVICE_START = 4,
    EVENT_SERVICE_STOP = 5,
    EVENT_CAPTION_START = 6,
    EVENT_CAPTION_STOP = 7,
    EVENT_DSMCC_START = 8,
    EVENT_DSMCC_RESTART = 9,
    EVENT_DSMCC_STOP = 10,
    EVENT_SERVICE_DISCOVERY_START = 11,
    EVENT_SERVICE_DISCOVERY_PROCESS = 12,
    EVENT_SERVICE_DISCOVERY_FORCE_NEXT_FREQUENCY = 13,
    EVENT_SERVICE_DISCOVERY_STOP = 14,
    EVENT_START_GET_PARENT_RATING = 15,
    EVENT_STOP_GET_PARENT_RATING = 16,
    EVENT_CHANGE_AUDIO_LANGUAGE = 17,
    EVENT_ANALOG_DEVICE_INIT = 18,
    EVENT_ANALOG_DEVICE_TERM = 19,
    EVENT_ANALOG_SCAN_START = 20,
    EVENT_ANALOG_SCAN_PROCESS = 21,
    EVENT_ANALOG_SCAN_STOP = 22,
    EVENT_ANALOG_START_SERVICE = 23,
    EVENT_ANALOG_STOP_SERVICE = 24,
};

// Payload that follows the EventInfo of a TS-data event in the same block.
typedef struct TsDataEventInfo {
    struct Mpeg2System* target;
    uint8_t* buffer;     // the chunk copy
    uint32_t length;
    uint32_t frequency;  // kHz current when the chunk was queued
    uint32_t flag;
} TsDataEventInfo;

typedef struct EventHandler {
    DefaultQueue* queue;
    OSLock queueLock;  // every enqueue and dequeue
    OSLock dataLock;   // held around each run and by the synchronous readers; recursive
} EventHandler;

#define EVENT_HANDLER_EVENTS_PER_PASS 20

int EventHandler_Initialize(EventHandler* handler);
int EventHandler_Terminate(EventHandler* handler);
int EventHandler_AddEvent(EventHandler* handler, EventInfo* event);
// Runs at most 20 events in queue order, including ones queued by the runs themselves.
void EventHandler_Run(EventHandler* handler);
// Shutdown drain: runs what is left except service starts, which are only freed.
int EventHandler_RunWithOutStartService(EventHandler* handler);
int EventHandler_Flushing(EventHandler* handler);
int EventHandler_TheNumberOfEvent(EventHandler* handler);
void EventHandler_EventRemover(void* event);
// For readers that walk the data events change; the event thread may take it again.
void EventHandler_AcquireDataLock(EventHandler* handler);
void EventHandler_ReleaseDataLock(EventHandler* handler);

void Tansy_RunEvent(void);

// The event core's data callback: queues a TS-data event for the demultiplexer.
int EventHandler_DataReceived(uint8_t* chunk, uint32_t length, uint32_t flag);

#define TANSY_EVENT_FAMILY(name)                 \
    void name##Event_Run(uint32_t argument, void* data); \
    void name##Event_Remove(EventInfo* event);

TANSY_EVENT_FAMILY(TsDataProcess)
TANSY_EVENT_FAMILY(DeviceInit)
TANSY_EVENT_FAMILY(DeviceTerm)
TANSY_EVENT_FAMILY(ServiceStart)
TANSY_EVENT_FAMILY(ServiceStop)
TANSY_EVENT_FAMILY(CaptionStart)
TANSY_EVENT_FAMILY(CaptionStop)
TANSY_EVENT_FAMILY(DsmccStart)
TANSY_EVENT_FAMILY(DsmccReStart)
TANSY_EVENT_FAMILY(DsmccStop)
TANSY_EVENT_FAMILY(ServiceDiscoveryStart)
TANSY_EVENT_FAMILY(ServiceDiscoveryProcess)
TANSY_EVENT_FAMILY(ServiceDiscoveryForceNextFrequency)
TANSY_EVENT_FAMILY(ServiceDiscoveryStop)
TANSY_EVENT_FAMILY(StartGetParentRating)
TANSY_EVENT_FAMILY(StopGetParentRating)
TANSY_EVENT_FAMILY(ChangeAudioLanguage)
TANSY_EVENT_FAMILY(AnalogDeviceInit)
TANSY_EVENT_FAMILY(AnalogDeviceTerm)
TANSY_EVENT_FAMILY(AnalogScanStart)
TANSY_EVENT_FAMILY(AnalogScanProcess)
TANSY_EVENT_FAMILY(AnalogScanStop)
TANSY_EVENT_FAMILY(AnalogStartService)
TANSY_EVENT_FAMILY(AnalogStopService)
#undef TANSY_EVENT_FAMILY

// Each Add returns 1 when queued on the engine's handler, 0 otherwise (nothing is left behind).
int TsDataProcessEvent_Add(struct Mpeg2System* target, uint8_t* chunk, uint32_t length, uint32_t flag);
int DeviceInitEvent_Add(const uint32_t* option);  // three words or null
int DeviceTermEvent_Add(void);
int ServiceStartEvent_Add(uint8_t channel, uint32_t a, uint32_t b);
int ServiceStopEvent_Add(void);
int CaptionStartEvent_Add(uint32_t language);
int CaptionStopEvent_Add(void);
int DsmccStartEvent_Add(const char* directory, uint32_t length);
int DsmccReStartEvent_Add(const char* directory, uint32_t length);
int DsmccStopEvent_Add(void);
int ServiceDiscoveryStartEvent_Add(const void* options, uint32_t size);
int ServiceDiscoveryProcessEvent_Add(void);
int ServiceDiscoveryForceNextFrequencyEvent_Add(void);
int ServiceDiscoveryStopEvent_Add(void);
int StartGetParentRatingEvent_Add(uint8_t a, uint32_t b);
int StopGetParentRatingEvent_Add(void);
int ChangeAudioLanguageEvent_Add(uint32_t language);
int AnalogDeviceInitEvent_Add(void);
int AnalogDeviceTermEvent_Add(void);
int AnalogScanStartEvent_Add(const uint32_t* options);  // four words
int AnalogScanProcessEvent_Add(void);
int AnalogScanStopEvent_Add(void);
int AnalogStartServiceEvent_Add(uint32_t channel);
int AnalogStopServiceEvent_Add(void);

// Payload of a ServiceStart event.
typedef struct ServiceStartEventData {
    uint8_t channel;
    uint32_t a;
    uint32_t b;
} ServiceStartEventData;

typedef struct ParentRatingEventData {
    uint8_t a;
    uint32_t b;
} ParentRatingEventData;
