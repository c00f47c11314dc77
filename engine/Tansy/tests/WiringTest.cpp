// The engine core driving the real demultiplexer: TS-data events reach its filters only for
// the frequency it is tuned to.
#include <gtest/gtest.h>

#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"
#include "event/EventHandler.h"
#include "tsgen/tsgen.h"

namespace {

// Global because OnSection is a plain function without access to the fixture. It outlives each
// test, so SetUp clears it.
std::vector<std::vector<uint8_t>> g_sections;

// Copies the bytes, so the checks made after the event has run do not depend on the
// demultiplexer's buffer.
int OnSection(uint16_t pid, uint8_t* data, uint32_t length, void*, void*, uint32_t, uint32_t, uint32_t) {
    g_sections.emplace_back(data, data + length);
    return 0;
}

// Builds the engine with a fake tuner and one section filter on PID 0x0014, and prepares a single
// TS packet carrying a TOT for that filter.
class WiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
        ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        DataLink link = {};
        // Answers 0, meaning failure, for 485143 kHz alone, which gives the tests one frequency
        // that cannot be tuned. The lambda captures nothing and so converts to a plain function
        // pointer.
        link.SetFrequency = [](uint32_t kHz, uint32_t, uint32_t) { return kHz == 485143 ? 0 : 1; };
        TansyBase_SetDataLink(&link);
        g_sections.clear();
        auto* sys = (Mpeg2System*)TansyBase_GetMpeg2SystemManager();
        ASSERT_NE(Mpeg2System_AddPid(sys, 0x0014, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, nullptr), 0);
        tsgen::Packetiser p;
        p.section(0x0014, tsgen::tot({2026, 12, 21, 16, 30, 0}, {}));
        chunk = p.take();
        ASSERT_EQ(chunk.size(), 188u);
    }
    void TearDown() override {
        TansyBase_Terminate();
        // The data link is kept outside the engine's record and survives termination, so it has to
        // be cleared separately.
        DataLink none = {};
        TansyBase_SetDataLink(&none);
        TansyModules empty = {};
        TansyBase_SetModules(&empty);
    }
    std::vector<uint8_t> chunk;
};

TEST_F(WiringTest, StaleChunkReachesNoFilterAfterRetune) {
    // Nothing is accepted before the first tune.
    ASSERT_EQ(EventHandler_DataReceived(chunk.data(), (uint32_t)chunk.size(), 0), 1);
    Tansy_RunEvent();
    EXPECT_TRUE(g_sections.empty());

    ASSERT_EQ(TansyBase_SetFrequency(473143, 6000, 0), 1);
    ASSERT_EQ(EventHandler_DataReceived(chunk.data(), (uint32_t)chunk.size(), 0), 1);  // tagged 473143
    // The chunk still waits in the queue while the target moves to 479143. Its tag no longer
    // matches when the event runs, so it has to be dropped there.
    ASSERT_EQ(TansyBase_SetFrequency(479143, 6000, 0), 1);
    Tansy_RunEvent();
    EXPECT_TRUE(g_sections.empty()) << "a chunk of the old channel reached the TOT filter";

    ASSERT_EQ(EventHandler_DataReceived(chunk.data(), (uint32_t)chunk.size(), 0), 1);  // tagged 479143
    Tansy_RunEvent();
    ASSERT_EQ(g_sections.size(), 1u);
    EXPECT_EQ(g_sections[0][0], 0x73);  // TOT table id

    // A failed tune sets the demultiplexer's target to 0xFFFFFFFF, so the count stays at the one
    // section received before.
    EXPECT_EQ(TansyBase_SetFrequency(485143, 6000, 0), 0);  // failed tune: nothing accepted
    ASSERT_EQ(EventHandler_DataReceived(chunk.data(), (uint32_t)chunk.size(), 0), 1);
    Tansy_RunEvent();
    EXPECT_EQ(g_sections.size(), 1u);
}

}  // namespace

namespace {

// TansyBase_SetRegion must change both copies of the region, the engine's own and the
// demultiplexer's.
TEST_F(WiringTest, RegionReachesTheDemultiplexer) {
    auto* sys = (Mpeg2System*)TansyBase_GetMpeg2SystemManager();
    EXPECT_EQ(0, sys->region);
    TansyBase_SetRegion(1);
    EXPECT_EQ(1, TansyBase_GetRegion());
    EXPECT_EQ(1, sys->region);
    TansyBase_SetRegion(0);
    EXPECT_EQ(0, sys->region);
}

}  // namespace
