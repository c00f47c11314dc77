/*
 * Scans frequencies for services, either by a fixed step or from a list. Discovery_Start checks
 * the options, turns a sub-region into a list and hands over to Discovery_ProcessNextFrequency,
 * which tunes until one frequency answers and then leaves the rest to callbacks. The NIT callback
 * installs the PMT filters; the PMT callback, or Discovery_ForceNextFrequency on an alarm, reports
 * the frequency and moves on. One Discovery record carries the state between these calls, and the
 * manual scan and re-scan entry points reuse it. The walk ends once the frequency passes
 * endFrequency or forcedStop is set.
 */
#include "scan/Discovery.h"

#include <string.h>

#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"
#include "epg/EPGManager.h"
#include "event/EventHandler.h"
#include "os/DebugPolicy.h"
#include "servicemanager/ServiceManager.h"

#define SCAN_TRACE(...) DebugPolicy_Trace(QE_SERVICEMANAGER, __FILE__, __LINE__, __VA_ARGS__)

namespace {

const uint8_t kRegionJapan = 0;
const uint8_t kRegionBrazil = 1;
const uint16_t kNitPid = 0x0010;

OSDriver* Os() { return TansyBase_GetOSDriver(); }
Mpeg2System* Demultiplexer() { return TansyBase_GetMpeg2SystemManager(); }
DataLink* Link() { return TansyBase_GetDataLink(); }

void StartTs() {
    if (Link()->StartGetTsData) Link()->StartGetTsData();
}
void StopTs() {
    if (Link()->StopGetTSData) Link()->StopGetTSData();
}

void Progress(Discovery* d, uint32_t kind, uint32_t kHz, uint32_t found) {
    if (d->options.progress) d->options.progress(kind, kHz, found, d->options.user);
}

bool ListMode(const Discovery* d) { return d->options.listSelector == DISCOVERY_SELECTOR_LIST; }

// The next frequency: the list entry at the index, or one step on.
void MoveOn(Discovery* d) {
    if (ListMode(d)) {
        // listIndex was already raised before tuning, so it names the next entry. With two entries
        // it is 2 after the last one, which picks the sentinel above endFrequency and ends the
        // walk. The clamp keeps the index inside the array.
        uint32_t i = d->listIndex < DISCOVERY_LIST_ENTRIES ? d->listIndex : DISCOVERY_LIST_ENTRIES - 1;
        d->currentFrequency = d->options.frequencyList[i].frequency;
        d->options.step = d->options.frequencyList[i].step;
    } else {
        d->currentFrequency += d->options.step;
    }
}

void AddPmtFilters(Discovery* d, uint16_t keys[DISCOVERY_PMT_FILTERS], Mpeg2DataCallback callback) {
    // Old keys are overwritten, so a set still installed has to be removed first or its filters
    // can no longer be reached through this record.
    for (int i = 0; i < DISCOVERY_PMT_FILTERS; i++)
        keys[i] = Mpeg2System_AddPid(Demultiplexer(), (uint16_t)(MPEG2_PMT_PID_FIRST + i), MPEG2_KIND_SECTION, nullptr, callback,
                                     nullptr, d);
}

void MakeUpGuideEntries(Discovery* d) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < DISCOVERY_SERVICE_HANDLES; i++) {
        uint32_t key = d->serviceHandles[i];
        // A handle packs two 16-bit values: 0x00050410 is passed on as 0x0410 and 5. The last
        // argument numbers the filled slots from 1, so handles in slots 0 and 2 get 1 and 2.
        if (key) EPGManager_ForceSDTMakeUp(key & 0xFFFFu, key >> 16, d->multiServiceFlag, ++n);
    }
}

// Services of a frequency left incomplete: Brazil keeps them (and makes up their guide
// entries), Japan drops them. Whether any was kept.
bool SettleHandles(Discovery* d) {
    bool kept = false;
    ServiceManager* sm = d->serviceManager ? d->serviceManager : TansyBase_GetServiceManager();
    if (TansyBase_GetRegion() == kRegionBrazil) {
        MakeUpGuideEntries(d);
        for (uint32_t i = 0; i < DISCOVERY_SERVICE_HANDLES; i++)
            if (d->serviceHandles[i]) kept = true;
    } else if (sm && sm->serviceList) {
        for (uint32_t i = 0; i < DISCOVERY_SERVICE_HANDLES; i++)
            if (d->serviceHandles[i]) sm->serviceList->Remove(sm->serviceList, d->serviceHandles[i]);
    }
    // Both regions drop the filters before the next frequency installs its own. The handles are
    // read above, so this method must run before Discovery_ResetManagerMembers clears them.
    Discovery_RemovePmtFilters(d->scanPmtKeys);
    return kept;
}

}  // namespace

void Discovery_RemovePmtFilters(uint16_t keys[DISCOVERY_PMT_FILTERS]) {
    for (int i = 0; i < DISCOVERY_PMT_FILTERS; i++) {
        if (keys[i]) Mpeg2System_RemovePid(Demultiplexer(), keys[i]);
        keys[i] = 0;
    }
}

DiscoveryStoredChannel* Discovery_FindStoredChannel(Discovery* d, uint8_t channel) {
    // Unused entries are zeroed and carry channel 0, so a search for 0 would return an empty entry
    // instead of null.
    if (!d || channel == 0) return nullptr;
    for (uint32_t i = 0; i < DISCOVERY_STORED_CHANNELS; i++)
        if (d->storedChannels[i].channel == channel) return &d->storedChannels[i];
    return nullptr;
}

int Discovery_Initialize(Discovery* d, ServiceManager* serviceManager) {
    if (!d) return 0;
    // This wipes the stored networkName pointers without freeing them; a record in use has to go
    // through Discovery_Terminate first.
    memset(d, 0, sizeof(*d));
    d->serviceManager = serviceManager;
    return 1;
}

int Discovery_Terminate(Discovery* d) {
    if (!d) {
        SCAN_TRACE("[QE_SERVICEMANAGER] Discovery_Terminate / Input Param(_manager) is NULL Error\n\r");
        return 0;
    }
    for (uint32_t i = 0; i < DISCOVERY_STORED_CHANNELS; i++) {
        Os()->Free(d->storedChannels[i].networkName);
        d->storedChannels[i].networkName = nullptr;
    }
    return 1;
}

// Clears what belongs to one frequency and leaves the options, position, stop flag and filter keys
// alone. purpose becomes 0, the value for a service start, so callers set theirs after this call.
void Discovery_ResetManagerMembers(Discovery* d) {
    if (!d) {
        SCAN_TRACE("Discovery ResetManagerMembers / Input Param(_manager) is NULL Error\n\r");
        return;
    }
    memset(d->serviceHandles, 0, sizeof(d->serviceHandles));
    memset(d->partialReceptionIds, 0, sizeof(d->partialReceptionIds));
    d->awaitedServiceCount = d->totalServiceCount = 0;
    d->pmtDone = d->nitReceived = 0;
    d->multiServiceFlag = 0;
    d->changedFlag = 0;
    d->retryCount = 0;
    d->requestedNetworkId = 0;
    d->purpose = 0;
}

void Discovery_Start_Preprocess(void) {
    Discovery* d = TansyBase_GetServiceDiscoveryManager();
    if (d) d->forcedStop = 0;
}

void Discovery_ForceStop_Preprocess(void) {
    Discovery* d = TansyBase_GetServiceDiscoveryManager();
    if (d) d->forcedStop = 1;
    Mpeg2System_SetTargetStream(Demultiplexer(), MPEG2_STREAM_NONE);
}

int Discovery_Start(Discovery* d, void* optionsIn) {
    if (!d || !optionsIn) return 0;
    DiscoveryOptions options;
    // Copied before the record is wiped below, so the options survive even if they lie inside d.
    memcpy(&options, optionsIn, sizeof(options));
    uint8_t region = TansyBase_GetRegion();
    uint32_t selector = options.listSelector;
    // Selectors 1 to 2130 name a sub-region and are refused for Brazil; 2131 is refused in either
    // region. These checks come before the teardown, so a refused start leaves the record as it
    // was.
    if (selector != DISCOVERY_SELECTOR_SWEEP && selector != DISCOVERY_SELECTOR_LIST &&
        (region == kRegionBrazil || selector > DISCOVERY_SUBREGION_COUNT)) {
        SCAN_TRACE("Discovery Start / list selector( %u ) does not fit region( %u ) / Error\n\r", selector, region);
        return 0;
    }
    // The count comes from the caller: the sentinel must still fit after the last used entry.
    if (selector == DISCOVERY_SELECTOR_LIST && (options.listCount == 0 || options.listCount > DISCOVERY_LIST_MAX_COUNT)) {
        SCAN_TRACE("Discovery Start / list count( %u ) is wrong / Error\n\r", options.listCount);
        return 0;
    }
    // Discovery_Initialize zeroes the flag, so a stop requested before this point is saved here
    // and put back before the first tuning.
    uint8_t forced = d->forcedStop;
    ServiceManager* sm = d->serviceManager;
    if (options.mode == 1) {
        EPGManager* epg = TansyBase_GetEpgManager();
        ServiceManager_Terminate(sm);
        ServiceManager_Initialize(sm);
        EPGManager_Terminate(epg);
        EPGManager_Initialize(epg);
    }
    Discovery_Terminate(d);
    Discovery_Initialize(d, sm);
    Mpeg2System_Terminate(Demultiplexer());
    Mpeg2System_Initialize(Demultiplexer());
    d->options = options;
    DiscoveryOptions& o = d->options;
    if (o.listSelector >= 1 && o.listSelector <= DISCOVERY_SUBREGION_COUNT) {
        memset(o.frequencyList, 0, sizeof(o.frequencyList));
        const uint32_t* row = frequencyNumber_JapanRegion[o.listSelector - 1];
        uint32_t count = row[0] > 9 ? 9 : row[0];
        uint32_t end = 0;
        for (uint32_t i = 0; i < count; i++) {
            // Channel 13 gives 473143 kHz and channel 20 gives 7 * 6000 + 473143 = 515143 kHz. The
            // highest becomes endFrequency, whatever the order of the row, so no channel of it
            // ends the walk early.
            uint32_t f = (row[1 + i] - 13u) * 6000u + 473143u;
            o.frequencyList[i].step = 6000;
            o.frequencyList[i].frequency = f;
            if (f > end) end = f;
        }
        o.endFrequency = end;
        o.listCount = (uint8_t)count;
        o.listSelector = DISCOVERY_SELECTOR_LIST;
    } else if (o.listSelector == DISCOVERY_SELECTOR_LIST) {
        o.endFrequency = o.frequencyList[o.listCount - 1].frequency;
    }
    if (o.listSelector == DISCOVERY_SELECTOR_LIST) {
        d->listIndex = 0;
        d->currentFrequency = o.startFrequency = o.frequencyList[0].frequency;
        o.step = o.frequencyList[0].step;
        // The sentinel lies 8000 kHz above endFrequency, so reaching it stops the walk. The
        // largest count, 63, puts it at index 63, the last entry.
        o.frequencyList[o.listCount].step = 6000;
        o.frequencyList[o.listCount].frequency = o.endFrequency + 8000;
    } else {
        d->currentFrequency = o.startFrequency;
    }
    StopTs();
    d->forcedStop = forced;
    Discovery_ProcessNextFrequency(d);
    return 1;
}

int Discovery_Process(Discovery* d) { return Discovery_ProcessNextFrequency(d); }

int Discovery_ProcessNextFrequency(Discovery* d) {
    if (!d) return 0;
    for (;;) {
        if (d->currentFrequency > d->options.endFrequency || d->forcedStop) {
            // A forced stop sends no closing report from here, since Discovery_ForceStop sends
            // that one itself.
            if (d->currentFrequency > d->options.endFrequency && !d->forcedStop) {
                TansyBase_SetTansyStatus(TANSY_STATUS_SCAN_DONE);
                Progress(d, 0, 0, 0);
            }
            return 1;
        }
        if (ListMode(d)) d->listIndex++;
        uint32_t f = d->currentFrequency;
        if (TansyBase_SetFrequency(f, d->options.step, 0)) {
            // The stop flag can be set from outside while the tuner is busy, so it is looked at
            // again before collection starts.
            if (d->forcedStop) {
                Mpeg2System_SetTargetStream(Demultiplexer(), MPEG2_STREAM_NONE);
                return 1;
            }
            StartTs();
            Discovery_ResetManagerMembers(d);
            d->purpose = DISCOVERY_PURPOSE_BAND_SCAN;
            EpgManager_StartDiscoveryNIT(TansyBase_GetEpgManager(), Discovery_NitProcessingCallback, d);
            return 1;
        }
        Discovery_ResetManagerMembers(d);
        if (!d->forcedStop) Progress(d, 1, f, 0);
        MoveOn(d);
    }
}

void Discovery_NitProcessingCallback(void* argument) {
    Discovery* d = (Discovery*)argument;
    if (!d) return;
    d->nitReceived = 1;
    d->purpose = DISCOVERY_PURPOSE_BAND_SCAN;
    AddPmtFilters(d, d->scanPmtKeys, PmtProcessor_PmtCallback_MultiPmt);
}

void Discovery_PmtProcessingCallback(Discovery* d) {
    if (!d) return;
    d->pmtDone = 1;
    // Order matters from here on: the guide entries need the handles that the reset clears, and
    // the report needs the frequency that MoveOn replaces. Nothing is tuned in this method; it
    // adds an event instead.
    MakeUpGuideEntries(d);
    Mpeg2System_SetTargetStream(Demultiplexer(), MPEG2_STREAM_NONE);
    StopTs();
    EpgManager_StopDiscoveryNIT(TansyBase_GetEpgManager());
    Progress(d, 1, d->currentFrequency, 1);
    MoveOn(d);
    ServiceDiscoveryProcessEvent_Add();
    Discovery_ResetManagerMembers(d);
}

int Discovery_ForceNextFrequency(Discovery* d) {
    if (!d) return 0;
    // An alarm that fires after the scan was stopped or has ended moves nothing.
    if (d->forcedStop || d->options.endFrequency == 0 || d->currentFrequency > d->options.endFrequency) return 0;
    Mpeg2System_SetTargetStream(Demultiplexer(), MPEG2_STREAM_NONE);
    StopTs();
    uint32_t f = d->currentFrequency;
    // After the NIT, the PMT filters and handles need settling; before it, the NIT collection is
    // still running and has to be stopped.
    if (d->nitReceived) {
        d->nitReceived = 0;
        Progress(d, 1, f, SettleHandles(d) ? 1 : 0);
    } else {
        EpgManager_StopDiscoveryNIT(TansyBase_GetEpgManager());
        Progress(d, 1, f, 0);
    }
    MoveOn(d);
    return Discovery_ProcessNextFrequency(d);
}

int Discovery_ForceStop(Discovery* d) {
    if (!d) return 0;
    StopTs();
    bool kept = false;
    if (d->nitReceived) kept = SettleHandles(d);
    else EpgManager_StopDiscoveryNIT(TansyBase_GetEpgManager());
    Progress(d, 1, d->currentFrequency, kept ? 1 : 0);
    TansyBase_TansyStatusCheck(TANSY_STATUS_SCAN_DONE);
    Progress(d, 0, 0, 0);
    return 1;
}

int ReManualScan_Start(uint8_t count) {
    Discovery* d = TansyBase_GetServiceDiscoveryManager();
    if (!d) return 0;
    Discovery_ResetManagerMembers(d);
    d->purpose = DISCOVERY_PURPOSE_RESCAN;
    // Set after the reset, which zeroes these fields.
    d->awaitedServiceCount = d->totalServiceCount = count;
    d->multiServiceFlag = count > 1 ? 1 : 0;
    AddPmtFilters(d, d->scanPmtKeys, PmtProcessor_PmtCallback_MultiPmt);
    return 1;
}

int ReManualScan_Stop(void) {
    Discovery* d = TansyBase_GetServiceDiscoveryManager();
    if (!d) return 0;
    Discovery_RemovePmtFilters(d->scanPmtKeys);
    return 1;
}

void Discovery_ManualScanNitCompleteCallback(void* argument) {
    Discovery* d = (Discovery*)argument;
    if (!d) return;
    d->nitReceived = 1;
    // The manual scan has its own key set, so ReManualScan_Stop and SettleHandles, which work on
    // scanPmtKeys, leave these filters in place.
    AddPmtFilters(d, d->manualPmtKeys, PmtProcessor_PmtCallback_ForManualScan_MultiPmt);
}

void Discovery_ManualScanPmtCompleteCallback(Discovery* d) {
    if (!d) return;
    d->pmtDone = 1;
    MakeUpGuideEntries(d);
    ServiceManager_ServiceStart_ForManual(d->serviceManager ? d->serviceManager : TansyBase_GetServiceManager(),
                                          d->requestedChannel, d->requestedServiceId);
}
