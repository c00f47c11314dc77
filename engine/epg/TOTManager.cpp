// Broadcast time: the TOT on PID 0x0014, corrected by the daylight-saving offset of its first
// local time offset item inside the windows around the time of change.
#include <string.h>

#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"
#include "epg/EPGManager.h"
#include "os/DebugPolicy.h"
#include "servicemanager/ServiceManager.h"
#include "si/PsiSi.h"

// Turns each TOT section into one time report for the EpgInterface and keeps the daylight-saving
// shift of the playing service in its guide entry. Starting discovery registers the callback on
// the PID with the EPGManager as user pointer. The callback checks and decodes the section, stores
// the raw time in lastTotTime, then places that time against the item's time of change to choose
// the current offset, the next one or none. A chosen offset is applied to a copy, so lastTotTime
// stays uncorrected. The guide entry is found through the ids of the last EIT, so without one the
// time is still reported but no offset is kept.
#define TOT_TRACE(...) DebugPolicy_Trace(QE_PSISI, __FILE__, __LINE__, __VA_ARGS__)

namespace {

const uint16_t kTotPid = 0x0014;

// PLAIN also stands for an item that must not be used, so the callback treats both cases alike.
enum Window { PLAIN, BEFORE, AFTER, EQUAL };

bool LeapYear(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t MonthLength(uint32_t year, uint32_t month) {
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Keeps a month outside 1-12 from indexing past the table.
    if (month < 1 || month > 12) return 31;
    return (month == 2 && LeapYear(year)) ? 29 : kDays[month - 1];
}

// Where T lies against the time of change C.
Window Compare(const BroadcastTime& t, const BroadcastTime& c) {
    if (t.year > c.year) return PLAIN;
    if (t.year < c.year) {
        // Example: with a change in February, October of the previous year is BEFORE (10 > 2 + 6),
        // but August is PLAIN (8 is not above 8).
        if (c.year - t.year <= 1 && (t.month == c.month || t.month > c.month + 6)) return BEFORE;
        return PLAIN;
    }
    if (t.month > c.month) return t.month - c.month == 1 ? AFTER : PLAIN;
    if (t.month < c.month) return c.month - t.month <= 9 ? BEFORE : PLAIN;
    if (t.day > c.day) return t.day - c.day <= 8 ? AFTER : PLAIN;
    if (t.day < c.day) return BEFORE;
    const uint32_t a[3] = {t.hour, t.minute, t.second};
    const uint32_t b[3] = {c.hour, c.minute, c.second};
    // Same day: the first field that differs decides, so hour outranks minute and minute outranks
    // second.
    for (int i = 0; i < 3; i++) {
        if (a[i] > b[i]) return AFTER;
        if (a[i] < b[i]) return BEFORE;
    }
    return EQUAL;
}

void Report(const BroadcastTime& t) {
    EpgInterface* ei = TansyBase_GetEpgInterface();
    if (ei && ei->TotReceived) ei->TotReceived(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The guide entry of the service of the last accepted EIT on the current channel, or null.
EpgServiceInfo* CurrentGuideEntry(EPGManager* epg) {
    // A zero id means there is no service to look up, so this ends without a trace.
    if (!epg->lastOriginalNetworkId || !epg->lastTransportStreamId || !epg->lastServiceId) return nullptr;
    if (!epg->epgNetworkList) {
        TOT_TRACE("[TOT] TOTManager TOTDataCallback() / epgNetworkList is NULL\n\r");
        return nullptr;
    }
    EpgNetworkInfo* n = (EpgNetworkInfo*)LinearListMap_Find(epg->epgNetworkList, epg->lastOriginalNetworkId);
    if (!n) {
        TOT_TRACE("[TOT] TOTManager TOTDataCallback() / pNetworkInfo is NULL(0x%x)\n\r", epg->lastOriginalNetworkId);
        return nullptr;
    }
    if (!n->transportInfoList) {
        TOT_TRACE("[TOT] TOTManager TOTDataCallback / transportInfoList is NULL\n\r");
        return nullptr;
    }
    EpgTransportInfo* t = (EpgTransportInfo*)LinearListMap_Find(n->transportInfoList, epg->lastTransportStreamId);
    if (!t) {
        TOT_TRACE("[TOT] TOTManager TOTDataCallback / pTransportInfo is NULL(0x%x)\n\r", epg->lastTransportStreamId);
        return nullptr;
    }
    if (!t->serviceInfoList) {
        TOT_TRACE("[TOT] TOTManager TOTDataCallback / serviceInfoList is\n\r");
        return nullptr;
    }
    // Services are keyed by id and channel together, so the entry found belongs to the channel
    // current at this moment.
    uint32_t key = SERVICE_KEY(epg->lastServiceId, TansyBase_GetCurrentChannel());
    EpgServiceInfo* s = (EpgServiceInfo*)LinearListMap_Find(t->serviceInfoList, key);
    if (!s) TOT_TRACE("[TOT] TOTManager TOTDataCallback / pServiceInfo is NULL(0x%x)\n\r", key);
    return s;
}

}  // namespace

// Works in place, one hour at a time, so a step crosses at most one day end and needs a single
// carry. Adding 1 to 31 December 23:10 gives hour 0, day 1, month 1 and the next year. Any nonzero
// polarity subtracts.
void TOTManager_ApplyOffset(BroadcastTime* t, uint8_t polarity, uint32_t hours) {
    for (uint32_t i = 0; i < hours; i++) {
        if (polarity == 0) {
            if (++t->hour < 24) continue;
            t->hour = 0;
            if (++t->day <= MonthLength(t->year, t->month)) continue;
            t->day = 1;
            if (++t->month <= 12) continue;
            t->month = 1;
            t->year++;
        } else {
            if (t->hour > 0) {
                t->hour--;
                continue;
            }
            t->hour = 23;
            if (t->day > 1) {
                t->day--;
                continue;
            }
            if (t->month > 1) {
                t->month--;
            } else {
                t->month = 12;
                t->year--;
            }
            // Looked up only after month and year have moved back: 1 March 2024 00:10 minus one
            // hour becomes 29 February 23:10.
            t->day = MonthLength(t->year, t->month);
        }
    }
}

int TOTManager_StartDiscovery(EPGManager* epg) {
    // Cleared before the PID is added, so a time stored by the callback cannot be wiped here.
    if (epg) memset(&epg->lastTotTime, 0, sizeof(epg->lastTotTime));
    // The callback writes through epg, so it must stay valid while the PID is registered. Null is
    // accepted: times are then only reported.
    if (Mpeg2System_AddPid(TansyBase_GetMpeg2SystemManager(), kTotPid, MPEG2_KIND_SECTION, nullptr,
                           TOTManager_TOTDataCallback, nullptr, epg) == 0) {
        TOT_TRACE("[QE_PSISI] TOT_PID Add Failed\n\r");
        return 0;
    }
    return 1;
}

int TOTManager_StopDiscovery(void) {
    int ok = Mpeg2System_RemovePid(TansyBase_GetMpeg2SystemManager(), kTotPid);
    if (!ok) TOT_TRACE("[QE_PSISI] TOT_PID Remove Failed\n\r");
    return ok;
}

int TOTManager_TOTDataCallback(uint16_t pid, uint8_t* section, uint32_t length, void*, void* user, uint32_t, uint32_t,
                               uint32_t) {
    EPGManager* epg = (EPGManager*)user;
    if (pid != kTotPid) {
        TOT_TRACE("TOTManager TOTDataCallback Error / strange PID 0x%x \n\r", pid);
        return 0;
    }
    if (!section) {
        TOT_TRACE("TOTManager TOTDataCallback / _buf is NULL / Error\n\r");
        return 0;
    }
    // 14 bytes is the smallest TOT: 3 of header, 5 of time, 2 of descriptor length and 4 of CRC.
    if (length < 14 || length > 1024) {
        TOT_TRACE("TOTManager TOTDataCallback / (_length < 14) || (1024 < _length) / Error\n\r");
        return 0;
    }
    if (!ServiceManager_SectionCrcOk(section, length)) {
        TOT_TRACE("TOTManager TOTDataCallback / CRC Error\n\r");
        return 0;
    }
    TotSection* tot = DecodeTOTSection(section, length);
    if (!tot) {
        TOT_TRACE("TOTManager TOTDataCallback / DecodeTOTSection Return Fail Error\n\r");
        return 0;
    }
    BroadcastTime t = tot->JST_time;
    if (epg) epg->lastTotTime = t;
    // Points into the decoded section, so it may not be read after ClearTOTSection.
    LocalTimeOffsetItem* item = tot->local_time_offset ? tot->local_time_offset->first : nullptr;
    if (!item) {
        Report(t);
        ClearTOTSection(tot);
        return 0;
    }
    bool plain = false;
    bool badRegion = item->country_region_id != 3 && item->country_region_id != 5;
    if (badRegion) TOT_TRACE("[TOT] country_region_id( %d ) Error\n\r", item->country_region_id);
    uint32_t l = item->local_time_offset.hour, n = item->next_time_offset.hour;
    if (l > 1 || n > 1) {
        TOT_TRACE("[TOT] local_time_offset( %d ) or next_time_offset( %d ) Error\n\r", (int)l, (int)n);
        plain = true;
    }
    // Equal offsets mean the change alters nothing, so the time is reported as sent.
    if (badRegion || (item->local_time_offset.hour == item->next_time_offset.hour &&
                      item->local_time_offset.minute == item->next_time_offset.minute))
        plain = true;
    Window w = plain ? PLAIN : Compare(t, item->time_of_change);
    uint8_t polarity = item->local_time_offset_polarity;
    // Time, polarity and both hour values are copies by now, so the section can be released before
    // they are used.
    ClearTOTSection(tot);
    // The offset stored in the guide entry is left as it was on this path.
    if (w == PLAIN) {
        Report(t);
        return 0;
    }
    // Example: current offset 0, next 1, polarity 0, change on 10 October 00:00. At 23:30 on the
    // 9th hours is 0 and 23:30 is reported; at 00:05 on the 10th hours is 1 and 01:05 is reported.
    uint32_t hours = 0;
    if (w == BEFORE) hours = l;
    else if (w == AFTER) hours = n;
    bool corrected = hours != 0;
    if (corrected) {
        BroadcastTime c = t;
        TOTManager_ApplyOffset(&c, polarity, hours);
        Report(c);
    }
    EpgServiceInfo* s = epg ? CurrentGuideEntry(epg) : nullptr;
    if (s) {
        if (corrected) {
            // The section repeats, so EpgState is called only when the stored pair really changes.
            if (s->daylightSavingPolarity != polarity || s->daylightSavingOffset != hours) {
                s->daylightSavingPolarity = polarity;
                s->daylightSavingOffset = (uint8_t)hours;
                EpgInterface* ei = TansyBase_GetEpgInterface();
                if (ei && ei->EpgState) ei->EpgState(0, 0);
            }
        } else {
            s->daylightSavingPolarity = 0;
            s->daylightSavingOffset = 0;
        }
    }
    // A corrected time has already been reported above; this keeps it to one report per section.
    if (!corrected) Report(t);
    return 0;
}
