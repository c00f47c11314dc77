/*
 * Builds the programme guide as a tree of networks, transports, services and events, each level a
 * list whose destroy callback frees the level below. A NIT, live or stored, must come first: it
 * creates the network and transport and remembers them as the place where
 * EPGManager_ForceSDTMakeUp hangs a service, named after the NIT. EIT sections then fill the event
 * list of the service being played and report progress through the optional EpgInterface slots. A
 * second EIT path only watches the parental rating of one service and stores no events. Both EIT
 * paths use the same PID and share lastRating, so each start resets it.
 */
#include "epg/EPGManager.h"

#include <string.h>

#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "os/DebugPolicy.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"
#include "si/PsiSi.h"

#define EPG_TRACE(...) DebugPolicy_Trace(QE_EPG, __FILE__, __LINE__, __VA_ARGS__)
#define SM_TRACE(...) DebugPolicy_Trace(QE_SERVICEMANAGER, __FILE__, __LINE__, __VA_ARGS__)

namespace {

const uint16_t kNitPid = 0x0010;
const uint16_t kEitPid = 0x0027;
const uint8_t kRegionJapan = 0;
const uint8_t kRegionBrazil = 1;

OSDriver* Os() { return TansyBase_GetOSDriver(); }
Mpeg2System* Demultiplexer() { return TansyBase_GetMpeg2SystemManager(); }

// The zero fill matters: the free functions walk child pointers and lists, and they are also
// called on structures that are only half built.
void* Zeroed(uint32_t size) { return OsDriver_AllocZero(size); }

EpgInterface* Epg() { return TansyBase_GetEpgInterface(); }

// Slots are optional, so with no interface or an empty slot the notification is dropped without a
// trace. The EIT callback sends 0 when a section added events, 1 when the set is complete and 2
// when the list was restarted.
void SlotEpgState(uint32_t state) {
    EpgInterface* ei = Epg();
    if (ei && ei->EpgState) ei->EpgState(state, 0);
}

void SlotRating(uint32_t rating) {
    EpgInterface* ei = Epg();
    if (ei && ei->ParentalRating) ei->ParentalRating(rating, 0, 0);
}

// Used only by the parental rating watch: state 0 comes with a rating, state 1 says that none was
// found.
void SlotRatingState(uint32_t state, uint32_t value) {
    EpgInterface* ei = Epg();
    if (ei && ei->ParentalRatingState) ei->ParentalRatingState(state, value);
}

int SectionCrcOk(const uint8_t* s, uint32_t n) { return ServiceManager_SectionCrcOk(s, n); }

void ClearName(EPGManager* epg) {
    memset(epg->networkName, 0, sizeof(epg->networkName));
    epg->networkNameLength = 0;
}

// A name that does not fit is cut to EPG_NAME_BUFFER - 1 bytes. The buffer was zeroed just before,
// so the text stays terminated. `text` must not point into epg->networkName, which is wiped before
// the copy.
void SetName(EPGManager* epg, const char* text, uint32_t length) {
    ClearName(epg);
    if (length >= EPG_NAME_BUFFER) length = EPG_NAME_BUFFER - 1;
    if (text && length) memcpy(epg->networkName, text, length);
    epg->networkNameLength = (uint8_t)length;
}

// The descriptor of `tag` in a chain, or null.
DescriptorHead* FindDescriptor(DescriptorHead* d, uint32_t tag) {
    for (; d; d = d->next)
        if (d->descriptor_tag == tag) return d;
    return nullptr;
}

// Frees an event with its texts and both item lists. MakeEvent also calls it on events that are
// partly filled, which works because the unset pointers are null. `next` is read before each item
// is freed.
void FreeEvent(EpgEventInfo* e) {
    if (!e) return;
    Os()->Free(e->event_name_char);
    Os()->Free(e->text_char);
    for (EpgContentInfo* c = e->contentInfo; c;) {
        EpgContentInfo* next = c->next;
        Os()->Free(c);
        c = next;
    }
    for (EpgParentalRatingInfo* r = e->parentalRatingInfo; r;) {
        EpgParentalRatingInfo* next = r->next;
        Os()->Free(r);
        r = next;
    }
    Os()->Free(e);
}

// The first rating of an EIT event's parental rating descriptors that has an item, mapped.
int FirstRating(EitEvent* ev, uint8_t region, uint8_t* rating) {
    for (DescriptorHead* d = ev->first_descriptor; d; d = d->next) {
        if (d->descriptor_tag != 0x55) continue;
        ParentalRatingDescriptor* p = (ParentalRatingDescriptor*)d;
        // A rating descriptor without items does not end the search; a later one may still have a
        // rating.
        if (p->first) {
            *rating = EPGManager_MapRating(p->first->rating, region);
            return 1;
        }
    }
    return 0;
}

// Builds a guide event from an EIT event; null (traced) when memory runs out.
EpgEventInfo* MakeEvent(const EitSection* s, EitEvent* ev, uint8_t region) {
    // Everything kept is copied out of the decoded section, because the callback frees that
    // section right after. Each failure path releases what was built so far through FreeEvent.
    EpgEventInfo* e = (EpgEventInfo*)Zeroed(sizeof(EpgEventInfo));
    if (!e) {
        EPG_TRACE("[QE_EPG] EPGManager_EITDataCallback / pCur malloc Fail / Error\n\r");
        return nullptr;
    }
    e->version_number = s->version_number;
    e->section_number = s->section_number;
    e->event_id = ev->event_id;
    e->running_status = ev->running_status;
    // Start time and duration are kept as the raw 5 and 3 bytes of the EIT, so readers of the
    // guide have to decode them.
    memcpy(e->start_time, ev->start_time, 5);
    memcpy(e->duration, ev->duration, 3);
    ShortEventDescriptor* se = (ShortEventDescriptor*)FindDescriptor(ev->first_descriptor, 0x4D);
    if (se) {
        memcpy(e->ISO_639_language_code, se->ISO_639_language_code, 4);
        if (se->event_name_length && se->event_name) {
            // The buffer has exactly the text's size and no terminator, so readers must go by
            // event_name_length. The same holds for text_char and text_length.
            e->event_name_char = (char*)Os()->Malloc(se->event_name_length);
            if (!e->event_name_char) {
                EPG_TRACE("[QE_EPG] EPGManager_EITDataCallback / pCur->event_name_char malloc Fail / Error\n\r");
                FreeEvent(e);
                return nullptr;
            }
            memcpy(e->event_name_char, se->event_name, se->event_name_length);
            e->event_name_length = se->event_name_length;
        }
        if (se->text_length && se->text) {
            e->text_char = (char*)Os()->Malloc(se->text_length);
            if (!e->text_char) {
                EPG_TRACE("[QE_EPG] EPGManager_EITDataCallback / pCur->text_char malloc Fail / Error\n\r");
                FreeEvent(e);
                return nullptr;
            }
            memcpy(e->text_char, se->text, se->text_length);
            e->text_length = se->text_length;
        }
    }
    ContentDescriptor* cd = (ContentDescriptor*)FindDescriptor(ev->first_descriptor, 0x54);
    // The tail pointer first points at the list head and then at the last item's `next`, so items
    // keep the order of the descriptor without a special case for the first one.
    EpgContentInfo** ctail = &e->contentInfo;
    for (ContentItem* it = cd ? cd->first : nullptr; it; it = it->next) {
        EpgContentInfo* c = (EpgContentInfo*)Zeroed(sizeof(EpgContentInfo));
        if (!c) {
            EPG_TRACE("[QE_EPG] EPGManager_EITDataCallback / pContentInfo malloc Fail / Error\n\r");
            FreeEvent(e);
            return nullptr;
        }
        c->content_nibble_level_1 = it->content_nibble_level_1;
        c->content_nibble_level_2 = it->content_nibble_level_2;
        c->user_nibble_1 = it->user_nibble_1;
        c->user_nibble_2 = it->user_nibble_2;
        *ctail = c;
        ctail = &c->next;
    }
    ParentalRatingDescriptor* pd = (ParentalRatingDescriptor*)FindDescriptor(ev->first_descriptor, 0x55);
    EpgParentalRatingInfo** rtail = &e->parentalRatingInfo;
    for (ParentalRatingItem* it = pd ? pd->first : nullptr; it; it = it->next) {
        EpgParentalRatingInfo* r = (EpgParentalRatingInfo*)Zeroed(sizeof(EpgParentalRatingInfo));
        if (!r) {
            EPG_TRACE("[QE_EPG] EPGManager_EITDataCallback / pParentalRatingInfoCur malloc Fail / Error\n\r");
            FreeEvent(e);
            return nullptr;
        }
        memcpy(r->country_code, it->country_code, 3);
        // The stored rating is already mapped. Comparisons with lastRating therefore use mapped
        // values on both sides.
        r->rating = EPGManager_MapRating(it->rating, region);
        *rtail = r;
        rtail = &r->next;
    }
    return e;
}

}  // namespace

// For Brazil the low four bits select an age and the high four are ignored: 0x23 gives 3 and so
// 12. Values 0, 1 and 7 to 15 all give 1. In other regions the byte passes through unchanged.
uint8_t EPGManager_MapRating(uint8_t rating, uint8_t region) {
    if (region != kRegionBrazil) return rating;
    switch (rating & 0x0F) {
        case 2: return 10;
        case 3: return 12;
        case 4: return 14;
        case 5: return 16;
        case 6: return 18;
        default: return 1;
    }
}

// Destroy callback of a service's event list. The list passes its items as untyped pointers, so
// only an EpgEventInfo may be added to that list.
void EPGManager_ClearEventList(void* item) {
    if (!item) {
        EPG_TRACE("[EPG] EPGManager_ClearEventList / param(_epgEventInfo) is NULL Error\n\r");
        return;
    }
    FreeEvent((EpgEventInfo*)item);
}

void EPGManager_ClearServiceList(void* item) {
    EpgServiceInfo* s = (EpgServiceInfo*)item;
    if (!s) {
        EPG_TRACE("[EPG] EPGManager_ClearServiceList / param(_epgServiceInfo) is NULL Error\n\r");
        return;
    }
    // The events go before the service, since the only pointer to their list is in the service.
    // The transport and network callbacks follow the same pattern, so destroying the network list
    // frees the whole tree.
    if (s->eventInfoList) LinearListMap_Destroy(s->eventInfoList);
    Os()->Free(s->serviceName);
    Os()->Free(s);
}

void EPGManager_ClearTransportList(void* item) {
    EpgTransportInfo* t = (EpgTransportInfo*)item;
    if (!t) {
        EPG_TRACE("[EPG] EPGManager_ClearTransportList / param(_epgTransportInfo) is NULL Error\n\r");
        return;
    }
    if (t->serviceInfoList) LinearListMap_Destroy(t->serviceInfoList);
    Os()->Free(t);
}

void EPGManager_ClearNetworkList(void* item) {
    EpgNetworkInfo* n = (EpgNetworkInfo*)item;
    if (!n) {
        EPG_TRACE("[EPG] EPGManager_ClearNetworkList / param(_epgNetworkInfo) is NULL Error\n\r");
        return;
    }
    if (n->transportInfoList) LinearListMap_Destroy(n->transportInfoList);
    Os()->Free(n);
}

// Starts from a structure of unknown content and clears it entirely. A list already held would be
// lost, so EPGManager_Terminate has to come first on a manager that was in use.
int EPGManager_Initialize(EPGManager* epg) {
    if (!epg) return 0;
    memset(epg, 0, sizeof(*epg));
    epg->epgNetworkList = LinearListMap_Create(EPGManager_ClearNetworkList);
    if (!epg->epgNetworkList) {
        EPG_TRACE("[EPG] EPGManager_Initialize / epgNetworkList create Fail Error\n\r");
        return 0;
    }
    epg->networkNameLength = 0;
    epg->remoteControlKeyId = EPG_NONE;
    epg->lastRating = EPG_NONE;
    epg->eitActive = 0;
    return 1;
}

// Gives the manager an empty network list again while leaving the other state, such as the network
// name and the callbacks, in place. The old list must already be gone, because its pointer is
// overwritten.
int EPGManager_Initialize2(EPGManager* epg) {
    if (!epg) return 0;
    epg->epgNetworkList = LinearListMap_Create(EPGManager_ClearNetworkList);
    if (!epg->epgNetworkList) {
        EPG_TRACE("[EPG] EPGManager_Initialize2 / epgNetworkList create Fail Error\n\r");
        return 0;
    }
    // No version counts as replaced in an empty guide, so no EIT version is skipped for that
    // reason.
    epg->supersededVersion = EPG_NONE;
    return 1;
}

int EPGManager_Terminate(EPGManager* epg) {
    if (!epg) {
        EPG_TRACE("[EPG] EPGManager_Terminate / Input Param(_epgMng) is NULL Error\n\r");
        return 0;
    }
    if (epg->epgNetworkList) LinearListMap_Destroy(epg->epgNetworkList);
    // The null pointer makes a second call harmless and makes the lookup functions report that
    // nothing was found.
    epg->epgNetworkList = nullptr;
    return 1;
}

// Waits for a live NIT. The callback, its argument and the cleared name are set before the PID is
// added, because sections can arrive from then on.
int EpgManager_StartDiscoveryNIT(EPGManager* epg, EpgNitCompleteCallback callback, void* argument) {
    if (!epg) return 0;
    epg->nitCallback = callback;
    epg->nitArgument = argument;
    ClearName(epg);
    epg->remoteControlKeyId = EPG_NONE;
    if (Mpeg2System_AddPid(Demultiplexer(), kNitPid, MPEG2_KIND_SECTION, nullptr, EPGManager_NITDataCallback, nullptr, epg) ==
        0) {
        EPG_TRACE("[EPG] NIT_PID Add Failed\n\r");
        return 0;
    }
    epg->nitActive = 1;
    return 1;
}

int EpgManager_StopDiscoveryNIT(EPGManager* epg) {
    // Once a NIT has been handled, its callback has removed the PID and cleared the flag, so a
    // later stop does nothing.
    if (epg && epg->nitActive) {
        epg->nitActive = 0;
        Mpeg2System_RemovePid(Demultiplexer(), kNitPid);
    }
    return 1;
}

// Uses a stored channel in place of the broadcast NIT. No PID is added, and the completion
// callback runs inside this call, before it returns.
int EpgManager_SetDiscoveryNIT(EPGManager* epg, EpgNitCompleteCallback callback, void* argument,
                               DiscoveryStoredChannel* storedEntry) {
    if (!epg) return 0;
    epg->nitCallback = callback;
    epg->nitArgument = argument;
    ClearName(epg);
    epg->remoteControlKeyId = EPG_NONE;
    epg->nitActive = 1;
    return EPGManager_SetNITData(storedEntry, epg);
}

// who: 0 NIT callback, 1 stored network, 2 dynamic NIT monitor.
int EPGManager_AddNetworkAndTransport(EPGManager* epg, uint16_t networkId, uint16_t transportStreamId, int who) {
    // `who` indexes these message tables directly, so it must be 0, 1 or 2. It changes the traces
    // and not the result.
    static const char* const kAddNetwork[3] = {
        "[EPG] EPGManager NITDataCallback / Add networkId(0x%x) to epgManager->epgNetworkList\n\r",
        "[EPG] EPGManager SetNITData / Add networkId(0x%x) to epgManager->epgNetworkList\n\r",
        "DynamicNit / Add networkId(0x%x) to epgManager->epgNetworkList\n\r"};
    static const char* const kNetworkMalloc[3] = {"[QE_EPG] EPGManager NITDataCallback / pNetworkInfo malloc Fail / Error\n\r",
                                                  "[QE_EPG] EPGManager SetNITData / pNetworkInfo malloc Fail / Error\n\r",
                                                  "DynamicNit / pNetworkInfo malloc Fail / Error\n\r"};
    static const char* const kNotFound[3] = {
        "[EPG] EPGManager NITDataCallback() / original_network_id(0x%x) find Fail Error\n\r",
        "[EPG] EPGManager SetNITData / original_network_id(0x%x) find Fail Error\n\r",
        "DynamicNit / original_network_id(0x%x) find Fail Error\n\r"};
    static const char* const kListFail[3] = {"[EPG] EPGManager NITDataCallback / transportInfoList create Fail Error\n\r",
                                             "[EPG] EPGManager SetNITData / transportInfoList create Fail Error\n\r",
                                             "DynamicNit / transportInfoList create Fail Error\n\r"};
    static const char* const kAddTs[3] = {
        "[EPG] EPGManager NITDataCallback / Add transportStreamId(0x%x) to pNetworkInfo->transportInfoList\n\r",
        "[EPG] EPGManager SetNITData / Add transportStreamId(0x%x) to pNetworkInfo->transportInfoList\n\r",
        "DynamicNit / Add transportStreamId(0x%x) to pNetworkInfo->transportInfoList\n\r"};
    static const char* const kHaveTs[3] = {
        "[EPG] EPGManager NITDataCallback / Already exist transport_stream_id(0x%x) / Not Add\n\r",
        "[EPG] EPGManager SetNITData / Already exist transport_stream_id(0x%x) / Not Add\n\r",
        "DynamicNit / Already exist transport_stream_id(0x%x) / Not Add\n\r"};
    static const char* const kTsMalloc[3] = {"[QE_EPG] EPGManager NITDataCallback / pTransportInfo malloc Fail / Error\n\r",
                                             "[QE_EPG] EPGManager SetNITData / pTransportInfo malloc Fail / Error\n\r",
                                             "DynamicNit / pTransportInfo malloc Fail / Error\n\r"};
    int module = who == 2 ? QE_DYNAMICNIT : QE_EPG;
    if (!epg || !epg->epgNetworkList) return 0;
    LinearListMap* networks = epg->epgNetworkList;
    if (!LinearListMap_Find(networks, networkId)) {
        EpgNetworkInfo* n = (EpgNetworkInfo*)Zeroed(sizeof(EpgNetworkInfo));
        if (!n) {
            DebugPolicy_Trace(module, __FILE__, __LINE__, "%s", kNetworkMalloc[who]);
            return 0;
        }
        n->network_id = networkId;
        // The list owns the entry only once the add succeeds. Until then it has to be freed here.
        if (!LinearListMap_AddItem(networks, networkId, n)) {
            Os()->Free(n);
            return 0;
        }
        DebugPolicy_Trace(module, __FILE__, __LINE__, kAddNetwork[who], networkId);
    }
    // Looks the network up again, so one path serves both a network just added and one that was
    // there before.
    EpgNetworkInfo* n = (EpgNetworkInfo*)LinearListMap_Find(networks, networkId);
    if (!n) {
        DebugPolicy_Trace(module, __FILE__, __LINE__, kNotFound[who], networkId);
        return 0;
    }
    if (!n->transportInfoList) {
        n->transportInfoList = LinearListMap_Create(EPGManager_ClearTransportList);
        if (!n->transportInfoList) {
            DebugPolicy_Trace(module, __FILE__, __LINE__, "%s", kListFail[who]);
            return 0;
        }
    }
    // A transport that is already listed counts as success, and its services and events are kept.
    if (LinearListMap_Find(n->transportInfoList, transportStreamId)) {
        DebugPolicy_Trace(module, __FILE__, __LINE__, kHaveTs[who], transportStreamId);
    } else {
        EpgTransportInfo* t = (EpgTransportInfo*)Zeroed(sizeof(EpgTransportInfo));
        if (!t) {
            DebugPolicy_Trace(module, __FILE__, __LINE__, "%s", kTsMalloc[who]);
            return 0;
        }
        t->transport_stream_id = transportStreamId;
        if (!LinearListMap_AddItem(n->transportInfoList, transportStreamId, t)) {
            Os()->Free(t);
            return 0;
        }
        DebugPolicy_Trace(module, __FILE__, __LINE__, kAddTs[who], transportStreamId);
    }
    // Set for a known transport as well, so EPGManager_ForceSDTMakeUp works on the most recent NIT
    // and not on the first one seen.
    epg->networkId_ForceMakeSdt = networkId;
    epg->transportStreamId_ForceMakeSdt = transportStreamId;
    return 1;
}

// Returns null when a level is missing, and also when the transport has no services yet. The list
// stays owned by the guide and goes away with its transport.
LinearListMap* EPGManager_FindServiceList(EPGManager* epg, uint16_t networkId, uint16_t transportStreamId) {
    if (!epg || !epg->epgNetworkList) return nullptr;
    EpgNetworkInfo* n = (EpgNetworkInfo*)LinearListMap_Find(epg->epgNetworkList, networkId);
    if (!n || !n->transportInfoList) return nullptr;
    EpgTransportInfo* t = (EpgTransportInfo*)LinearListMap_Find(n->transportInfoList, transportStreamId);
    return t ? t->serviceInfoList : nullptr;
}

// Does for a stored channel what the NIT callback does for a section: adds the network and
// transport, sets the name and remote control key, hands the service counts to discovery and
// reports completion.
int EPGManager_SetNITData(DiscoveryStoredChannel* storedEntry, EPGManager* epg) {
    if (!storedEntry || !epg) return 0;
    if (!EPGManager_AddNetworkAndTransport(epg, storedEntry->networkId, storedEntry->transportStreamId, 1)) return 0;
    // A stored name that is too long is not cut but left out, and the name cleared by
    // EpgManager_SetDiscoveryNIT stays empty.
    if (storedEntry->networkName && storedEntry->networkNameLength < EPG_NAME_BUFFER)
        SetName(epg, storedEntry->networkName, storedEntry->networkNameLength);
    Discovery* discovery = TansyBase_GetServiceDiscoveryManager();
    if (discovery) {
        discovery->awaitedServiceCount = storedEntry->oneSegCount;
        discovery->multiServiceFlag = storedEntry->multiServiceFlag;
    }
    epg->remoteControlKeyId = storedEntry->remoteControlKeyId;
    // The callback comes after the name, key and counts are set, so it can make up services at
    // once.
    if (epg->nitCallback) epg->nitCallback(epg->nitArgument);
    epg->nitActive = 0;
    return 1;
}

// Handles one good NIT and then stops listening. The refusals below leave the PID in place, so the
// next section gets another try.
int EPGManager_NITDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t,
                               uint32_t, uint32_t) {
    EPGManager* epg = (EPGManager*)user;
    if (pid != kNitPid) {
        EPG_TRACE("[EPG] EPGManager_NITDataCallback Error / strange PID 0x%x \n\r", pid);
        return 1;
    }
    if (!section) {
        EPG_TRACE("[QE_EPG] EPGManager NITDataCallback / _buf is NULL / Error\n\r");
        return 0;
    }
    if (length < 14 || length > 1024) {
        EPG_TRACE("[QE_EPG] EPGManager NITDataCallback / (_length < 14) || (1024 < _length) / Error\n\r");
        return 0;
    }
    if (!SectionCrcOk(section, length)) {
        EPG_TRACE("[QE_EPG] EPGManager NITDataCallback / CRC Error\n\r");
        return 0;
    }
    NitSection* nit = DecodeNitSection(section, length);
    if (!nit) {
        EPG_TRACE("[QE_EPG] DecodeNitSection() return NULL / Decode Fail Error\n\r");
        return 0;
    }
    // From here on every way out has to release the decoded section.
    if (!epg) {
        ClearNitSection(nit);
        return 0;
    }
    Discovery* discovery = TansyBase_GetServiceDiscoveryManager();
    // Only the first transport stream of the NIT is used.
    NitTransportStream* ts = nit->first_transport_stream;
    if (ts) {
        // A requestedNetworkId of 0 means that no particular network was asked for. A mismatch
        // only raises the flag; the network found is still added.
        if (discovery && discovery->requestedNetworkId != 0 &&
            discovery->requestedNetworkId != ts->original_network_id)
            discovery->changedFlag = 1;
        if (!EPGManager_AddNetworkAndTransport(epg, ts->original_network_id, ts->transport_stream_id, 0)) {
            ClearNitSection(nit);
            return 0;
        }
    }
    NetworkNameDescriptor* nn = (NetworkNameDescriptor*)FindDescriptor(nit->first_descriptor, 0x40);
    // The network name is set first and a transport stream name found below replaces it. Swapping
    // the two steps would change the names given to services.
    if (nn) SetName(epg, nn->name, nn->name_length);
    if (ts) {
        for (DescriptorHead* d = ts->first_descriptor; d; d = d->next) {
            if (d->descriptor_tag == 0xFB && discovery) {
                PartialReceptionDescriptor* pr = (PartialReceptionDescriptor*)d;
                // The count comes from the broadcast and is limited to the size of
                // partialReceptionIds before the copy.
                uint16_t count = pr->count > MAX_PARTIAL_RECEPTION_SERVICE_ID ? MAX_PARTIAL_RECEPTION_SERVICE_ID
                                                                                : pr->count;
                discovery->awaitedServiceCount = (uint8_t)count;
                discovery->totalServiceCount = (uint8_t)count;
                discovery->multiServiceFlag = count != 1 ? 1 : 0;
                // Cleared first, so ids from an earlier NIT with more services do not remain
                // behind the new ones.
                memset(discovery->partialReceptionIds, 0, sizeof(discovery->partialReceptionIds));
                for (uint16_t i = 0; i < count; i++) discovery->partialReceptionIds[i] = pr->service_id[i];
            } else if (d->descriptor_tag == 0xCD) {
                TSInformationDescriptor* ti = (TSInformationDescriptor*)d;
                epg->remoteControlKeyId = ti->remote_control_key_id;
                // An empty transport stream name keeps the network name set above.
                if (ti->length_of_ts_name) SetName(epg, ti->ts_name, ti->length_of_ts_name);
            }
        }
    }
    ClearNitSection(nit);
    // The PID is removed before the callback runs, so no further NIT section is delivered for a
    // search that is already complete.
    Mpeg2System_RemovePid(Demultiplexer(), kNitPid);
    if (epg->nitCallback) epg->nitCallback(epg->nitArgument);
    epg->nitActive = 0;
    return 1;
}

// Creates a service entry from the NIT data alone, without waiting for an SDT. It goes under the
// network and transport last recorded by EPGManager_AddNetworkAndTransport, so that call must come
// first.
int EPGManager_ForceSDTMakeUp(uint32_t channel, uint32_t serviceId, uint8_t multiFlag, uint32_t n) {
    EPGManager* epg = TansyBase_GetEpgManager();
    if (!epg || !epg->epgNetworkList) return 0;
    EpgNetworkInfo* net = (EpgNetworkInfo*)LinearListMap_Find(epg->epgNetworkList, epg->networkId_ForceMakeSdt);
    if (!net || !net->transportInfoList) {
        EPG_TRACE("[QE_EPG] EPGManager ForceSDTMakeUp / epgManager->networkId_ForceMakeSdt(0x%x) / Error\n\r",
                  epg->networkId_ForceMakeSdt);
        return 0;
    }
    EpgTransportInfo* ts =
        (EpgTransportInfo*)LinearListMap_Find(net->transportInfoList, epg->transportStreamId_ForceMakeSdt);
    if (!ts) {
        EPG_TRACE("[EPG] EPGManager ForceSDTMakeUp / epgManager->transportStreamId_ForceMakeSdt(0x%x)\n\r",
                  epg->transportStreamId_ForceMakeSdt);
        return 0;
    }
    if (!ts->serviceInfoList) {
        ts->serviceInfoList = LinearListMap_Create(EPGManager_ClearServiceList);
        if (!ts->serviceInfoList) {
            EPG_TRACE("[EPG] EPGManager ForceSDTMakeUp / serviceInfoList LinearListMap_Create Fail Error\n\r");
            return 0;
        }
    }
    // The channel is part of the key, so the same service id on two channels gives two entries.
    uint32_t key = SERVICE_KEY(serviceId, channel);
    // A service made up again (re-scan, manual start) keeps its one entry.
    if (LinearListMap_Find(ts->serviceInfoList, key)) return 1;
    EpgServiceInfo* s = (EpgServiceInfo*)Zeroed(sizeof(EpgServiceInfo));
    if (!s) {
        EPG_TRACE("[QE_EPG] EPGManager ForceSDTMakeUp / pCur malloc Fail / Error\n\r");
        return 0;
    }
    uint8_t region = TansyBase_GetRegion();
    s->service_id = serviceId;
    s->channel = channel;
    // Centre frequency in kHz with 6 MHz per channel. Channel 13 with region 0 gives 6000 * 13 +
    // 395143 = 473143; Brazil, region 1, gets the same value for channel 14.
    s->frequency = 6000u * (channel - region) + 395143u;
    s->remoteControlKeyId = epg->remoteControlKeyId;
    s->multiServiceFlag = multiFlag;
    // Only in Japan, and only for a channel with several services, are the names told apart by a
    // number, which has to be a single digit from 1 to 3.
    bool suffix = region == kRegionJapan && multiFlag == 1 && n >= 1 && n <= 3;
    uint32_t length = epg->networkNameLength;
    // One byte more than the text keeps the zero terminator. A 5-byte name with n = 2 takes 8
    // bytes: the name, 0x0E, '2' and the zero, and serviceNameLength becomes 7.
    s->serviceName = (char*)Zeroed(length + (suffix ? 3 : 1));
    if (!s->serviceName) {
        EPG_TRACE("[QE_EPG] EPGManager ForceSDTMakeUp / pCur->serviceName malloc Fail / Error\n\r");
        Os()->Free(s);
        return 0;
    }
    memcpy(s->serviceName, epg->networkName, length);
    if (suffix) {
        s->serviceName[length] = 0x0E;
        s->serviceName[length + 1] = (char)('0' + n);
        length += 2;
    }
    s->serviceNameLength = length;
    if (!LinearListMap_AddItem(ts->serviceInfoList, key, s)) {
        // The list did not take the entry, so it is released here together with its name.
        EPGManager_ClearServiceList(s);
        return 0;
    }
    return 1;
}

// Starts collecting events with all progress forgotten. listVersion is the version now in the
// list, supersededVersion the one it replaced, and awaitedLastSection with sectionMap tracks which
// sections have come in. Stored events are not removed.
int EpgManager_StartDiscoveryEIT(EPGManager* epg, void* argument) {
    if (!epg) return 0;
    epg->nitArgument = argument;
    // With no last rating the first one seen is always reported, even if it equals the one from
    // before.
    epg->lastRating = EPG_NONE;
    epg->awaitedLastSection = EPG_NONE;
    epg->listVersion = EPG_NONE;
    epg->supersededVersion = EPG_NONE;
    epg->eitActive = 1;
    epg->lastOriginalNetworkId = epg->lastTransportStreamId = epg->lastServiceId = 0;
    memset(epg->sectionMap, 0, sizeof(epg->sectionMap));
    Mpeg2System_AddPid(Demultiplexer(), kEitPid, MPEG2_KIND_SECTION, nullptr, EPGManager_EITDataCallback, nullptr, epg);
    return 1;
}

int EpgManager_StopDiscoveryEIT(EPGManager* epg) {
    if (epg && epg->eitActive) {
        epg->eitActive = 0;
        Mpeg2System_RemovePid(Demultiplexer(), kEitPid);
    }
    return 1;
}

// Watches one service's rating without building a guide. It registers the same PID as
// EpgManager_StartDiscoveryEIT but with its own callback.
int EpgManager_StartDiscoveryEIT_ForParentalRating(EPGManager* epg, uint16_t serviceId) {
    if (!epg) return 0;
    epg->parentalServiceId = serviceId;
    epg->lastRating = EPG_NONE;
    epg->parentalActive = 1;
    // Counts sections in a row without a rating, so a new watch has to start from zero.
    epg->parentalCount = 0;
    if (Mpeg2System_AddPid(Demultiplexer(), kEitPid, MPEG2_KIND_SECTION, nullptr, EPGManager_EITDataCallback_ForParentalRating,
                           nullptr, epg) == 0) {
        EPG_TRACE("EpgManager StartDiscoveryEIT ForParentalRating / EIT_PID Add Failed\n\r");
        return 0;
    }
    return 1;
}

int EpgManager_StopDiscoveryEIT_ForParentalRating(EPGManager* epg) {
    if (epg) epg->parentalActive = 0;
    Mpeg2System_RemovePid(Demultiplexer(), kEitPid);
    return 1;
}

// Stores the events of the service being played. It needs a current player for the service id and
// channel, and a guide that already knows the network and transport. The return value is 0 on
// every path, so it tells nothing about success.
int EPGManager_EITDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t,
                               uint32_t, uint32_t) {
    EPGManager* epg = (EPGManager*)user;
    if (pid != kEitPid) {
        EPG_TRACE("[EPG] EPGManager_EITDataCallback Error / strange PID 0x%x \n\r", pid);
        return 0;
    }
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(TansyBase_GetServiceManager());
    if (!player) {
        SM_TRACE("EITDataCallback / Current player Not Find / Oops~ Error\n\r");
        return 0;
    }
    if (!section) {
        EPG_TRACE("EITDataCallback / _buf is NULL / Error\n\r");
        return 0;
    }
    if (length < 18 || length > 4096) {
        EPG_TRACE("EITDataCallback / (_length < 18) || (4096 < _length) / Error\n\r");
        return 0;
    }
    if (!SectionCrcOk(section, length)) {
        EPG_TRACE("EITDataCallback / CRC Fatal Error\n\r");
        return 0;
    }
    EitSection* eit = DecodeEitSection(section, length);
    if (!eit) {
        EPG_TRACE("EITDataCallback / EIT Parsing Error\n\r");
        return 0;
    }
    if (!epg) {
        ClearEitSection(eit);
        return 0;
    }
    uint8_t region = TansyBase_GetRegion();
    uint32_t channel = player->channel;
    // The loop runs once. Each `break` jumps to the single ClearEitSection at the end, so a plain
    // return inside it would leak the section.
    do {
        if (player->serviceID != eit->service_id) {
            EPG_TRACE("EITDataCallback / player->serviceID( 0x%x ) != pEITSection->service_id( 0x%x) / return\n\r",
                      player->serviceID, eit->service_id);
            break;
        }
        epg->lastOriginalNetworkId = eit->original_network_id;
        epg->lastTransportStreamId = eit->transport_stream_id;
        epg->lastServiceId = eit->service_id;
        // While a broadcaster switches versions, old sections can still arrive. After the list
        // went from version 3 to 4, a late section of version 3 is skipped here; otherwise the
        // list would be thrown away again and again.
        if (eit->version_number == epg->supersededVersion) {
            EPG_TRACE("EIT Version is fluctuated. / Skip this EIT section. / Old Ver 0x%x, New Ver 0x%x\n\r",
                      epg->supersededVersion, eit->version_number);
            break;
        }
        // The EIT never creates a network or transport. Without an earlier NIT for the same ids
        // the section is dropped.
        EpgNetworkInfo* net =
            epg->epgNetworkList ? (EpgNetworkInfo*)LinearListMap_Find(epg->epgNetworkList, eit->original_network_id)
                                : nullptr;
        if (!net) {
            EPG_TRACE("EITDataCallback / Network ID( 0x%x ) find Fail Error\n\r", eit->original_network_id);
            break;
        }
        if (!net->transportInfoList) {
            EPG_TRACE("EITDataCallback / pNetworkInfo->transportInfoList is NULL Error\n\r");
            break;
        }
        EpgTransportInfo* ts = (EpgTransportInfo*)LinearListMap_Find(net->transportInfoList, eit->transport_stream_id);
        if (!ts) {
            EPG_TRACE("EITDataCallback / TS ID( 0x%x ) find Fail Error\n\r", eit->transport_stream_id);
            break;
        }
        if (!ts->serviceInfoList) {
            ts->serviceInfoList = LinearListMap_Create(EPGManager_ClearServiceList);
            if (!ts->serviceInfoList) {
                EPG_TRACE("EITDataCallback / serviceInfoList LinearListMap_Create Fail Error\n\r");
                break;
            }
            // The first EIT on a transport without services makes up the playing one, with no
            // number in its name. The entry is placed by the ids remembered from the NIT, so the
            // lookup below can still fail when they differ from this section's.
            EPGManager_ForceSDTMakeUp(channel, eit->service_id, 0, 1);
            EpgInterface* ei = Epg();
            if (ei && ei->ServiceListUpdate)
                ei->ServiceListUpdate(channel, eit->original_network_id, eit->transport_stream_id, eit->service_id);
        }
        EpgServiceInfo* svc = (EpgServiceInfo*)LinearListMap_Find(ts->serviceInfoList, SERVICE_KEY(eit->service_id, channel));
        if (!svc) {
            EPG_TRACE("EITDataCallback / service_id(0x%x) find Fail Error\n\r", eit->service_id);
            break;
        }
        if (!svc->eventInfoList) {
            svc->eventInfoList = LinearListMap_Create(EPGManager_ClearEventList);
            if (!svc->eventInfoList) {
                EPG_TRACE("EITDataCallback / eventInfoList LinearListMap_Create Fail Error\n\r");
                break;
            }
        }
        // 0x4E is the present and following table of the own transport stream. The check comes
        // after the lists are created, so another EIT table can still create an empty event list.
        if (eit->table_id != 0x4E) break;
        // In this table section 0 describes the present event and section 1 the following one.
        if (eit->section_number == 0 && eit->first_event) epg->presentEventId = eit->first_event->event_id;
        bool added = false;
        bool failed = false;
        for (EitEvent* ev = eit->first_event; ev && !failed; ev = ev->next) {
            EpgEventInfo* old = (EpgEventInfo*)LinearListMap_Find(svc->eventInfoList, ev->event_id);
            // The event is already stored in this version, so nothing is added. The rating is
            // still compared, which reports it again after a restart has cleared lastRating.
            if (old && old->version_number == eit->version_number) {
                uint8_t rating;
                if (eit->section_number == 0 && old->parentalRatingInfo) {
                    rating = old->parentalRatingInfo->rating;
                    if (rating != epg->lastRating) {
                        epg->lastRating = rating;
                        SlotRating(rating);
                    }
                }
                continue;
            }
            // Either the event itself is stored in another version, or the list as a whole is. The
            // second test catches a new version that brings only new event ids.
            bool otherVersion = old || (epg->listVersion != EPG_NONE && epg->listVersion != eit->version_number);
            if (otherVersion) {
                // listVersion can be unset after a restart while old events are still stored. In
                // that case only `old` can have led here, so it is not null and supplies the
                // version.
                epg->supersededVersion = epg->listVersion != EPG_NONE ? epg->listVersion : old->version_number;
                epg->listVersion = EPG_NONE;
                epg->awaitedLastSection = EPG_NONE;
                memset(epg->sectionMap, 0, sizeof(epg->sectionMap));
                // Frees every stored event including `old`, which must not be used after this
                // line. A list never mixes two versions.
                LinearListMap_Destroy(svc->eventInfoList);
                svc->eventInfoList = LinearListMap_Create(EPGManager_ClearEventList);
                if (!svc->eventInfoList) {
                    EPG_TRACE("[EPG] EPGManager_EITDataCallback / pServiceInfo->eventInfoList create Fail Error\n\r");
                    failed = true;
                    break;
                }
                SlotEpgState(2);
            }
            EpgEventInfo* e = MakeEvent(eit, ev, region);
            if (!e) {
                failed = true;
                break;
            }
            // Only the present event counts for the rating, and an unchanged value is not reported
            // again.
            if (region == kRegionBrazil && eit->section_number == 0 && e->parentalRatingInfo &&
                e->parentalRatingInfo->rating != epg->lastRating) {
                epg->lastRating = e->parentalRatingInfo->rating;
                SlotRating(epg->lastRating);
            }
            if (!LinearListMap_AddItem(svc->eventInfoList, ev->event_id, e)) {
                FreeEvent(e);
                failed = true;
                break;
            }
            // Set by the first event added. Later events of the same section then match it and do
            // not restart the list.
            if (epg->listVersion == EPG_NONE) epg->listVersion = eit->version_number;
            added = true;
        }
        if (added) {
            // With last_section_number 1, section 0 marks its place and sends state 0. Section 1
            // does the same and then completes the set, which sends state 1.
            if (epg->awaitedLastSection == EPG_NONE) epg->awaitedLastSection = eit->last_section_number;
            epg->sectionMap[eit->section_number] = 1;
            SlotEpgState(0);
            if (epg->awaitedLastSection != EPG_NONE) {
                bool all = true;
                for (uint32_t i = 0; i <= epg->awaitedLastSection; i++)
                    if (!epg->sectionMap[i]) all = false;
                if (all) {
                    // Progress is cleared once complete. Repeated sections add no event and skip
                    // this block, so completion is reported once and not at each repeat.
                    memset(epg->sectionMap, 0, sizeof(epg->sectionMap));
                    epg->awaitedLastSection = EPG_NONE;
                    SlotEpgState(1);
                }
            }
        }
    } while (false);
    // The list holds copies of all texts and items, so freeing the section leaves the stored
    // events intact.
    ClearEitSection(eit);
    return 0;
}

// Reports the present event's rating for one chosen service. Unlike the guide callback it needs
// neither a player nor a NIT, because the service id was given at the start.
int EPGManager_EITDataCallback_ForParentalRating(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user,
                                                 uint32_t, uint32_t, uint32_t) {
    EPGManager* epg = (EPGManager*)user;
    if (pid != kEitPid) {
        EPG_TRACE("EPGManager_EITDataCallback_ForParentalRating Error / strange PID 0x%x \n\r", pid);
        return 0;
    }
    if (!section) {
        EPG_TRACE("EPGManager_EITDataCallback_ForParentalRating / _buf is NULL / Error\n\r");
        return 0;
    }
    if (length < 18 || length > 4096) {
        EPG_TRACE("EPGManager_EITDataCallback_ForParentalRating / (_length < 18) || (4096 < _length) / Error\n\r");
        return 0;
    }
    if (!SectionCrcOk(section, length)) {
        EPG_TRACE("EPGManager_EITDataCallback_ForParentalRating / CRC Fatal Error\n\r");
        return 0;
    }
    EitSection* eit = DecodeEitSection(section, length);
    if (!eit) {
        EPG_TRACE("EPGManager_EITDataCallback_ForParentalRating / EIT Parsing Error\n\r");
        return 0;
    }
    // Sections that do not match are ignored entirely: they neither reset nor raise the count of
    // sections without a rating.
    if (epg && eit->section_number == 0 && eit->service_id == epg->parentalServiceId && eit->table_id == 0x4E) {
        uint8_t rating = 0;
        bool found = false;
        // Stops at the first event that has a rating. FirstRating maps it for the region before it
        // is compared.
        for (EitEvent* ev = eit->first_event; ev && !found; ev = ev->next)
            found = FirstRating(ev, TansyBase_GetRegion(), &rating) != 0;
        if (found) {
            if (rating != epg->lastRating) {
                epg->lastRating = rating;
                SlotRatingState(0, rating);
            }
            // A rating ends the run of unrated sections. Without one the count rises, and because
            // it is compared with exactly 5, state 1 is sent on the fifth unrated section in a row
            // and not on the sixth or seventh.
            epg->parentalCount = 0;
        } else if (++epg->parentalCount == 5) {
            SlotRatingState(1, 0);
        }
    }
    ClearEitSection(eit);
    return 0;
}
