/*
 * Gives the application its C interface to the engine: control requests, guide queries and region
 * tables. Most control requests check a status op and then queue an event, so a result of 1 means
 * queued, not done. Guide queries take the data lock, walk the network, transport and service
 * tree, and return linked lists of copies that the caller frees with the matching clear function.
 * Queries by event reference and the relative time build on the event list and free it themselves.
 * Tansy_InitializeTansy has to come first, because it sets the OS driver through which memory is
 * allocated and freed.
 */
#include "Tansy/Tansy.h"

#include <stdio.h>
#include <string.h>

#include "base/TansyModules.h"
#include "containers/LinearListMap.h"
#include "dsmcc/DSMCCManager.h"
#include "epg/EPGManager.h"
#include "event/EventHandler.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"

#define API_TRACE(module, ...) DebugPolicy_Trace(module, "", 0, __VA_ARGS__)

namespace {

// The driver is looked up at each use, so one set by a later Tansy_InitializeTansy takes effect
// without anything to refresh here.
OSDriver* Os() { return TansyBase_GetOSDriver(); }

// One status op, then one event; 1 when queued.
template <typename F>
int Request(uint32_t op, F add)
{
    // A refused op returns before add runs, so the preprocessing that some callers put inside add
    // happens only for an accepted request.
    if (!TansyBase_TansyStatusCheck(op)) return 0;
    return add() ? 1 : 0;
}

// Holds the engine's data lock for the length of a scope. The handler is fetched once, before the
// constructor body, so the release goes to the same handler that was locked; without a handler
// nothing is locked. Tansy_GetProgramId takes it and then calls Tansy_GetServiceList_ChNum, which
// takes it again, so the lock must allow nesting on one thread.
struct DataLock {
    EventHandler* h = TansyBase_GetEventHandler();
    DataLock() { if (h) EventHandler_AcquireDataLock(h); }
    ~DataLock() { if (h) EventHandler_ReleaseDataLock(h); }
};

// Copies n bytes and adds a zero byte, so the result is usable as a C string. No text gives an
// empty string, not null; null comes back only with failed set. The caller owns the copy.
char* CopyText(const char* src, uint32_t n, bool* failed)
{
    *failed = false;
    char* s = static_cast<char*>(OsDriver_AllocZero(n + 1));
    if (s == nullptr) {
        *failed = true;
        return nullptr;
    }
    if (n && src) memcpy(s, src, n);
    return s;
}

// Calls f(network, transport, service) for every service of the guide's tree.
template <typename F>
bool WalkServices(EPGManager* epg, F f)
{
    // A guide that does not exist yet is an empty walk and counts as success; false is kept for an
    // f that asked to stop.
    if (epg == nullptr || epg->epgNetworkList == nullptr) return true;
    LinearListMapIterator* ni = LinearListMap_CreateIterator(epg->epgNetworkList);
    bool ok = true;
    // Once f returns false, ok ends all three loops, yet control still passes the Free call of
    // each level, so no iterator is left behind.
    while (ok && ni && LinearListMapIterator_HasNext(ni)) {
        auto* net = static_cast<EpgNetworkInfo*>(LinearListMapIterator_Next(ni));
        if (!net || !net->transportInfoList) continue;
        LinearListMapIterator* ti = LinearListMap_CreateIterator(net->transportInfoList);
        while (ok && ti && LinearListMapIterator_HasNext(ti)) {
            auto* ts = static_cast<EpgTransportInfo*>(LinearListMapIterator_Next(ti));
            if (!ts || !ts->serviceInfoList) continue;
            LinearListMapIterator* si = LinearListMap_CreateIterator(ts->serviceInfoList);
            while (ok && si && LinearListMapIterator_HasNext(si)) {
                auto* sv = static_cast<EpgServiceInfo*>(LinearListMapIterator_Next(si));
                if (sv) ok = f(net, ts, sv);
            }
            if (si) LinearListMapIterator_Free(si);
        }
        if (ti) LinearListMapIterator_Free(ti);
    }
    if (ni) LinearListMapIterator_Free(ni);
    return ok;
}

// In the event tables a time field with every bit set means undefined. NewEventNode tests for this
// first, since 0xFF is no valid BCD byte.
bool AllOnes(const uint8_t* b, int n)
{
    for (int i = 0; i < n; ++i)
        if (b[i] != 0xFF) return false;
    return true;
}

// Each half of the byte is one decimal digit: 0x45 gives 4 * 10 + 5 = 45.
uint32_t Bcd(uint8_t b) { return (uint32_t)((b >> 4) * 10 + (b & 0x0F)); }

// Seconds are not compared, so two starts within the same minute count as equal and Tansy_SortList
// does not swap them against each other.
bool Later(const QZTime& a, const QZTime& b)
{
    if (a.year != b.year) return a.year > b.year;
    if (a.month != b.month) return a.month > b.month;
    if (a.day != b.day) return a.day > b.day;
    if (a.hour != b.hour) return a.hour > b.hour;
    return a.minute > b.minute;
}

// Gregorian rule: 2028 and 2000 are leap years, 2100 is not.
bool Leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t DaysIn(uint32_t year, uint32_t month)
{
    static const uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Keeps the table index in range; month 0 would otherwise wrap to a huge unsigned index.
    if (month < 1 || month > 12) return 31;
    return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

// Seconds since 1970 of a civil time (UTC); proleptic Gregorian.
int64_t CivilSeconds(const QZTime& t)
{
    // Years are counted from March, so that a leap day falls at the end of a year and January and
    // February belong to the year before.
    int64_t y = (int64_t)t.year - (t.month <= 2 ? 1 : 0);
    // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
    // round down, so yoe stays within 0 to 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t m = t.month;
    // Day of the March-based year, from 0: March becomes month 0 and January month 10. For 1
    // January this is (153 * 10 + 2) / 5 + 1 - 1 = 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + (int64_t)t.day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day 0 to 1 January 1970. For that date y is 1969, era 4, yoe 369 and doe
    // 135080, so 584388 + 135080 - 719468 = 0.
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + (int64_t)t.hour * 3600 + (int64_t)t.minute * 60 + (int64_t)t.second;
}

// Frees one node with all it owns, but leaves the node behind n->next alone, so a caller freeing a
// chain must read next beforehand. It also accepts a half-built node, because NewEventNode starts
// from zeroed memory and pointers not yet filled are null.
void FreeEventNode(QZEventList* n)
{
    for (QZContentInfo* c = n->contentInfo; c;) {
        QZContentInfo* next = c->next;
        Os()->Free(c);
        c = next;
    }
    for (QZParentalRatingInfo* r = n->parentalRatingInfo; r;) {
        QZParentalRatingInfo* next = r->next;
        Os()->Free(r);
        r = next;
    }
    if (n->eventName.string) Os()->Free(n->eventName.string);
    if (n->eventDescription.string) Os()->Free(n->eventDescription.string);
    Os()->Free(n);
}

// A node of one guide event, or null on an allocation failure (traced).
QZEventList* NewEventNode(const EpgNetworkInfo* net, const EpgTransportInfo* ts, const EpgServiceInfo* sv,
                          const EpgEventInfo* ev)
{
    // The node owns copies of the texts and of both descriptor chains, so it stays valid after the
    // data lock is released and the guide changes.
    auto* n = static_cast<QZEventList*>(OsDriver_AllocZero(sizeof(QZEventList)));
    if (n == nullptr) {
        API_TRACE(5, "Tansy GetEventList ChNum / newEventNode malloc Fail Error\n\r");
        return nullptr;
    }
    n->networkId = net->network_id;
    n->transport_stream_id = ts->transport_stream_id;
    n->service_id = (uint16_t)sv->service_id;
    n->event_id = ev->event_id;
    n->channel = (uint8_t)sv->channel;
    n->running_status = ev->running_status;
    memcpy(n->ISO_639_language_code, ev->ISO_639_language_code, 3);
    // The first two bytes are the Modified Julian Date and the next three the BCD time. An
    // undefined start leaves startTime all zero, and the daylight saving offset is then not
    // applied either.
    if (!AllOnes(ev->start_time, 5)) {
        BroadcastTime bt{};
        ParseMJD(ev->start_time, &bt);
        ParseBCD(ev->start_time + 2, &bt);
        n->startTime = {bt.year, bt.month, bt.day, bt.hour, bt.minute, bt.second};
        if (sv->daylightSavingOffset != 0)
            SetDaylightSavingTime(sv->daylightSavingPolarity, sv->daylightSavingOffset, &n->startTime);
    }
    // Bytes 0x01 0x30 0x00 become 1 hour 30 minutes. An undefined duration stays zero and cannot
    // be told from a real length of zero.
    if (!AllOnes(ev->duration, 3)) {
        n->duration.hour = Bcd(ev->duration[0]);
        n->duration.minute = Bcd(ev->duration[1]);
        n->duration.second = Bcd(ev->duration[2]);
    }
    bool failed = false;
    // A length without a text pointer is treated as 0, so the stored length agrees with the empty
    // string that CopyText returns.
    n->eventName.string = CopyText(ev->event_name_char, ev->event_name_char ? ev->event_name_length : 0, &failed);
    n->eventName.length = ev->event_name_char ? ev->event_name_length : 0;
    if (failed) {
        API_TRACE(5, "Tansy GetEventList ChNum / newEventNode->eventName.string malloc Fail Error\n\r");
        FreeEventNode(n);
        return nullptr;
    }
    n->eventDescription.string = CopyText(ev->text_char, ev->text_char ? ev->text_length : 0, &failed);
    n->eventDescription.length = ev->text_char ? ev->text_length : 0;
    if (failed) {
        API_TRACE(5, "Tansy GetEventList ChNum / newEventNode->eventDescription.string malloc Fail Error\n\r");
        FreeEventNode(n);
        return nullptr;
    }
    // ct points at the link to be filled next, which keeps the order of the source chain without a
    // special case for the first entry. Each entry is linked before the next is allocated, so
    // FreeEventNode finds all of them if a later allocation fails.
    QZContentInfo** ct = &n->contentInfo;
    for (const EpgContentInfo* c = ev->contentInfo; c; c = c->next) {
        auto* x = static_cast<QZContentInfo*>(OsDriver_AllocZero(sizeof(QZContentInfo)));
        if (x == nullptr) {
            API_TRACE(5, "Tansy GetEventList ChNum / pContentInfo malloc Fail / Error\n\r");
            FreeEventNode(n);
            return nullptr;
        }
        x->content_nibble_level_1 = c->content_nibble_level_1;
        x->content_nibble_level_2 = c->content_nibble_level_2;
        x->user_nibble_1 = c->user_nibble_1;
        x->user_nibble_2 = c->user_nibble_2;
        *ct = x;
        ct = &x->next;
    }
    // Built the same way as the content chain, and by now a failure has to release that chain too,
    // which FreeEventNode does.
    QZParentalRatingInfo** rt = &n->parentalRatingInfo;
    for (const EpgParentalRatingInfo* r = ev->parentalRatingInfo; r; r = r->next) {
        auto* x = static_cast<QZParentalRatingInfo*>(OsDriver_AllocZero(sizeof(QZParentalRatingInfo)));
        if (x == nullptr) {
            API_TRACE(5, "Tansy GetEventList ChNum / pParentalRatingInfoCur malloc Fail / Error\n\r");
            FreeEventNode(n);
            return nullptr;
        }
        memcpy(x->country_code, r->country_code, 3);
        x->rating = r->rating;
        *rt = x;
        rt = &x->next;
    }
    return n;
}

// Finds the tail of a chain so that another can be attached to it; an empty chain gives null.
QZEventList* LastOf(QZEventList* l)
{
    while (l && l->next) l = l->next;
    return l;
}

// The event of a "…​.XXXX" reference in the current service's list; 0 with a trace otherwise.
bool FindEventByRef(const char* ref, const char* who, QZEventList** list, QZEventList** found)
{
    *list = *found = nullptr;
    // The caller must clear *list whatever the result: when the event is not in the list, false is
    // returned with *list still set. *found points into that list and is valid only until it is
    // cleared.
    size_t n = ref ? strlen(ref) : 0;
    if (n == 0) {
        API_TRACE(15, "Tansy %s / _event_ref's length is 0 Error!!!!!\n", who);
        return false;
    }
    const char* dot = strrchr(ref + 1, '.');
    uint16_t id = 0;
    if (dot != nullptr) {
        // Five zeroed bytes for at most four copied ones keep the text terminated for Strtol.
        char hex[5] = {0};
        strncpy(hex, dot + 1, 4);  // only the characters present
        id = (uint16_t)Os()->Strtol(hex, nullptr, 16);
    }
    // An id of 0 stands for unreadable digits, so an event whose id really is 0 cannot be looked
    // up this way.
    if (dot == nullptr || id == 0) {
        API_TRACE(15, "Tansy %s / event ID( %s ) isn't found Error !!!!!\n", who, ref);
        return false;
    }
    EPGManager* epg = TansyBase_GetEpgManager();
    if (epg == nullptr) {
        API_TRACE(15, "Tansy %s / epgManager is NULL Error !!!!!\n", who);
        return false;
    }
    uint8_t channel = (uint8_t)TansyBase_GetCurrentChannel();
    *list = Tansy_GetEventList_ChNum(channel, epg->lastServiceId);
    if (*list == nullptr) {
        API_TRACE(15, "Tansy %s / tempEventList( %d, 0x%x ) is NULL Error !!!!!\n", who, channel, epg->lastServiceId);
        return false;
    }
    for (QZEventList* e = *list; e; e = e->next)
        if (e->event_id == id) {
            *found = e;
            return true;
        }
    API_TRACE(15, "Tansy %s / event ID( 0x%x ) isn't found Error !!!!!\n", who, id);
    return false;
}

}  // namespace

extern "C" {

// The driver is verified before it replaces the current one, and the driver and data link are both
// in place before TansyBase_Initialize runs. The status changes to initialised only after that has
// succeeded; a failure returns 0 and leaves the status to whatever it was set to before.
int Tansy_InitializeTansy(const TansyInitInfo* initInfo, MediaDataInterface* media, ChannelInterface* channel,
                          EpgInterface* epg, InteractiveInterface* interactive)
{
    if (initInfo == nullptr || !TansyBase_VerifyOSDriver(&initInfo->osDriver)) return 0;
    TansyBase_SetOSDriver(&initInfo->osDriver);
    TansyBase_SetDataLink(&initInfo->dataLink);
    API_TRACE(0, "call initialize event handler\n");
    if (!TansyBase_Initialize(media, channel, epg, interactive)) return 0;
    TansyBase_SetTansyStatus(TANSY_STATUS_ENGINE_INIT);
    return 1;
}

int Tansy_TerminateTansy(void)
{
    EventHandler* h = TansyBase_GetEventHandler();
    // Events still queued are run before the engine is taken down, so accepted requests are not
    // simply dropped. With no handler or an empty queue the code goes straight to
    // TansyBase_Terminate.
    int remaining = h ? EventHandler_TheNumberOfEvent(h) : 0;
    if (remaining != 0) {
        API_TRACE(2, "Tansy TerminateTansy / EventHandler_RunWithOutStartService / Remain Event %d, Run Event\n",
                  remaining);
        EventHandler_RunWithOutStartService(h);
    }
    return TansyBase_Terminate();
}

int Tansy_DataReceivedCallback(uint8_t* chunk, uint32_t length, uint32_t flag)
{
    // Stream data skips the status check that the control calls make through Request and goes
    // directly to the event queue.
    return TsDataProcessEvent_Add(TansyBase_GetMpeg2SystemManager(), chunk, length, flag);
}

int Tansy_SetRegion(uint8_t region)
{
    if (TansyBase_GetTansyBase() == nullptr) return 0;
    // Region 0 is the value for which Tansy_GetEventList_ChNum puts the present and following
    // events first.
    TansyBase_SetRegion(region);
    return 1;
}

void Tansy_SwitchOnModuleTrace(uint32_t module, uint32_t on)
{
    if (TansyBase_GetTansyBase() != nullptr) DebugPolicy_SwitchOnModuleTrace((int)module, (int)on);
}

void Tansy_SwitchOnTrace(uint32_t on)
{
    if (TansyBase_GetTansyBase() != nullptr) DebugPolicy_SwitchOnTrace((int)on);
}

// The strings are constants and must not be freed; a selector other than 0 or 1 gives null.
const char* Tansy_GetVersion(uint32_t which)
{
    if (which == 0) return "ZOR ISDB-T Tansy 2.0 Demux";
    if (which == 1) return "20140924 10925";
    return nullptr;
}

int Tansy_InitializeDevice(const uint32_t* option)
{
    return Request(TANSY_STATUS_DEVICE_INIT, [&] { return DeviceInitEvent_Add(option); });
}

int Tansy_TerminateDevice(void) { return Request(TANSY_STATUS_DEVICE_TERM, [] { return DeviceTermEvent_Add(); }); }

// options must point to a complete DiscoveryOptions, since that size is passed along with the
// pointer. The preprocessing runs at once in the caller, before the event is queued, and has
// therefore already happened even if queueing fails and 0 is returned.
int Tansy_StartServiceDiscovery(const void* options)
{
    if (options == nullptr) return 0;
    return Request(TANSY_STATUS_SCAN_START, [&] {
        Discovery_Start_Preprocess();
        return ServiceDiscoveryStartEvent_Add(options, sizeof(DiscoveryOptions));
    });
}

int Tansy_ForceNextFrequency(void)
{
    return Request(TANSY_STATUS_SCAN_NEXT, [] { return ServiceDiscoveryForceNextFrequencyEvent_Add(); });
}

int Tansy_ForceStopServiceDiscovery(void)
{
    // As with the start, the preprocessing takes effect before the stop event is queued, so it
    // does not wait for events ahead in the queue.
    return Request(TANSY_STATUS_SCAN_FORCE_STOP, [] {
        Discovery_ForceStop_Preprocess();
        return ServiceDiscoveryStopEvent_Add();
    });
}

int Tansy_StartService(uint8_t channel, uint32_t serviceId, uint32_t originalNetworkId)
{
    return Request(TANSY_STATUS_SERVICE_START,
                   [&] { return ServiceStartEvent_Add(channel, serviceId, originalNetworkId); });
}

int Tansy_StopService(void) { return Request(TANSY_STATUS_SERVICE_STOP, [] { return ServiceStopEvent_Add(); }); }

int Tansy_StartGetParentRating(uint8_t channel, uint32_t serviceId)
{
    return Request(TANSY_STATUS_RATING_START, [&] { return StartGetParentRatingEvent_Add(channel, serviceId); });
}

int Tansy_StopGetParentRating(void)
{
    return Request(TANSY_STATUS_RATING_STOP, [] { return StopGetParentRatingEvent_Add(); });
}

int Tansy_StartCaption(uint32_t index)
{
    return Request(TANSY_STATUS_CAPTION_START, [&] { return CaptionStartEvent_Add(index); });
}

int Tansy_StopCaption(void) { return Request(TANSY_STATUS_CAPTION_STOP, [] { return CaptionStopEvent_Add(); }); }

int Tansy_ChangeAudioLanguage(uint32_t index)
{
    return Request(TANSY_STATUS_AUDIO_CHANGE, [&] { return ChangeAudioLanguageEvent_Add(index); });
}

int Tansy_StartDsmcc(const char* directory, uint32_t length)
{
    return Request(TANSY_STATUS_DSMCC_START, [&] { return DsmccStartEvent_Add(directory, length); });
}

int Tansy_StopDsmcc(void) { return Request(TANSY_STATUS_DSMCC_STOP, [] { return DsmccStopEvent_Add(); }); }

// The table is returned as one flat run of characters: row i starts at the result plus i * 3. It
// is static and not to be freed, and either output pointer may be null.
const char16_t* Tansy_GetJapanMainRegionList(uint32_t* count, uint32_t* width)
{
    if (count) *count = DISCOVERY_PREFECTURE_COUNT;
    if (width) *width = 3;
    return &frequencyMainRegion_JapanRegion[0][0];
}

const char16_t* Tansy_GetJapanSubRegionList(uint32_t main, uint32_t* count, uint32_t* width)
{
    if (main >= DISCOVERY_PREFECTURE_COUNT) return nullptr;
    // The index row holds the first and last sub-region rows, both included: 4 and 6 mean three
    // rows, starting at row 4. The caller then reads its row i at the result plus i * 8.
    uint32_t first = frequencyMainRegion_Index[main][0], last = frequencyMainRegion_Index[main][1];
    if (count) *count = last - first + 1;
    if (width) *width = 8;
    return &frequencySubRegion_JapanRegion[first][0];
}

uint32_t Tansy_GetJapanRegionIndex(uint32_t main, uint32_t sub)
{
    if (main >= DISCOVERY_PREFECTURE_COUNT) return 0xFFFFFFFFu;
    // The result counts from 1 across all sub-regions: with a first row of 4, sub 2 is row 6 and
    // gives index 7. Tansy_GetChannelCountJapanRegion takes the row itself, which is one less.
    return frequencyMainRegion_Index[main][0] + sub + 1;
}

uint32_t Tansy_GetChannelCountJapanRegion(uint32_t row)
{
    if (row >= DISCOVERY_SUBREGION_COUNT) return 0;
    // The first cell of each row is its channel count, not a channel.
    return frequencyNumber_JapanRegion[row][0];
}

// Channel 255 selects every service. The list follows the walk order and belongs to the caller,
// who frees it with Tansy_ClearServiceList. Null means either no match or a failed allocation.
QZServiceList* Tansy_GetServiceList_ChNum(uint8_t channel, uint16_t serviceId)
{
    DataLock lock;
    QZServiceList* head = nullptr;
    QZServiceList** tail = &head;
    bool ok = WalkServices(TansyBase_GetEpgManager(), [&](EpgNetworkInfo* net, EpgTransportInfo* ts, EpgServiceInfo* sv) {
        if (channel != 255 && sv->service_id != serviceId) return true;
        auto* n = static_cast<QZServiceList*>(OsDriver_AllocZero(sizeof(QZServiceList)));
        if (n == nullptr) {
            API_TRACE(5, "Tansy GetServiceList ChNum / newNode malloc Fail / Error\n\r");
            return false;
        }
        bool failed = false;
        n->serviceName.string = CopyText(sv->serviceName, sv->serviceName ? sv->serviceNameLength : 0, &failed);
        if (failed) {
            API_TRACE(5, "Tansy GetServiceList ChNum / newNode->serviceName.string malloc Fail / Error\n\r");
            // The node is not linked into the list yet, so the clean-up after the walk would miss
            // it.
            Os()->Free(n);
            return false;
        }
        n->serviceName.length = sv->serviceName ? sv->serviceNameLength : 0;
        n->networkId = net->network_id;
        n->transport_stream_id = ts->transport_stream_id;
        n->service_id = (uint16_t)sv->service_id;
        n->channel = (uint8_t)sv->channel;
        n->remote_control_key_id = sv->remoteControlKeyId;
        *tail = n;
        tail = &n->next;
        return true;
    });
    if (!ok) {
        // The walk stopped part way; a shortened list is not returned, as the caller could not
        // tell it from a full one.
        Tansy_ClearServiceList(head);
        return nullptr;
    }
    return head;
}

// For each service the result has the present event, the following event and then the rest by
// start time; services stay in walk order, so the whole list is not sorted by time. The caller
// frees it with Tansy_ClearEventList. Null means no events or a failed allocation.
QZEventList* Tansy_GetEventList_ChNum(uint8_t channel, uint16_t serviceId)
{
    DataLock lock;
    const bool japan = TansyBase_GetRegion() == 0;
    QZEventList* head = nullptr;
    QZEventList* last = nullptr;
    // Keeping last means that only the newly added part is scanned for its tail, not the whole
    // list again for each service.
    auto append = [&](QZEventList* part) {
        if (part == nullptr) return;
        if (last) last->next = part;
        else head = part;
        last = LastOf(part);
    };
    bool ok = WalkServices(TansyBase_GetEpgManager(), [&](EpgNetworkInfo* net, EpgTransportInfo* ts, EpgServiceInfo* sv) {
        // With 255 both arguments are ignored; otherwise service id and channel must both match.
        if (channel != 255 && (sv->service_id != serviceId || sv->channel != channel)) return true;
        if (sv->eventInfoList == nullptr) return true;
        QZEventList *present = nullptr, *following = nullptr, *rest = nullptr;
        QZEventList** restTail = &rest;
        bool good = true;
        LinearListMapIterator* ei = LinearListMap_CreateIterator(sv->eventInfoList);
        while (good && ei && LinearListMapIterator_HasNext(ei)) {
            auto* ev = static_cast<EpgEventInfo*>(LinearListMapIterator_Next(ei));
            if (!ev) continue;
            QZEventList* n = NewEventNode(net, ts, sv, ev);
            if (n == nullptr) {
                good = false;
                break;
            }
            // Only the first event of section 0 and the first of section 1 are singled out, and
            // any further ones join the rest. Outside region 0 all events go to the rest and are
            // ordered by start time alone.
            if (japan && ev->section_number == 0 && present == nullptr) present = n;
            else if (japan && ev->section_number == 1 && following == nullptr) following = n;
            else {
                *restTail = n;
                restTail = &n->next;
            }
        }
        if (ei) LinearListMapIterator_Free(ei);
        // Sorting moves the head of the chain, so the returned pointer has to replace rest.
        // restTail no longer marks the end afterwards and is not used again.
        if (rest) rest = Tansy_SortList(rest);
        // These nodes are not part of head yet, so they are released here; what earlier services
        // added is released after the walk.
        if (!good) {
            if (present) FreeEventNode(present);
            if (following) FreeEventNode(following);
            Tansy_ClearEventList(rest);
            return false;
        }
        // A chain of its own per service, then one list in walk order (no fixed table).
        append(present);
        append(following);
        append(rest);
        return true;
    });
    if (!ok) {
        Tansy_ClearEventList(head);
        return nullptr;
    }
    return head;
}

void Tansy_ClearServiceList(QZServiceList* list)
{
    if (list == nullptr) {
        API_TRACE(5, "[EPG] Tansy_ClearServiceList / param(QZServiceList* _list) is NULL Error\n\r");
        return;
    }
    while (list) {
        // The link has to be read before the node that holds it is freed.
        QZServiceList* next = list->next;
        if (list->serviceName.string) Os()->Free(list->serviceName.string);
        Os()->Free(list);
        list = next;
    }
}

// Frees every node along with its texts and descriptor chains, so pointers taken from the list,
// such as the event from FindEventByRef, end with it.
void Tansy_ClearEventList(QZEventList* list)
{
    if (list == nullptr) {
        API_TRACE(5, "[EPG] Tansy_ClearEventList / param(QZEventList* _list) is NULL Error\n\r");
        return;
    }
    while (list) {
        QZEventList* next = list->next;
        FreeEventNode(list);
        list = next;
    }
}

// Relinks the same nodes in order of start time and returns the new head; nothing is copied, and
// the old head may now be anywhere in the chain. Events with equal starts may change places:
// starts 10:00 (first), 10:00 (second), 09:00 come out as 09:00, second, first.
QZEventList* Tansy_SortList(QZEventList* list)
{
    if (list == nullptr) {
        API_TRACE(5, "[QE_EPG] Tansy_SortList / Input param is NULL / Error\n\r");
        return nullptr;
    }
    uint32_t count = 0;  // 32-bit: a list of more than 65535 events is not cut
    for (QZEventList* e = list; e; e = e->next) count++;
    auto** a = static_cast<QZEventList**>(Os()->Malloc(count * (uint32_t)sizeof(QZEventList*)));
    // Without memory for the pointer array the list comes back complete but in its old order, so a
    // caller loses no events.
    if (a == nullptr) return list;
    uint32_t i = 0;
    for (QZEventList* e = list; e; e = e->next) a[i++] = e;
    // Compares every pair, so the work grows with the square of the list length. Position i holds
    // the earliest remaining start once the inner loop ends.
    for (i = 0; i + 1 < count; ++i)
        for (uint32_t j = i + 1; j < count; ++j)
            if (Later(a[i]->startTime, a[j]->startTime)) {
                QZEventList* t = a[i];
                a[i] = a[j];
                a[j] = t;
            }
    for (i = 0; i + 1 < count; ++i) a[i]->next = a[i + 1];
    // The last node may have come from the middle of the old chain, and its stale link would
    // otherwise form a loop.
    a[count - 1]->next = nullptr;
    QZEventList* head = a[0];
    Os()->Free(a);
    return head;
}

int SetDaylightSavingTime(uint8_t polarity, uint32_t hours, QZTime* t)
{
    if (t == nullptr) return 1;
    if (polarity != 0) {
        if (t->hour == 0) {
            t->hour = 23;
            if (t->day > 1) {
                t->day--;
            } else if (t->month > 1) {
                t->month--;
                // The month is stepped back first, since the length wanted is that of the earlier
                // month: from 1 March 2028 this gives day 29.
                t->day = DaysIn(t->year, t->month);
            } else {
                t->year--;
                t->month = 12;
                t->day = 31;
            }
        } else {
            t->hour -= hours;
        }
    } else {
        uint32_t sum = t->hour + hours;
        if (sum == 24) {
            t->hour = 0;
            // Day, month and year carry over in turn: 23:00 on 31 December 2026 plus one hour
            // becomes 00:00 on 1 January 2027.
            if (t->day < DaysIn(t->year, t->month)) {
                t->day++;
            } else if (t->month < 12) {
                t->month++;
                t->day = 1;
            } else {
                t->year++;
                t->month = 1;
                t->day = 1;
            }
        } else {
            t->hour = sum;
        }
    }
    return 1;
}

// Replaces the stored channel table with one entry per multi-service channel and one for each
// other service. An empty list just clears the table and still returns 1. Entries beyond
// DISCOVERY_STORED_CHANNELS are left out.
int Tansy_SetServiceList(QZServiceList* list)
{
    Discovery* d = TansyBase_GetServiceDiscoveryManager();
    if (d == nullptr) return 0;
    // The names are owned by the table and must be freed before memset wipes the only pointers to
    // them.
    for (auto& e : d->storedChannels)
        if (e.networkName) Os()->Free(e.networkName);
    memset(d->storedChannels, 0, sizeof d->storedChannels);
    uint8_t multi[128];
    uint32_t multiCount = 0, next = 0;
    for (QZServiceList* n = list; n && next < DISCOVERY_STORED_CHANNELS; n = n->next) {
        bool skip = false;
        for (uint32_t i = 0; i < multiCount; ++i) skip |= multi[i] == n->channel;
        if (skip) continue;
        uint32_t same = 0;
        // Counts over the whole list, not just from here on. Three nodes on channel 20 give one
        // entry, made from the first of them, with oneSegCount 3 and multiServiceFlag set.
        for (QZServiceList* m = list; m; m = m->next) same += m->channel == n->channel;
        DiscoveryStoredChannel* e = &d->storedChannels[next++];
        e->networkId = n->networkId;
        e->transportStreamId = n->transport_stream_id;
        e->channel = n->channel;
        e->remoteControlKeyId = n->remote_control_key_id;
        e->oneSegCount = (uint8_t)(same > 255 ? 255 : same);
        e->multiServiceFlag = same > 1;
        e->region = TansyBase_GetRegion();
        // A multi-service channel is named after the network: its name without the service suffix.
        uint32_t len = n->serviceName.string ? n->serviceName.length : 0;
        // The last two bytes are taken as the suffix, so a name of 10 bytes is stored with 8 and
        // one shorter than 2 becomes empty.
        if (same > 1) len = len >= 2 ? len - 2 : 0;
        bool failed = false;
        e->networkName = CopyText(n->serviceName.string, len, &failed);
        e->networkNameLength = failed ? 0 : len;
        // A channel with a single service cannot turn up again in the list, so it needs no place
        // in multi.
        if (same > 1 && multiCount < 128) multi[multiCount++] = n->channel;
    }
    return 1;
}

// Returns a string that the caller must free, or null for kinds 5, 8 and those outside 1 to 9,
// without an EPG manager, or when memory runs out.
char* Tansy_GetProgramId(uint32_t kind)
{
    DataLock lock;  // the guide and the player are read in one piece
    EPGManager* epg = TansyBase_GetEpgManager();
    if (epg == nullptr) return nullptr;
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(TansyBase_GetServiceManager());
    QZServiceList* node = player ? Tansy_GetServiceList_ChNum((uint8_t)TansyBase_GetCurrentChannel(),
                                                              (uint16_t)player->serviceID)
                                 : nullptr;
    // The ids last recorded in the EPG manager take precedence; an id of 0 counts as unset and is
    // taken from the playing service, or stays 0 if there is none.
    uint16_t onid = epg->lastOriginalNetworkId ? epg->lastOriginalNetworkId : (node ? node->networkId : 0);
    uint16_t tsid = epg->lastTransportStreamId ? epg->lastTransportStreamId : (node ? node->transport_stream_id : 0);
    uint16_t sid = epg->lastServiceId ? epg->lastServiceId : (node ? node->service_id : 0);
    char* text = nullptr;
    if (kind >= 1 && kind <= 9 && kind != 5 && kind != 8) {
        text = static_cast<char*>(OsDriver_AllocZero(64));
        if (text) {
            switch (kind) {
                case 1: snprintf(text, 64, "0x%04x", epg->presentEventId); break;
                case 2: snprintf(text, 64, "0x%04x", sid); break;
                case 3:
                case 9: snprintf(text, 64, "0x%04x", onid); break;
                case 4: snprintf(text, 64, "0x%04x", tsid); break;
                case 6:
                    // Needs 7 + 4 * 4 + 3 = 26 characters and a terminator, well within the 64
                    // bytes. The recorded ids are used as they are, without the fallback above.
                    snprintf(text, 64, "arib://%04x.%04x.%04x.%04x", epg->lastOriginalNetworkId,
                             epg->lastTransportStreamId, epg->lastServiceId, epg->presentEventId);
                    break;
                case 7:
                    // lastServiceId decides for all three ids together, so a reference never mixes
                    // the recorded ids with those of the playing service.
                    if (epg->lastServiceId == 0 && node)
                        snprintf(text, 64, "arib://%04x.%04x.%04x", node->networkId, node->transport_stream_id,
                                 node->service_id);
                    else
                        snprintf(text, 64, "arib://%04x.%04x.%04x", epg->lastOriginalNetworkId,
                                 epg->lastTransportStreamId, epg->lastServiceId);
                    break;
                default: break;
            }
        }
    }
    if (node) Tansy_ClearServiceList(node);
    return text;
}

// Returns 1 when the playing service has a PID for the given component tag, and 0xFFFFFFFF in
// every other case, so a caller must not test the result for zero.
uint32_t Tansy_DetectComponent(const char* tagText)
{
    if (tagText == nullptr) {
        API_TRACE(15, "Tansy DetectComponent / Input parameter is NULL Error !!!!!\n");
        return 0xFFFFFFFFu;
    }
    DataLock lock;
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(TansyBase_GetServiceManager());
    if (player == nullptr) {
        API_TRACE(15, "Tansy DetectComponent / playingServiceList->getFirst is NULL Error !!!!!\n");
        return 0xFFFFFFFFu;
    }
    if (player->dsmccManager == nullptr) {
        API_TRACE(15, "Tansy DetectComponent / playingServiceList->dsmccManager is NULL Error !!!!!\n");
        return 0xFFFFFFFFu;
    }
    const QZDSMCCManager* m = player->dsmccManager;
    uint16_t pid = 0;
    // The cases are written in hex but the text is a plain number for Atoi: with the usual C
    // reading, "128" selects 0x80 and "139" selects 0x8B.
    switch (Os()->Atoi(tagText)) {
        case 0x80: pid = m->DSMCCPid; break;
        case 0x8B: pid = m->DSMCCPid8B; break;
        case 0x89: pid = m->DSMCCPid89; break;
        case 0x8A: pid = m->DSMCCPid8A; break;
        default: return 0xFFFFFFFFu;
    }
    return pid != 0 ? 1 : 0xFFFFFFFFu;
}

uint32_t Tansy_EpgGetEventDuration(const char* eventRef)
{
    QZEventList *list = nullptr, *e = nullptr;
    uint32_t r = 0;
    // An event of 1 hour 30 minutes gives 3600 + 1800 = 5400. The result 0 covers both an event
    // that was not found and one whose duration is undefined.
    if (FindEventByRef(eventRef, "EpgGetEventDuration", &list, &e))
        r = e->duration.hour * 3600 + e->duration.minute * 60 + e->duration.second;
    if (list) Tansy_ClearEventList(list);
    return r;
}

uint32_t Tansy_EpgGetEventStartTime(const char* eventRef)
{
    QZEventList *list = nullptr, *e = nullptr;
    uint32_t r = 0;
    if (FindEventByRef(eventRef, "EpgGetEventStartTime", &list, &e)) {
        // MakeTime is an optional entry of the OS driver, so it is tested before the call; without
        // it the result stays 0.
        if (Os()->MakeTime != nullptr)
            r = Os()->MakeTime((int)e->startTime.year, (int)e->startTime.month, (int)e->startTime.day,
                               (int)e->startTime.hour, (int)e->startTime.minute, (int)e->startTime.second);
        else
            API_TRACE(15, "Tansy EpgGetEventStartTime / OSDriver MakeTime is NULL Error !!!!!\n");
    }
    // Done after the time has been read, because e points into this list; it also covers a search
    // that built the list but found no event.
    if (list) Tansy_ClearEventList(list);
    return r;
}

// Seconds from the start of the present event to the last received broadcast time, negative if the
// event has yet to start. A start at 09:30 and a time of 10:00 give 1800. The result 0 also stands
// for each failure, so it does not prove that the event is just beginning.
int32_t Tansy_GetProgramRelativeTime(void)
{
    EPGManager* epg = TansyBase_GetEpgManager();
    if (epg == nullptr) {
        API_TRACE(15, "Tansy GetProgramRelativeTime / epgManager is NULL Error !!!!!\n");
        return 0;
    }
    // Year 0 marks that no broadcast time has been stored yet, and there is nothing to measure
    // against.
    if (epg->lastTotTime.year == 0) {
        API_TRACE(15, "Tansy GetProgramRelativeTime / epgManager->currentTime.year is 0 Error !!!!!\n");
        return 0;
    }
    uint8_t channel = (uint8_t)TansyBase_GetCurrentChannel();
    QZEventList* list = Tansy_GetEventList_ChNum(channel, epg->lastServiceId);
    if (list == nullptr) {
        API_TRACE(15, "Tansy GetProgramRelativeTime / tempEventList( %d, 0x%x ) is NULL Error !!!!!\n", channel,
                  epg->lastServiceId);
        return 0;
    }
    int32_t r = 0;
    QZEventList* e = list;
    while (e && e->event_id != epg->presentEventId) e = e->next;
    if (e == nullptr) {
        API_TRACE(15, "Tansy GetProgramRelativeTime / Event Id( 0x%x ) isn't found Error !!!!!\n", epg->presentEventId);
    } else {
        // Full date-times: an event begun before midnight is not read as starting in the future.
        QZTime now = {epg->lastTotTime.year, epg->lastTotTime.month, epg->lastTotTime.day, epg->lastTotTime.hour,
                      epg->lastTotTime.minute, epg->lastTotTime.second};
        // Both times go through the same conversion, so the 1970 origin cancels out and only the
        // difference remains.
        r = (int32_t)(CivilSeconds(now) - CivilSeconds(e->startTime));
    }
    Tansy_ClearEventList(list);
    return r;
}

}  // extern "C"
