// TS data from the simulated chip's DMA ring through the interrupt service and the burst read.
#include <algorithm>

#include "tuner_fixture.h"
#include "test_wait.h"

using namespace tunertest;

namespace {

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& chunks) {
    std::vector<uint8_t> all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

void expectWholePackets(const std::vector<std::vector<uint8_t>>& chunks) {
    for (size_t i = 0; i < chunks.size(); i++) {
        ASSERT_EQ(3008u, chunks[i].size()) << "chunk " << i << ": one DMA block of 16 packets";
        for (size_t off = 0; off < chunks[i].size(); off += 188) ASSERT_EQ(0x47, chunks[i][off]) << i << "@" << off;
    }
}

// Where a chunk's bytes sit in the source, or -1.
long findIn(const std::vector<uint8_t>& src, const std::vector<uint8_t>& chunk) {
    for (size_t off = 0; off + chunk.size() <= src.size(); off += 188)
        if (std::equal(chunk.begin(), chunk.end(), src.begin() + off)) return static_cast<long>(off);
    return -1;
}

// The chunks received so far: each one whole DMA block found in the source.
void expectChunksFrom(const std::vector<uint8_t>& src) {
    auto chunks = Chunks::get().take();
    expectWholePackets(chunks);
    for (const auto& c : chunks) EXPECT_GE(findIn(src, c), 0);
}

size_t countFrames(const std::vector<std::vector<uint8_t>>& frames, uint8_t b) {
    return std::count_if(frames.begin(), frames.end(), [b](const auto& f) { return f.size() == 1 && f[0] == b; });
}

}  // namespace

TEST_F(TunerTest, StreamedChunksEqualTheSource) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    sim->setRecording(true);
    ASSERT_EQ(0, KVT()->start_av());
    ASSERT_TRUE(pollChunks(12));
    ASSERT_EQ(0, KVT()->stop_av());
    auto chunks = Chunks::get().take();
    expectWholePackets(chunks);
    std::vector<uint8_t> got = concat(chunks), src = source();
    ASSERT_LE(got.size(), src.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin())) << "the stream starts at the source's start";
    // 3008-byte blocks in an 8192-byte ring: some were read in two bursts across the wrap.
    auto frames = sim->frames();
    EXPECT_GT(countFrames(frames, 0xC0), chunks.size());
    EXPECT_EQ(0u, sim->stats().abandoned);
    EXPECT_GT(sim->stats().interrupts, 0u);
}

TEST_F(TunerTest, SeveralPendingBlocksInOneInterruptPass) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    ASSERT_EQ(0, KVT()->start_av());
    // Let the ring fill (it holds two whole blocks) before serving the interrupt once.
    for (int i = 0; i < 12000 && sim->reg(0xA804) && sim->stats().blocksCompleted < 2; i++) usleep(5000);
    ASSERT_GE(sim->stats().blocksCompleted, 2u);
    ASSERT_EQ(0, KVT()->spi_dma_isr_handler());
    EXPECT_GE(Chunks::get().count(), 2u);
    expectWholePackets(Chunks::get().take());
}

// A stream that runs as fast as it is drained has its next block ready the moment a block is
// read, as a chip fed faster than the host reads would: the ring is full again when the chip
// takes the burst command that hands the block back, before the host has read a byte of it.
TEST_F(TunerTest, DrainedStreamIsReadyAgainAfterEveryBlock) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    ASSERT_EQ(0, KVT()->start_av());
    for (int i = 0; i < 12000 && sim->stats().blocksCompleted < 2; i++) usleep(5000);
    ASSERT_GE(sim->stats().blocksCompleted, 2u);
    const int bus = get_bus_handle();
    const uint32_t block = ((KVT()->read_reg(0xA804, 4) >> 10) & 0x7F) * 188;
    ASSERT_EQ(3008u, block);
    std::vector<uint8_t> got, reply(block);
    // One burst of the interrupt service by hand: address, length, 0xC0, then the reply
    // (idle bytes, 0xFF, a 3-byte count, the data) and the closing 0xFF.
    auto burst = [&](uint32_t adr, uint32_t len, bool last) {
        KVT()->write_reg(0x7864, 4, adr);
        KVT()->write_reg(0x7868, 4, len);
        const uint8_t start = 0xC0, end = 0xFF;
        ASSERT_EQ(1, devio_write(bus, &start, 1));
        if (last) {
            tunersim::Stats st = sim->stats();
            ASSERT_GE(st.blocksCompleted - st.blocksConsumed, 2u) << "after block " << st.blocksConsumed;
        }
        uint8_t b = 0;
        for (int i = 0; i < 101 && b != 0xFF; i++) ASSERT_EQ(1, devio_read(bus, &b, 1));
        ASSERT_EQ(0xFF, b);
        uint8_t c[3];
        ASSERT_EQ(3, devio_read(bus, c, 3));
        ASSERT_EQ(len, uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]);
        ASSERT_EQ(static_cast<ssize_t>(len), devio_read(bus, reply.data(), len));
        got.insert(got.end(), reply.begin(), reply.begin() + len);
        ASSERT_EQ(1, devio_write(bus, &end, 1));
    };
    for (int n = 0; n < 20; n++) {
        const uint32_t p = KVT()->read_reg(0xA83C, 4) & 0x7FF, tail = 8192 - 4 * p;
        if (tail < block) {
            ASSERT_NO_FATAL_FAILURE(burst(0x60050 + 4 * p, tail, false));
            ASSERT_NO_FATAL_FAILURE(burst(0x60050, block - tail, true));
        } else {
            ASSERT_NO_FATAL_FAILURE(burst(0x60050 + 4 * p, block, true));
        }
    }
    EXPECT_EQ(20u, sim->stats().blocksConsumed);
    std::vector<uint8_t> src = source();
    ASSERT_EQ(20u * block, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin())) << "the blocks are the stream in order";
    ASSERT_EQ(0, KVT()->stop_av());
}

TEST_F(TunerTest, StopAndStartKeepPacketAlignment) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    ASSERT_EQ(0, KVT()->start_av());
    ASSERT_TRUE(pollChunks(3));
    // Blocks still pending in the ring at the stop are drained and dropped.
    for (int i = 0; i < 12000 && sim->stats().blocksCompleted - sim->stats().blocksConsumed < 1; i++) usleep(5000);
    ASSERT_EQ(0, KVT()->stop_av());
    ASSERT_EQ(0, KVT()->start_av());
    ASSERT_TRUE(pollChunks(8));
    ASSERT_EQ(0, KVT()->stop_av());
    auto chunks = Chunks::get().take();
    expectWholePackets(chunks);
    auto src = source();
    for (const auto& c : chunks) EXPECT_GE(findIn(src, c), 0);
}

TEST_F(TunerTest, OverflowDropsTheBlockAndRetunes) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    android::LogCapture log;
    ASSERT_EQ(0, sim->command("fault overflow 1"));
    ASSERT_EQ(0, KVT()->start_av());
    for (int i = 0; i < 12000 && sim->stats().blocksCompleted < 2; i++) usleep(5000);
    ASSERT_TRUE(pollChunks(6));
    EXPECT_TRUE(log.contains("isdbt", "*** TS OverFlow ***"));
    EXPECT_TRUE(log.contains("isdbt", "[CHECK] break due to overflow... escapeloop"));
    EXPECT_TRUE(log.contains("isdbt", "[kvt] spi_dma_isr_handler, re-tune, freq("));
    EXPECT_TRUE(kvt_is_streaming());
    expectChunksFrom(source());
    ASSERT_EQ(0, KVT()->stop_av());
}

// A channel streaming at a fixed rate, so a reader that stops reading overflows the ring.
class SlowStream : public TunerTest {
protected:
    static constexpr int32_t kSlowFreq = 539143000;
    std::string extraConfig() override { return "channel 539143000 file=" + tsFile + " rate=100000 snr=124 rssi=-70\n"; }
};

TEST_F(SlowStream, StreamGoesOnAfterAnOverflow) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune(kSlowFreq));
    android::LogCapture log;
    ASSERT_EQ(0, KVT()->start_av());
    // Nobody reads: the ring fills and the chip drops packets.
    ASSERT_TRUE(testwait::until([&] { return sim->stats().packetsDropped > 0; }, 60000));
    // The reader is back: the overflow is reported once, the stream is retuned and flows again
    // (at 100 kB/s the reader has 50 ms to spare per block).
    ASSERT_TRUE(pollChunks(4));
    EXPECT_EQ(1u, log.count("isdbt", "*** TS OverFlow ***"));
    EXPECT_LE(log.count("isdbt", "[kvt] spi_dma_isr_handler, re-tune, freq("), 1u);
    EXPECT_TRUE(kvt_is_streaming());
    expectChunksFrom(source());
    ASSERT_EQ(0, KVT()->stop_av());
}

class FilteredStream : public TunerTest {};

TEST_F(FilteredStream, OnlyFilteredPidsReachTheRing) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    KivPidFilterEnable en = {1, 0};
    KivPidEntry pat = {0, 0, 0};
    ASSERT_EQ(0, KVT()->add_pid(&pat));
    ASSERT_EQ(0, KVT()->enable_pid_filter(&en));
    ASSERT_EQ(0, KVT()->start_av());
    ASSERT_TRUE(pollChunks(2));
    ASSERT_EQ(0, KVT()->stop_av());
    auto chunks = Chunks::get().take();
    expectWholePackets(chunks);
    for (const auto& c : chunks)
        for (size_t off = 0; off < c.size(); off += 188) ASSERT_EQ(0, (c[off + 1] & 0x1F) << 8 | c[off + 2]);
}

TEST_F(TunerTest, PostIsrCacheServesRecentRecords) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    IsdbtSignalInfo info;
    ASSERT_EQ(0, KVT()->get_sq(&info, nPOST_ISR)) << "right after a tune the cache is refreshed";
    EXPECT_EQ(-70.0, info.master.rssi);
    ASSERT_EQ(0, KVT()->start_av());
    ASSERT_TRUE(pollChunks(1));
    EXPECT_NE(0u, post_sq_time);
    ASSERT_EQ(0, sim->command("set 521143000 rssi=-80"));
    ASSERT_EQ(0, KVT()->get_sq(&info, nPOST_ISR));
    EXPECT_EQ(-70.0, info.master.rssi) << "cached";
    ASSERT_EQ(0, KVT()->get_sq(&info, nNORMAL));
    EXPECT_EQ(-80.0, info.master.rssi);
    ASSERT_EQ(0, KVT()->stop_av());
}

// A second channel whose payload packets carry PID 0x102 in place of 0x101.
class RetunedStream : public TunerTest {
protected:
    static constexpr int32_t kOtherFreq = 533143000;
    std::string otherFile;

    std::string extraConfig() override {
        otherFile = dir + "/other.ts";
        std::vector<uint8_t> ts;
        std::string err;
        if (tunersim::writeTestStream(otherFile, 2000, 2000000.0) != 0 || tunersim::loadTs(otherFile, &ts, &err) != 0)
            return "";
        for (size_t off = 0; off + 188 <= ts.size(); off += 188)
            if (((ts[off + 1] & 0x1F) << 8 | ts[off + 2]) == 0x101) ts[off + 2] = 0x02;
        FILE* f = fopen(otherFile.c_str(), "wb");
        if (!f) return "";
        bool ok = fwrite(ts.data(), 1, ts.size(), f) == ts.size();
        if (fclose(f) != 0 || !ok) return "";
        return "channel 533143000 file=" + otherFile + " rate=drain snr=124 rssi=-70\n";
    }
    void TearDown() override {
        // Before the base removes the test's folder, which must be empty by then.
        unlink(otherFile.c_str());
        TunerTest::TearDown();
    }
};

TEST_F(RetunedStream, NoByteOfThePreviousChannelAfterARetune) {
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, tune());
    ASSERT_EQ(0, KVT()->start_av());
    ASSERT_TRUE(pollChunks(3));
    // Let the ring fill past its whole blocks: the stop drains those, the rest stays behind.
    testwait::until([&] { return sim->stats().blocksCompleted - sim->stats().blocksConsumed >= 2; }, 60000);
    ASSERT_EQ(0, KVT()->stop_av());
    Chunks::get().take();
    ASSERT_EQ(0, tune(kOtherFreq));
    ASSERT_EQ(0, KVT()->start_av());
    ASSERT_TRUE(pollChunks(6));
    ASSERT_EQ(0, KVT()->stop_av());
    auto chunks = Chunks::get().take();
    expectWholePackets(chunks);
    for (size_t i = 0; i < chunks.size(); i++)
        for (size_t off = 0; off < chunks[i].size(); off += 188)
            ASSERT_NE(0x101, (chunks[i][off + 1] & 0x1F) << 8 | chunks[i][off + 2])
                << "chunk " << i << "@" << off << " comes from the channel tuned before";
}
