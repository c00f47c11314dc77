// One-segment PMTs on 0x1FC8-0x1FCF into serviceInfo records: for the band scan, the re-scan
// and the service start (MultiPmt) and for the manual scan of one requested service.
#include <string.h>

#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"
#include "epg/EPGManager.h"
#include "event/EventHandler.h"
#include "os/DebugPolicy.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"
#include "si/PsiSi.h"

#define SM_TRACE(...) DebugPolicy_Trace(QE_SERVICEMANAGER, __FILE__, __LINE__, __VA_ARGS__)

namespace {

OSDriver* Os() { return TansyBase_GetOSDriver(); }

// The traces of one callback.
struct PmtTexts {
    const char* bufNull;
    const char* length;
    const char* crc;
    const char* infoMalloc;
    const char* arrayMalloc;
    const char* video;
    const char* adts;
    const char* latm;
    const char* caption;
    const char* other;
};

const PmtTexts kMulti = {
    "PmtProcessor PmtCallback MultiPmt / _buf is NULL / Error\n\r",
    "PmtProcessor PmtCallback MultiPmt / (_length < 16) || (1024 < _length) / Error\n\r",
    "PmtProcessor PmtCallback MultiPmt / CRC Error\n\r",
    "PmtProcessor PmtCallback MultiPmt / serviceInfo malloc Fail / Error\n\r",
    "PmtProcessor PmtCallback MultiPmt / serviceInfo->elementaryServiceArray malloc Fail / Error\n\r",
    "PmtProcessor PmtCallback MultiPmt / Video PID( 0x%x ) / Error\n",
    "PmtProcessor PmtCallback MultiPmt / ADTS Audio PID( 0x%x ) / Error\n",
    "PmtProcessor PmtCallback MultiPmt / LATM Audio PID( 0x%x ) / Error\n",
    "PmtProcessor PmtCallback MultiPmt / Caption PID( 0x%x ) / Error, but use this PID\n",
    "PmtProcessor PmtCallback MultiPmt / subSection->stream_type( 0x%x ) default / Error\n",
};

const PmtTexts kManual = {
    "PmtProcessor PmtCallback ForManualScan MultiPmt / _buf is NULL / Error\n\r",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / (_length < 16) || (1024 < _length) / Error\n\r",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / CRC Error\n\r",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / serviceInfo malloc Fail / Error\n\r",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / serviceInfo->elementaryServiceArray malloc Fail / Error\n\r",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / Video PID( 0x%x ) / Error\n",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / ADTS Audio PID( 0x%x ) / Error\n",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / LATM Audio PID( 0x%x ) / Error\n",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / Caption PID( 0x%x ) / Error, but use this PID\n",
    "PmtProcessor PmtCallback ForManualScan MultiPmt / subSection->stream_type( 0x%x ) default / Error\n",
};

// Common checks; the decoded PMT or null.
PmtSection* CheckAndDecode(const PmtTexts& t, const uint8_t* section, uint32_t length) {
    if (!section) {
        SM_TRACE("%s", t.bufNull);
        return nullptr;
    }
    if (length < 16 || length > 1024) {
        SM_TRACE("%s", t.length);
        return nullptr;
    }
    if (!ServiceManager_SectionCrcOk(section, length)) {
        SM_TRACE("%s", t.crc);
        return nullptr;
    }
    return DecodePmtSection(section, length);
}

// Puts an audio stream into the first entry whose PID is still 0; a third one is traced with the
// given format and dropped.
void PlaceAudio(serviceInfo* info, const PmtStream* s, uint32_t mediaType, uint8_t tag, const char* full) {
    elementaryServiceInfo* e = info->elementaryServiceArray;
    int slot = e[SERVICE_ENTRY_AUDIO1].PID == 0 ? SERVICE_ENTRY_AUDIO1
               : e[SERVICE_ENTRY_AUDIO2].PID == 0 ? SERVICE_ENTRY_AUDIO2
                                                  : -1;
    if (slot < 0) {
        SM_TRACE(full, s->elementary_PID);
        return;
    }
    e[slot].PID = s->elementary_PID;
    e[slot].mediaType = mediaType;
    e[slot].stream_type = s->stream_type;
    e[slot].component_tag = tag;
    elementaryServiceInfo& a1 = e[SERVICE_ENTRY_AUDIO1];
    elementaryServiceInfo& a2 = e[SERVICE_ENTRY_AUDIO2];
    // The order is judged once, right after the second entry is filled. A tag of 0 means the
    // stream carried none, and then the order of the PMT stands.
    if (slot == SERVICE_ENTRY_AUDIO2 && a1.component_tag && a2.component_tag && a2.component_tag < a1.component_tag) {
        uint16_t pid = a1.PID;
        uint8_t t = a1.component_tag;
        a1.PID = a2.PID;
        a1.component_tag = a2.component_tag;
        a2.PID = pid;
        a2.component_tag = t;
    }
}

// The serviceInfo of a decoded PMT, or null (traced). The PMT is not released here.
serviceInfo* Build(const PmtTexts& t, const PmtSection* pmt, uint16_t pid) {
    // Zeroed memory is needed here: a PID of 0 marks an entry as free for the cases below. The
    // finished record belongs to the caller until a list takes it.
    serviceInfo* info = (serviceInfo*)OsDriver_AllocZero(sizeof(serviceInfo));
    if (!info) {
        SM_TRACE("%s", t.infoMalloc);
        return nullptr;
    }
    info->elementaryServiceArray =
        (elementaryServiceInfo*)OsDriver_AllocZero(sizeof(elementaryServiceInfo) * SERVICE_ELEMENTARY_COUNT);
    if (!info->elementaryServiceArray) {
        SM_TRACE("%s", t.arrayMalloc);
        Os()->Free(info);
        return nullptr;
    }
    // The first four entries get a media type even if the PMT lacks their stream, so the PID and
    // not the type tells whether a stream is there.
    static const uint32_t kPreset[SERVICE_ELEMENTARY_COUNT] = {1, 2, 2, 8, 0, 0, 0, 0};
    elementaryServiceInfo* e = info->elementaryServiceArray;
    for (int i = 0; i < SERVICE_ELEMENTARY_COUNT; i++) e[i].mediaType = kPreset[i];
    // Channel and frequency come from the current tuning and not from the section, so this has to
    // run while the tuner is still on that channel.
    info->channel = TansyBase_GetCurrentChannel();
    info->pmtPid = pid;
    info->PCR_PID = pmt->PCR_PID;
    info->frequency = TansyBase_GetCurrentFreuqency();
    info->numberOfElementary = SERVICE_ELEMENTARY_COUNT;
    info->service_id = pmt->program_number;
    for (const PmtStream* s = pmt->first_stream; s; s = s->next) {
        uint8_t tag = ServiceManager_ComponentTag(s->first_descriptor);
        switch (s->stream_type) {
            case 0x1B:
                if (e[SERVICE_ENTRY_VIDEO].PID) {
                    SM_TRACE(t.video, s->elementary_PID);
                    break;
                }
                e[SERVICE_ENTRY_VIDEO].PID = s->elementary_PID;
                e[SERVICE_ENTRY_VIDEO].mediaType = ES_MEDIA_H264;
                e[SERVICE_ENTRY_VIDEO].component_tag = tag;
                break;
            case 0x0F: PlaceAudio(info, s, ES_MEDIA_AAC_ADTS, tag, t.adts); break;
            case 0x11: PlaceAudio(info, s, ES_MEDIA_AAC_LATM, tag, t.latm); break;
            case 0x06:
                if (e[SERVICE_ENTRY_CAPTION].PID)
                    SM_TRACE(t.caption, s->elementary_PID);
                // The last caption stream wins, whereas a second video above is dropped.
                e[SERVICE_ENTRY_CAPTION].PID = s->elementary_PID;
                e[SERVICE_ENTRY_CAPTION].mediaType = SERVICE_MEDIA_CAPTION;
                e[SERVICE_ENTRY_CAPTION].component_tag = tag;
                break;
            default:
                SM_TRACE(t.other, s->stream_type);
                break;
        }
    }
    return info;
}

// Slot 0 is for a frequency with a single service; otherwise the PID picks slots 1 to 8, so 0x1FC8
// gives 1 and 0x1FCA gives 3. A PID outside the range gets an index past the end, which the
// callers test before they store.
uint32_t HandleSlot(const Discovery* d, uint16_t pid) {
    if (d->multiServiceFlag == 0) return 0;
    if (pid >= MPEG2_PMT_PID_FIRST && pid <= MPEG2_PMT_PID_LAST) return 1u + (pid - MPEG2_PMT_PID_FIRST);
    return DISCOVERY_SERVICE_HANDLES;  // no slot
}

// Guide entries for every handle of the frequency, n counting 1, 2, ...
void MakeUpGuideEntries(Discovery* d) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < DISCOVERY_SERVICE_HANDLES; i++) {
        uint32_t key = d->serviceHandles[i];
        if (!key) continue;
        // Splits the key again: 0x0400001B is channel 27 and service 0x0400. Empty slots are not
        // counted, so handles in slots 1 and 3 are numbered 1 and 2.
        EPGManager_ForceSDTMakeUp(key & 0xFFFFu, key >> 16, d->multiServiceFlag, ++n);
    }
}

}  // namespace

// Stores the service of one PMT and counts down the ones still awaited; the PMT that brings the
// count to 0 also finishes the scan, in a way that depends on the purpose. Returns 1 once the
// record is in the list, 0 otherwise.
int PmtProcessor_PmtCallback_MultiPmt(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t,
                                      uint32_t, uint32_t) {
    const PmtTexts& kName = kMulti;
    Discovery* d = (Discovery*)user;
    PmtSection* pmt = CheckAndDecode(kName, section, length);
    if (!pmt) return 0;
    if (!d) {
        ClearPmtSection(pmt);
        return 0;
    }
    serviceInfo* info = Build(kName, pmt, pid);
    ClearPmtSection(pmt);
    if (!info) return 0;
    ServiceManager* sm = d->serviceManager ? d->serviceManager : TansyBase_GetServiceManager();
    uint32_t key = SERVICE_KEY(info->service_id, info->channel);
    if (d->multiServiceFlag == 0) {
        // A single service needs just one PMT, so this one ends the wait. With three services the
        // count goes 3, 2, 1, 0 and the third PMT ends it.
        d->awaitedServiceCount = 0;
        info->multiServiceFlag = 0;
    } else {
        // A partial reception descriptor listing no id announces nothing to wait for.
        if (d->awaitedServiceCount) d->awaitedServiceCount--;
        info->multiServiceFlag = 1;
    }
    info->oneSegCount = d->totalServiceCount;
    // On success the list owns the record, and info stays usable below as a borrowed pointer; on
    // failure it is released here.
    if (!sm || !LinearListMap_AddItem(sm->serviceList, key, info)) {
        ServiceManager_ClearServiceInfo(info);
        return 0;
    }
    uint32_t slot = HandleSlot(d, pid);
    if (slot < DISCOVERY_SERVICE_HANDLES) d->serviceHandles[slot] = key;
    Mpeg2System* demux = TansyBase_GetMpeg2SystemManager();
    for (int i = 0; i < DISCOVERY_PMT_FILTERS; i++) {
        // The low 13 bits of a filter key are the PID. Dropping the filter keeps a repeat of this
        // PMT from counting down a second time.
        if (d->scanPmtKeys[i] && (d->scanPmtKeys[i] & 0x1FFF) == pid) {
            Mpeg2System_RemovePid(demux, d->scanPmtKeys[i]);
            d->scanPmtKeys[i] = 0;
            break;
        }
    }
    if (d->awaitedServiceCount == 0) {
        Discovery_RemovePmtFilters(d->scanPmtKeys);
        switch (d->purpose) {
            case DISCOVERY_PURPOSE_BAND_SCAN: Discovery_PmtProcessingCallback(d); break;
            case DISCOVERY_PURPOSE_NONE: break;
            // The remaining purposes go back to normal running: guide entries from the new
            // handles, then the PMT and NIT monitors that a re-scan had stopped, then the EIT.
            default: {
                d->pmtDone = 1;
                MakeUpGuideEntries(d);
                ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
                if (player) {
                    DynamicPmt_Start(player);
                    DynamicNit_Start(player);
                }
                EpgManager_StartDiscoveryEIT(TansyBase_GetEpgManager(), nullptr);
                // Cleared after the monitors and the EIT run again, so that
                // ServiceManager_ServiceStop, which reads the flag, stops those and not a re-scan.
                if (player) player->rescanRunning = 0;
                EpgInterface* ei = TansyBase_GetEpgInterface();
                if (ei && ei->ServiceListUpdate) ei->ServiceListUpdate(info->channel, 0, 0, 0);
                break;
            }
        }
    }
    return 1;
}

// Waits for the PMT of the requested service, or takes the first one when the request is
// 0xFFFFFFFF. One accepted PMT ends the wait: the filters go, the record is stored if it is new,
// and the completion callback carries on.
int PmtProcessor_PmtCallback_ForManualScan_MultiPmt(uint16_t pid, uint8_t* section, uint32_t length, void*,
                                                    void* user, uint32_t, uint32_t, uint32_t) {
    const PmtTexts& kName = kManual;
    Discovery* d = (Discovery*)user;
    PmtSection* pmt = CheckAndDecode(kName, section, length);
    if (!pmt) return 0;
    if (!d) {
        ClearPmtSection(pmt);
        return 0;
    }
    uint32_t programNumber = pmt->program_number;
    if (d->requestedServiceId != 0xFFFFFFFFu && d->requestedServiceId != programNumber) {
        if (d->totalServiceCount == 0) {
            uint8_t channel = (uint8_t)TansyBase_GetCurrentChannel();
            DiscoveryStoredChannel* entry = Discovery_FindStoredChannel(d, channel);
            // The counter moves only for a stored multi-service channel. From 0, five foreign PMTs
            // are put up with and the sixth throws the stored entry away; an entry without that
            // flag goes at once.
            if (entry && entry->multiServiceFlag && ++d->retryCount < 6) {
                ClearPmtSection(pmt);
                return 0;
            }
            if (entry) {
                Os()->Free(entry->networkName);
                memset(entry, 0, sizeof(*entry));
            }
            Discovery_RemovePmtFilters(d->manualPmtKeys);
            // The search goes back to the NIT stage; ServiceManager_ServiceStop reads this flag to
            // know whether to stop the NIT discovery or the PMT filters.
            d->nitReceived = 0;
            EpgManager_StartDiscoveryNIT(TansyBase_GetEpgManager(), Discovery_ManualScanNitCompleteCallback, d);
            ClearPmtSection(pmt);
            return 1;
        }
        bool listed = false;
        uint32_t count = d->totalServiceCount > DISCOVERY_SERVICE_HANDLES ? DISCOVERY_SERVICE_HANDLES
                                                                          : d->totalServiceCount;
        for (uint32_t i = 0; i < count; i++)
            if (d->partialReceptionIds[i] == d->requestedServiceId) listed = true;
        // A listed service is still to come, so other PMTs are ignored. If the requested one is
        // gone, the first listed id replaces it: asked for 0x0500 with 0x0580 and 0x0581 listed,
        // the PMT of 0x0581 is passed over and that of 0x0580 accepted.
        if (listed || programNumber != d->partialReceptionIds[0]) {
            ClearPmtSection(pmt);
            return 0;
        }
        d->requestedServiceId = programNumber;
        // Makes ServiceManager_ServiceStart_ForManual send a service list update.
        d->changedFlag = 1;
    }
    bool any = d->requestedServiceId == 0xFFFFFFFFu;
    serviceInfo* info = Build(kName, pmt, pid);
    ClearPmtSection(pmt);
    if (!info) return 0;
    Discovery_RemovePmtFilters(d->manualPmtKeys);
    ServiceManager* sm = d->serviceManager ? d->serviceManager : TansyBase_GetServiceManager();
    uint32_t key = SERVICE_KEY(info->service_id, info->channel);
    if (any) {
        // A start without a known id filed its player under 0xFFFF in the upper half. On channel
        // 27 its key changes from 0xFFFF001B to, say, 0x0400001B, so that player and record share
        // one key.
        ServicePlayer* player =
            sm ? (ServicePlayer*)LinearListMap_Find(sm->playingList, 0xFFFF0000u | (info->channel & 0xFFFFu)) : nullptr;
        if (player) {
            ServiceManager_ReKey(sm->playingList, 0xFFFF0000u | (info->channel & 0xFFFFu), key);
            player->serviceID = info->service_id;
        }
        d->requestedServiceId = info->service_id;
    }
    // A service already in the list keeps its record; the new one is dropped and the start still
    // goes on.
    if (!sm || ServiceManager_GetServiceInfo(sm, key)) {
        ServiceManager_ClearServiceInfo(info);
        Discovery_ManualScanPmtCompleteCallback(d);
        return 1;
    }
    info->multiServiceFlag = d->multiServiceFlag ? 1 : 0;
    info->oneSegCount = d->totalServiceCount;
    if (!LinearListMap_AddItem(sm->serviceList, key, info)) {
        ServiceManager_ClearServiceInfo(info);
        return 1;
    }
    uint32_t slot = HandleSlot(d, pid);
    if (slot < DISCOVERY_SERVICE_HANDLES) d->serviceHandles[slot] = key;
    d->awaitedServiceCount = 0;
    Discovery_ManualScanPmtCompleteCallback(d);
    return 1;
}
