// Service acquisition from PMTs and the band scan through a fake data link.
#include <stdio.h>

#include "EngineFixture.h"

using namespace enginetest;

namespace {

// Feeds PMT sections straight to the section callback and reads back the service the manager
// built, with no band scan involved. Prepared must run before each Take, because the callback
// works on the shared Discovery record.
class Acquisition : public Engine {
protected:
    // A Discovery record set up for PMTs that only build services (purpose 2).
    Discovery* Prepared(uint8_t multi = 0, uint8_t awaited = 0)
    {
        // The reset comes first so that it cannot overwrite the fields set below. Total and
        // awaited counts start equal, as if no PMT had arrived yet.
        Discovery* d = Disc();
        Discovery_ResetManagerMembers(d);
        d->purpose = DISCOVERY_PURPOSE_NONE;
        d->multiServiceFlag = multi;
        d->awaitedServiceCount = d->totalServiceCount = awaited;
        return d;
    }
    serviceInfo* Take(const Bytes& pmt, uint16_t pid = 0x1FC8)
    {
        // The callback gets a local copy, so the caller's section stays untouched. The program
        // number is read from bytes 3 and 4, just after the three-byte section header: 0x04, 0x00
        // gives 0x0400. The lookup key also holds the current channel, so a test that relies on it
        // must set the channel first. The result can be null.
        Bytes s = pmt;
        EXPECT_EQ(1, PmtProcessor_PmtCallback_MultiPmt(pid, s.data(), (uint32_t)s.size(), nullptr, Disc(), 0, 0, 0));
        uint16_t program = (uint16_t)((pmt[3] << 8) | pmt[4]);
        return ServiceManager_GetServiceInfo(Sm(), SERVICE_KEY(program, TansyBase_GetCurrentChannel()));
    }
};

// Expected content of one slot of elementaryServiceArray.
struct Entry {
    uint16_t pid;
    uint32_t type;
    uint8_t tag;
};

// The list of wanted slots may be shorter than eight; slots beyond its end must then be all zero.
// A failed ASSERT here leaves only this helper, so callers that go on to use the pointer must
// check it again.
void ExpectEntries(const serviceInfo* info, const std::vector<Entry>& want)
{
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->numberOfElementary, 8);
    for (size_t i = 0; i < 8; i++) {
        Entry w = i < want.size() ? want[i] : Entry{0, 0, 0};
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(info->elementaryServiceArray[i].PID, w.pid);
        EXPECT_EQ(info->elementaryServiceArray[i].mediaType, w.type);
        EXPECT_EQ(info->elementaryServiceArray[i].component_tag, w.tag);
    }
}

TEST_F(Acquisition, PlacementTable)
{
    ASSERT_EQ(TansyBase_SetFrequency(Khz(20, 0), 6000, 1), 0);  // nothing locks: the channel is still set
    // A null trace means that the log is not checked for that case.
    struct Case {
        const char* name;
        std::vector<tsgen::EsLayout> streams;
        std::vector<Entry> want;
        const char* trace;
    };
    // Slot 0 holds video, slots 1 and 2 audio, slot 3 the caption, and an empty slot keeps its
    // default media type. Audio is ordered by tag: PID 0x101 with tag 0x11 arrives first but ends
    // behind 0x102 with tag 0x10. Such a swap moves PID and tag only, so in the last case slot 1
    // has PID 0x102 with type 6, set by the LATM stream. A surplus video or audio stream is
    // dropped, while a second caption replaces the first.
    std::vector<Case> cases = {
        {"lower tag first", {Es(0x1B, 0x100, 0x81), Es(0x0F, 0x101, 0x11), Es(0x0F, 0x102, 0x10), Es(0x06, 0x103, 0x87)},
         {{0x100, 1, 0x81}, {0x102, 2, 0x10}, {0x101, 2, 0x11}, {0x103, 8, 0x87}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         nullptr},
        {"second video traced", {Es(0x1B, 0x100), Es(0x1B, 0x104), Es(0x0F, 0x101)},
         {{0x100, 1, 0}, {0x101, 2, 0}, {0, 2, 0}, {0, 8, 0}},
         "PmtProcessor PmtCallback MultiPmt / Video PID( 0x104 ) / Error"},
        {"later caption kept", {Es(0x06, 0x103, 0x87), Es(0x06, 0x105, 0x88)},
         {{0, 1, 0}, {0, 2, 0}, {0, 2, 0}, {0x105, 8, 0x88}},
         "PmtProcessor PmtCallback MultiPmt / Caption PID( 0x105 ) / Error, but use this PID"},
        {"dsm-cc stream default", {Es(0x1B, 0x100), Es(0x0D, 0x140)},
         {{0x100, 1, 0}, {0, 2, 0}, {0, 2, 0}, {0, 8, 0}},
         "PmtProcessor PmtCallback MultiPmt / subSection->stream_type( 0xd ) default / Error"},
        {"latm first, adts second", {Es(0x11, 0x101, 0x10), Es(0x0F, 0x102, 0x12)},
         {{0, 1, 0}, {0x101, 6, 0x10}, {0x102, 2, 0x12}, {0, 8, 0}},
         nullptr},
        {"third audio traced", {Es(0x0F, 0x101), Es(0x0F, 0x102), Es(0x11, 0x106)},
         {{0, 1, 0}, {0x101, 2, 0}, {0x102, 2, 0}, {0, 8, 0}},
         "PmtProcessor PmtCallback MultiPmt / LATM Audio PID( 0x106 ) / Error"},
        {"swap keeps types", {Es(0x11, 0x101, 0x12), Es(0x0F, 0x102, 0x10)},
         {{0, 1, 0}, {0x102, 6, 0x10}, {0x101, 2, 0x12}, {0, 8, 0}},
         nullptr},
    };
    // Each case gets its own program number, 0x0400 to 0x0406, so a lookup cannot return the
    // service of an earlier case.
    uint16_t program = 0x0400;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepared();
        // Cleared for each case, so a trace left by an earlier one cannot satisfy the check below.
        log.clear();
        serviceInfo* info = Take(Pmt(program, c.streams, 0x01FF));
        ExpectEntries(info, c.want);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->PCR_PID, 0x01FF);
        EXPECT_EQ(info->pmtPid, 0x1FC8);
        EXPECT_EQ(info->channel, 20u);
        EXPECT_EQ(info->frequency, Khz(20, 0));
        if (c.trace) { EXPECT_TRUE(log.contains(nullptr, c.trace)) << c.trace; }
        program++;
    }
}

TEST_F(Acquisition, RefusedSectionsLeaveFiltersAndAddNothing)
{
    Discovery* d = Prepared();
    Bytes good = PlainPmt(0x0400);
    Bytes badCrc = good;
    // Flipping one bit in the last byte spoils the CRC while the length stays valid, so only the
    // CRC check can refuse this section.
    badCrc.back() ^= 1;
    // The lengths 15 and 1025 lie just outside the accepted range of 16 to 1024, one on each side.
    struct Case {
        Bytes bytes;
        const char* trace;
    } cases[] = {
        {badCrc, "PmtProcessor PmtCallback MultiPmt / CRC Error"},
        {Bytes(good.begin(), good.begin() + 15), "PmtProcessor PmtCallback MultiPmt / (_length < 16) || (1024 < _length) / Error"},
        {Bytes(1025, 0), "PmtProcessor PmtCallback MultiPmt / (_length < 16) || (1024 < _length) / Error"},
    };
    for (auto& c : cases) {
        log.clear();
        EXPECT_EQ(0, PmtProcessor_PmtCallback_MultiPmt(0x1FC8, c.bytes.data(), (uint32_t)c.bytes.size(), nullptr, d, 0,
                                                       0, 0));
        EXPECT_TRUE(log.contains(nullptr, c.trace)) << c.trace;
    }
    // The length of 20 is within range, so the refusal must come from the null pointer.
    EXPECT_EQ(0, PmtProcessor_PmtCallback_MultiPmt(0x1FC8, nullptr, 20, nullptr, d, 0, 0, 0));
    EXPECT_TRUE(log.contains(nullptr, "PmtProcessor PmtCallback MultiPmt / _buf is NULL / Error"));
    // Nothing empties the list between the attempts, so this one check covers all four refusals.
    EXPECT_EQ(LinearListMap_GetSize(Sm()->serviceList), 0u);
}

TEST_F(Acquisition, RealOneSegPmt)
{
    std::string path = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/sections/test-170.tstables.bin";
    FILE* in = fopen(path.c_str(), "rb");
    // The capture is optional test data: without it the test is skipped, not failed.
    if (!in) GTEST_SKIP() << "real sections not found: " << path;
    Bytes all;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(in);
    TansyBase_SetRegion(1);
    int pmts = 0;
    // Walks sections stored back to back. The 12-bit length is the low four bits of byte 1
    // followed by byte 2, and excludes the three header bytes: 02 B0 1D gives 3 + 29 = 32 bytes.
    // The loop condition keeps both length bytes inside the buffer.
    for (size_t pos = 0; pos + 3 <= all.size();) {
        size_t size = 3 + ((((size_t)all[pos + 1] & 0x0F) << 8) | all[pos + 2]);
        // Stops at a truncated section before the copy below could run past the end of the data.
        ASSERT_LE(pos + size, all.size());
        // Table id 0x02 marks a PMT; sections of other tables are stepped over.
        if (all[pos] == 0x02) {
            Prepared();
            Bytes s(all.begin() + (long)pos, all.begin() + (long)(pos + size));
            EXPECT_EQ(1, PmtProcessor_PmtCallback_MultiPmt(0x1FC8, s.data(), (uint32_t)s.size(), nullptr, Disc(), 0, 0, 0));
            pmts++;
        }
        pos += size;
    }
    ASSERT_EQ(pmts, 2);
    const serviceInfo* oneSeg = nullptr;
    LinearListMapState* st = Sm()->serviceList->state;
    // Head and tail are end markers without a service, so the walk starts after the one and stops
    // before the other.
    for (LinearListMapNode* node = st->head->next; node != st->tail; node = node->next) {
        auto* info = (const serviceInfo*)node->item;
        // The service is recognised by its video PID in slot 0. If none matches, the pointer stays
        // null and the assertion below ends the test.
        if (info->elementaryServiceArray[0].PID == 0x211) oneSeg = info;
    }
    ASSERT_NE(oneSeg, nullptr);
    EXPECT_EQ(oneSeg->PCR_PID, 0x200);
    EXPECT_EQ(oneSeg->elementaryServiceArray[0].mediaType, 1u);
    EXPECT_EQ(oneSeg->elementaryServiceArray[1].PID, 0x212);
    EXPECT_EQ(oneSeg->elementaryServiceArray[1].mediaType, 6u);
    EXPECT_EQ(oneSeg->elementaryServiceArray[1].stream_type, 0x11u);
    // With a single audio stream slot 2 stays empty, and the caption does not move up from slot 3.
    EXPECT_EQ(oneSeg->elementaryServiceArray[2].PID, 0);
    EXPECT_EQ(oneSeg->elementaryServiceArray[3].PID, 0x119);
    EXPECT_EQ(oneSeg->elementaryServiceArray[3].component_tag, 0x87);
}

// A fake band: the channel plan's frequencies that lock.
class Scan : public Engine {
protected:
    // Options for a full sweep in 6000 kHz steps, with a later end for region 1. The progress
    // callback captures nothing, so it can serve as a plain function pointer; it stores each
    // report as kind, frequency and found flag in the shared record.
    DiscoveryOptions Sweep(uint8_t region)
    {
        DiscoveryOptions o = {};
        o.progress = [](uint32_t kind, uint32_t f, uint32_t found, uintptr_t) { R().progress.emplace_back(kind, f, found); };
        o.startFrequency = 473143;
        o.endFrequency = region == 0 ? 767143 : 803143;
        o.step = 6000;
        o.mode = 1;
        return o;
    }
    int Start(const DiscoveryOptions& o)
    {
        // The preprocess step must put the status at SCAN_START before Discovery_Start is called.
        // A result of -1 means that this failed, which keeps it apart from the 0 of a refused
        // start. RunAll then works through the queued events, so on return the sweep has either
        // ended or is waiting on a locked frequency.
        Discovery_Start_Preprocess();
        if (!TansyBase_TansyStatusCheck(TANSY_STATUS_SCAN_START)) return -1;
        int ok = Discovery_Start(Disc(), (void*)&o);
        RunAll();
        return ok;
    }
    std::vector<uint32_t> Tried() const
    {
        std::vector<uint32_t> f;
        // Kind 1 reports a finished frequency; the closing report has kind 0 and is left out.
        for (auto& p : R().progress)
            if (std::get<0>(p) == 1) f.push_back(std::get<1>(p));
        return f;
    }
    // The tables of one frequency with `ids` one-segment services on 0x1FC8, 0x1FC9, ...
    void Broadcast(const std::vector<uint16_t>& ids, size_t pmtCount, uint16_t onid = 0x7FE1)
    {
        // The NIT goes first because it announces the services whose PMTs are then awaited. A
        // pmtCount below the number of ids leaves the frequency incomplete.
        Feed(0x0010, Nit(onid, 0x7FE1, "NET", ids));
        for (size_t i = 0; i < pmtCount && i < ids.size(); i++) Feed((uint16_t)(0x1FC8 + i), PlainPmt(ids[i]));
    }
};

TEST_F(Scan, NoSignalSweepsWholePlanPerRegion)
{
    for (uint8_t region : {0, 1}) {
        SCOPED_TRACE(region);
        // The second region needs empty progress and a status from which a scan may start again.
        R().progress.clear();
        Region(region);
        TansyBase_SetTansyStatus(TANSY_STATUS_DEVICE_INIT);
        ASSERT_EQ(1, Start(Sweep(region)));
        // Both ends count: (767143 - 473143) / 6000 + 1 = 50 channels, and (803143 - 473143) /
        // 6000 + 1 = 56. The closing report adds one more entry.
        size_t count = region == 0 ? 50 : 56;
        ASSERT_EQ(R().progress.size(), count + 1);
        for (size_t i = 0; i < count; i++)
            EXPECT_EQ(R().progress[i], std::make_tuple(1u, 473143u + 6000u * (uint32_t)i, 0u));
        EXPECT_EQ(R().progress.back(), std::make_tuple(0u, 0u, 0u));
        EXPECT_EQ(TansyBase_GetTansyStatus(), (uint32_t)TANSY_STATUS_SCAN_DONE);
    }
}

TEST_F(Scan, SelectorsAndListCounts)
{
    // 東京: the sub-region's channels in broadcast order, then the sentinel ends it.
    DiscoveryOptions o = Sweep(0);
    // Selectors are one above the row index of the sub-region table: 578 picks row 577.
    o.listSelector = 578;
    ASSERT_EQ(1, Start(o));
    std::vector<uint32_t> want;
    // Channel 13 lies at 473143, so channel 27 gives 14 * 6000 + 473143 = 557143.
    for (uint32_t c : {27, 26, 25, 22, 21, 24, 23, 20, 28}) want.push_back((c - 13) * 6000 + 473143);
    EXPECT_EQ(Tried(), want);
    EXPECT_EQ(want[0], 557143u);
    // Nine channels fill entries 0 to 8; the sentinel in entry 9 lies 8000 above the last of them.
    EXPECT_EQ(Disc()->options.frequencyList[9].frequency, (28u - 13) * 6000 + 473143 + 8000);
    EXPECT_EQ(R().progress.back(), std::make_tuple(0u, 0u, 0u));

    // A selector is refused in region 1. In region 0, 2131 is one past the last selector, 2130,
    // and 65535, which stands for the caller's own list, needs a count from 1 to 63.
    struct Refused {
        uint8_t region;
        uint32_t selector;
        uint32_t count;
    } refused[] = {{1, 1, 0}, {0, 2131, 0}, {0, 65535, 0}, {0, 65535, 64}, {0, 65535, 255}};
    for (auto& r : refused) {
        SCOPED_TRACE(std::to_string(r.selector) + "/" + std::to_string(r.count));
        Region(r.region);
        DiscoveryOptions x = Sweep(r.region);
        x.listSelector = r.selector;
        x.listCount = (uint8_t)r.count;
        // Every entry is filled with a valid frequency, so the list content cannot be the reason
        // for a refusal.
        for (auto& e : x.frequencyList) e = {6000, 473143};
        EXPECT_EQ(0, Discovery_Start(Disc(), &x));
    }

    // The caller's list: 63 entries and the sentinel after them.
    Region(0);
    R().progress.clear();
    DiscoveryOptions l = Sweep(0);
    l.listSelector = 65535;
    l.listCount = 3;
    l.frequencyList[0] = {6000, 491143};
    l.frequencyList[1] = {6000, 479143};
    l.frequencyList[2] = {6000, 503143};
    TansyBase_SetTansyStatus(TANSY_STATUS_DEVICE_INIT);
    ASSERT_EQ(1, Start(l));
    // The list is tried in the order given, not sorted by frequency.
    EXPECT_EQ(Tried(), (std::vector<uint32_t>{491143, 479143, 503143}));
}

TEST_F(Scan, ThreeServicesCompleteOnce)
{
    // Channel 13 does not lock and is reported at once. Channel 14 locks, so the sweep waits there
    // and has no report for it yet.
    R().locking = {Khz(14, 0)};
    ASSERT_EQ(1, Start(Sweep(0)));
    ASSERT_EQ(Tried().size(), 1u);  // waiting on channel 14
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 1u);  // the NIT
    // Three services are announced but two PMTs sent, which leaves one awaited.
    Broadcast({0x0400, 0x0408, 0x0410}, 2);
    EXPECT_EQ(Disc()->awaitedServiceCount, 1);
    EXPECT_EQ(Disc()->multiServiceFlag, 1);
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 6u);  // the PMT filters not yet served
    Feed(0x1FCA, PlainPmt(0x0410));
    // The third PMT completes the frequency, and the filters are gone before any queued event has
    // run.
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 0u);
    Feed(0x1FCA, PlainPmt(0x0410));  // a repetition finds no filter
    RunAll();
    auto progress = R().progress;
    ASSERT_EQ(progress.size(), 50u + 1);
    EXPECT_EQ(progress[1], std::make_tuple(1u, Khz(14, 0), 1u));
    // The third field is a flag per frequency, not a count: it is 1 here although three services
    // were found.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](auto& p) { return std::get<2>(p) == 1; }), 1);
    EXPECT_EQ(LinearListMap_GetSize(Sm()->serviceList), 3u);
    // The guide's made-up services: the network name with 0x0E and the place in Japan.
    LinearListMap* guide = EPGManager_FindServiceList(Epg(), 0x7FE1, 0x7FE1);
    ASSERT_NE(guide, nullptr);
    ASSERT_EQ(LinearListMap_GetSize(guide), 3u);
    auto* third = (EpgServiceInfo*)LinearListMap_Find(guide, SERVICE_KEY(0x0410, 14));
    ASSERT_NE(third, nullptr);
    // The literal is split because a hex escape takes in every hex digit that follows; unsplit,
    // the 3 would become part of the escape. The 3 is the place of 0x0410 in the NIT.
    EXPECT_EQ(std::string(third->serviceName, third->serviceNameLength), std::string("NET\x0E" "3"));
    EXPECT_EQ(third->frequency, Khz(14, 0));
    auto* info = ServiceManager_GetServiceInfo(Sm(), SERVICE_KEY(0x0410, 14));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->multiServiceFlag, 1);
    EXPECT_EQ(info->oneSegCount, 3);
}

TEST_F(Scan, HandleSlotsOfTheLastFrequency)
{
    // Slots are cleared with the per-frequency state: look while the third PMT completes.
    R().locking = {Khz(13, 0)};
    DiscoveryOptions o = Sweep(0);
    // The sweep is limited to one channel, and the third announced PMT is held back. The frequency
    // therefore stays open and its slots can still be read.
    o.endFrequency = Khz(13, 0);
    ASSERT_EQ(1, Start(o));
    Feed(0x0010, Nit(1, 2, "N", {0x0400, 0x0408, 0x0410}));
    Feed(0x1FC8, PlainPmt(0x0400));
    Feed(0x1FC9, PlainPmt(0x0408));
    // Slots fill from index 1 in the order of the PMTs; slot 0 stays zero.
    EXPECT_EQ(Disc()->serviceHandles[1], SERVICE_KEY(0x0400, 13));
    EXPECT_EQ(Disc()->serviceHandles[2], SERVICE_KEY(0x0408, 13));
    EXPECT_EQ(Disc()->serviceHandles[0], 0u);
}

TEST_F(Scan, TimeOutKeepsPartialServicesOnlyInBrazil)
{
    for (uint8_t region : {0, 1}) {
        SCOPED_TRACE(region);
        // Rebuilding the fixture by hand gives the second region empty lists and a fresh record.
        // Region and locking must be set after it.
        TearDown();
        SetUp();
        Region(region);
        R().locking = {473143};
        DiscoveryOptions o = Sweep(region);
        o.endFrequency = 479143;
        ASSERT_EQ(1, Start(o));
        Broadcast({0x0400, 0x0408}, 1);
        // The first service is stored before the time-out in both regions, so the difference
        // checked below comes from the time-out handling.
        ASSERT_EQ(LinearListMap_GetSize(Sm()->serviceList), 1u);
        // Stands in for the alarm: the event ends the wait although one PMT is still awaited.
        ASSERT_EQ(1, ServiceDiscoveryForceNextFrequencyEvent_Add());
        RunAll();
        EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 0u);
        ASSERT_GE(R().progress.size(), 1u);
        EXPECT_EQ(R().progress[0], std::make_tuple(1u, 473143u, region == 1 ? 1u : 0u));
        EXPECT_EQ(LinearListMap_GetSize(Sm()->serviceList), region == 1 ? 1u : 0u);
        LinearListMap* guide = EPGManager_FindServiceList(Epg(), 0x7FE1, 0x7FE1);
        // The guide may have no list for this network at all, which counts as zero services.
        EXPECT_EQ(guide ? LinearListMap_GetSize(guide) : 0u, region == 1 ? 1u : 0u);
        EXPECT_EQ(R().progress.back(), std::make_tuple(0u, 0u, 0u));
    }
    // Without the NIT the frequency is empty in both regions.
    R().progress.clear();
    DiscoveryOptions o = Sweep(1);
    o.endFrequency = 473143;
    TansyBase_SetTansyStatus(TANSY_STATUS_DEVICE_INIT);
    ASSERT_EQ(1, Start(o));
    // Called directly instead of through the event queue, so the report is there without a RunAll.
    // No table was fed, hence the found flag of 0.
    Discovery_ForceNextFrequency(Disc());
    EXPECT_EQ(R().progress[0], std::make_tuple(1u, 473143u, 0u));
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 0u);
}

TEST_F(Scan, ForcedStopReportsOnceAndTunesNothingMore)
{
    R().allLock = true;
    ASSERT_EQ(1, Start(Sweep(0)));
    // Taken while the sweep waits on the first frequency; the count must not grow after the stop.
    size_t tunes = R().tuned.size();
    // The status has to change before the stop event is queued. The alarm queued behind it must
    // then neither tune again nor add a second closing report.
    Discovery_ForceStop_Preprocess();
    ASSERT_EQ(1, TansyBase_TansyStatusCheck(TANSY_STATUS_SCAN_FORCE_STOP));
    ASSERT_EQ(1, ServiceDiscoveryStopEvent_Add());
    ASSERT_EQ(1, ServiceDiscoveryForceNextFrequencyEvent_Add());  // a late alarm
    RunAll();
    EXPECT_EQ(R().progress.front(), std::make_tuple(1u, 473143u, 0u));
    EXPECT_EQ(R().progress.back(), std::make_tuple(0u, 0u, 0u));
    EXPECT_EQ(std::count(R().progress.begin(), R().progress.end(), std::make_tuple(0u, 0u, 0u)), 1);
    EXPECT_EQ(R().tuned.size(), tunes);
    EXPECT_EQ(TansyBase_GetTansyStatus(), (uint32_t)TANSY_STATUS_SCAN_FORCE_STOP);
}

TEST_F(Scan, ModeOneDropsWhatWasFoundBefore)
{
    R().locking = {473143};
    DiscoveryOptions o = Sweep(0);
    o.endFrequency = 473143;
    ASSERT_EQ(1, Start(o));
    Broadcast({0x0400}, 1);
    RunAll();
    ASSERT_EQ(LinearListMap_GetSize(Sm()->serviceList), 1u);
    // Nothing locks in the second sweep, so no service can be added again and empty lists show
    // that the start dropped the old ones.
    R().locking.clear();
    TansyBase_SetTansyStatus(TANSY_STATUS_SCAN_DONE);
    ASSERT_EQ(1, Start(o));
    EXPECT_EQ(LinearListMap_GetSize(Sm()->serviceList), 0u);
    EXPECT_EQ(LinearListMap_GetSize(Epg()->epgNetworkList), 0u);
}

TEST_F(Scan, JapanTablesAsGiven)
{
    // Each pair holds the first and last sub-region row of a prefecture, both inclusive: the first
    // prefecture owns rows 0 to 156. The loop below checks that the ranges join without gap or
    // overlap.
    EXPECT_EQ(frequencyMainRegion_Index[0][0], 0u);
    EXPECT_EQ(frequencyMainRegion_Index[0][1], 156u);
    EXPECT_EQ(frequencyMainRegion_Index[12][0], 577u);
    EXPECT_EQ(frequencyMainRegion_Index[28][0], 1096u);
    EXPECT_EQ(frequencyMainRegion_Index[46][1], 2129u);
    for (uint32_t i = 1; i < DISCOVERY_PREFECTURE_COUNT; i++)
        EXPECT_EQ(frequencyMainRegion_Index[i][0], frequencyMainRegion_Index[i - 1][1] + 1);
    EXPECT_EQ(std::u16string(frequencyMainRegion_JapanRegion[13], 3), u"神奈川");
    EXPECT_EQ(std::u16string(frequencySubRegion_JapanRegion[577]), u"東京");
    // A row starts with its channel count, followed by the channels in order and zeros up to ten
    // values: 7, then seven channels, then two zeros.
    const uint32_t sapporo[10] = {7, 15, 13, 19, 21, 23, 25, 14, 0, 0};
    const uint32_t nara[10] = {2, 31, 29, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(sapporo, sapporo + 10, frequencyNumber_JapanRegion[0]));
    EXPECT_TRUE(std::equal(nara, nara + 10, frequencyNumber_JapanRegion[1096]));
    for (uint32_t k = 0; k < DISCOVERY_SUBREGION_COUNT; k++) {
        const uint32_t* row = frequencyNumber_JapanRegion[k];
        // The count must be between 1 and 9, since a row has room for nine channels after it.
        ASSERT_GE(row[0], 1u);
        ASSERT_LE(row[0], 9u);
        for (uint32_t j = 1; j <= 9; j++) {
            // Used places must hold a channel from 13 to 62, and the places after them must be
            // zero.
            if (j <= row[0]) {
                EXPECT_GE(row[j], 13u);
                EXPECT_LE(row[j], 62u);
            } else {
                EXPECT_EQ(row[j], 0u);
            }
        }
    }
}

}  // namespace
