// The carousel manager's start, PMT discovery and stop on the real demultiplexer.
#include "DsmccFixture.h"

using namespace dsmcctest;
using tsgen::EsLayout;
using tsgen::streamIdentifierDescriptor;
using tsgen::dsmcc::dataComponentDescriptor;

namespace {

// One PMT section for programme 1, in packets of its own. pmtPid has to be the PID the manager was
// started on, or its filter does not see the section.
Bytes PmtTs(const std::vector<EsLayout>& streams, uint16_t pmtPid = 0x1FC8)
{
    tsgen::Packetiser p;
    p.section(pmtPid, tsgen::pmt(1, 0x1FFF, {}, streams));
    return p.take();
}

// The defaults are the pair that discovery takes. id is an int so that a negative value can leave
// the data component descriptor out and keep only the tag.
Bytes Data(uint8_t tag, int id = 0x000D, int word = 0x000C)
{
    Bytes d = streamIdentifierDescriptor(tag);
    if (id >= 0) {
        Bytes dc = dataComponentDescriptor((uint16_t)id, word);
        d.insert(d.end(), dc.begin(), dc.end());
    }
    return d;
}

class ManagerTest : public EngineFixture {};

TEST_F(ManagerTest, JapanDiscoveryTable)
{
    struct Row {
        const char* name;
        std::vector<EsLayout> streams;
        bool taken;
        uint16_t pid80, pid8B, pid89, pid8A;
    };
    // A tag of 0x80 is not enough: the data component has to match as well. The row with 0x8B
    // first fails although a good 0x80 stream follows, because the first DSM-CC stream decides. In
    // the last row the 0x81 tag sits on a stream of type 0x1B, which is passed over.
    std::vector<Row> rows = {
        {"0x80 with 0x000D/0x000C", {{0x0D, 0x150, Data(0x80)}}, true, 0x150, 0, 0, 0},
        {"stream type 0x0B", {{0x0B, 0x150, Data(0x80)}}, true, 0x150, 0, 0, 0},
        {"no data component", {{0x0D, 0x150, Data(0x80, -1)}}, false, 0, 0, 0, 0},
        {"word other than 0x000C", {{0x0D, 0x150, Data(0x80, 0x000D, 0x0001)}}, false, 0, 0, 0, 0},
        {"id other than 0x000D", {{0x0D, 0x150, Data(0x80, 0x0008, 0x0001)}}, false, 0, 0, 0, 0},
        {"tag 0x81 first", {{0x0D, 0x150, Data(0x81)}}, false, 0, 0, 0, 0},
        {"decided on the first DSM-CC stream",
         {{0x0D, 0x150, Data(0x8B)}, {0x0D, 0x151, Data(0x80)}}, false, 0, 0, 0, 0},
        {"second pass takes every tag",
         {{0x1B, 0x111, streamIdentifierDescriptor(0x81)}, {0x0D, 0x150, Data(0x80)}, {0x0D, 0x151, Data(0x8B)},
          {0x0D, 0x152, Data(0x89)}, {0x0B, 0x153, Data(0x8A)}},
         true, 0x150, 0x151, 0x152, 0x153},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the PIDs found by the previous row. This works only because each row ends with a
        // stop: zeroing a running manager would lose the keys needed to remove its filters.
        memset(manager, 0, sizeof(*manager));
        uint16_t before = Mpeg2System_GetFilterCount(System());
        Start();
        // Start adds one filter, the one waiting for the PMT.
        EXPECT_EQ(Mpeg2System_GetFilterCount(System()), before + 1);
        Feed(PmtTs(r.streams));
        EXPECT_EQ(manager->DSMCCPid, r.pid80);
        EXPECT_EQ(manager->DSMCCPid8B, r.pid8B);
        EXPECT_EQ(manager->DSMCCPid89, r.pid89);
        EXPECT_EQ(manager->DSMCCPid8A, r.pid8A);
        EXPECT_EQ(manager->carouselFilterActive, r.taken ? 1 : 0);
        // A key of 0 means that no PMT filter is set, so it has to be 0 in just those rows where a
        // PMT was taken.
        EXPECT_EQ(manager->pmtFilterKey == 0, r.taken) << "the PMT filter stays until a PMT is taken";
        // Taken: the PMT filter gave way to the version-check filter on the carousel PID.
        EXPECT_EQ(Mpeg2System_GetFilterCount(System()), before + 1);
        EXPECT_EQ(DSMCC_StopVersionCheck(manager), 1);
        EXPECT_EQ(Mpeg2System_GetFilterCount(System()), before);
    }
}

TEST_F(ManagerTest, BadPmtSectionsLeaveTheFilter)
{
    Start();
    Bytes pmt = tsgen::pmt(1, 0x1FFF, {}, {{0x0D, 0x150, Data(0x80)}});
    // Flipping one bit of the last byte breaks the CRC and leaves the rest of the section valid.
    pmt[pmt.size() - 1] ^= 1;
    EXPECT_EQ(DSMCC_PmtCallback(0x1FC8, pmt.data(), (uint32_t)pmt.size(), nullptr, manager, 0, 0, 0), 0);
    EXPECT_EQ(DSMCC_PmtCallback(0x1FC8, nullptr, 100, nullptr, manager, 0, 0, 0), 0);
    // 15 is one less than the smallest PMT section, which has 12 bytes of fixed fields and a
    // 4-byte CRC.
    EXPECT_EQ(DSMCC_PmtCallback(0x1FC8, pmt.data(), 15, nullptr, manager, 0, 0, 0), 0);
    // The filter has to outlast bad sections, or a good PMT arriving later would go unseen.
    EXPECT_NE(manager->pmtFilterKey, 0);
    EXPECT_EQ(manager->DSMCCPid, 0);
    EXPECT_EQ(DSMCC_StartVersionCheck(nullptr, "x", 1), 0);
    EXPECT_EQ(DSMCC_StopVersionCheck(nullptr), 0);
}

TEST_F(ManagerTest, StartResetsAndKeepsSeparators)
{
    // Values that Start does not set, so the checks below can tell a reset from a field left
    // alone.
    manager->diiVersion80 = 3;
    manager->lastAuxiliaryEventMessageId = 7;
    Start();
    // base has no separator at its end, so Start adds one.
    EXPECT_EQ(std::string(manager->baseDirectory), base + "/");
    EXPECT_EQ(manager->diiVersion80, 0xFFFF);
    EXPECT_EQ(manager->diiVersion8B, 0xFFFF);
    EXPECT_EQ(manager->aitVersion, 0xFF);
    EXPECT_EQ(manager->lastAuxiliaryEventMessageId, 0xFFFF);
    EXPECT_EQ(manager->currentDiiVersion, 0xFFFFFFFFu);
    DSMCC_StopVersionCheck(manager);
    // A backslash counts as a separator too, so nothing is added after it.
    std::string back = base + "\\";
    ASSERT_EQ(DSMCC_StartVersionCheck(manager, back.c_str(), (uint32_t)back.size()), 1);
    EXPECT_EQ(std::string(manager->baseDirectory), back);
}

class BrazilManagerTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        TansyBase_SetRegion(1);
        // The frequency is in kHz. Channel 14 is centred on 473143 and channels are 6000 apart, so
        // 551143 is 13 channels further up, and the channel directory is named 27.
        ASSERT_EQ(TansyBase_SetFrequency(551143, 6000, 0), 1);  // channel 27
    }
    void TearDown() override
    {
        EngineFixture::TearDown();
        // The region is not part of the manager and outlasts this fixture; left at 1, it would
        // carry over into tests that expect region 0.
        TansyBase_SetRegion(0);
    }
};

TEST_F(BrazilManagerTest, ChannelDirectoryInfoPathAndCarouselRules)
{
    struct Row {
        const char* name;
        std::vector<EsLayout> streams;
        uint16_t carousel;
        uint16_t ait;
    };
    // Unlike the Japanese rules, a 0x81 stream in front does not end the search: 0x80 is found in
    // either order and needs no data component. Tag 0x40 is taken as well. Of two AIT streams the
    // first one, 0x1F4, is kept.
    std::vector<Row> rows = {
        {"0x81 then 0x80", {{0x0D, 0x150, streamIdentifierDescriptor(0x81)}, {0x0D, 0x151, streamIdentifierDescriptor(0x80)}},
         0x151, 0},
        {"0x80 then 0x81", {{0x0D, 0x150, streamIdentifierDescriptor(0x80)}, {0x0D, 0x151, streamIdentifierDescriptor(0x81)}},
         0x150, 0},
        {"two AIT streams",
         {{0x05, 0x1F4, {}}, {0x05, 0x1F5, {}}, {0x0B, 0x384, streamIdentifierDescriptor(0x40)}}, 0x384, 0x1F4},
        {"no stream identifier", {{0x0D, 0x150, {}}}, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        memset(manager, 0, sizeof(*manager));
        uint16_t before = Mpeg2System_GetFilterCount(System());
        Start();
        // The directory is known and created at Start, before any PMT arrives, since the channel
        // comes from the frequency.
        EXPECT_EQ(std::string(manager->channelBaseDirectory), base + "/27/");
        EXPECT_EQ(std::string(manager->infoFilePath), base + "/dsmccinfo.dat");
        EXPECT_TRUE(Exists(base + "/27"));
        Feed(PmtTs(r.streams));
        EXPECT_EQ(manager->DSMCCPid, r.carousel);
        EXPECT_EQ(manager->aitPid, r.ait);
        // Only a carousel PID ends the wait for a PMT. In filters above the starting count this
        // makes 0 for a carousel alone, 1 for a carousel with an AIT, and 1 for neither, where the
        // PMT filter is still waiting.
        EXPECT_EQ(manager->pmtFilterKey == 0, r.carousel != 0);
        // The AIT filter replaces the PMT filter when both exist; the carousel's comes later.
        EXPECT_EQ(Mpeg2System_GetFilterCount(System()), before + (r.carousel != 0 ? 0 : 1) + (r.ait != 0 ? 1 : 0));
        DSMCC_StopVersionCheck(manager);
        EXPECT_EQ(Mpeg2System_GetFilterCount(System()), before);
    }
}

// Real PMTs: the Brazilian capture's full-seg service and the AIT stream's service.
TEST_F(BrazilManagerTest, RealPmts)
{
    const std::string capture = SharedTestdata() + "/ts/brazil-isdbtb-204/test-171.11.ts";
    const std::string ait = SharedTestdata() + "/ait/test-018.ts";
    if (!Exists(capture) || !Exists(ait)) {
        GTEST_SKIP() << "shared test data not present";
    }
    struct Row {
        std::string file;
        uint16_t carousel, ait;
    };
    for (const Row& r : {Row{capture, 0x384, 0x1F4}, Row{ait, 0x1E9E, 0x1EC5}}) {
        SCOPED_TRACE(r.file);
        Bytes ts = ReadFile(r.file);
        // The PMT PID of the programme carrying the AIT, from the PAT.
        std::vector<Bytes> pats = tsgen::dsmcc::liftSections(ts, 0);
        ASSERT_FALSE(pats.empty());
        bool found = false;
        const Bytes& patSection = pats[0];
        // Entries of 4 bytes start after the 8-byte header, and the second 4 in the condition
        // keeps the CRC out. A PAT with one programme has 16 bytes: 8 + 8 fits, 12 + 8 does not,
        // so the loop runs once.
        for (size_t at = 8; at + 4 + 4 <= patSection.size() && !found; at += 4) {
            uint16_t program = (uint16_t)(patSection[at] << 8 | patSection[at + 1]);
            uint16_t pmtPid = (uint16_t)((patSection[at + 2] & 0x1F) << 8 | patSection[at + 3]);
            // Programme 0 names the network PID, which carries no PMT.
            if (program == 0) continue;
            memset(manager, 0, sizeof(*manager));
            Start(pmtPid);
            // Sections are fed one at a time, each in packets of its own, as the PID may carry
            // several.
            for (const Bytes& s : tsgen::dsmcc::liftSections(ts, pmtPid)) {
                tsgen::Packetiser p;
                p.section(pmtPid, s);
                Feed(p.take());
            }
            // Other programmes may have another carousel or none, so the carousel PID is checked
            // only for the one whose AIT matches.
            if (manager->aitPid == r.ait) {
                found = true;
                EXPECT_EQ(manager->DSMCCPid, r.carousel);
            }
            // Has to come before the next round zeroes the manager, or its filters would stay
            // registered.
            DSMCC_StopVersionCheck(manager);
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace
