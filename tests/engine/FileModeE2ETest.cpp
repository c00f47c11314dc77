// File mode end to end: the stream generator writes a stream file, and the engine core replays
// it through the simulator link, the file thread, the event queue, the event thread and the
// real demultiplexer into section filters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "datalink/DataLink.h"
#include "demux/Mpeg2System.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"
#include "EventDrain.h"

namespace {

using namespace std::chrono_literals;

// Guards g_sections, which the filter callback fills while the test thread reads it.
std::mutex g_lock;
std::vector<std::vector<uint8_t>> g_sections;

// Copies the bytes, so the stored sections do not depend on the caller's buffer after the callback
// returns.
int OnSection(uint16_t pid, uint8_t* data, uint32_t length, void*, void*, uint32_t, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> g(g_lock);
    g_sections.emplace_back(data, data + length);
    return 0;
}

// Takes g_lock itself and the mutex is not recursive, so it must not be called with the lock held.
// Empty sections are skipped before their first byte is read.
size_t Count(uint8_t tableId) {
    std::lock_guard<std::mutex> g(g_lock);
    size_t n = 0;
    for (auto& s : g_sections) n += !s.empty() && s[0] == tableId;
    return n;
}

// Searches the raw section bytes. The string is built from iterators, so zero bytes inside the
// section do not cut the search short.
bool Contains(uint8_t tableId, const std::string& text) {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& s : g_sections)
        if (!s.empty() && s[0] == tableId && std::string(s.begin(), s.end()).find(text) != std::string::npos) return true;
    return false;
}

// Tests the condition first, then the deadline, every 10 ms or so. The conditions used here take
// g_lock, so the caller must not hold it.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Blocks until the program ends, so its output files are complete on return. Gives the exit
// status, 127 if the program could not be started, or -1 if a signal ended it.
int RunProgram(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FileModeE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/engine_e2e_XXXXXX";
        dir = mkdtemp(tmpl);
        // The replay looks for its stream files in this directory, so it is set before the engine
        // is brought up.
        setenv("TANSY_SDCARD_DIR", dir.c_str(), 1);
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
    }
    // The file thread, which feeds the queue, ends before the event thread that empties it, and
    // both end before the link and the base are shut down.
    void TearDown() override {
        TerminateTsFileDataThread();
        TerminateEventThread();
        TansyBase_GetDataLink()->StopGetTSData();
        TansyBase_GetDataLink()->Terminate();
        TansyBase_Terminate();
        TansyModules none = {};
        TansyBase_SetModules(&none);
        unsetenv("TANSY_SDCARD_DIR");
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

TEST_F(FileModeE2ETest, GeneratedStreamReachesTheSectionFilters) {
    // The file name decides which channel can be tuned: stream2.ts is replayed for channel 15, two
    // 6000 kHz steps above channel 13 at 473143.
    ASSERT_EQ(RunProgram({TSGEN_PATH, "-o", dir + "/stream2.ts", "--network-name", "FileModeNet", "--cycles", "4"}), 0);

    ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
    DataLink link;
    DataLink_Simulator_Regist(&link);
    TansyBase_SetDataLink(&link);
    TansyBase_SetTansyStatus(TANSY_STATUS_ENGINE_INIT);
    auto* sys = (Mpeg2System*)TansyBase_GetMpeg2SystemManager();
    // Both filters are added before the replay starts, because the stream holds just four cycles.
    // PID 0x0010 carries the NIT and 0x0014 the TOT.
    ASSERT_NE(Mpeg2System_AddPid(sys, 0x0010, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, nullptr), 0);
    ASSERT_NE(Mpeg2System_AddPid(sys, 0x0014, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, nullptr), 0);
    ASSERT_EQ(InitializeEventThread(), 1);
    ASSERT_EQ(InitializeTsFileDataThread(), 1);

    ASSERT_EQ(TansyBase_TansyStatusCheck(TANSY_STATUS_DEVICE_INIT), 1);
    ASSERT_EQ(DeviceInitEvent_Add(nullptr), 1);
    // Device initialisation runs on the event thread; the data callback becoming non-null is the
    // sign that it has got far enough to tune.
    ASSERT_TRUE(WaitFor([] { return DataLink_GetDataCallback() != nullptr; }, 60s));
    // Tuning runs on the caller's thread here; the service manager does it from an event.
    ASSERT_EQ(TansyBase_SetFrequency(485143, 6000, 0), 1);  // channel 15: stream2.ts
    EXPECT_EQ(TansyBase_GetCurrentChannel(), 15u);
    ASSERT_EQ(link.StartGetTsData(), 1);

    // Waits for both tables, since they arrive on different PIDs and either may come first.
    ASSERT_TRUE(WaitFor([] { return Count(0x40) >= 1 && Count(0x73) >= 1; }, 60s))
        << "NIT " << Count(0x40) << " TOT " << Count(0x73);
    // The name was passed to the generator above, so finding it ties the received NIT to this very
    // file.
    EXPECT_TRUE(Contains(0x40, "FileModeNet"));

    // A frequency without a stream file: the tune fails, the old file is closed and whatever
    // was still queued is dropped.
    EXPECT_EQ(TansyBase_SetFrequency(473143, 6000, 0), 0);
    ASSERT_TRUE(DrainEvents());
    // Counted after the drain, so events queued earlier cannot change it. Any further section
    // within the 300 ms would make the sum differ and fail the test.
    size_t before = Count(0x40) + Count(0x73);
    EXPECT_FALSE(WaitFor([&] { return Count(0x40) + Count(0x73) != before; }, 300ms));
}

}  // namespace
