// The engine API in process: status refusals, the guide readers over a programme-guide tree, the
// programme ids, event lookups by reference and the daylight-saving shift against libc.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "Tansy/Tansy.h"
#include "Tansy/TansyModuleWiring.h"
#include "base/TansyModules.h"
#include "containers/LinearListMap.h"
#include "epg/EPGManager.h"
#include "os/OSDriver.h"

namespace {

// One guide event to be planted by AddService. Sections 0 and 1 mark the present and the following
// event; the others stand for the later schedule.
struct Ev {
    uint16_t id;
    int y, mo, d, h, mi;  // y 0: start_time all ones
    uint8_t section;
    const char* name;
};

// Encodes a start time as the guide carries it: a 16-bit Modified Julian Date, high byte first,
// then hour, minute and second in BCD. 2026-12-21 20:30 is day 61395, so the bytes are EF D3 20 30
// 00.
void StartTime(const Ev& e, uint8_t out[5]) {
    if (e.y == 0) {
        memset(out, 0xFF, 5);
        return;
    }
    struct tm t = {};
    t.tm_year = e.y - 1900;
    t.tm_mon = e.mo - 1;
    t.tm_mday = e.d;
    // timegm reads the fields as UTC, so the host's time zone cannot move the day. 40587 is the
    // Modified Julian Date of 1970-01-01; 20808 days after it gives 61395.
    long mjd = (long)(timegm(&t) / 86400) + 40587;
    out[0] = (uint8_t)(mjd >> 8);
    out[1] = (uint8_t)mjd;
    // Tens go in the high four bits and units in the low four: hour 19 becomes 0x19, not 0x13.
    out[2] = (uint8_t)((e.h / 10) << 4 | e.h % 10);
    out[3] = (uint8_t)((e.mi / 10) << 4 | e.mi % 10);
    out[4] = 0;
}

// Starts a whole engine for each test on the local OS driver and the real modules, with no
// interfaces attached. AddService then writes straight into the guide tree, so the readers can be
// tested without a transport stream.
class TansyApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver comes first, as the engine's allocations and the ones in AddService go
        // through it.
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        // The table is copied, so the local m may go out of scope; it must be set before the
        // engine starts, because initialisation takes sizes and functions from it.
        TansyBase_SetModules(&m);
        TansyInitInfo info = {};
        info.osDriver = *TansyBase_GetOSDriver();
        ASSERT_EQ(Tansy_InitializeTansy(&info, nullptr, nullptr, nullptr, nullptr), 1);
        epg = TansyBase_GetEpgManager();
        ASSERT_NE(epg, nullptr);
    }
    void TearDown() override {
        // Termination calls through the module table, so the table is emptied only afterwards.
        Tansy_TerminateTansy();
        TansyModules empty = {};
        TansyBase_SetModules(&empty);
    }
    // Adds one service with its events below the given network and transport, creating that branch
    // when needed. The ASSERT macros return from this helper only, so a failure here is recorded
    // but the calling test goes on.
    void AddService(uint16_t nid, uint16_t tsid, uint16_t sid, uint8_t channel, const char* name,
                    const std::vector<Ev>& events) {
        ASSERT_EQ(EPGManager_AddNetworkAndTransport(epg, nid, tsid, 0), 1);
        LinearListMap* services = EPGManager_FindServiceList(epg, nid, tsid);
        if (services == nullptr) {
            // The transport's service map is made with the first service.
            auto* net = static_cast<EpgNetworkInfo*>(LinearListMap_Find(epg->epgNetworkList, nid));
            auto* ts = static_cast<EpgTransportInfo*>(LinearListMap_Find(net->transportInfoList, tsid));
            ts->serviceInfoList = LinearListMap_Create(EPGManager_ClearServiceList);
            services = ts->serviceInfoList;
        }
        auto* s = static_cast<EpgServiceInfo*>(OsDriver_AllocZero(sizeof(EpgServiceInfo)));
        s->service_id = sid;
        s->channel = channel;
        s->serviceNameLength = (uint32_t)strlen(name);
        // The extra byte is already zero and terminates the name once the copy below has run.
        s->serviceName = static_cast<char*>(OsDriver_AllocZero(s->serviceNameLength + 1));
        memcpy(s->serviceName, name, s->serviceNameLength);
        s->eventInfoList = LinearListMap_Create(EPGManager_ClearEventList);
        for (const Ev& e : events) {
            auto* ev = static_cast<EpgEventInfo*>(OsDriver_AllocZero(sizeof(EpgEventInfo)));
            ev->event_id = e.id;
            ev->section_number = e.section;
            StartTime(e, ev->start_time);
            // The duration is BCD as well. The third byte, the seconds, stays zero from the
            // allocation, so each event lasts 5400 seconds.
            ev->duration[0] = 0x01;  // 01:30:00
            ev->duration[1] = 0x30;
            ev->event_name_length = (uint8_t)strlen(e.name);
            ev->event_name_char = static_cast<char*>(OsDriver_AllocZero(ev->event_name_length + 1u));
            memcpy(ev->event_name_char, e.name, ev->event_name_length);
            // Four bytes take the terminator along with the three letters.
            memcpy(ev->ISO_639_language_code, "jpn", 4);
            ASSERT_EQ(LinearListMap_AddItem(s->eventInfoList, e.id, ev), 1);
        }
        // The key joins the service id and the channel, so one id can be stored for several
        // channels: 0x0400 on channel 20 becomes 0x04000014.
        ASSERT_EQ(LinearListMap_AddItem(services, ((uint32_t)sid << 16) | channel, s), 1);
    }
    // Collects the ids in list order so that an order can be compared in one step. It frees
    // nothing, and a null list gives an empty vector.
    static std::vector<uint16_t> Ids(QZEventList* l) {
        std::vector<uint16_t> v;
        for (; l; l = l->next) v.push_back(l->event_id);
        return v;
    }
    EPGManager* epg = nullptr;
};

TEST_F(TansyApi, RequestsPassTheStatusMachineAndGettersHoldTheirBounds) {
    EXPECT_EQ(Tansy_StartService(20, 0x0400, 0x7FE0), 0) << "a start right after the engine's init is refused";
    // A refused request must not move the status, as TansyBase_TansyStatusCheck writes it only
    // when the step is allowed.
    EXPECT_EQ(TansyBase_GetTansyStatus(), (uint32_t)TANSY_STATUS_ENGINE_INIT);
    EXPECT_STREQ(Tansy_GetVersion(0), "ZOR ISDB-T Tansy 2.0 Demux");
    EXPECT_STREQ(Tansy_GetVersion(1), "20140924 10925");
    EXPECT_EQ(Tansy_GetVersion(2), nullptr);
    uint32_t count = 0, width = 0;
    ASSERT_NE(Tansy_GetJapanMainRegionList(&count, &width), nullptr);
    EXPECT_EQ(count, 47u);
    EXPECT_EQ(width, 3u);
    // Main regions run from 0 to 46, so 47 is the first index out of range.
    EXPECT_EQ(Tansy_GetJapanRegionIndex(47, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Tansy_GetJapanRegionIndex(0, 0), 1u);
    EXPECT_EQ(Tansy_GetChannelCountJapanRegion(2130), 0u);
    EXPECT_EQ(Tansy_GetJapanSubRegionList(47, &count, &width), nullptr);
    EXPECT_EQ(Tansy_DetectComponent(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(Tansy_DetectComponent("128"), 0xFFFFFFFFu) << "no playing service";
    EXPECT_EQ(Tansy_EpgGetEventDuration(""), 0u);
    EXPECT_EQ(Tansy_EpgGetEventDuration("nodot"), 0u);
}

TEST_F(TansyApi, ReadersWalkTheGuideInTheRegionsOrder) {
    // The events are listed out of order on purpose: ids, start times and sections disagree, so a
    // reader that only kept insertion or id order would fail the checks below.
    AddService(0x7FE0, 0x7FE0, 0x0400, 20, "NHK",
               {{0x1003, 2026, 12, 21, 21, 0, 2, "c"},
                {0x1234, 2026, 12, 21, 19, 0, 0, "present"},
                {0x1002, 2026, 12, 21, 20, 30, 2, "b"},
                {0x1235, 2026, 12, 21, 20, 0, 1, "following"},
                {0x1004, 0, 0, 0, 0, 0, 3, "no time"}});
    AddService(0x7FE1, 0x7FE1, 0x0400, 30, "Other", {});
    AddService(0x7FE1, 0x7FE1, 0x0401, 30, "Third", {});

    QZServiceList* all = Tansy_GetServiceList_ChNum(255, 0);
    int n = 0;
    for (QZServiceList* s = all; s; s = s->next) n++;
    EXPECT_EQ(n, 3);
    Tansy_ClearServiceList(all);
    QZServiceList* byId = Tansy_GetServiceList_ChNum(20, 0x0400);
    ASSERT_NE(byId, nullptr);
    ASSERT_NE(byId->next, nullptr) << "the id selects on every channel";
    EXPECT_EQ(byId->next->next, nullptr);
    EXPECT_STREQ(byId->serviceName.string, "NHK");
    EXPECT_EQ(byId->networkId, 0x7FE0);
    Tansy_ClearServiceList(byId);

    QZEventList* jp = Tansy_GetEventList_ChNum(20, 0x0400);
    EXPECT_EQ(Ids(jp), (std::vector<uint16_t>{0x1234, 0x1235, 0x1004, 0x1002, 0x1003}))
        << "present, following, then the rest by start time (all ones first)";
    ASSERT_NE(jp, nullptr);
    EXPECT_EQ(jp->startTime.year, 2026u);
    EXPECT_EQ(jp->startTime.hour, 19u);
    EXPECT_EQ(jp->duration.hour, 1u);
    EXPECT_EQ(jp->duration.minute, 30u);
    EXPECT_STREQ(jp->eventName.string, "present");
    Tansy_ClearEventList(jp);
    // Region 1 drops the special place of the present and following events. All five are sorted by
    // time alone, so the event without a time moves ahead of 0x1234.
    Tansy_SetRegion(1);
    QZEventList* br = Tansy_GetEventList_ChNum(20, 0x0400);
    EXPECT_EQ(Ids(br), (std::vector<uint16_t>{0x1004, 0x1234, 0x1235, 0x1002, 0x1003})) << "Brazil sorts every event";
    Tansy_ClearEventList(br);
    EXPECT_EQ(Tansy_GetEventList_ChNum(21, 0x0400), nullptr) << "channel and id both select";
    // Region 0 is needed again below: TansyBase_GetCurrentChannel adds the region, and region 1
    // would turn the expected 20 into 21.
    Tansy_SetRegion(0);

    // These four ids make up the programme id, each printed as four lower-case hex digits in this
    // order.
    epg->lastOriginalNetworkId = 0x7FE0;
    epg->lastTransportStreamId = 0x7FE0;
    epg->lastServiceId = 0x0400;
    epg->presentEventId = 0x1234;
    char* id = Tansy_GetProgramId(6);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "arib://7fe0.7fe0.0400.1234");
    TansyBase_GetOSDriver()->Free(id);
    EXPECT_EQ(Tansy_GetProgramId(5), nullptr);

    // Channel 20 lies seven steps of 6000 kHz above channel 13, at 515143 kHz. The lookups by
    // reference below run with the engine tuned to the channel on which the service was added.
    TansyBase_GetTansyBase()->currentFrequency = 473143 + (20 - 13) * 6000;
    ASSERT_EQ(TansyBase_GetCurrentChannel(), 20u);
    EXPECT_EQ(Tansy_EpgGetEventDuration("arib://7fe0.7fe0.0400.1234"), 5400u);
    EXPECT_EQ(Tansy_EpgGetEventDuration("arib://7fe0.7fe0.0400.9999"), 0u);

    // 20:00 the present event's start plus ten minutes, and across midnight.
    epg->lastTotTime = {2026, 12, 21, 19, 10, 30};
    // Event 0x1234 starts at 19:00, so a clock of 19:10:30 is 630 seconds into it.
    EXPECT_EQ(Tansy_GetProgramRelativeTime(), 630);
    epg->presentEventId = 0x1003;  // 21:00 on the 21st
    epg->lastTotTime = {2026, 12, 22, 0, 10, 0};
    // From 21:00 to 00:10 the next day is three hours and ten minutes, 11400 seconds. With the
    // time of day alone the result would be negative.
    EXPECT_EQ(Tansy_GetProgramRelativeTime(), 3 * 3600 + 600) << "the date counts";
}

// Checks hand-picked edges first, namely a year's end and the end of February with and without a
// leap day, then sweeps four whole years against libc.
TEST_F(TansyApi, DaylightSavingAgreesWithTheCalendar) {
    struct Case {
        uint8_t polarity;
        QZTime in, out;
    } cases[] = {
        {0, {2014, 12, 31, 23, 0, 0}, {2015, 1, 1, 0, 0, 0}},
        {1, {2014, 3, 1, 0, 0, 0}, {2014, 2, 28, 23, 0, 0}},
        {1, {2016, 3, 1, 0, 0, 0}, {2016, 2, 29, 23, 0, 0}},
        {0, {2016, 2, 28, 23, 0, 0}, {2016, 2, 29, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        QZTime t = c.in;
        SetDaylightSavingTime(c.polarity, 1, &t);
        EXPECT_EQ(std::vector<uint32_t>({t.year, t.month, t.day, t.hour}),
                  std::vector<uint32_t>({c.out.year, c.out.month, c.out.day, c.out.hour}));
    }
    // Every hour of 2014-2017, one hour each way, against timegm/gmtime_r.
    struct tm start = {};
    start.tm_year = 2014 - 1900;
    start.tm_mday = 1;
    time_t first = timegm(&start);
    // The second bound is the one that ends the loop: 1461 days, exactly 2014 to 2017 with the
    // leap day of 2016. That makes 35064 hours, each shifted both ways.
    for (time_t s = first; s < first + 4 * 366 * 86400 && s < first + (365 * 3 + 366) * 86400; s += 3600) {
        struct tm now;
        gmtime_r(&s, &now);
        for (uint8_t polarity = 0; polarity < 2; ++polarity) {
            QZTime t = {(uint32_t)now.tm_year + 1900, (uint32_t)now.tm_mon + 1, (uint32_t)now.tm_mday,
                        (uint32_t)now.tm_hour, 0, 0};
            SetDaylightSavingTime(polarity, 1, &t);
            // Polarity 1 takes the hour off and 0 adds it; the expected value is worked out in
            // plain seconds, so it shares no calendar code with the function under test.
            time_t want = polarity ? s - 3600 : s + 3600;
            struct tm w;
            gmtime_r(&want, &w);
            ASSERT_EQ(std::vector<uint32_t>({t.year, t.month, t.day, t.hour}),
                      std::vector<uint32_t>({(uint32_t)w.tm_year + 1900, (uint32_t)w.tm_mon + 1, (uint32_t)w.tm_mday,
                                             (uint32_t)w.tm_hour}))
                << "at " << s << " polarity " << (int)polarity;
        }
    }
}

}  // namespace
