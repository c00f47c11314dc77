// The programme guide: NIT into the tree, made-up services, the present/following EIT of the
// playing service with its versions and sections, ratings and the parental monitor.
#include <stdio.h>

#include <atomic>
#include <thread>

#include "EngineFixture.h"

using namespace enginetest;

namespace {

// Most tests here play one service first and then feed EIT sections to it on PID 0x0027, reading
// the result from the recorded lines and from the guide's own entry.
class Guide : public Engine {
protected:
    // Scans channel `ch` with one service and starts it.
    void Play(uint8_t region, uint8_t ch, uint16_t sid, uint16_t onid = 0x0100, uint16_t tsid = 0x0200)
    {
        // The scan has to come first, because it is what makes the service known to the start that
        // follows. Calls from both are cleared at the end, so a test sees only what its own
        // sections cause.
        ScanChannel(region, ch, Nit(onid, tsid, "NET", {sid}), {PlainPmt(sid)}, FeedSection);
        ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), ch, sid, onid));
        R().calls.clear();
    }
    // Returns null when either the network and stream or the service is absent. The pointer refers
    // to the guide's own entry, not to a copy, so later sections show through it.
    EpgServiceInfo* GuideEntry(uint16_t onid, uint16_t tsid, uint16_t sid, uint8_t ch)
    {
        LinearListMap* l = EPGManager_FindServiceList(Epg(), onid, tsid);
        return l ? (EpgServiceInfo*)LinearListMap_Find(l, SERVICE_KEY(sid, ch)) : nullptr;
    }
    Bytes Eit(uint16_t sid, uint8_t version, uint8_t section, uint8_t last, const std::vector<tsgen::EventLayout>& events,
              uint16_t onid = 0x0100, uint16_t tsid = 0x0200)
    {
        // The generator takes the stream id before the network id, while this helper takes them
        // the other way round; swapping them here would file the events under the wrong network.
        return tsgen::eit(0x4E, sid, tsid, onid, section, last, events, version);
    }
};

TEST_F(Guide, NitCountsAndMadeUpNames)
{
    // With two services, region 0 adds byte 0x0E and a number from 1 to the name, while region 1
    // gives both the plain name. A single service gets no number. An empty stream name falls back
    // to the network name.
    struct Case {
        uint8_t region;
        std::vector<uint16_t> ids;
        std::string tsName;
        std::vector<std::string> names;
    } cases[] = {
        {0, {0x0400, 0x0408}, "ABC", {"ABC\x0E" "1", "ABC\x0E" "2"}},
        {1, {0x0400, 0x0408}, "ABC", {"ABC", "ABC"}},
        {0, {0x0400}, "ABC", {"ABC"}},
        {0, {0x0400}, "", {"NETWORK"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.tsName + " region " + std::to_string(c.region) + " services " + std::to_string(c.ids.size()));
        // gtest has already run SetUp once and will run TearDown once more, so this order keeps
        // the pairs balanced while each case gets a fresh engine.
        TearDown();
        SetUp();
        // Channel 20 in region 0 and channel 21 in region 1 are the same frequency, 7 * 6000 +
        // 473143 = 515143 kHz, so the cases differ only in the region's rules.
        uint8_t ch = c.region == 0 ? 20 : 21;
        std::vector<Bytes> pmts;
        for (uint16_t id : c.ids) pmts.push_back(PlainPmt(id));
        // The NIT alone first: the counts the scan waits on.
        uint32_t f = Khz(ch, c.region);
        R().locking = {f};
        Region(c.region);
        DiscoveryOptions o = {};
        o.startFrequency = o.endFrequency = f;
        o.step = 6000;
        o.mode = 1;
        ASSERT_EQ(1, Discovery_Start(Disc(), &o));
        // Key id 9 is passed on purpose: it differs from the helper's default of 5, so the checks
        // below prove that it came from this NIT.
        FeedSection(0x0010, Nit(0x0100, 0x0200, "NETWORK", c.ids, c.tsName, 9));
        EXPECT_EQ(Disc()->awaitedServiceCount, c.ids.size());
        EXPECT_EQ(Disc()->totalServiceCount, c.ids.size());
        // The flag is clear only for exactly one service.
        EXPECT_EQ(Disc()->multiServiceFlag, c.ids.size() != 1 ? 1 : 0);
        EXPECT_EQ(Disc()->partialReceptionIds[c.ids.size() - 1], c.ids.back());
        EXPECT_EQ(Epg()->remoteControlKeyId, 9);
        // The counts above were checked before a PMT arrived. These now supply the services the
        // scan is waiting for, one per PID from 0x1FC8 up.
        for (size_t i = 0; i < pmts.size(); i++) FeedSection((uint16_t)(0x1FC8 + i), pmts[i]);
        RunAll();
        for (size_t i = 0; i < c.ids.size(); i++) {
            EpgServiceInfo* s = GuideEntry(0x0100, 0x0200, c.ids[i], ch);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(std::string(s->serviceName, s->serviceNameLength), c.names[i]);
            // The name is used by length elsewhere, but a zero byte must still follow it for
            // readers that treat it as a C string.
            EXPECT_EQ(s->serviceName[s->serviceNameLength], '\0');
            EXPECT_EQ(s->frequency, f);
            EXPECT_EQ(s->remoteControlKeyId, 9);
        }
    }
}

TEST_F(Guide, VersionsSectionsAndStates)
{
    Play(0, 16, 0x0400);
    EpgServiceInfo* s = GuideEntry(0x0100, 0x0200, 0x0400, 16);
    ASSERT_NE(s, nullptr);
    // Two sections of version 2: each adds, the second completes the table.
    FeedSection(0x0027, Eit(0x0400, 2, 0, 1, {Event(0x10, "Present", 1, "JPN")}));
    // Section 0 of 0..1 is stored, so epg4 0 is reported, but epg4 1 has to wait until the table
    // is complete. The rating isn't reported yet either; region 0 does that later than region 1.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"epg4 0"}));
    FeedSection(0x0027, Eit(0x0400, 2, 0, 1, {Event(0x10, "Present", 1, "JPN")}));  // a repetition
    FeedSection(0x0027, Eit(0x0400, 2, 1, 1, {Event(0x11, "Following")}));
    // Three feeds leave two epg4 0 lines and not three, and the rating of 1 is reported once. epg4
    // 1 comes last, when both sections are there.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"epg4 0", "epg2 1", "epg4 0", "epg4 1"}));
    ASSERT_NE(s->eventInfoList, nullptr);
    // Two entries and not three: the repeated section must not add event 0x10 a second time.
    EXPECT_EQ(LinearListMap_GetSize(s->eventInfoList), 2u);
    auto* e = (EpgEventInfo*)LinearListMap_Find(s->eventInfoList, 0x10);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->event_name_char, e->event_name_length), "Present");
    EXPECT_EQ(std::string(e->text_char, e->text_length), "text of Present");
    EXPECT_EQ(std::string(e->ISO_639_language_code), "por");
    EXPECT_EQ(e->version_number, 2);
    EXPECT_EQ(e->running_status, 4);
    // The present event is the one from section 0, even though 0x11 arrived after it.
    EXPECT_EQ(Epg()->presentEventId, 0x10);
    // Version 3 replaces the list; version 2 after it is skipped.
    R().calls.clear();
    FeedSection(0x0027, Eit(0x0400, 3, 0, 0, {Event(0x20, "New")}));
    // epg4 2 marks the change of version and comes before the new events are stored. With last
    // section 0, the same feed also completes the table.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"epg4 2", "epg4 0", "epg4 1"}));
    // The service entry s is still the same object after the change; only the events behind it
    // were replaced.
    EXPECT_EQ(LinearListMap_GetSize(s->eventInfoList), 1u);
    EXPECT_NE(LinearListMap_Find(s->eventInfoList, 0x20), nullptr);
    R().calls.clear();
    log.clear();
    FeedSection(0x0027, Eit(0x0400, 2, 0, 1, {Event(0x10, "Present")}));
    EXPECT_TRUE(R().calls.empty());
    // The trace gives 0x2 as the old version although version 3 was the last one taken, so the
    // check is against the version that was just replaced. This stops a late packet of the old
    // table from emptying the new one.
    EXPECT_TRUE(log.contains(nullptr, "EIT Version is fluctuated. / Skip this EIT section. / Old Ver 0x2, New Ver 0x2"));
    EXPECT_EQ(LinearListMap_GetSize(s->eventInfoList), 1u);
    // Another service's sections are not this guide's.
    FeedSection(0x0027, Eit(0x0408, 4, 0, 0, {Event(0x30, "Other")}));
    // The section is turned away by its service id, before its version can disturb the versions
    // kept for the playing service.
    EXPECT_TRUE(log.contains(nullptr, "EITDataCallback / player->serviceID( 0x400 ) != pEITSection->service_id( 0x408) / return"));
    EXPECT_TRUE(R().calls.empty());
}

TEST_F(Guide, SectionMapCoversSection255)
{
    Play(0, 16, 0x0400);
    // last_section_number 255: the map has a byte for every section number.
    FeedSection(0x0027, Eit(0x0400, 1, 255, 255, {Event(0x10, "Late")}));
    // Index 255 needs an array of 256 bytes. One byte less and this section would be written past
    // its end, which is why the size is checked as well.
    EXPECT_EQ(Epg()->sectionMap[255], 1);
    EXPECT_EQ(Epg()->awaitedLastSection, 255);
    EXPECT_EQ(sizeof(Epg()->sectionMap), 256u);
}

TEST_F(Guide, RatingsByRegion)
{
    struct Case {
        // Region 0 keeps the raw byte. Region 1 turns 1 to 6 into 1, 10, 12, 14, 16 and 18 and
        // everything else here into 1. 0x14 gives 14, the same as 0x04, so the high four bits
        // don't matter there.
        uint8_t raw, japan, brazil;
    } cases[] = {{0x01, 1, 1}, {0x02, 2, 10}, {0x03, 3, 12}, {0x04, 4, 14}, {0x05, 5, 16},
                 {0x06, 6, 18}, {0x07, 7, 1}, {0x14, 0x14, 14}, {0x00, 0, 1}, {0x0F, 0x0F, 1}};
    for (auto& c : cases) {
        EXPECT_EQ(EPGManager_MapRating(c.raw, 0), c.japan) << (int)c.raw;
        EXPECT_EQ(EPGManager_MapRating(c.raw, 1), c.brazil) << (int)c.raw;
    }
    // Brazil reports the running event's rating as soon as it is added.
    Play(1, 20, 0x0400);
    FeedSection(0x0027, Eit(0x0400, 0, 0, 0, {Event(0x10, "Rated", 4)}));
    // Raw rating 4 arrives as 14, so the report carries the mapped value and not the byte that was
    // sent.
    EXPECT_TRUE(Called("epg2 14"));
}

TEST_F(Guide, ParentalMonitor)
{
    // Each refusal has its own epg3 code: 2 for region 0, 3 while a service is playing, 4 when the
    // tuner doesn't lock. One condition is lifted at a time, so each code is seen alone.
    Region(0);
    ASSERT_EQ(0, ServiceManager_StartGetParentRating(Sm(), 20, 0x0400));
    EXPECT_EQ(R().calls.back(), "epg3 2 0");
    Play(1, 20, 0x0400);
    ASSERT_EQ(0, ServiceManager_StartGetParentRating(Sm(), 20, 0x0400));
    EXPECT_EQ(R().calls.back(), "epg3 3 0");
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));
    // With nothing in the set, the next tune fails even though the region is right and the player
    // is gone.
    R().locking.clear();
    ASSERT_EQ(0, ServiceManager_StartGetParentRating(Sm(), 20, 0x0400));
    EXPECT_EQ(R().calls.back(), "epg3 4 0");
    R().locking = {Khz(20, 1)};
    R().calls.clear();
    ASSERT_EQ(1, ServiceManager_StartGetParentRating(Sm(), 20, 0x0400));
    EXPECT_EQ(R().tuned.back(), Khz(20, 1));
    // Each section gets a new version, so none can be passed over as a repetition.
    for (int i = 0; i < 6; i++) FeedSection(0x0027, Eit(0x0400, (uint8_t)i, 0, 0, {Event(0x10, "Unrated")}));
    FeedSection(0x0027, Eit(0x0408, 9, 0, 0, {Event(0x10, "Other")}));  // not counted
    EXPECT_EQ(R().calls, (std::vector<std::string>{"epg3 1 0"}));
    FeedSection(0x0027, Eit(0x0400, 7, 0, 0, {Event(0x10, "Unrated"), Event(0x11, "Rated", 5)}));
    FeedSection(0x0027, Eit(0x0400, 8, 0, 0, {Event(0x10, "Rated", 5)}));
    // Two sections carry the raw rating 5, which region 1 maps to 16, yet only one epg3 0 16 is
    // reported: the result is given once.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"epg3 1 0", "epg3 0 16"}));
    ASSERT_EQ(1, ServiceManager_StopGetParentRating());
    // The monitor runs without a player, so its own stop has to remove every filter it added.
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 0u);
}

// Returns the file as one block, so it is read once and then split twice, for the NIT and for the
// EIT. It is empty if the file can't be opened.
Bytes ReadSections()
{
    std::string path = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/sections/test-170.tstables.bin";
    Bytes all;
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) return all;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(in);
    return all;
}

// Splits sections laid end to end by their 12-bit length plus the 3-byte header; a length of 26
// moves on by 29 bytes. A cut-off last section is left out.
std::vector<Bytes> RealSections(const Bytes& all, uint8_t tableId)
{
    std::vector<Bytes> out;
    for (size_t pos = 0; pos + 3 <= all.size();) {
        size_t size = 3 + ((((size_t)all[pos + 1] & 0x0F) << 8) | all[pos + 2]);
        if (pos + size > all.size()) break;
        if (all[pos] == tableId) out.emplace_back(all.begin() + (long)pos, all.begin() + (long)(pos + size));
        pos += size;
    }
    return out;
}

TEST_F(Guide, RealNitAndEit)
{
    Bytes all = ReadSections();
    if (all.empty()) GTEST_SKIP() << "real sections not found";
    std::vector<Bytes> nits = RealSections(all, 0x40), eits = RealSections(all, 0x4E);
    ASSERT_EQ(nits.size(), 1u);
    ASSERT_EQ(eits.size(), 2u);
    const Bytes& nit = nits[0];
    // The NIT through a scan of channel 20 (Brazil), without its PMT.
    Region(1);
    R().locking = {Khz(20, 1)};
    DiscoveryOptions o = {};
    o.startFrequency = o.endFrequency = Khz(20, 1);
    o.step = 6000;
    o.mode = 1;
    ASSERT_EQ(1, Discovery_Start(Disc(), &o));
    FeedSection(0x0010, nit);
    EXPECT_EQ(Epg()->networkId_ForceMakeSdt, 0x02E1);
    // The name is kept in the bytes that were broadcast, not as UTF-8, so 0xC7 and 0xC3 stay
    // single bytes.
    EXPECT_EQ(std::string(Epg()->networkName, Epg()->networkNameLength), "TV INTEGRA\xC7\xC3O");
    EXPECT_EQ(Epg()->remoteControlKeyId, 7);
    EXPECT_EQ(Disc()->totalServiceCount, 1);
    // The NIT lists 0x5C38, not the 0x5C20 that is played below, so that service has to be made
    // known by a PMT of its own.
    EXPECT_EQ(Disc()->partialReceptionIds[0], 0x5C38);
    EXPECT_EQ(Disc()->nitReceived, 1);
    // Its EIT, for a player of 0x5C20 on that channel.
    Discovery_ForceStop_Preprocess();
    Discovery_ForceStop(Disc());
    uint16_t tsid = Epg()->transportStreamId_ForceMakeSdt;
    Disc()->purpose = DISCOVERY_PURPOSE_NONE;
    Disc()->multiServiceFlag = 0;
    Bytes pmt = PlainPmt(0x5C20);
    ASSERT_EQ(1, PmtProcessor_PmtCallback_MultiPmt(0x1FC8, pmt.data(), (uint32_t)pmt.size(), nullptr, Disc(), 0, 0, 0));
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 20, 0x5C20, 0x02E1));
    R().calls.clear();
    for (auto& eit : eits) FeedSection(0x0027, eit);
    EXPECT_TRUE(Called("epg4 1"));
    EXPECT_TRUE(Called("epg5 20 " + std::to_string(0x02E1) + " " + std::to_string(tsid) + " " + std::to_string(0x5C20)));
    EXPECT_TRUE(Called("epg2 1"));
    EpgServiceInfo* s = GuideEntry(0x02E1, tsid, 0x5C20, 20);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->eventInfoList, nullptr);
    std::vector<std::string> names;
    uint8_t rating = 0;
    LinearListMapState* st = s->eventInfoList->state;
    for (LinearListMapNode* n = st->head->next; n != st->tail; n = n->next) {
        auto* e = (EpgEventInfo*)n->item;
        names.emplace_back(e->event_name_char, e->event_name_length);
        // Zero stands for "none found yet", so the first event with a rating other than zero
        // decides. Events without a rating descriptor have a null pointer here and must be
        // skipped.
        if (e->parentalRatingInfo && !rating) rating = e->parentalRatingInfo->rating;
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "OLIMPIADAS DE PARIS 2024");
    EXPECT_NE(std::find(names.begin(), names.end(), "JORNAL HOJE"), names.end());
    EXPECT_EQ(rating, 1);
}

TEST_F(Guide, ReaderWalksUnderTheDataLockWhileVersionsFlip)
{
    Play(0, 16, 0x0400);
    EventHandler* h = TansyBase_GetEventHandler();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> walks{0};
    // The thread uses the locals by reference and is joined before they go out of scope.
    std::thread reader([&] {
        while (!stop) {
            // Held for the whole walk, from the lookup to the last event. A version change
            // replaces the list, so neither s nor any node may be used after the lock is released.
            EventHandler_AcquireDataLock(h);
            EpgServiceInfo* s = GuideEntry(0x0100, 0x0200, 0x0400, 16);
            if (s && s->eventInfoList) {
                LinearListMapState* st = s->eventInfoList->state;
                for (LinearListMapNode* n = st->head->next; n != st->tail; n = n->next) {
                    auto* e = (EpgEventInfo*)n->item;
                    // The volatile read makes the compiler really load the byte, so a name that
                    // was already freed would show up under a memory checker.
                    volatile char c = e->event_name_length ? e->event_name_char[0] : 0;
                    (void)c;
                }
            }
            EventHandler_ReleaseDataLock(h);
            walks++;
        }
    });
    for (int i = 0; i < 400; i++) {
        // The version field has 5 bits, so the number wraps from 31 to 0. Each section differs in
        // version from the one before, which makes the list be replaced over and over.
        Bytes section = Eit(0x0400, (uint8_t)(i % 32), 0, 0, {Event(0x10 + (i % 3), "E"), Event(0x20, "F")});
        Packets().section(0x0027, section);
        Bytes ts = Packets().take();
        // Goes through the event queue, unlike FeedSection, so the section is processed by
        // Tansy_RunEvent as in normal running.
        ASSERT_EQ(1, TsDataProcessEvent_Add(Sys(), ts.data(), (uint32_t)ts.size(), 0));
        Tansy_RunEvent();
    }
    while (walks < 10) std::this_thread::yield();
    // Reached only after ten walks, so the reader has surely run even if the 400 sections were
    // quick.
    stop = true;
    reader.join();
    EXPECT_GT(CountCalls("epg4 2"), 100u);
}

}  // namespace
