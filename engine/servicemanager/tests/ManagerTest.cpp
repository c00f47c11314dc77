// The service manager and the dynamic PMT and NIT monitors.
#include <string.h>

#include "EngineFixture.h"
#include "dsmcc/DSMCCManager.h"
#include "mediadata/AudioControl.h"
#include "mediadata/VideoControl.h"

using namespace enginetest;

namespace {

// Services are made known by a scan, so that a start can take the stored path; tests of the manual
// path start services that no scan has seen.
class Manager : public Engine {
protected:
    // Scans channel ch with the services' PMTs; the NIT lists them all.
    void Known(uint8_t region, uint8_t ch, const std::vector<Bytes>& pmts, uint16_t onid = 0x0100)
    {
        std::vector<uint16_t> ids;
        // Bytes 3 and 4 of a PMT hold its program_number, high byte first: 04 and 08 give 0x0408.
        // Reading the ids from the PMTs keeps the NIT in step with them.
        for (auto& p : pmts) ids.push_back((uint16_t)((p[3] << 8) | p[4]));
        ScanChannel(region, ch, Nit(onid, 0x0200, "NET", ids), pmts, FeedSection);
        R().calls.clear();
        // The scan tunes too, so its entry is removed; otherwise a test couldn't tell how often
        // the start tuned.
        R().tuned.clear();
    }
    ServicePlayer* Player() { return ServiceManager_GetCurrentPlayer(Sm()); }
    // 2 stands for ADTS (stream type 0x0F) and 6 for LATM (0x11). It may be called only while a
    // player with audio exists, as neither pointer is checked.
    static uint32_t AudioType() { return ServiceManager_GetCurrentPlayer(TansyBase_GetServiceManager())->avManager.audio->type; }
};

TEST_F(Manager, KnownStartTunesReportsAndStops)
{
    struct Case {
        uint8_t region, ch;
        std::vector<tsgen::EsLayout> streams;
        // The first number is 0 with video and audio, 1 with audio only, 2 with video only and 3
        // with neither. Channel, video, both audios with their types, caption and PCR follow. A
        // missing stream has PID 0, and a missing audio still shows type 2.
        std::string report;
        // Set only for the case where caption and audio share PID 0x112. The start still succeeds,
        // but the caption is reported as 0.
        const char* trace;
    } cases[] = {
        {0, 13, {Es(0x1B, 0x111), Es(0x0F, 0x112), Es(0x0F, 0x114), Es(0x06, 0x113)}, "ch0 0 13 273 274 2 276 2 275 256",
         nullptr},
        {1, 14, {Es(0x1B, 0x111), Es(0x11, 0x112), Es(0x06, 0x113)}, "ch0 0 14 273 274 6 0 2 275 256", nullptr},
        {0, 62, {Es(0x0F, 0x112)}, "ch0 1 62 0 274 2 0 2 0 256", nullptr},
        {0, 30, {Es(0x1B, 0x111)}, "ch0 2 30 273 0 2 0 2 0 256", nullptr},
        {0, 31, {Es(0x06, 0x113)}, "ch0 3 31 0 0 2 0 2 275 256", nullptr},
        {0, 32, {Es(0x1B, 0x111), Es(0x0F, 0x112), Es(0x06, 0x112)}, "ch0 0 32 273 274 2 0 2 0 256",
         "ServiceManager ServiceStart / caption's pid( 0x112 ) is equal to audio( 0x112 ) or video's pid( 0x111 ) / Error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.report);
        TearDown();
        SetUp();
        Known(c.region, c.ch, {Pmt(0x0400, c.streams, 0x0100)});
        ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), c.ch, 0x0400, 0x0100));
        // Exactly one tune: a known service is started straight from its stored data, without a
        // scan.
        EXPECT_EQ(R().tuned, (std::vector<uint32_t>{Khz(c.ch, c.region)}));
        EXPECT_EQ(R().calls, (std::vector<std::string>{c.report}));
        if (c.trace) { EXPECT_TRUE(log.contains(nullptr, c.trace)); }
        ServicePlayer* p = Player();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->serviceID, 0x0400u);
        EXPECT_EQ(p->originalNetworkId, 0x0100u);
        EXPECT_EQ(p->pmtPid, 0x1FC8);
        // A key other than 0 means the PMT is still being filtered during playback, which is how
        // later changes are noticed.
        EXPECT_NE(p->pmtFilterKey, 0);
        // The stop leaves no filter; one left behind by another module is traced and removed.
        Mpeg2System_AddPid(Sys(), 0x0900, MPEG2_KIND_SECTION, nullptr,
                           [](uint16_t, uint8_t*, uint32_t, void*, void*, uint32_t, uint32_t, uint32_t) { return 0; },
                           nullptr, nullptr);
        log.clear();
        ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));
        // Count 1 is the filter added just above. The service's own filters must be gone before
        // the count is taken, or the number would be higher.
        EXPECT_TRUE(log.contains(nullptr, "ServiceManager ServiceStop / PID is remained, Count 1 / Error"));
        EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 0u);
        EXPECT_EQ(R().calls.back(), "ch1");
        EXPECT_EQ(Player(), nullptr);
        // A second stop finds no player and returns 0 without harm to the state.
        EXPECT_EQ(0, ServiceManager_ServiceStop(Sm()));
    }
}

TEST_F(Manager, StartFailures)
{
    Known(0, 20, {PlainPmt(0x0400)});
    // Channel 20 stays known from the scan but no longer locks, so the first start fails on the
    // stored path and the second, on channel 21, on the manual one.
    R().locking.clear();
    EXPECT_EQ(0, ServiceManager_ServiceStart(Sm(), 20, 0x0400, 0));
    EXPECT_EQ(0, ServiceManager_ServiceStart(Sm(), 21, 0x0400, 0));  // unknown: the manual scan tunes too
    // Both paths report a failed tune the same way: result 4, the channel, and zeros for the rest,
    // including the audio types.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"ch0 4 20 0 0 0 0 0 0 0", "ch0 4 21 0 0 0 0 0 0 0"}));
    EXPECT_TRUE(log.contains(nullptr, "ServiceManager ServiceStart / Manual Scan TansyBase SetFrequency is Fail / Error"));
}

TEST_F(Manager, AudioSwitchRefusalsInOrder)
{
    Known(0, 20,
          {Pmt(0x0400, {Es(0x1B, 0x111), Es(0x0F, 0x112, 0x11), Es(0x0F, 0x114, 0x10)}),
           Pmt(0x0408, {Es(0x1B, 0x121), Es(0x11, 0x122, 0x10), Es(0x0F, 0x124, 0x12)})});
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 20, 0x0400, 0));
    ServicePlayer* p = Player();
    EXPECT_EQ(p->audioCount, 2);
    // The PMT lists 0x112 first, but its tag is 0x11 and that of 0x114 is 0x10, so 0x114 becomes
    // index 0.
    EXPECT_EQ(p->firstAudioPid, 0x114);  // the lower component tag
    EXPECT_EQ(p->currentAudioPid, 0x114);
    // The steps share one player, so each begins with the PID the previous one left playing; they
    // can't be reordered. Index 1 in region 1 would be valid elsewhere, which shows that the
    // region is checked before the index.
    struct Step {
        uint8_t region, index;
        int result;
        const char* trace;
        uint16_t playing;
    } steps[] = {
        {1, 1, 0, "ServiceManager ChangeAudioLanguage / This API does not support in Brazil / Error", 0x114},
        {0, 2, 0, "ServiceManager ChangeAudioLanguage / _auidoIndex( 2 ) is wrong / Error", 0x114},
        {0, 0, 0, "ServiceManager ChangeAudioLanguage / _auidoIndex( 0 ) is wrong, first audio pid is already playing / Error", 0x114},
        {0, 1, 1, nullptr, 0x112},
        {0, 1, 0, "ServiceManager ChangeAudioLanguage / _auidoIndex( 1 ) is wrong, second audio pid is already playing / Error", 0x112},
        {0, 0, 1, nullptr, 0x114},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.index) + " " + (s.trace ? s.trace : ""));
        Region(s.region);
        log.clear();
        EXPECT_EQ(s.result, ServiceManager_ChangeAudioLanguage(Sm(), s.index));
        if (s.trace) { EXPECT_TRUE(log.contains(nullptr, s.trace)); }
        EXPECT_EQ(p->currentAudioPid, s.playing);
        ASSERT_NE(p->avManager.audio, nullptr);
        // The player's own PID and that of the running audio are separate values, and both must
        // follow a switch and stay put on a refusal.
        EXPECT_EQ(p->avManager.audio->pid, s.playing);
        EXPECT_EQ(AudioType(), 2u);
    }
    // LATM first, ADTS second: each keeps its own framing when switched to.
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 20, 0x0408, 0));
    // Fetched again because the stop ended the previous player; the old pointer must not be used.
    p = Player();
    EXPECT_EQ(AudioType(), 6u);
    ASSERT_EQ(1, ServiceManager_ChangeAudioLanguage(Sm(), 1));
    EXPECT_EQ(AudioType(), 2u);
    ASSERT_EQ(1, ServiceManager_ChangeAudioLanguage(Sm(), 0));
    EXPECT_EQ(AudioType(), 6u);
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));
    log.clear();
    EXPECT_EQ(0, ServiceManager_ChangeAudioLanguage(Sm(), 0));
    EXPECT_TRUE(log.contains(nullptr, "ServiceManager ChangeAudioLanguage / Current player Not Find / Error"));
}

TEST_F(Manager, CaptionsFollowStartAndStop)
{
    Known(0, 20, {PlainPmt(0x0400)});
    EXPECT_EQ(0, ServiceManager_StartCaption(Sm(), 0));
    EXPECT_TRUE(log.contains(nullptr, "[QE_SERVICEMANAGER] ServiceManager StartCaption / Current player Not Find / Error"));
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 20, 0x0400, 0));
    // Only 0 and 1 are languages; 2 is refused and must not add a filter, so the count is taken
    // after it.
    EXPECT_EQ(0, ServiceManager_StartCaption(Sm(), 2));
    uint16_t before = Mpeg2System_GetFilterCount(Sys());
    ASSERT_EQ(1, ServiceManager_StartCaption(Sm(), 1));
    EXPECT_EQ(Player()->captionManager.selectedLanguage, 1);
    EXPECT_EQ(Player()->captionManager.isRegistered, 1);
    // Captions use exactly one filter. Comparing with the count from before keeps the check
    // independent of how many filters the player has.
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), before + 1);
    ASSERT_EQ(1, ServiceManager_StopCaption(Sm()));
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), before);
    EXPECT_EQ(Player()->captionManager.captionStatus, 0);
}

TEST_F(Manager, CarouselStartRestartStop)
{
    Known(0, 20, {PlainPmt(0x0400)});
    std::string dir = ::testing::TempDir() + "/i24-carousel";
    // One character over the limit of 255.
    std::string tooLong(256, 'd');
    EXPECT_EQ(0, ServiceManager_StartDsmcc(Sm(), dir.c_str(), (uint32_t)dir.size()));
    EXPECT_TRUE(log.contains(nullptr, "[QE_DSMCC] ServiceManager StartDsmcc / Current player Do Not Find / Error"));
    EXPECT_EQ(0, ServiceManager_StartDsmcc(Sm(), nullptr, 4));
    // A manual start keeps pmtPid 0 until the PMT is found: the start re-queues itself.
    R().locking.insert(Khz(30, 0));
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 30, 0x0500, 0));
    // The length is checked before the missing PMT PID. In the other order this call would queue a
    // restart and return 1.
    EXPECT_EQ(0, ServiceManager_StartDsmcc(Sm(), tooLong.c_str(), 256));
    EXPECT_TRUE(log.contains(nullptr, "parameter _baseDirectoryLength is over MAX_FILE_NAME_COUNT( 255 ) Error !!!!!"));
    // The result 1 means accepted, not running: with pmtPid 0 the call leaves one event in the
    // queue and the carousel is not started yet.
    ASSERT_EQ(1, ServiceManager_StartDsmcc(Sm(), dir.c_str(), (uint32_t)dir.size()));
    EXPECT_TRUE(log.contains(nullptr, "[QE_DSMCC] ServiceManager StartDsmcc / player->pmtPid is 0 / Error"));
    EXPECT_EQ(EventHandler_TheNumberOfEvent(TansyBase_GetEventHandler()), 1);
    Tansy_RunEvent();
    EXPECT_TRUE(log.contains(nullptr, "[QE_DSMCC] ServiceManager ReStartDsmcc / player->pmtPid is 0 / Error"));
    // Running the event used it up and queued one new one, so the count stays at 1. Emptying the
    // queue here would never end, which is why events are run one by one.
    EXPECT_EQ(EventHandler_TheNumberOfEvent(TansyBase_GetEventHandler()), 1);
    // The PMT is found: the next restart starts the carousel.
    Player()->pmtPid = 0x1FC8;
    // The queued restart remembers the request, so no second StartDsmcc is needed once the PID is
    // set.
    Tansy_RunEvent();
    EXPECT_EQ(Player()->dsmccStarted, 1);
    EXPECT_EQ(Player()->dsmccManager->pmtPid, 0x1FC8);
    EXPECT_EQ(0, ServiceManager_StartDsmcc(Sm(), dir.c_str(), (uint32_t)dir.size()));
    EXPECT_TRUE(log.contains(nullptr, "[QE_DSMCC] ServiceManager StartDsmcc / Dsmcc has already been started / Error"));
    ASSERT_EQ(1, ServiceManager_StopDsmcc(Sm()));
    // The stop gives up the carousel's record and clears the pointer, which is why the next stop
    // returns 0.
    EXPECT_EQ(Player()->dsmccManager, nullptr);
    EXPECT_EQ(0, ServiceManager_StopDsmcc(Sm()));
    // Stopping the service while the carousel runs frees its record with the player (leak
    // checkers see the rest).
    ASSERT_EQ(1, ServiceManager_StartDsmcc(Sm(), dir.c_str(), (uint32_t)dir.size()));
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), 0u);
}

// Each test starts with service 0x0400 playing on channel 20 in region 0, and then feeds changed
// tables to the filters that playback left running.
class Monitors : public Manager {
protected:
    void SetUp() override
    {
        Manager::SetUp();
        Known(0, 20, {PlainPmt(0x0400)});
        ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 20, 0x0400, 0x0100));
        R().calls.clear();
    }
    // Hides the free function of the same name, hence the qualified call inside. Every PMT sent
    // this way has version 0, so the monitor has to notice changes by content and not by version.
    // The default PCR is that of PlainPmt, so it doesn't count as a change.
    void Pmt(const std::vector<tsgen::EsLayout>& streams, uint16_t program = 0x0400, uint16_t pcr = 0x0111)
    {
        FeedSection(0x1FC8, enginetest::Pmt(program, streams, pcr));
    }
};

TEST_F(Monitors, PmtChanges)
{
    // The PMT that started the service: only Japan's first audio-count report.
    FeedSection(0x1FC8, PlainPmt(0x0400));
    FeedSection(0x1FC8, PlainPmt(0x0400));
    // Two identical sections give one line: the audio count is reported the first time and then
    // only when it changes.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"ch5 1"}));
    // A new caption PID while captions are on: the filter moves, no AV restart.
    ASSERT_EQ(1, ServiceManager_StartCaption(Sm(), 0));
    R().calls.clear();
    uint16_t filters = Mpeg2System_GetFilterCount(Sys());
    Pmt({Es(0x1B, 0x0111, 0x81), Es(0x0F, 0x0112, 0x83), Es(0x06, 0x0115, 0x87)});
    EXPECT_TRUE(R().calls.empty());
    EXPECT_EQ(Player()->captionManager.PID, 0x0115);
    EXPECT_EQ(Player()->captionManager.isRegistered, 1);
    // The old caption filter is removed as the new one is added. A higher number would mean that
    // the filter for 0x0113 was left behind.
    EXPECT_EQ(Mpeg2System_GetFilterCount(Sys()), filters);
    auto* info = ServiceManager_GetServiceInfo(Sm(), SERVICE_KEY(0x0400, 20));
    // The stored service is updated along with the player, so a later start uses the new PID.
    // Entry 3 holds the caption and entry 1 the first audio.
    EXPECT_EQ(info->elementaryServiceArray[3].PID, 0x0115);
    // ADTS to LATM: the streams restart, marked discontinuous.
    g_bAudioForceDiscontinuity = g_bVideoForceDiscontinuity = 0;
    Pmt({Es(0x1B, 0x0111), Es(0x11, 0x0116), Es(0x06, 0x0115)});
    // 278 is the new audio PID 0x0116 with type 6 for LATM, and 277 is the caption on 0x0115. The
    // second audio is empty.
    EXPECT_EQ(R().calls, (std::vector<std::string>{"ch3 273 278 6 0 2 277 273"}));
    EXPECT_EQ(g_bAudioForceDiscontinuity, 1);
    EXPECT_EQ(g_bVideoForceDiscontinuity, 1);
    EXPECT_EQ(AudioType(), 6u);
    EXPECT_EQ(Player()->audioMediaType, 6u);
    EXPECT_EQ(info->elementaryServiceArray[1].mediaType, 6u);
    // A second audio appears (Japan): two streams, tags order them.
    R().calls.clear();
    // 0x0117 comes first in the table but has the higher tag, so 0x0118 is the first audio.
    Pmt({Es(0x1B, 0x0111), Es(0x0F, 0x0117, 0x12), Es(0x0F, 0x0118, 0x11), Es(0x06, 0x0115)});
    EXPECT_EQ(Player()->audioCount, 2);
    EXPECT_EQ(Player()->firstAudioPid, 0x0118);
    EXPECT_EQ(Player()->secondAudioPid, 0x0117);
    EXPECT_EQ(R().calls.front(), "ch5 2");
    ASSERT_EQ(1, ServiceManager_ChangeAudioLanguage(Sm(), 1));
    // It goes while it plays: back to the first, in its own framing.
    R().calls.clear();
    // The second audio, which is playing, is gone, and 0x0118 has changed from ADTS to LATM. The
    // player has to fall back to the first audio and also take its new type, not the one it had
    // before.
    Pmt({Es(0x1B, 0x0111), Es(0x11, 0x0118), Es(0x06, 0x0115)});
    EXPECT_EQ(Player()->audioCount, 1);
    EXPECT_EQ(Player()->currentAudioPid, 0x0118);
    EXPECT_EQ(AudioType(), 6u);
    EXPECT_EQ(R().calls.front(), "ch5 1");
    // Another program_number: the player and the service change keys.
    R().calls.clear();
    // Same streams, other program_number, so only the identity changes. The PMT PID stays 0x1FC8,
    // and this is why the section still reaches the monitor.
    Pmt({Es(0x1B, 0x0111), Es(0x11, 0x0118), Es(0x06, 0x0115)}, 0x0401);
    EXPECT_EQ(R().calls.front(), "ch2");
    EXPECT_EQ(Player()->serviceID, 0x0401u);
    // Both the playing list and the service list are keyed by service and channel, so both need
    // the new key and the old one must no longer be found.
    EXPECT_NE(LinearListMap_Find(Sm()->playingList, SERVICE_KEY(0x0401, 20)), nullptr);
    EXPECT_NE(ServiceManager_GetServiceInfo(Sm(), SERVICE_KEY(0x0401, 20)), nullptr);
    EXPECT_EQ(ServiceManager_GetServiceInfo(Sm(), SERVICE_KEY(0x0400, 20)), nullptr);
    // Refused sections change nothing.
    log.clear();
    Bytes bad = PlainPmt(0x0401);
    // Flipping one bit in the last byte breaks the CRC and nothing else.
    bad.back() ^= 1;
    EXPECT_EQ(0, DynamicPmt_DataCallback(0x1FC8, bad.data(), (uint32_t)bad.size(), nullptr, Player(), 0, 0, 0));
    EXPECT_TRUE(log.contains(nullptr, "DynamicPmt / CRC Error"));
    // The same broken section on another PID is traced as a PID mismatch, so that check doesn't
    // depend on a good CRC.
    EXPECT_EQ(0, DynamicPmt_DataCallback(0x1FC9, bad.data(), (uint32_t)bad.size(), nullptr, Player(), 0, 0, 0));
    EXPECT_TRUE(log.contains(nullptr, "DynamicPmt / _pid( 0x1fc9 ) is not matched to the PMT pid( 0x1fc8 ) of a current service."));
}

TEST_F(Monitors, NetworkChangeEmptiesTheGuide)
{
    FeedSection(0x0010, Nit(0x0100, 0x0200, "NET", {0x0400}, "SAME"));
    // The network id is unchanged, so only the name is updated and nothing is reported.
    EXPECT_TRUE(R().calls.empty());
    EXPECT_EQ(std::string(Epg()->networkName, Epg()->networkNameLength), "SAME");
    // The new network has an empty stream name, so the guide has to fall back to "OTHER" and must
    // not keep "SAME".
    FeedSection(0x0010, Nit(0x0300, 0x0301, "OTHER", {0x0400}, "", 5, 1));
    EXPECT_EQ(R().calls, (std::vector<std::string>{"ch2"}));
    EXPECT_EQ(Player()->originalNetworkId, 0x0300u);
    // The old network's branch has to go, or the guide would offer services of a channel that is
    // no longer received. One network is left, the new one.
    EXPECT_EQ(EPGManager_FindServiceList(Epg(), 0x0100, 0x0200), nullptr);
    EXPECT_EQ(LinearListMap_GetSize(Epg()->epgNetworkList), 1u);
    EXPECT_EQ(Epg()->networkId_ForceMakeSdt, 0x0300);
    EXPECT_EQ(Epg()->transportStreamId_ForceMakeSdt, 0x0301);
    EXPECT_EQ(std::string(Epg()->networkName, Epg()->networkNameLength), "OTHER");
}

TEST_F(Monitors, PartialReceptionCountChangeRescans)
{
    // The network is the same, but the list grows from one service to two. The count alone
    // triggers the rescan.
    FeedSection(0x0010, Nit(0x0100, 0x0200, "NET", {0x0400, 0x0408}, "", 5, 1));
    EXPECT_EQ(Player()->rescanRunning, 1);
    EXPECT_EQ(Player()->oneSegCount, 2);
    // The stored services are dropped first and built again from the PMTs, so the list is empty
    // until those arrive.
    EXPECT_EQ(LinearListMap_GetSize(Sm()->serviceList), 0u);
    EXPECT_EQ(Disc()->purpose, DISCOVERY_PURPOSE_RESCAN);
    EXPECT_EQ(Disc()->awaitedServiceCount, 2);
    // The eighth key is set although only two services are announced, so the rescan's filters are
    // not limited to the announced count.
    EXPECT_NE(Disc()->scanPmtKeys[7], 0);
    FeedSection(0x1FC8, PlainPmt(0x0400));
    FeedSection(0x1FC9, PlainPmt(0x0408));
    EXPECT_EQ(LinearListMap_GetSize(Sm()->serviceList), 2u);
    // The rescan ends when the second of the two awaited PMTs is in. Playback went on with the
    // same player, which gets its PMT filter back.
    EXPECT_EQ(Player()->rescanRunning, 0);
    EXPECT_TRUE(Called("epg5 20 0 0 0"));
    EXPECT_NE(Player()->pmtFilterKey, 0);
    LinearListMap* guide = EPGManager_FindServiceList(Epg(), 0x0100, 0x0200);
    ASSERT_NE(guide, nullptr);
    EXPECT_EQ(LinearListMap_GetSize(guide), 2u);
    // The monitors run again: a stop clears every filter without strays.
    log.clear();
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));
    // The rescan added filters of its own. If one survived, the stop would find it and write this
    // trace.
    EXPECT_FALSE(log.contains(nullptr, "PID is remained"));
}

class Manual : public Manager {};

TEST_F(Manual, RequestedSubstitutedAnyAndRetries)
{
    // Channel 22 in region 0 is 9 * 6000 + 473143 = 527143 kHz. No scan has run, so each start
    // here takes the manual path.
    R().locking = {Khz(22, 0)};
    // The requested service.
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 22, 0x0581, 0x0100));
    // The start returns before the service is found. The channel report follows only when a
    // suitable PMT arrives.
    EXPECT_EQ(Disc()->manualScanActive, 1);
    FeedSection(0x0010, Nit(0x0100, 0x0200, "NET", {0x0580, 0x0581}));
    FeedSection(0x1FC8, PlainPmt(0x0580));  // listed, but not requested: the requested one will come
    EXPECT_TRUE(R().calls.empty());
    FeedSection(0x1FC9, PlainPmt(0x0581));
    EXPECT_EQ(R().calls, (std::vector<std::string>{"ch0 0 22 273 274 2 0 2 275 273"}));
    // The scan is over and its filters give way to the player's own PMT filter.
    EXPECT_EQ(Disc()->manualScanActive, 0);
    EXPECT_NE(Player()->pmtFilterKey, 0);
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));

    // Not announced: the first listed service takes its place.
    TearDown();
    SetUp();
    // SetUp has emptied the record, and the locking set with it, so the frequency has to be
    // entered again each time.
    R().locking = {Khz(22, 0)};
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 22, 0x0581, 0x0100));
    FeedSection(0x0010, Nit(0x0100, 0x0200, "NET", {0x0582, 0x0583}));
    FeedSection(0x1FC9, PlainPmt(0x0583));  // not the first of the list
    EXPECT_TRUE(R().calls.empty());
    FeedSection(0x1FC8, PlainPmt(0x0582));
    // The request itself is changed to the substitute. 0x0582 is 1410, the last number in the
    // guide's line below.
    EXPECT_EQ(Disc()->requestedServiceId, 0x0582u);
    EXPECT_TRUE(Called("epg5 22 256 512 1410"));
    EXPECT_TRUE(Called("ch0 0 22 273 274 2 0 2 275 273"));
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));

    // Any service: the placeholder player takes the found service's key.
    TearDown();
    SetUp();
    R().locking = {Khz(22, 0)};
    // All bits set asks for any service. Its player is kept under 0xFFFF in the upper half of the
    // key and the channel in the lower half until the real id is known.
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 22, 0xFFFFFFFFu, 0));
    EXPECT_NE(LinearListMap_Find(Sm()->playingList, 0xFFFF0000u | 22), nullptr);
    // With an empty list there is no order to follow, so the first PMT is taken, here on 0x1FCB,
    // which is not the first PMT PID.
    FeedSection(0x0010, Nit(0x0100, 0x0200, "NET", {}));
    FeedSection(0x1FCB, PlainPmt(0x0590));
    EXPECT_NE(LinearListMap_Find(Sm()->playingList, SERVICE_KEY(0x0590, 22)), nullptr);
    EXPECT_EQ(Player()->serviceID, 0x0590u);
    EXPECT_TRUE(Called("ch0 0 22 273 274 2 0 2 275 273"));
    ASSERT_EQ(1, ServiceManager_ServiceStop(Sm()));

    // A stored channel announcing several services: five other PMTs are waited out, the sixth
    // starts the NIT over.
    TearDown();
    SetUp();
    R().locking = {Khz(22, 0)};
    // Filled by hand as an earlier scan would leave it. The start then needs no NIT and takes the
    // network, the name and the key id from here.
    DiscoveryStoredChannel& st = Disc()->storedChannels[3];
    st.channel = 22;
    st.networkId = 0x0100;
    st.transportStreamId = 0x0200;
    // Eight zeroed bytes for six characters leave a terminator. The block comes from the engine's
    // own allocator, since the entry gives it up further down.
    st.networkName = (char*)OsDriver_AllocZero(8);
    memcpy(st.networkName, "STORED", 6);
    st.networkNameLength = 6;
    st.multiServiceFlag = 1;
    st.oneSegCount = 2;
    st.remoteControlKeyId = 4;
    ASSERT_EQ(1, ServiceManager_ServiceStart(Sm(), 22, 0x0600, 0x0100));
    // No section has been fed yet, so these values can only come from the stored entry.
    EXPECT_EQ(Epg()->remoteControlKeyId, 4);
    EXPECT_EQ(std::string(Epg()->networkName, Epg()->networkNameLength), "STORED");
    EXPECT_EQ(Disc()->nitReceived, 1);  // taken from the stored entry
    Bytes other = PlainPmt(0x0601);
    // Calling the callback directly gives its return value: 0 while the scan keeps waiting.
    // Service 0x0601 isn't the one requested, so each call adds one to retryCount.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(0, PmtProcessor_PmtCallback_ForManualScan_MultiPmt(0x1FC8, other.data(), (uint32_t)other.size(),
                                                                     nullptr, Disc(), 0, 0, 0));
    EXPECT_EQ(Disc()->retryCount, 5);
    EXPECT_EQ(1, PmtProcessor_PmtCallback_ForManualScan_MultiPmt(0x1FC8, other.data(), (uint32_t)other.size(), nullptr,
                                                                 Disc(), 0, 0, 0));
    // The sixth mismatch shows the stored entry to be out of date. It is cleared together with its
    // name, and the NIT filter is switched on again to learn the channel afresh.
    EXPECT_EQ(st.channel, 0);
    EXPECT_EQ(st.networkName, nullptr);
    EXPECT_EQ(Disc()->nitReceived, 0);
    EXPECT_EQ(Epg()->nitActive, 1);
    // The NIT comes back with the service.
    FeedSection(0x0010, Nit(0x0100, 0x0200, "NET", {0x0600}));
    FeedSection(0x1FC8, PlainPmt(0x0600));
    // The original request for 0x0600 has survived the fresh start, so the service begins without
    // another call.
    EXPECT_TRUE(Called("ch0 0 22 273 274 2 0 2 275 273"));
}

}  // namespace
