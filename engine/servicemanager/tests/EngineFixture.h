/*
 * Runs the engine inside the test process and turns what it does into text lines and counters a
 * test can compare. SetUp wires the modules, initialises the base with recording callbacks and
 * only then installs the data link; TearDown drops queued events before it takes this apart. Input
 * is built by the section helpers, cut into packets and pushed through the demultiplexer, and the
 * reactions land in the one object R() returns. That object is shared by the whole process, so
 * SetUp replaces it. ScanChannel makes a channel's services known, which tests of a later start
 * build on.
 */
#pragma once
// An engine record with the real demultiplexer, service manager, guide and scan behind a fake
// data link (a table of frequencies that lock); every channel and guide slot call is recorded
// as one line, every scan progress call as a (kind, kHz, found) triple.
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"
#include "epg/EPGManager.h"
#include "event/EventHandler.h"
#include "os/DebugPolicy.h"
#include "os/OSDriver.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"
#include "tsgen/tsgen.h"

namespace enginetest {

using tsgen::Bytes;

// A test fills locking and allLock; the other members are written by the callbacks. A frequency
// goes into tuned whether or not it locks.
struct Recorded {
    std::vector<std::string> calls;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> progress;
    std::vector<uint32_t> tuned;
    std::set<uint32_t> locking;
    int tsStarts = 0, tsStops = 0;
    bool allLock = false;
};

// The callbacks have no captures, so they can't hold a pointer to the fixture and reach the record
// through this function instead.
inline Recorded& R()
{
    static Recorded r;
    return r;
}

inline void Add(const std::string& s) { R().calls.push_back(s); }

// Numbers come out in decimal with single spaces: {0x0111, 0x0112} gives "273 274". Expected lines
// in the tests therefore show PIDs in decimal.
inline std::string Words(std::initializer_list<uint32_t> w)
{
    std::string s;
    for (uint32_t v : w) {
        if (!s.empty()) s += " ";
        s += std::to_string(v);
    }
    return s;
}

// The digit after the prefix tells the slots apart, and the arguments follow in the order the slot
// receives them. A slot with no lambda here stays null from the empty initialiser and leaves no
// line.
inline ChannelInterface RecordingChannel()
{
    ChannelInterface ci = {};
    ci.ChannelStarted = [](uint32_t r, uint32_t ch, uint32_t v, uint32_t a, uint32_t at, uint32_t a2, uint32_t a2t,
                           uint32_t c, uint32_t pcr) { Add("ch0 " + Words({r, ch, v, a, at, a2, a2t, c, pcr})); };
    ci.ChannelStopped = []() { Add("ch1"); };
    ci.StreamChanged = []() { Add("ch2"); };
    ci.StreamPidChanged = [](uint32_t v, uint32_t a, uint32_t at, uint32_t a2, uint32_t a2t, uint32_t c, uint32_t pcr) {
        Add("ch3 " + Words({v, a, at, a2, a2t, c, pcr}));
    };
    ci.AudioStreamCount = [](uint32_t n) { Add("ch5 " + Words({n})); };
    return ci;
}

// The rating and state slots drop their trailing arguments, so calls that differ only in those
// look the same in the record.
inline EpgInterface RecordingEpg()
{
    EpgInterface ei = {};
    ei.TotReceived = [](uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
        Add("epg0 " + Words({y, mo, d, h, mi, s}));
    };
    ei.ParentalRating = [](uint32_t r, uint32_t, uint32_t) { Add("epg2 " + Words({r})); };
    ei.ParentalRatingState = [](uint32_t s, uint32_t v) { Add("epg3 " + Words({s, v})); };
    ei.EpgState = [](uint32_t s, uint32_t) { Add("epg4 " + Words({s})); };
    ei.ServiceListUpdate = [](uint32_t ch, uint32_t n, uint32_t t, uint32_t s) { Add("epg5 " + Words({ch, n, t, s})); };
    return ei;
}

class Engine : public ::testing::Test {
protected:
    // Tests with a case table also call this by hand after TearDown, to give every case a fresh
    // engine. An ASSERT that fails here leaves SetUp at once, before the data link is installed.
    void SetUp() override
    {
        unsetenv("TANSY_LOG_LEVEL");
        android::log_reload_settings();
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
        // Reset before the engine starts, so a call made during initialisation already belongs to
        // the new test and nothing is carried over from the last one.
        R() = Recorded{};
        channel = RecordingChannel();
        epg = RecordingEpg();
        ASSERT_EQ(TansyBase_Initialize(nullptr, &channel, &epg, nullptr), 1);
        DataLink link = {};
        // Lock is decided by frequency alone: 1 if allLock is set or the kHz value is in locking,
        // otherwise 0. The other two arguments are ignored.
        link.SetFrequency = [](uint32_t kHz, uint32_t, uint32_t) {
            R().tuned.push_back(kHz);
            return (R().allLock || R().locking.count(kHz)) ? 1 : 0;
        };
        link.StartGetTsData = []() {
            R().tsStarts++;
            return 1;
        };
        link.StopGetTSData = []() {
            R().tsStops++;
            return 1;
        };
        TansyBase_SetDataLink(&link);
        TansyBase_SetTansyStatus(TANSY_STATUS_DEVICE_INIT);
        DebugPolicy_SwitchOnTrace(1);
        for (int mod : {QE_BASE, QE_PSISI, QE_EPG, QE_SERVICEMANAGER, QE_DYNAMICPMT, QE_DYNAMICNIT, QE_DSMCC})
            DebugPolicy_SwitchOnModuleTrace(mod, 1);
    }
    // Queued events are flushed while the event handler still exists; after the terminate call
    // there would be no engine left to run them. Link and modules are then overwritten with empty
    // ones, so no lambda or module table stays installed between tests.
    void TearDown() override
    {
        EventHandler_Flushing(TansyBase_GetEventHandler());
        TansyBase_Terminate();
        DataLink none = {};
        TansyBase_SetDataLink(&none);
        TansyModules empty = {};
        TansyBase_SetModules(&empty);
    }

    static void Region(uint8_t r) { TansyBase_SetRegion(r); }
    static Mpeg2System* Sys() { return TansyBase_GetMpeg2SystemManager(); }
    static ServiceManager* Sm() { return TansyBase_GetServiceManager(); }
    static EPGManager* Epg() { return TansyBase_GetEpgManager(); }
    static Discovery* Disc() { return TansyBase_GetServiceDiscoveryManager(); }

    // Runs queued events until none is left.
    static void RunAll()
    {
        // The limit of 1000 ends the loop even when an event queues itself again each time it
        // runs, as the carousel restart does while the PMT PID is unknown.
        for (int i = 0; i < 1000 && EventHandler_TheNumberOfEvent(TansyBase_GetEventHandler()) > 0; i++) Tansy_RunEvent();
    }

    // The sections as packets through the demultiplexer, tagged with the current frequency.
    void Feed(uint16_t pid, const Bytes& section);

    static bool Called(const std::string& line)
    {
        for (auto& c : R().calls)
            if (c == line) return true;
        return false;
    }
    // Matches by the start of the line, unlike Called, which wants the whole line. A prefix
    // without its trailing space can match more than one slot value: "epg4 2" would also count
    // "epg4 20".
    static size_t CountCalls(const std::string& prefix)
    {
        size_t n = 0;
        for (auto& c : R().calls)
            if (c.compare(0, prefix.size(), prefix) == 0) n++;
        return n;
    }

    // Channels are 6000 kHz apart, and region 1 sits one channel lower. Channel 20 gives 7 * 6000
    // + 473143 = 515143 in region 0 and 6 * 6000 + 473143 = 509143 in region 1.
    static uint32_t Khz(uint32_t channel, uint8_t region) { return (channel - 13 - region) * 6000 + 473143; }

    ChannelInterface channel;
    EpgInterface epg;
    android::LogCapture log;
};

// A NIT of one transport stream with a network name, a TS information and a partial reception
// descriptor.
inline Bytes Nit(uint16_t onid, uint16_t tsid, const std::string& name, const std::vector<uint16_t>& ids,
                 const std::string& tsName = "", uint8_t keyId = 5, uint8_t version = 0)
{
    // The same ids go into both descriptors, so the two service lists inside one NIT can't
    // disagree. The id count is what the scan later waits for.
    tsgen::TransmissionTypeLayout tt;
    tt.info = 0x0F;
    tt.serviceIds = ids;
    Bytes ts = tsgen::concat({tsgen::tsInformationDescriptor(keyId, tsName, {tt}), tsgen::partialReceptionDescriptor(ids)});
    return tsgen::nit(onid, tsgen::networkNameDescriptor(name), {{tsid, onid, ts}}, version);
}

// A tag below 0 means no stream identifier descriptor at all. Zero can't serve for that, as it is
// a valid component tag.
inline tsgen::EsLayout Es(uint8_t type, uint16_t pid, int tag = -1)
{
    tsgen::EsLayout e;
    e.streamType = type;
    e.pid = pid;
    if (tag >= 0) e.descriptors = tsgen::streamIdentifierDescriptor((uint8_t)tag);
    return e;
}

// A report from a PMT made with the default PCR PID ends in 256, while one from PlainPmt ends in
// 273, its video PID.
inline Bytes Pmt(uint16_t program, const std::vector<tsgen::EsLayout>& streams, uint16_t pcr = 0x0100, uint8_t version = 0)
{
    return tsgen::pmt(program, pcr, {}, streams, version);
}

// The usual one-segment service: H.264 0x0111, ADTS 0x0112, caption 0x0113.
inline Bytes PlainPmt(uint16_t program)
{
    return Pmt(program, {Es(0x1B, 0x0111, 0x81), Es(0x0F, 0x0112, 0x83), Es(0x06, 0x0113, 0x87)}, 0x0111);
}

}  // namespace enginetest

namespace enginetest {

// Scans one channel whose NIT and PMTs (on 0x1FC8, 0x1FC9, ...) are given; the scan ends there.
inline void ScanChannel(uint8_t region, uint8_t ch, const Bytes& nit, const std::vector<Bytes>& pmts,
                        void (*feed)(uint16_t, const Bytes&))
{
    // The same sum as Engine::Khz, which is protected and so out of reach for a free function. The
    // frequency is added to the locking set, and earlier entries stay.
    uint32_t f = (ch - 13u - region) * 6000u + 473143u;
    R().locking.insert(f);
    DiscoveryOptions o = {};
    o.progress = [](uint32_t kind, uint32_t kHz, uint32_t found, uintptr_t) { R().progress.emplace_back(kind, kHz, found); };
    // Equal start and end frequencies make this a scan of a single channel, whatever the step is.
    o.startFrequency = o.endFrequency = f;
    o.step = 6000;
    o.mode = 1;
    TansyBase_SetRegion(region);
    TansyBase_SetTansyStatus(TANSY_STATUS_DEVICE_INIT);
    Discovery_Start_Preprocess();
    ASSERT_EQ(1, TansyBase_TansyStatusCheck(TANSY_STATUS_SCAN_START));
    // An ASSERT in this helper returns only from the helper. The calling test goes on, so callers
    // check the following service start as well.
    ASSERT_EQ(1, Discovery_Start(TansyBase_GetServiceDiscoveryManager(), &o));
    feed(0x0010, nit);
    // The order of pmts sets the PID: the first goes out on 0x1FC8, the second on 0x1FC9. It
    // should match the order of ids in the NIT.
    for (size_t i = 0; i < pmts.size(); i++) feed((uint16_t)(0x1FC8 + i), pmts[i]);
    for (int i = 0; i < 100 && EventHandler_TheNumberOfEvent(TansyBase_GetEventHandler()) > 0; i++) Tansy_RunEvent();
}

// One packetiser for the whole run, so continuity counters go on from one feed to the next.
inline tsgen::Packetiser& Packets()
{
    static tsgen::Packetiser p;
    return p;
}

inline void FeedSection(uint16_t pid, const Bytes& section)
{
    Packets().section(pid, section);
    Bytes ts = Packets().take();
    // Processing happens inside this call and not through the event queue, so callbacks raised
    // directly by a section are recorded when it returns. Work the engine queues still needs
    // Tansy_RunEvent.
    Mpeg2System_ProcessData(TansyBase_GetMpeg2SystemManager(), ts.data(), (uint32_t)ts.size(),
                            TansyBase_GetCurrentFreuqency(), 0);
}

// All events share one fixed start time and differ by id, name and rating. A negative rating
// leaves the parental rating descriptor out, whereas 0 would send one with the value 0.
inline tsgen::EventLayout Event(uint16_t id, const std::string& name, int rating = -1, const std::string& country = "BRA")
{
    tsgen::EventLayout e;
    e.eventId = id;
    e.start = {2024, 7, 26, 14, 0, 0};
    e.descriptors = tsgen::shortEventDescriptor("por", name, "text of " + name);
    if (rating >= 0)
        e.descriptors = tsgen::concat({e.descriptors, tsgen::parentalRatingDescriptor({{country, (uint8_t)rating}})});
    return e;
}

}  // namespace enginetest

// Defined down here because FeedSection is declared after the class.
inline void enginetest::Engine::Feed(uint16_t pid, const Bytes& section) { FeedSection(pid, section); }
