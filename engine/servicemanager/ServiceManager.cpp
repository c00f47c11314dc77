/*
 * Keeps the known services and the running player in two lists under one key, service id in the
 * upper half and channel in the lower, and starts, stops and alters playback through them. A start
 * for a known service sets the player up at once; for an unknown one it files a bare player and
 * begins a search, and ServiceManager_ServiceStart_ForManual later completes that same player.
 * Audio, caption and carousel calls act on the first player in the list, so a start must come
 * before them. The lists own their items and release them through the wrappers given at creation.
 */
#include "servicemanager/ServiceManager.h"

#include <string.h>

#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCDescriptors.h"
#include "dsmcc/DSMCCManager.h"
#include "epg/EPGManager.h"
#include "event/EventHandler.h"
#include "os/DebugPolicy.h"
#include "scan/Discovery.h"

#define SM_TRACE(...) DebugPolicy_Trace(QE_SERVICEMANAGER, __FILE__, __LINE__, __VA_ARGS__)
#define DSMCC_SM_TRACE(...) DebugPolicy_Trace(QE_DSMCC, __FILE__, __LINE__, __VA_ARGS__)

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

void ReportStart(uint32_t result, uint32_t channel, const serviceInfo* info) {
    ChannelInterface* ci = TansyBase_GetChannelInterface();
    if (!ci || !ci->ChannelStarted) return;
    if (!info) {
        ci->ChannelStarted(result, channel, 0, 0, 0, 0, 0, 0, 0);
        return;
    }
    const elementaryServiceInfo* e = info->elementaryServiceArray;
    ci->ChannelStarted(result, channel, e[SERVICE_ENTRY_VIDEO].PID, e[SERVICE_ENTRY_AUDIO1].PID,
                       e[SERVICE_ENTRY_AUDIO1].mediaType, e[SERVICE_ENTRY_AUDIO2].PID,
                       e[SERVICE_ENTRY_AUDIO2].mediaType, e[SERVICE_ENTRY_CAPTION].PID, info->PCR_PID);
}

// Looking at the first audio entry is enough, because PlaceAudio and the PMT monitor fill it
// before the second.
uint32_t ResultCode(const serviceInfo* info) {
    bool video = info->elementaryServiceArray[SERVICE_ENTRY_VIDEO].PID != 0;
    bool audio = info->elementaryServiceArray[SERVICE_ENTRY_AUDIO1].PID != 0;
    if (video && audio) return SERVICE_START_AV;
    if (audio) return SERVICE_START_AUDIO_ONLY;
    if (video) return SERVICE_START_VIDEO_ONLY;
    return SERVICE_START_NONE;
}

EsStreamDescription Describe(const elementaryServiceInfo& e) {
    EsStreamDescription d;
    d.context = e.context;
    d.type = e.mediaType;
    d.pid = e.PID;
    return d;
}

// Steps shared by the known and the manual start: the caption rule, the audio fields, the AV
// streams and the player's fields taken from the service.
void SetUpPlayer(ServicePlayer* player, serviceInfo* info, uint8_t channel) {
    elementaryServiceInfo* e = info->elementaryServiceArray;
    uint16_t caption = e[SERVICE_ENTRY_CAPTION].PID, video = e[SERVICE_ENTRY_VIDEO].PID,
             audio = e[SERVICE_ENTRY_AUDIO1].PID;
    // A caption PID equal to a media PID is cleared in the service record itself, so the callers,
    // who read it after this function, and the start report see no caption. The test needs both
    // video and audio to be present.
    if (caption && video && audio && (caption == video || caption == audio)) {
        SM_TRACE("ServiceManager ServiceStart / caption's pid( 0x%x ) is equal to audio( 0x%x ) or video's pid( 0x%x ) / Error \n\r",
                 caption, audio, video);
        e[SERVICE_ENTRY_CAPTION].PID = 0;
    }
    if (audio) {
        player->audioCount = e[SERVICE_ENTRY_AUDIO2].PID ? 2 : 1;
        player->currentAudioPid = player->firstAudioPid = audio;
        player->audioMediaType = e[SERVICE_ENTRY_AUDIO1].mediaType;
        player->secondAudioPid = e[SERVICE_ENTRY_AUDIO2].PID;
    }
    EsStreamDescription v = Describe(e[SERVICE_ENTRY_VIDEO]);
    EsStreamDescription a = Describe(e[SERVICE_ENTRY_AUDIO1]);
    AVManager_Initialize(&player->avManager, info->service_id, video ? &v : nullptr, audio ? &a : nullptr);
    player->serviceID = info->service_id;
    // DynamicPmt_Start filters on this PID, so the player has to be set up before the monitors
    // start.
    player->pmtPid = info->pmtPid;
    player->channel = channel;
    // The NIT monitor compares later counts with this one and re-scans when they differ.
    player->oneSegCount = info->oneSegCount;
}

void StartTables(ServicePlayer* player) {
    EPGManager* epg = TansyBase_GetEpgManager();
    EpgManager_StartDiscoveryEIT(epg, nullptr);
    TOTManager_StartDiscovery(epg);
}

}  // namespace

// The last four bytes hold the checksum, highest byte first: 12 34 56 78 reads as 0x12345678. The
// length test keeps length - 4 from wrapping below zero.
int ServiceManager_SectionCrcOk(const uint8_t* section, uint32_t length) {
    if (!section || length < 4) return 0;
    uint32_t stored = ((uint32_t)section[length - 4] << 24) | ((uint32_t)section[length - 3] << 16) |
                      ((uint32_t)section[length - 2] << 8) | section[length - 1];
    return crc32_chcek(section, length - 4) == stored ? 1 : 0;
}

// Walks the nodes between the head and tail sentinels and changes the key of the first match in
// place, so the item keeps its address and its place in the list. Returns 0 when the old key is
// not there.
int ServiceManager_ReKey(LinearListMap* list, uint32_t oldKey, uint32_t newKey) {
    if (!list || !list->state) return 0;
    for (LinearListMapNode* n = list->state->head->next; n && n != list->state->tail; n = n->next) {
        if (n->key == oldKey) {
            n->key = newKey;
            return 1;
        }
    }
    return 0;
}

uint8_t ServiceManager_ComponentTag(const void* firstDescriptor) {
    for (const DescriptorHead* d = (const DescriptorHead*)firstDescriptor; d; d = d->next)
        if (d->descriptor_tag == 0x52) return ((const StreamIdentifierDescriptor*)d)->component_tag;
    return 0;
}

int ServiceManager_ClearServiceInfo(serviceInfo* info) {
    if (!info) return 0;
    // The entries' first word is a context value, never an allocation here.
    Os()->Free(info->elementaryServiceArray);
    Os()->Free(info);
    return 1;
}

void ServiceManager_ClearServiceInfo_Wrapper(void* item) { ServiceManager_ClearServiceInfo((serviceInfo*)item); }

// Media, captions and carousel are shut down first, as their managers sit inside the player or are
// reached through it. The result is that of the caption shutdown. A bare player from an unfinished
// search comes through here too.
int ServiceManager_ClearPlayingService(ServicePlayer* player) {
    if (!player) return 0;
    AVManager_Teminate(&player->avManager);
    int result = CaptionManager_Teminate(&player->captionManager);
    // A service stopped or dropped while its carousel runs takes the carousel with it.
    if (player->dsmccManager) {
        if (player->dsmccStarted) DSMCC_StopVersionCheck(player->dsmccManager);
        Os()->Free(player->dsmccManager);
        player->dsmccManager = nullptr;
        player->dsmccStarted = 0;
    }
    Os()->Free(player);
    return result;
}

void ServiceManager_ClearPlayingService_Wrapper(void* item) { ServiceManager_ClearPlayingService((ServicePlayer*)item); }

// Wipes the struct first, so it must not be run on a manager whose lists are still alive. If one
// list cannot be created, the other stays for Base_ServiceManager_Terminate to destroy.
int Base_ServiceManager_Initialize(ServiceManager* sm) {
    if (!sm) return 0;
    memset(sm, 0, sizeof(*sm));
    sm->serviceList = LinearListMap_Create(ServiceManager_ClearServiceInfo_Wrapper);
    sm->playingList = LinearListMap_Create(ServiceManager_ClearPlayingService_Wrapper);
    return (sm->serviceList && sm->playingList) ? 1 : 0;
}

int Base_ServiceManager_Terminate(ServiceManager* sm) {
    if (!sm) return 0;
    int a = sm->serviceList ? LinearListMap_Destroy(sm->serviceList) : 0;
    int b = sm->playingList ? LinearListMap_Destroy(sm->playingList) : 0;
    sm->serviceList = sm->playingList = nullptr;
    return (a && b) ? 1 : 0;
}

int ServiceManager_Initialize(ServiceManager* sm) { return Base_ServiceManager_Initialize(sm); }
int ServiceManager_Terminate(ServiceManager* sm) { return Base_ServiceManager_Terminate(sm); }

// The record stays the property of the list; a pointer kept across ServiceManager_ClearServiceList
// or a re-scan of its channel is no longer valid.
serviceInfo* ServiceManager_GetServiceInfo(ServiceManager* sm, uint32_t key) {
    if (!sm || !sm->serviceList) return nullptr;
    return (serviceInfo*)LinearListMap_Find(sm->serviceList, key);
}

LinearListMap* ServiceManager_GetServiceList(ServiceManager* sm) { return sm ? sm->serviceList : nullptr; }

ServicePlayer* ServiceManager_GetCurrentPlayer(ServiceManager* sm) {
    if (!sm || !sm->playingList) return nullptr;
    return (ServicePlayer*)LinearListMap_GetFirst(sm->playingList);
}

int ServiceManager_ClearServiceList(ServiceManager* sm) {
    if (!sm || !sm->serviceList) return 0;
    while (!LinearListMap_IsEmpty(sm->serviceList)) LinearListMap_RemoveFirst(sm->serviceList);
    return 1;
}

int ServiceManager_StopAllService(ServiceManager* sm) {
    if (!sm || !sm->playingList) return 0;
    while (!LinearListMap_IsEmpty(sm->playingList)) LinearListMap_RemoveFirst(sm->playingList);
    return 1;
}

// For a known service 1 means it is playing; for an unknown one it means only that the search has
// begun, and the result comes later through the ChannelStarted callback.
int ServiceManager_ServiceStart(ServiceManager* sm, uint8_t channel, uint32_t serviceId, uint32_t originalNetworkId) {
    if (!sm) return 0;
    uint8_t region = TansyBase_GetRegion();
    // Centre frequency in kHz, 6 MHz per channel. Channel 27 in region 0 gives 14 * 6000 + 473143
    // = 557143; region 1 counts one channel higher, so there channel 14 gives 473143.
    uint32_t frequency = ((uint32_t)channel - 13u - region) * 6000u + 473143u;
    uint32_t key = SERVICE_KEY(serviceId, channel);
    serviceInfo* info = ServiceManager_GetServiceInfo(sm, key);
    Discovery* discovery = TansyBase_GetServiceDiscoveryManager();
    // Has to come before the request is written into the discovery object further down, or the
    // reset could undo it.
    Discovery_ResetManagerMembers(discovery);
    if (info) {
        if (!TansyBase_SetFrequency(frequency, 6000, 1)) {
            ReportStart(SERVICE_START_TUNE_FAILED, channel, nullptr);
            return 0;
        }
        ServicePlayer* player = (ServicePlayer*)OsDriver_AllocZero(sizeof(ServicePlayer));
        if (!player) {
            SM_TRACE("ServiceManager ServiceStart / player malloc Fail / Error \n\r");
            ReportStart(SERVICE_START_NO_PLAYER, channel, nullptr);
            return 0;
        }
        SetUpPlayer(player, info, channel);
        player->originalNetworkId = originalNetworkId;
        player->captionManager.captionStatus = 0;
        memset(player->captionManager.ISO_639_language_code, 0, sizeof(player->captionManager.ISO_639_language_code));
        // Remembered with captions off, so that ServiceManager_StartCaption can register the
        // filter later.
        player->captionManager.PID = info->elementaryServiceArray[SERVICE_ENTRY_CAPTION].PID;
        // Once added, the player belongs to the list. On failure
        // ServiceManager_ClearPlayingService also ends the streams that SetUpPlayer started.
        if (!LinearListMap_AddItem(sm->playingList, key, player)) {
            ServiceManager_ClearPlayingService(player);
            ReportStart(SERVICE_START_NO_PLAYER, channel, nullptr);
            return 0;
        }
        StartTables(player);
        StartTs();
        DynamicPmt_Start(player);
        DynamicNit_Start(player);
        ReportStart(ResultCode(info), channel, info);
        return 1;
    }
    if (!TansyBase_SetFrequency(frequency, 6000, 1)) {
        SM_TRACE("ServiceManager ServiceStart / Manual Scan TansyBase SetFrequency is Fail / Error \n\r");
        ReportStart(SERVICE_START_TUNE_FAILED, channel, nullptr);
        return 0;
    }
    ServicePlayer* player = (ServicePlayer*)OsDriver_AllocZero(sizeof(ServicePlayer));
    if (!player) {
        SM_TRACE("ServiceManager ServiceStart / player malloc Fail / Error \n\r");
        ReportStart(SERVICE_START_NO_PLAYER, channel, nullptr);
        return 0;
    }
    // A bare player: its pmtPid stays 0 until the search is done, which the carousel functions
    // take as "not yet".
    player->channel = channel;
    player->serviceID = serviceId;
    player->originalNetworkId = originalNetworkId;
    // Filed under the requested id, which may be 0xFFFFFFFF; in that case the manual PMT callback
    // finds it by that key and changes it to the real id.
    if (!LinearListMap_AddItem(sm->playingList, key, player)) {
        ServiceManager_ClearPlayingService(player);
        ReportStart(SERVICE_START_NO_PLAYER, channel, nullptr);
        return 0;
    }
    if (discovery) {
        discovery->currentFrequency = frequency;
        discovery->requestedChannel = channel;
        discovery->requestedServiceId = serviceId;
        discovery->requestedNetworkId = originalNetworkId;
        // ServiceManager_ServiceStop reads this to tell a running search from a playing service.
        discovery->manualScanActive = 1;
    }
    EPGManager* epg = TansyBase_GetEpgManager();
    DiscoveryStoredChannel* entry = Discovery_FindStoredChannel(discovery, channel);
    // A stored entry for the channel is handed over in place of a new NIT discovery; both ways
    // carry the same completion callback.
    if (entry) EpgManager_SetDiscoveryNIT(epg, Discovery_ManualScanNitCompleteCallback, discovery, entry);
    else EpgManager_StartDiscoveryNIT(epg, Discovery_ManualScanNitCompleteCallback, discovery);
    StartTs();
    return 1;
}

// Second half of a start for an unknown service: takes the record stored by the manual scan and
// the player filed by ServiceManager_ServiceStart, and fails if either is gone.
int ServiceManager_ServiceStart_ForManual(ServiceManager* sm, uint8_t channel, uint32_t serviceId) {
    Discovery* discovery = TansyBase_GetServiceDiscoveryManager();
    if (discovery) discovery->manualScanActive = 0;
    serviceInfo* info = ServiceManager_GetServiceInfo(sm, SERVICE_KEY(serviceId, channel));
    if (!info) {
        SM_TRACE("ServiceManager ServiceStart ForManual / Current serviceInfo Not Find / Error\n\r");
        ReportStart(SERVICE_START_NO_PLAYER, channel, nullptr);
        return 0;
    }
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) {
        SM_TRACE("ServiceManager ServiceStart ForManual / Current player Not Find / Error\n\r");
        ReportStart(SERVICE_START_NO_PLAYER, channel, nullptr);
        return 0;
    }
    SetUpPlayer(player, info, channel);
    player->captionManager.PID = info->elementaryServiceArray[SERVICE_ENTRY_CAPTION].PID;
    // Captions may have been switched on during the search, when there was no PID to register; the
    // filter is set up now.
    if (player->captionManager.captionStatus == 1 && player->captionManager.PID)
        CaptionManager_Initialize(&player->captionManager, player->captionManager.PID);
    StartTables(player);
    DynamicPmt_Start(player);
    DynamicNit_Start(player);
    // Set when the requested service was replaced by another one; cleared here so the list update
    // is sent once.
    if (discovery && discovery->changedFlag) {
        discovery->changedFlag = 0;
        EPGManager* epg = TansyBase_GetEpgManager();
        EpgInterface* ei = TansyBase_GetEpgInterface();
        if (epg && ei && ei->ServiceListUpdate)
            ei->ServiceListUpdate(channel, epg->networkId_ForceMakeSdt, epg->transportStreamId_ForceMakeSdt, serviceId);
    }
    ReportStart(ResultCode(info), channel, info);
    return 1;
}

// Undoes what the present phase had started: NIT search, PMT search, re-scan and normal playing
// each have their own filters. The player is dropped after that, and filters still left are swept
// away.
int ServiceManager_ServiceStop(ServiceManager* sm) {
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) return 0;
    Mpeg2System_SetTargetStream(Demultiplexer(), MPEG2_STREAM_NONE);
    StopTs();
    Discovery* discovery = TansyBase_GetServiceDiscoveryManager();
    EPGManager* epg = TansyBase_GetEpgManager();
    if (discovery && discovery->manualScanActive) {
        discovery->manualScanActive = 0;
        if (discovery->nitReceived) {
            Discovery_RemovePmtFilters(discovery->scanPmtKeys);
            Discovery_RemovePmtFilters(discovery->manualPmtKeys);
        } else {
            EpgManager_StopDiscoveryNIT(epg);
        }
    } else {
        // During a re-scan the EIT and both monitors are already stopped, so the scan is stopped
        // in their place.
        if (player->rescanRunning == 0) {
            EpgManager_StopDiscoveryEIT(epg);
            DynamicPmt_Stop(player);
            DynamicNit_Stop();
        } else {
            player->rescanRunning = 0;
            ReManualScan_Stop();
        }
        TOTManager_StopDiscovery();
        Os()->Sleep(10);
    }
    ChannelInterface* ci = TansyBase_GetChannelInterface();
    if (ci && ci->ChannelStopped) ci->ChannelStopped();
    // Releases the player with its media, caption and carousel parts; the pointer is dead after
    // this.
    if (!LinearListMap_RemoveElement(sm->playingList, player)) return 0;
    // Counted after the player is gone, because its streams and captions are shut down with it;
    // what is counted now was left behind and is removed.
    uint16_t count = Mpeg2System_GetFilterCount(Demultiplexer());
    if (count) {
        DebugPolicy_Trace(QE_BASE, __FILE__, __LINE__, "ServiceManager ServiceStop / PID is remained, Count %d / Error\n\r",
                          count);
        Mpeg2System_RemoveAllPid(Demultiplexer());
    }
    return 1;
}

// Index 0 picks the first audio and 1 the second. The request is refused when there are not two
// audio streams or the wanted one is already playing, so the sound is not restarted for nothing.
int ServiceManager_ChangeAudioLanguage(ServiceManager* sm, uint8_t index) {
    if (TansyBase_GetRegion() == kRegionBrazil) {
        SM_TRACE("ServiceManager ChangeAudioLanguage / This API does not support in Brazil / Error\n");
        return 0;
    }
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) {
        SM_TRACE("ServiceManager ChangeAudioLanguage / Current player Not Find / Error\n");
        return 0;
    }
    if (index > 1) {
        SM_TRACE("ServiceManager ChangeAudioLanguage / _auidoIndex( %d ) is wrong / Error\n", index);
        return 0;
    }
    if (player->audioCount != 2) {
        SM_TRACE("ServiceManager ChangeAudioLanguage / current channel is not a multi audio pid channel / Error\n");
        return 0;
    }
    if (index == 0 && player->currentAudioPid == player->firstAudioPid) {
        SM_TRACE("ServiceManager ChangeAudioLanguage / _auidoIndex( %d ) is wrong, first audio pid is already playing / Error\n",
                 index);
        return 0;
    }
    if (index == 1 && player->currentAudioPid == player->secondAudioPid) {
        SM_TRACE("ServiceManager ChangeAudioLanguage / _auidoIndex( %d ) is wrong, second audio pid is already playing / Error\n",
                 index);
        return 0;
    }
    uint16_t pid = index == 0 ? player->firstAudioPid : player->secondAudioPid;
    // The stream's own framing: an LATM audio is not framed as ADTS.
    uint32_t type = ES_MEDIA_AAC_ADTS;
    serviceInfo* info = ServiceManager_GetServiceInfo(sm, SERVICE_KEY(player->serviceID, player->channel));
    if (info) {
        // The framing is found by PID in the two audio entries. Without a record, or with a media
        // type of 0, ADTS stays the choice.
        for (int i = SERVICE_ENTRY_AUDIO1; i <= SERVICE_ENTRY_AUDIO2; i++)
            if (info->elementaryServiceArray[i].PID == pid && info->elementaryServiceArray[i].mediaType)
                type = info->elementaryServiceArray[i].mediaType;
    }
    AVManager_AudioTeminate(&player->avManager);
    EsStreamDescription d = {0, type, pid};
    // The PMT monitor reads this to see whether a vanished second audio was the one playing.
    player->currentAudioPid = pid;
    AVManager_AudioInitialize(&player->avManager, player->serviceID, &d);
    return 1;
}

int ServiceManager_StartCaption(ServiceManager* sm, uint8_t index) {
    if (index > 1) {
        SM_TRACE("[QE_SERVICEMANAGER] ServiceManager StartCaption / _active( %d ) is wrong / Error\n\r", index);
        return 0;
    }
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) {
        SM_TRACE("[QE_SERVICEMANAGER] ServiceManager StartCaption / Current player Not Find / Error\n\r");
        return 0;
    }
    player->captionManager.selectedLanguage = index;
    // The status is set even without a caption PID; the PMT monitor, or the end of a manual
    // search, then registers the filter once a PID is known. When the filter is already set, just
    // the language changes.
    player->captionManager.captionStatus = 1;
    if (player->captionManager.PID && !player->captionManager.isRegistered)
        CaptionManager_Initialize(&player->captionManager, player->captionManager.PID);
    return 1;
}

int ServiceManager_StopCaption(ServiceManager* sm) {
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) {
        SM_TRACE("[QE_SERVICEMANAGER] ServiceManager_StopCaption  Current player Not Find / Error\n\r");
        return 0;
    }
    // Cleared whether or not a filter is set, so a later change of caption PID does not switch
    // captions on again. The PID is kept for the next start.
    player->captionManager.captionStatus = 0;
    if (player->captionManager.PID && player->captionManager.isRegistered)
        return CaptionManager_Teminate(&player->captionManager);
    return 1;
}

// Starts the carousel, or queues a restart event if the player has no PMT PID yet; that case also
// returns 1.
int ServiceManager_StartDsmcc(ServiceManager* sm, const char* directory, uint32_t length) {
    if (!sm) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StartDsmcc / _svcManager is NULL / Error\n\r");
        return 0;
    }
    if (!directory) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StartDSMCC / _baseDirectory are NULL / Error\n\r");
        return 0;
    }
    if (length > MAX_FILE_NAME_COUNT) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StartDSMCC / parameter _baseDirectoryLength is over MAX_FILE_NAME_COUNT( %d ) Error !!!!!\n\r",
                       MAX_FILE_NAME_COUNT);
        return 0;
    }
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StartDsmcc / Current player Do Not Find / Error\n\r");
        return 0;
    }
    if (player->dsmccStarted) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StartDsmcc / Dsmcc has already been started / Error\n\r");
        return 0;
    }
    // An earlier call without a PMT PID leaves a manager behind, which is used again.
    if (!player->dsmccManager) {
        player->dsmccManager = (QZDSMCCManager*)OsDriver_AllocZero(sizeof(QZDSMCCManager));
        if (!player->dsmccManager) {
            DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StartDsmcc / dsmccManager malloc fail / Error\n\r");
            return 0;
        }
    }
    player->dsmccManager->pmtPid = player->pmtPid;
    if (player->pmtPid) {
        player->dsmccStarted = 1;
        return DSMCC_StartVersionCheck(player->dsmccManager, directory, length);
    }
    DsmccReStartEvent_Add(directory, length);
    DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StartDsmcc / player->pmtPid is 0 / Error\n\r");
    return 1;
}

// Works only on a manager left by ServiceManager_StartDsmcc; after ServiceManager_StopDsmcc there
// is none, and a queued restart comes to nothing.
int ServiceManager_ReStartDsmcc(ServiceManager* sm, const char* directory, uint32_t length) {
    if (!sm) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager ReStartDsmcc / _svcManager is NULL / Error\n\r");
        return 0;
    }
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager ReStartDsmcc / Current player Do Not Find / Error\n\r");
        return 0;
    }
    if (!player->dsmccManager) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager ReStartDsmcc / player->dsmccManager is NULL / Error\n\r");
        return 0;
    }
    // The start bounded the directory; a restart queued elsewhere is held to the same bound.
    if (!directory || length > MAX_FILE_NAME_COUNT) return 0;
    player->dsmccManager->pmtPid = player->pmtPid;
    if (player->pmtPid == 0) {
        // The pause spaces out the retries while the PMT PID is still unknown; each one queues the
        // next.
        Os()->Sleep(10);
        DsmccReStartEvent_Add(directory, length);
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager ReStartDsmcc / player->pmtPid is 0 / Error\n\r");
        return 1;
    }
    player->dsmccStarted = 1;
    return DSMCC_StartVersionCheck(player->dsmccManager, directory, length);
}

int ServiceManager_StopDsmcc(ServiceManager* sm) {
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);
    if (!player) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StopDSMCC  Current player Not Find / Error\n\r");
        return 0;
    }
    if (!player->dsmccManager) {
        DSMCC_SM_TRACE("[QE_DSMCC] ServiceManager StopDSMCC / dsmccManager is NULL / Error\n\r");
        return 0;
    }
    DSMCC_StopVersionCheck(player->dsmccManager);
    Os()->Free(player->dsmccManager);
    // Cleared so that ServiceManager_ClearPlayingService does not release the manager a second
    // time.
    player->dsmccManager = nullptr;
    player->dsmccStarted = 0;
    return 1;
}

// Borrows the tuner to read ratings without a player. Refusals are reported by state: 2 in region
// Japan, 3 while a player exists, 4 when tuning fails.
int ServiceManager_StartGetParentRating(ServiceManager* sm, uint8_t channel, uint16_t serviceId) {
    EpgInterface* ei = TansyBase_GetEpgInterface();
    auto state = [ei](uint32_t s) {
        if (ei && ei->ParentalRatingState) ei->ParentalRatingState(s, 0);
    };
    uint8_t region = TansyBase_GetRegion();
    if (region == kRegionJapan) {
        state(2);
        return 0;
    }
    if (sm && sm->playingList && !LinearListMap_IsEmpty(sm->playingList)) {
        state(3);
        return 0;
    }
    // The same channel grid as in ServiceManager_ServiceStart with 13 * 6000 already taken off the
    // base: channel 14 in region 1 gives 13 * 6000 + 395143 = 473143.
    uint32_t frequency = ((uint32_t)channel - region) * 6000u + 395143u;
    if (!TansyBase_SetFrequency(frequency, 6000, 1)) {
        state(4);
        return 0;
    }
    StartTs();
    EpgManager_StartDiscoveryEIT_ForParentalRating(TansyBase_GetEpgManager(), serviceId);
    return 1;
}

int ServiceManager_StopGetParentRating(void) {
    // The stream transfer is stopped in either case, the rating discovery only if it is active.
    StopTs();
    EPGManager* epg = TansyBase_GetEpgManager();
    if (epg && epg->parentalActive) EpgManager_StopDiscoveryEIT_ForParentalRating(epg);
    return 1;
}
