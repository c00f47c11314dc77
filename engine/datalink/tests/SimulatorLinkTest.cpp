/*
 * Runs the file-backed link against patterned stream files in a temporary directory: a test tunes
 * to a frequency that maps to one of them and checks what the reading thread hands to the data
 * callback. Collect stores each delivery in g_rx under its lock, and WaitChunks lets a test block
 * until enough have come. The fixture empties g_rx and sets TANSY_SIMULATOR_DIR before a test,
 * then ends the thread and the link after it. The last test uses the engine's own event handler
 * instead of Collect and looks at the far end of the event queue.
 */
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/TansyBase.h"
#include "base/tests/FakeModules.h"
#include "datalink/DataLink.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The three vectors grow together under lock, so index i describes the same delivery in each of
// them.
struct Received {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<Clock::time_point> times;
    std::vector<uint32_t> flags;
};
Received g_rx;

// Copies the bytes out, so a test can compare them later without depending on how long the
// sender's buffer lives.
int Collect(uint8_t* chunk, uint32_t length, uint32_t flag) {
    std::lock_guard<std::mutex> g(g_rx.lock);
    g_rx.chunks.emplace_back(chunk, chunk + length);
    g_rx.times.push_back(Clock::now());
    g_rx.flags.push_back(flag);
    g_rx.cv.notify_all();
    return 1;
}

// Counts the chunks since SetUp, not new ones. It returns false when the limit passes first, so a
// short limit also serves to show that nothing arrives.
bool WaitChunks(size_t n, std::chrono::milliseconds limit = 60000ms) {
    std::unique_lock<std::mutex> g(g_rx.lock);
    return g_rx.cv.wait_for(g, limit, [n] { return g_rx.chunks.size() >= n; });
}

class SimulatorLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/engine_sim_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TANSY_SIMULATOR_DIR", dir.c_str(), 1);
        std::lock_guard<std::mutex> g(g_rx.lock);
        g_rx.chunks.clear();
        g_rx.times.clear();
        g_rx.flags.clear();
    }
    void TearDown() override {
        // The reader ends first, while the link and the stream files it uses still exist.
        TerminateTsFileDataThread();
        DataLink_Simulator_StopGetTSData();
        DataLink_Simulator_Terminate();
        unsetenv("TANSY_SIMULATOR_DIR");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // A file whose byte i is (i * 7 + seed) & 0xFF, so any offset can be checked.
    std::vector<uint8_t> WriteStream(int n, size_t size, int seed = 0) {
        std::vector<uint8_t> data(size);
        // Byte 0 equals the seed, which is how the frequency test tells one stream file from
        // another. With seed 0 the bytes run 0, 7, 14 and so on.
        for (size_t i = 0; i < size; i++) data[i] = (uint8_t)((i * 7 + seed) & 0xFF);
        // The temporary stream is closed at the end of this statement, so the data is in the file
        // before a test opens it.
        std::ofstream(dir + "/stream" + std::to_string(n) + ".ts", std::ios::binary)
            .write((const char*)data.data(), (std::streamsize)size);
        return data;
    }
    std::string dir;
    android::LogCapture capture;
};

TEST_F(SimulatorLinkTest, ExactFrequenciesOpenTheirStreamFiles) {
    for (int n = 0; n <= 9; n++) WriteStream(n, 188, n);
    for (int n = 0; n <= 9; n++) {
        // Streams 0 to 8 lie 6000 kHz apart: n = 3 gives 491143 and n = 8 gives 521143. Stream 9
        // stands apart at 803143.
        uint32_t kHz = n == 9 ? 803143 : 473143 + 6000 * n;
        EXPECT_EQ(DataLink_Simulator_StreamIndex(kHz), n);
        capture.clear();
        ASSERT_EQ(DataLink_Simulator_SetFrequency(kHz, 6000, 0), 1) << kHz;
        EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "DataLink_Simulator_SetFrequency Success (" +
                                                               std::to_string(kHz) + " / 6000)!!!\n"));
        FILE* f = DataLink_Simulator_AcquireStream();
        ASSERT_NE(f, nullptr);
        uint8_t first = 0;
        EXPECT_EQ(fread(&first, 1, 1, f), 1u);
        EXPECT_EQ(first, (uint8_t)n) << "stream" << n << ".ts";
        DataLink_Simulator_ReleaseStream();
    }
    EXPECT_EQ(DataLink_Simulator_GetSignalQuality(), 100);
}

TEST_F(SimulatorLinkTest, OtherFrequenciesFailAfterAPause) {
    WriteStream(0, 188);
    // These are one step past stream 8, 143 kHz short of stream 1, one step below stream 0 and one
    // step below stream 9.
    for (uint32_t kHz : {527143u, 479000u, 467143u, 797143u}) {
        EXPECT_EQ(DataLink_Simulator_StreamIndex(kHz), -1) << kHz;
        auto start = Clock::now();
        capture.clear();
        EXPECT_EQ(DataLink_Simulator_SetFrequency(kHz, 6000, 0), 0);
        EXPECT_GE(Clock::now() - start, 250ms);
        EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "DataLink_Simulator_SetFrequency / Fail (" +
                                                               std::to_string(kHz) + " / 6000)!!!\n"));
    }
    // A matching frequency whose file is missing fails the same way and leaves no stream open.
    EXPECT_EQ(DataLink_Simulator_SetFrequency(479143, 6000, 0), 0);
    EXPECT_EQ(DataLink_Simulator_AcquireStream(), nullptr);
    DataLink_Simulator_ReleaseStream();
}

TEST_F(SimulatorLinkTest, DefaultDirectoryIsTheCardPath) {
    // SetUp has set this variable, so it must go before the built-in path can show.
    unsetenv("TANSY_SIMULATOR_DIR");
    unsetenv("TANSY_SDCARD_DIR");
    EXPECT_STREQ(DataLink_Simulator_Directory(), "/mnt/sdcard/");
    setenv("TANSY_SDCARD_DIR", dir.c_str(), 1);
    EXPECT_EQ(std::string(DataLink_Simulator_Directory()), dir + "/");
    // TearDown does not clear this variable; left set, it would reach the tests that follow.
    unsetenv("TANSY_SDCARD_DIR");
}

TEST_F(SimulatorLinkTest, FileThreadSendsFixedChunksAndRewinds) {
    // One whole chunk and a shorter rest. The short read makes the thread rewind, so each delivery
    // checked below is the start of the file.
    auto data = WriteStream(3, 10000);
    ASSERT_EQ(DataLink_Simulator_Initialize(Collect, nullptr), 1);
    EXPECT_EQ(DataLink_GetDataCallback(), Collect);
    ASSERT_EQ(DataLink_Simulator_SetFrequency(491143, 6000, 0), 1);
    ASSERT_EQ(InitializeTsFileDataThread(), 1);
    // Delivery not started: the thread reads but nothing reaches the callback.
    EXPECT_FALSE(WaitChunks(1, 250ms));
    DataLink_Simulator_StartGetTsData();
    ASSERT_TRUE(WaitChunks(3));
    std::vector<uint8_t> head(data.begin(), data.begin() + TS_FILE_CHUNK_SIZE);
    std::vector<uint8_t> second(data.begin() + TS_FILE_CHUNK_SIZE, data.end());
    {
        // The thread is still delivering, and a push_back could move the vectors while they are
        // read.
        std::lock_guard<std::mutex> g(g_rx.lock);
        // The first chunk may come from either offset depending on when delivery started.
        for (size_t i = 0; i < 3; i++) {
            ASSERT_EQ(g_rx.chunks[i].size(), (size_t)TS_FILE_CHUNK_SIZE) << i;
            EXPECT_EQ(g_rx.chunks[i], head) << "chunk " << i << " is the file's start after the short read";
            EXPECT_EQ(g_rx.flags[i], 0u);
        }
        // The times are taken in Collect, so this measures the gap between callbacks, not between
        // reads.
        for (size_t i = 1; i < 3; i++) EXPECT_GE(g_rx.times[i] - g_rx.times[i - 1], 80ms);
    }
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "File Read Repeat~~\n"));

    DataLink_Simulator_StopGetTSData();
    size_t after;
    {
        std::lock_guard<std::mutex> g(g_rx.lock);
        after = g_rx.chunks.size();
    }
    // One chunk may already be on its way when delivery stops, so after + 1 is tolerated and after
    // + 2 is not.
    EXPECT_FALSE(WaitChunks(after + 2, 300ms));  // stream closed: the thread idles
    EXPECT_EQ(TerminateTsFileDataThread(), 1);
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "TerminateTsDataThread Success\n"));
}

TEST_F(SimulatorLinkTest, WholeChunksOfALongFileComeInOrder) {
    auto data = WriteStream(0, TS_FILE_CHUNK_SIZE * 3);
    DataLink_Simulator_Initialize(Collect, nullptr);
    // Delivery is on before the thread starts, so the first chunk read is also the first collected
    // and the order can be checked from offset 0.
    DataLink_Simulator_StartGetTsData();
    ASSERT_EQ(DataLink_Simulator_SetFrequency(473143, 6000, 0), 1);
    ASSERT_EQ(InitializeTsFileDataThread(), 1);
    ASSERT_TRUE(WaitChunks(4));
    std::lock_guard<std::mutex> g(g_rx.lock);
    for (size_t i = 0; i < 4; i++) {
        // Chunk 3 wraps around: 3 % 3 = 0, so the fourth delivery is the start of the file again.
        size_t off = (i % 3) * TS_FILE_CHUNK_SIZE;
        std::vector<uint8_t> expect(data.begin() + off, data.begin() + off + TS_FILE_CHUNK_SIZE);
        EXPECT_EQ(g_rx.chunks[i], expect) << i;
    }
}

TEST_F(SimulatorLinkTest, ChunksWithoutCallbackOrDeliveryAreDropped) {
    uint8_t chunk[188] = {0x47};
    DataLink_Simulator_Terminate();
    // Set directly while no callback is registered, so the drop is due to the missing callback and
    // not to stopped delivery.
    g_bStartGetTsData = 1;
    DataLink_DataReceivedCallback(chunk, sizeof(chunk));
    EXPECT_TRUE(capture.contains(TANSY_HOST_TRACE_TAG, "DataLink_DataReceivedCallback / drop 188 bytes"));
    DataLink_Simulator_Initialize(Collect, nullptr);
    DataLink_Simulator_StopGetTSData();
    DataLink_DataReceivedCallback(chunk, sizeof(chunk));
    DataLink_Device_SendData(chunk, sizeof(chunk));
    DataLink_Simulator_StartGetTsData();
    DataLink_DataReceivedCallback(chunk, sizeof(chunk));
    std::lock_guard<std::mutex> g(g_rx.lock);
    // Of the three sends made with Collect registered, the two before StartGetTsData are dropped
    // and the last one arrives.
    ASSERT_EQ(g_rx.chunks.size(), 1u);
    EXPECT_EQ(g_rx.flags[0], 0u);
}

// File mode through the whole engine core: link, file thread, event queue, event thread.
TEST_F(SimulatorLinkTest, EngineReceivesChunksFromAStreamFileInFileMode) {
    WriteStream(1, TS_FILE_CHUNK_SIZE * 2);
    fake::Reset();
    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    DataLink link;
    DataLink_Simulator_Regist(&link);
    TansyBase_SetDataLink(&link);
    TansyBase_SetTansyStatus(1);
    ASSERT_EQ(InitializeEventThread(), 1);
    ASSERT_EQ(InitializeTsFileDataThread(), 1);
    ASSERT_EQ(TansyBase_TansyStatusCheck(2), 1);
    // This queues the event; the callback appears once the event thread has handled it, hence the
    // polling below. One deadline covers both waits.
    ASSERT_EQ(DeviceInitEvent_Add(nullptr), 1);
    auto deadline = Clock::now() + 60s;
    while (DataLink_GetDataCallback() == nullptr && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(DataLink_GetDataCallback(), EventHandler_DataReceived);
    ASSERT_EQ(TansyBase_SetFrequency(479143, 6000, 0), 1);
    ASSERT_EQ(TansyBase_GetDataLink()->StartGetTsData(), 1);
    while (fake::R().processed.size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The producer stops before the consumer, so processed no longer grows while it is checked.
    TerminateTsFileDataThread();
    TerminateEventThread();
    ASSERT_GE(fake::R().processed.size(), 3u);
    // An entry pairs the chunk size with the frequency that was tuned when the data came in.
    for (auto& p : fake::R().processed) EXPECT_EQ(p, std::make_pair((uint32_t)TS_FILE_CHUNK_SIZE, 479143u));
    EXPECT_EQ(TansyBase_Terminate(), 1);
    // Leaves zeroed modules and a zeroed link behind, so a later test does not run on this one's.
    TansyModules none = {};
    TansyBase_SetModules(&none);
    DataLink empty = {};
    TansyBase_SetDataLink(&empty);
}

}  // namespace
