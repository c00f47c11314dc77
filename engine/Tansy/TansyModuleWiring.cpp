/*
 * Connects the engine core to its modules by filling a table of record sizes and function
 * pointers. The core allocates each record by its size and calls the module only through the
 * table, so it needs none of the module types. The small wrappers adapt calls to the signatures
 * the table expects. The table has to be filled and given to TansyBase_SetModules before
 * TansyBase_Initialize reads it.
 */
#include "Tansy/TansyModuleWiring.h"

#include <string.h>

#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCDescriptors.h"
#include "epg/EPGManager.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"

namespace {

int Mpeg2Initialize(struct Mpeg2System* s) { return Mpeg2System_Initialize(s); }
int Mpeg2Terminate(struct Mpeg2System* s) { return Mpeg2System_Terminate(s); }
void Mpeg2SetTarget(struct Mpeg2System* s, uint32_t id) { Mpeg2System_SetTargetStream(s, id); }
// Without a demultiplexer this answers 0xFFFFFFFF, the same target TansyBase_SetFrequency sets
// after a failed tune.
uint32_t Mpeg2GetTarget(struct Mpeg2System* s) { return s ? s->demux.targetStreamID : 0xFFFFFFFFu; }
int Mpeg2Process(struct Mpeg2System* s, uint8_t* data, uint32_t length, uint32_t tag, uint32_t mode) {
    return Mpeg2System_ProcessData(s, data, length, tag, mode);
}

void Mpeg2SetRegion(struct Mpeg2System* s, uint8_t region) { Mpeg2System_SetRegion(s, region); }

int DiscoveryStart(struct Discovery* d, void* options) { return Discovery_Start(d, options); }
int DiscoveryStop(struct Discovery* d) { return Discovery_ForceStop(d); }

}  // namespace

void TansyModules_Regist(TansyModules* dst) {
    if (!dst) return;
    // Slots not assigned below must read as null or zero, because the core tests them.
    // analogScanSize is one: it stays 0, and the core then allocates its small default block for
    // that member.
    memset(dst, 0, sizeof(*dst));
    dst->mpeg2SystemSize = sizeof(Mpeg2System);
    dst->Mpeg2System_Initialize = Mpeg2Initialize;
    dst->Mpeg2System_Terminate = Mpeg2Terminate;
    dst->Mpeg2System_SetTargetStream = Mpeg2SetTarget;
    dst->Mpeg2System_GetTargetStream = Mpeg2GetTarget;
    dst->Mpeg2System_ProcessData = Mpeg2Process;
    dst->Mpeg2System_SetRegion = Mpeg2SetRegion;

    dst->serviceManagerSize = sizeof(ServiceManager);
    dst->ServiceManager_Initialize = ServiceManager_Initialize;
    dst->ServiceManager_Terminate = ServiceManager_Terminate;
    dst->ServiceManager_ServiceStart = ServiceManager_ServiceStart;
    dst->ServiceManager_ServiceStop = ServiceManager_ServiceStop;
    dst->ServiceManager_StartCaption = ServiceManager_StartCaption;
    dst->ServiceManager_StopCaption = ServiceManager_StopCaption;
    dst->ServiceManager_StartDsmcc = ServiceManager_StartDsmcc;
    dst->ServiceManager_ReStartDsmcc = ServiceManager_ReStartDsmcc;
    dst->ServiceManager_StopDsmcc = ServiceManager_StopDsmcc;
    dst->ServiceManager_StartGetParentRating = ServiceManager_StartGetParentRating;
    dst->ServiceManager_StopGetParentRating = ServiceManager_StopGetParentRating;
    dst->ServiceManager_ChangeAudioLanguage = ServiceManager_ChangeAudioLanguage;

    dst->epgManagerSize = sizeof(EPGManager);
    dst->EPGManager_Initialize = EPGManager_Initialize;
    dst->EPGManager_Terminate = EPGManager_Terminate;

    dst->discoverySize = sizeof(Discovery);
    dst->Discovery_Initialize = Discovery_Initialize;
    dst->Discovery_Terminate = Discovery_Terminate;
    dst->Discovery_Start = DiscoveryStart;
    dst->Discovery_Process = Discovery_Process;
    dst->Discovery_ForceNextFrequency = Discovery_ForceNextFrequency;
    dst->Discovery_ForceStop = DiscoveryStop;
    // This installs something outside dst, so a call with a null dst, which returns at the top,
    // skips it too.
    DSMCC_InstallPmtDescriptors();
}
