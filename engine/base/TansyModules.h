#pragma once
// How the engine core reaches the managers that live in other modules (demultiplexer, service
// manager, programme guide, band scan, analog scan) and the host layer (Java VM threads, scan
// requests). The core owns no pointer to those modules' code: the host layer fills this table
// when it links them in. A null function is skipped (creation then counts as success, a run
// does nothing); a zero size gives a small zeroed block.
#include <stdint.h>

#include "base/TansyBase.h"

typedef struct TansyModules {
    uint32_t mpeg2SystemSize;
    int (*Mpeg2System_Initialize)(struct Mpeg2System* system);
    int (*Mpeg2System_Terminate)(struct Mpeg2System* system);
    void (*Mpeg2System_SetTargetStream)(struct Mpeg2System* system, uint32_t id);
    uint32_t (*Mpeg2System_GetTargetStream)(struct Mpeg2System* system);
    int (*Mpeg2System_ProcessData)(struct Mpeg2System* system, uint8_t* data, uint32_t length,
                                   uint32_t frequencyTag, uint32_t mode);
    // The demultiplexer keeps the region for the PCR rule that differs between Japan and Brazil.
    void (*Mpeg2System_SetRegion)(struct Mpeg2System* system, uint8_t region);

    uint32_t serviceManagerSize;
    int (*ServiceManager_Initialize)(struct ServiceManager* sm);
    int (*ServiceManager_Terminate)(struct ServiceManager* sm);
    int (*ServiceManager_ServiceStart)(struct ServiceManager* sm, uint8_t channel, uint32_t a, uint32_t b);
    int (*ServiceManager_ServiceStop)(struct ServiceManager* sm);
    int (*ServiceManager_StartCaption)(struct ServiceManager* sm, uint8_t language);
    int (*ServiceManager_StopCaption)(struct ServiceManager* sm);
    int (*ServiceManager_StartDsmcc)(struct ServiceManager* sm, const char* directory, uint32_t length);
    int (*ServiceManager_ReStartDsmcc)(struct ServiceManager* sm, const char* directory, uint32_t length);
    int (*ServiceManager_StopDsmcc)(struct ServiceManager* sm);
    int (*ServiceManager_StartGetParentRating)(struct ServiceManager* sm, uint8_t a, uint16_t b);
    int (*ServiceManager_StopGetParentRating)(void);
    int (*ServiceManager_ChangeAudioLanguage)(struct ServiceManager* sm, uint8_t language);

    uint32_t epgManagerSize;
    int (*EPGManager_Initialize)(struct EPGManager* epg);
    int (*EPGManager_Terminate)(struct EPGManager* epg);

    uint32_t discoverySize;
    int (*Discovery_Initialize)(struct Discovery* discovery, struct ServiceManager* sm);
    int (*Discovery_Terminate)(struct Discovery* discovery);
    int (*Discovery_Start)(struct Discovery* discovery, void* options);
    int (*Discovery_Process)(struct Discovery* discovery);
    int (*Discovery_ForceNextFrequency)(struct Discovery* discovery);
    int (*Discovery_ForceStop)(struct Discovery* discovery);

    uint32_t analogScanSize;
    int (*AnalogScan_Start)(struct AnalogScanManager* manager, void* options);
    int (*AnalogScan_Process)(struct AnalogScanManager* manager);
    int (*AnalogScan_Stop)(void);
    // Two values per analog channel for the analog link's start; 0 when the channel is unknown.
    int (*AnalogScan_LookupChannel)(uint32_t channel, uint32_t* a, uint32_t* b);

    // Host layer: the data callback handed to the link's Initialize (null: the event core's
    // own, which queues a TS-data event); detaching an engine thread from the Java VM when it
    // exits; the scan watchdog's request to give up the current frequency.
    DataLinkCallback DataReceivedCallback;
    void (*DetachCurrentThread)(void);
    int (*ForceNextFrequency)(void);
} TansyModules;

// The table in use; all null until a host installs one.
TansyModules* TansyBase_GetModules(void);
void TansyBase_SetModules(const TansyModules* modules);
