// Monitors of the playing service's PMT and of the NIT: a changed program_number, other PIDs or
// audio framing, a second audio stream, another network or another set of one-segment services.
#include <string.h>

#include "base/TansyBase.h"
#include "caption/Caption.h"
#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCManager.h"
#include "epg/EPGManager.h"
#include "mediadata/AudioControl.h"
#include "mediadata/VideoControl.h"
#include "os/DebugPolicy.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"
#include "si/PsiSi.h"


#define PMT_TRACE(...) DebugPolicy_Trace(QE_DYNAMICPMT, __FILE__, __LINE__, __VA_ARGS__)
#define NIT_TRACE(...) DebugPolicy_Trace(QE_DYNAMICNIT, __FILE__, __LINE__, __VA_ARGS__)
#define SM_TRACE(...) DebugPolicy_Trace(QE_SERVICEMANAGER, __FILE__, __LINE__, __VA_ARGS__)

namespace {

const uint16_t kNitPid = 0x0010;
const uint8_t kRegionJapan = 0;

Mpeg2System* Demultiplexer() { return TansyBase_GetMpeg2SystemManager(); }
ChannelInterface* Channel() { return TansyBase_GetChannelInterface(); }

// A pid of 0 means the PMT does not carry this stream; the slot tests in Read and the comparisons
// in the PMT callback rest on that.
struct Stream {
    uint16_t pid = 0;
    uint32_t type = 0;
    uint32_t streamType = 0;
    uint8_t tag = 0;
};

struct PmtView {
    Stream video, audio1, audio2, caption;
    uint16_t pcr = 0;
};

// Walks the stream list once and sorts by stream_type: the first video wins, the last caption
// wins, and up to two audio streams are kept. LATM is taken as the first audio or not at all.
// Other types are skipped.
PmtView Read(const PmtSection* pmt) {
    PmtView v;
    bool haveCaption = false;
    for (const PmtStream* s = pmt->first_stream; s; s = s->next) {
        uint8_t tag = ServiceManager_ComponentTag(s->first_descriptor);
        Stream st;
        st.pid = s->elementary_PID;
        st.tag = tag;
        st.streamType = s->stream_type;
        switch (s->stream_type) {
            case 0x0F:
                st.type = ES_MEDIA_AAC_ADTS;
                if (v.audio1.pid == 0) {
                    v.audio1 = st;
                } else if (v.audio2.pid == 0) {
                    v.audio2 = st;
                    // The lower component tag becomes the first audio, whatever the order in the
                    // PMT. With tags 0x84 then 0x83 the two change places, and since whole Stream
                    // values move, each PID keeps its own type. Tag 0 means no tag was found, and
                    // then the PMT order stands.
                    if (v.audio1.tag && v.audio2.tag && v.audio2.tag < v.audio1.tag) {
                        Stream t = v.audio1;
                        v.audio1 = v.audio2;
                        v.audio2 = t;
                    }
                }
                break;
            case 0x11:
                st.type = ES_MEDIA_AAC_LATM;
                if (v.audio1.pid == 0) v.audio1 = st;
                break;
            case 0x06:
                if (haveCaption) SM_TRACE("DynamicPmt / Caption PID( 0x%x ) / Error, but use this PID\n", st.pid);
                st.type = SERVICE_MEDIA_CAPTION;
                v.caption = st;
                haveCaption = true;
                break;
            case 0x1B:
                if (v.video.pid) {
                    SM_TRACE("DynamicPmt / Video PID( 0x%x ) / Error\n", st.pid);
                    break;
                }
                st.type = ES_MEDIA_H264;
                v.video = st;
                break;
            default: break;
        }
    }
    v.pcr = pmt->PCR_PID;
    return v;
}

void Store(elementaryServiceInfo& e, const Stream& s) {
    e.PID = s.pid;
    e.component_tag = s.tag;
    // An absent stream clears the PID but leaves the old media type in the record, which the
    // StreamPidChanged call still reads for a missing second audio.
    if (s.pid) e.mediaType = s.type;
    e.stream_type = s.streamType;
}

// Common checks; the decoded section or null.
struct CheckTexts {
    const char* bufNull;
    const char* length;
    const char* crc;
    const char* decode;
};
const CheckTexts kPmtTexts = {"DynamicPmt / _buf is NULL / Error\n\r", "DynamicPmt / (_length < 16) || (1024 < _length) / Error\n\r",
                              "DynamicPmt / CRC Error\n\r", "DynamicPmt / Decode Error\n\r"};
const CheckTexts kNitTexts = {"DynamicNit / _buf is NULL / Error\n\r", "DynamicNit / (_length < 16) || (1024 < _length) / Error\n\r",
                              "DynamicNit / CRC Error\n\r", "DynamicNit return NULL / Decode Fail Error\n\r"};

// Length is checked before the CRC and the CRC before decoding, so the decoder gets sections of 16
// to 1024 bytes with a matching checksum. A result that is not null belongs to the caller, who
// releases it with the Clear function of its type.
template <typename T>
T* Check(int module, const CheckTexts& texts, const uint8_t* section, uint32_t length,
         T* (*decode)(const uint8_t*, uint32_t)) {
    if (!section) {
        DebugPolicy_Trace(module, __FILE__, __LINE__, "%s", texts.bufNull);
        return nullptr;
    }
    if (length < 16 || length > 1024) {
        DebugPolicy_Trace(module, __FILE__, __LINE__, "%s", texts.length);
        return nullptr;
    }
    if (!ServiceManager_SectionCrcOk(section, length)) {
        DebugPolicy_Trace(module, __FILE__, __LINE__, "%s", texts.crc);
        return nullptr;
    }
    T* t = decode(section, length);
    if (!t) DebugPolicy_Trace(module, __FILE__, __LINE__, "%s", texts.decode);
    return t;
}

// No processor gives 0, the same value Read leaves for a stream that is not announced, so "not
// playing" and "not carried" compare as equal.
uint16_t PlayingPid(const EsProcessor* p) { return p ? p->pid : 0; }

}  // namespace

int DynamicPmt_Start(ServicePlayer* player) {
    if (!player) return 0;
    // The player goes along as the callback's user pointer, so it has to stay alive while the
    // filter is set. The returned key is what DynamicPmt_Stop needs to remove the filter.
    player->pmtFilterKey = Mpeg2System_AddPid(Demultiplexer(), player->pmtPid, MPEG2_KIND_SECTION, nullptr,
                                              DynamicPmt_DataCallback, nullptr, player);
    return 1;
}

int DynamicPmt_Stop(ServicePlayer* player) {
    if (!player) return 0;
    if (player->pmtFilterKey) Mpeg2System_RemovePid(Demultiplexer(), player->pmtFilterKey);
    player->pmtFilterKey = 0;
    return 1;
}

int DynamicNit_Start(ServicePlayer* player) {
    Mpeg2System_AddPid(Demultiplexer(), kNitPid, MPEG2_KIND_SECTION, nullptr, DynamicNit_DataCallback, nullptr, player);
    return 1;
}

int DynamicNit_Stop(void) {
    Mpeg2System_RemovePid(Demultiplexer(), kNitPid);
    return 1;
}

// Compares a new PMT with what is playing, in the numbered steps below. Their order matters: step
// 5 looks the service up under the id that step 1 may have changed. Every path returns 0.
int DynamicPmt_DataCallback(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t, uint32_t,
                            uint32_t) {
    ServicePlayer* player = (ServicePlayer*)user;
    if (!player) {
        PMT_TRACE("DynamicPmt / player is NULL / Error\n\r");
        return 0;
    }
    if (pid != player->pmtPid) {
        PMT_TRACE("DynamicPmt / _pid( 0x%x ) is not matched to the PMT pid( 0x%x ) of a current service.\n\r", pid,
                  player->pmtPid);
        return 0;
    }
    PmtSection* pmt = Check<PmtSection>(QE_DYNAMICPMT, kPmtTexts, section, length, DecodePmtSection);
    if (!pmt) return 0;
    ServiceManager* sm = TansyBase_GetServiceManager();
    uint8_t channel = (uint8_t)TansyBase_GetCurrentChannel();
    ChannelInterface* ci = Channel();
    // 1. Another program_number: the service and its player change keys.
    if (pmt->program_number != player->serviceID && sm) {
        // A key holds the service id in its upper 16 bits and the channel in the lower: program
        // 0x0400 on channel 27 gives 0x0400001B. Both keys are built before serviceID is
        // overwritten below.
        uint32_t oldKey = SERVICE_KEY(player->serviceID, channel), newKey = SERVICE_KEY(pmt->program_number, channel);
        ServiceManager_ReKey(sm->playingList, oldKey, newKey);
        if (ServiceManager_ReKey(sm->serviceList, oldKey, newKey)) {
            serviceInfo* info = ServiceManager_GetServiceInfo(sm, newKey);
            if (info) info->service_id = pmt->program_number;
        }
        player->serviceID = pmt->program_number;
        if (ci && ci->StreamChanged) ci->StreamChanged();
    }
    // 2. What the PMT now carries.
    PmtView v = Read(pmt);
    // The view holds copies and no pointers into the section, so no return below has anything to
    // release.
    ClearPmtSection(pmt);
    // 3. Japan: one or two audio streams.
    if (TansyBase_GetRegion() == kRegionJapan) {
        if (player->audioCount == 1 && v.audio2.pid) {
            player->audioCount = 2;
            player->firstAudioPid = v.audio1.pid;
            player->secondAudioPid = v.audio2.pid;
            if (ci && ci->AudioStreamCount) ci->AudioStreamCount(2);
        } else if (player->audioCount == 2 && v.audio2.pid == 0) {
            // Falls back to the first audio only if the vanished second one was playing; otherwise
            // this block leaves the running stream alone.
            if (player->currentAudioPid == player->secondAudioPid && v.audio1.pid) {
                AVManager_AudioTeminate(&player->avManager);
                // The first audio keeps its own framing (ADTS or LATM).
                EsStreamDescription d = {0, v.audio1.type, v.audio1.pid};
                AVManager_AudioInitialize(&player->avManager, player->serviceID, &d);
                player->currentAudioPid = v.audio1.pid;
            }
            player->audioCount = 1;
            player->firstAudioPid = v.audio1.pid;
            player->secondAudioPid = 0;
            if (ci && ci->AudioStreamCount) ci->AudioStreamCount(1);
        } else if (!player->audioCountReported) {
            // An unchanged count is reported once, and the flag keeps repeated PMTs quiet after
            // that.
            player->audioCountReported = 1;
            if (ci && ci->AudioStreamCount) ci->AudioStreamCount(player->audioCount);
        }
    }
    // 4. Nothing to do when what plays is still announced.
    uint16_t audioPid = PlayingPid(player->avManager.audio), videoPid = PlayingPid(player->avManager.video);
    uint16_t captionPid = player->captionManager.PID;
    // Either announced audio counts as unchanged. With 0x0112 and 0x0113 announced, a player
    // switched to 0x0113 is not pulled back by the next repeat of the same PMT.
    bool audioSame = audioPid == v.audio1.pid || (v.audio2.pid && audioPid == v.audio2.pid);
    if (audioSame && player->audioMediaType == v.audio1.type && videoPid == v.video.pid && captionPid == v.caption.pid)
        return 0;
    // 5. Keep the service record in step.
    PMT_TRACE("DynamicPmt / audio pid 0x%x -> 0x%x / audio type 0x%x -> 0x%x / video pid 0x%x -> 0x%x / caption pid 0x%x -> 0x%x\n",
              audioPid, v.audio1.pid, player->audioMediaType, v.audio1.type, videoPid, v.video.pid, captionPid,
              v.caption.pid);
    serviceInfo* info = ServiceManager_GetServiceInfo(sm, SERVICE_KEY(player->serviceID, player->channel));
    if (!info) {
        PMT_TRACE("DynamicPmt / serviceInfo is NULL Error\n\r");
        return 0;
    }
    PMT_TRACE("DynamicPmt / pcr pid / 0x%x -> 0x%x\n\r", info->PCR_PID, v.pcr);
    info->PCR_PID = v.pcr;
    elementaryServiceInfo* e = info->elementaryServiceArray;
    Store(e[SERVICE_ENTRY_VIDEO], v.video);
    Store(e[SERVICE_ENTRY_AUDIO1], v.audio1);
    Store(e[SERVICE_ENTRY_AUDIO2], v.audio2);
    Store(e[SERVICE_ENTRY_CAPTION], v.caption);
    // 6. Restart the media streams when video, audio or its framing changed.
    if (videoPid != v.video.pid || audioPid != v.audio1.pid || player->audioMediaType != v.audio1.type) {
        // This ends video and audio together, so both are set up again even when just one of them
        // changed.
        AVManager_Teminate(&player->avManager);
        player->currentAudioPid = v.audio1.pid;
        // Step 4 compares with this value; left at the old type, each repeat of the PMT would
        // restart the streams again.
        player->audioMediaType = v.audio1.type;
        // A missing stream is passed as null, and with neither video nor audio the manager stays
        // ended.
        EsStreamDescription vd = {0, ES_MEDIA_H264, v.video.pid};
        EsStreamDescription ad = {0, v.audio1.type, v.audio1.pid};
        if (v.video.pid || v.audio1.pid)
            AVManager_Initialize(&player->avManager, 0, v.video.pid ? &vd : nullptr, v.audio1.pid ? &ad : nullptr);
        g_bAudioForceDiscontinuity = 1;
        g_bVideoForceDiscontinuity = 1;
        if (ci && ci->StreamPidChanged)
            ci->StreamPidChanged(v.video.pid, v.audio1.pid, v.audio1.type, v.audio2.pid,
                                 v.audio2.pid ? v.audio2.type : e[SERVICE_ENTRY_AUDIO2].mediaType, v.caption.pid, v.pcr);
    }
    // 7. The caption filter follows the caption PID while captions are on.
    if (captionPid != v.caption.pid) {
        CaptionManager* cm = &player->captionManager;
        // The old filter is removed before the new one is set, and both only while captions are
        // switched on. With captions off just the PID is stored below, and
        // ServiceManager_StartCaption registers it later.
        if (captionPid && cm->captionStatus == 1 && cm->isRegistered) CaptionManager_Teminate(cm);
        if (v.caption.pid && cm->captionStatus == 1) CaptionManager_Initialize(cm, v.caption.pid);
        cm->PID = v.caption.pid;
    }
    // 8. The carousel starts over on the new streams.
    if (player->dsmccStarted && player->dsmccManager) {
        // A copy is taken first, so the restart does not depend on what stopping does to the
        // manager's own buffer. The extra zeroed byte leaves room for a terminator even at the
        // full MAX_FILE_NAME_COUNT.
        char copy[MAX_FILE_NAME_COUNT + 1] = {0};
        uint32_t n = player->dsmccManager->baseDirectoryLength;
        if (n > MAX_FILE_NAME_COUNT) n = MAX_FILE_NAME_COUNT;
        memcpy(copy, player->dsmccManager->baseDirectory, n);
        DSMCC_StopVersionCheck(player->dsmccManager);
        DSMCC_StartVersionCheck(player->dsmccManager, copy, n);
    }
    return 0;
}

// Takes the network name and remote control key from the NIT, and starts a re-scan when the number
// of one-segment services differs from the player's. 1 is returned only when that re-scan was
// started.
int DynamicNit_DataCallback(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t, uint32_t,
                            uint32_t) {
    ServicePlayer* player = (ServicePlayer*)user;
    if (!player) {
        NIT_TRACE("DynamicNit / player is NULL / Error\n\r");
        return 0;
    }
    NitSection* nit = Check<NitSection>(QE_DYNAMICNIT, kNitTexts, section, length, DecodeNitSection);
    if (!nit) return 0;
    EPGManager* epg = TansyBase_GetEpgManager();
    NitTransportStream* ts = nit->first_transport_stream;
    if (!ts || !epg) {
        ClearNitSection(nit);
        return 0;
    }
    ChannelInterface* ci = Channel();
    bool changed = false;
    // An id of 0 means none is known yet, so the first NIT merely records its own. A later change,
    // say from 0x7FE0 to 0x7FE1, rebuilds the guide. Without a StreamChanged callback the new id
    // is stored and the guide is left alone.
    if (player->originalNetworkId && player->originalNetworkId != ts->original_network_id && ci && ci->StreamChanged) {
        NIT_TRACE("DynamicNit / streamChangeCallback will be called\n");
        ci->StreamChanged();
        EPGManager_Terminate(epg);
        EPGManager_Initialize2(epg);
        changed = true;
    }
    player->originalNetworkId = ts->original_network_id;
    // The guide was just set up anew, so the network has to be entered again; with no change the
    // short circuit skips the call.
    if (changed && !EPGManager_AddNetworkAndTransport(epg, ts->original_network_id, ts->transport_stream_id, 2)) {
        ClearNitSection(nit);
        return 0;
    }
    // The network name, replaced by a non-empty ts_name.
    for (DescriptorHead* d = nit->first_descriptor; d; d = d->next) {
        if (d->descriptor_tag != 0x40) continue;
        NetworkNameDescriptor* nn = (NetworkNameDescriptor*)d;
        memset(epg->networkName, 0, sizeof(epg->networkName));
        memcpy(epg->networkName, nn->name, nn->name_length);
        epg->networkNameLength = nn->name_length;
        break;
    }
    // Points into nit, so the section must live until the ids have been copied further down.
    PartialReceptionDescriptor* pr = nullptr;
    for (DescriptorHead* d = ts->first_descriptor; d; d = d->next) {
        if (d->descriptor_tag == 0xCD) {
            TSInformationDescriptor* ti = (TSInformationDescriptor*)d;
            epg->remoteControlKeyId = ti->remote_control_key_id;
            if (ti->length_of_ts_name) {
                memset(epg->networkName, 0, sizeof(epg->networkName));
                memcpy(epg->networkName, ti->ts_name, ti->length_of_ts_name);
                epg->networkNameLength = ti->length_of_ts_name;
            }
        } else if (d->descriptor_tag == 0xFB && !pr) {
            pr = (PartialReceptionDescriptor*)d;
        }
    }
    if (changed || !pr || pr->count == player->oneSegCount) {
        ClearNitSection(nit);
        return 0;
    }
    uint8_t count = (uint8_t)(pr->count > MAX_PARTIAL_RECEPTION_SERVICE_ID ? MAX_PARTIAL_RECEPTION_SERVICE_ID : pr->count);
    uint16_t ids[MAX_PARTIAL_RECEPTION_SERVICE_ID] = {0};
    memcpy(ids, pr->service_id, count * sizeof(uint16_t));
    uint16_t onid = ts->original_network_id, tsid = ts->transport_stream_id;
    ClearNitSection(nit);
    NIT_TRACE("DynamicNit / %d -> %d / \n\r", player->oneSegCount, count);
    // Stored before the scan starts, so the next NIT with the same count does not set off another.
    player->oneSegCount = count;
    // The monitors and the EIT stop for the length of the re-scan;
    // PmtProcessor_PmtCallback_MultiPmt starts them again once the last PMT has come in.
    DynamicPmt_Stop(player);
    DynamicNit_Stop();
    EpgManager_StopDiscoveryEIT(epg);
    ServiceManager* sm = TansyBase_GetServiceManager();
    uint32_t channel = TansyBase_GetCurrentChannel();
    if (sm && sm->serviceList) {
        // Removing an entry takes its node away from under the loop, so the search starts over
        // after each removal. For channel 27 with keys 0x0400001B, 0x0401001B and 0x0400001C, two
        // rounds remove the first two, and the third finds nothing and ends.
        for (;;) {
            bool removed = false;
            for (LinearListMapNode* n = sm->serviceList->state->head->next; n != sm->serviceList->state->tail; n = n->next) {
                if ((n->key & 0xFFFFu) == channel) {
                    LinearListMap_RemoveElement(sm->serviceList, n->item);
                    removed = true;
                    break;
                }
            }
            if (!removed) break;
        }
    }
    LinearListMap* guide = EPGManager_FindServiceList(epg, onid, tsid);
    while (guide && !LinearListMap_IsEmpty(guide)) LinearListMap_RemoveFirst(guide);
    epg->networkId_ForceMakeSdt = onid;
    epg->transportStreamId_ForceMakeSdt = tsid;
    // Tells ServiceManager_ServiceStop to end the re-scan instead of the monitors, which are
    // already stopped.
    player->rescanRunning = 1;
    ReManualScan_Start(count);
    Discovery* discovery = TansyBase_GetServiceDiscoveryManager();
    if (discovery) {
        memset(discovery->partialReceptionIds, 0, sizeof(discovery->partialReceptionIds));
        memcpy(discovery->partialReceptionIds, ids, sizeof(ids));
    }
    return 1;
}
