// The device link against a tuner service in its own process, over the binder stand-in and
// its service manager: requests go out in hertz, nothing is sent before initialisation, and TS
// chunks pushed one-way to the engine's listener reach the demultiplexer's filters. Built twice:
// against a recording stand-in service, and (ENGINE_E2E_TUNER_HOST) against the real tuner
// service host driving the simulated tuner chip, which streams only on the exact frequency.
#include <TansyService.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "datalink/DataLink.h"
#include "datalink/DataLinkDevice.h"
#include "datalink/TansyServiceClient.h"
#include "demux/Mpeg2System.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"
#include "EventDrain.h"

namespace {

using namespace std::chrono_literals;

// Raised by the section filter while the test thread polls it, so it has to be atomic.
std::atomic<int> g_tots{0};

// Counts table id 0x73, the TOT. PID 0x0014 can carry other tables too, so the id is checked, and
// the length test keeps an empty section from being read.
int OnSection(uint16_t, uint8_t* data, uint32_t length, void*, void*, uint32_t, uint32_t, uint32_t) {
    if (length > 0 && data[0] == 0x73) g_tots++;
    return 0;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit. When a caller expects false, the call lasts the whole limit.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Returns without waiting, so the caller must reap the child. execv does no PATH search, which
// means args[0] has to be a path. A failed fork gives -1, which Stop ignores.
pid_t Spawn(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    return pid;
}

// Asks politely first, polls for about 60 s (6000 waits of 10 ms), then kills; either way the
// child is reaped. The guard matters because kill with 0 or -1 would signal a whole group of
// processes.
void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 6000; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Reads the file afresh on each call, so polling sees lines another process has appended. A file
// that does not exist gives an empty list.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Compares whole lines: "start" does not match a longer line that merely begins with it.
bool Has(const std::string& path, const std::string& line) {
    for (auto& l : Lines(path))
        if (l == line) return true;
    return false;
}

// One service manager and one tuner service for the whole program: the binder state of a
// process is set up once.
class World : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/engine_dev_e2e_XXXXXX";
        dir = mkdtemp(tmpl);
        // Set before any child is spawned, since the service manager and the tuner inherit it
        // along with this process's own binder code.
        setenv("TANSY_BINDER_DIR", dir.c_str(), 1);
        log = dir + "/tuner.log";
        sm = Spawn({SERVICEMANAGER_PATH, "--dir", dir});
        // The tuner is started only once the service manager's entry exists in the directory.
        ASSERT_TRUE(WaitFor([&] { return access((dir + "/servicemanager").c_str(), F_OK) == 0; }, 60s));
#ifdef ENGINE_E2E_TUNER_HOST
        pid_t gen = Spawn({TSGEN_PATH, "-o", dir + "/ch20.ts", "--cycles", "20"});
        int status = 0;
        waitpid(gen, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The temporary stream closes at the end of this statement, so the configuration is
        // complete on disk before the host starts. Its 767143000 Hz is the 767143 kHz the test
        // tunes to.
        std::ofstream(dir + "/tuner.conf") << "lock_delay_ms 50\n"
                                           << "channel 767143000 file=" << dir << "/ch20.ts rate=400000\n";
        // Only the tuner host needs this variable. The child gets its copy at fork, so unsetting
        // it afterwards does not affect the host.
        setenv("TANSY_TUNER_DEVICE", (dir + "/tuner.conf").c_str(), 1);
        tuner = Spawn({TUNER_HOST_PATH});
        unsetenv("TANSY_TUNER_DEVICE");
#else
        tuner = Spawn({FAKE_TUNER_PATH, log});
#endif
        // Incoming binder calls, such as the pushes to the listener, are served by these threads.
        android::ProcessState::self()->startThreadPool();
    }
    void TearDown() override {
        Stop(tuner);
        Stop(sm);
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir, log;
    pid_t sm = -1, tuner = -1;
};
// The test framework owns and deletes the environment; this pointer only gives the tests access to
// the log path.
World* g_world = nullptr;

class DeviceLinkE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
        ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr), 1);
        DataLink_Device_Regist(&link);
        TansyBase_SetDataLink(&link);
        TansyBase_SetTansyStatus(TANSY_STATUS_ENGINE_INIT);
        listener = new android::TansyServiceClient;
        ASSERT_EQ(android::TansyService::getTansyService()->setListener(listener), 0);
    }
    // Also runs when an ASSERT leaves the test early, so it repeats the stop and terminate calls
    // of the test body. The event thread ends first, before the link and the base it works with
    // are shut down. The sender uid is process-wide state and is put back to -1.
    void TearDown() override {
        TerminateEventThread();
        link.StopGetTSData();
        link.Terminate();
        android::TansyService::getTansyService()->setListener(nullptr);
        TansyBase_Terminate();
        TansyModules none = {};
        TansyBase_SetModules(&none);
        DataLink_SetAllowedSenderUid(-1);
    }
    DataLink link;
    android::sp<android::TansyServiceClient> listener;
};

TEST_F(DeviceLinkE2ETest, TunesInHertzAndDeliversChunksToTheDemultiplexer) {
    const std::string& log = g_world->log;
    // Before the device is initialised nothing reaches the service.
    EXPECT_EQ(link.SetFrequency(473143, 6000, 1), 0);
    EXPECT_EQ(link.StartGetTsData(), 0);
    EXPECT_FALSE(Has(log, "tune 473143000 6000 1"));
    EXPECT_FALSE(Has(log, "start"));
    link.StopGetTSData();
#ifdef ENGINE_E2E_TUNER_HOST
    const bool recorded = false;  // the real service keeps no request log
#else
    // When this is false, the checks written as !recorded || ... pass without looking at the log.
    const bool recorded = true;
#endif

    ASSERT_EQ(InitializeEventThread(), 1);
    ASSERT_EQ(TansyBase_TansyStatusCheck(TANSY_STATUS_DEVICE_INIT), 1);
    ASSERT_EQ(DeviceInitEvent_Add(nullptr), 1);
    // Initialisation is carried out from the event queued above, so its result has to be polled.
    ASSERT_TRUE(WaitFor([] { return DataLink_Device_IsInitialized() == 1; }, 60s));
    EXPECT_TRUE(!recorded || Has(log, "init"));

    auto* sys = (Mpeg2System*)TansyBase_GetMpeg2SystemManager();
    // The filter is in place before streaming starts, so the first sections already have a
    // receiver.
    ASSERT_NE(Mpeg2System_AddPid(sys, 0x0014, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, nullptr), 0);
    // The engine takes kilohertz and the service hertz: 767143 becomes 767143000. The channel
    // follows from 6000 kHz steps above channel 13 at 473143: (767143 - 473143) / 6000 = 49, and
    // 13 + 49 = 62.
    ASSERT_EQ(TansyBase_SetFrequency(767143, 6000, 1), 1);
    EXPECT_TRUE(!recorded || Has(log, "tune 767143000 6000 1"));
    EXPECT_EQ(TansyBase_GetCurrentChannel(), 62u);

    g_tots = 0;
    ASSERT_EQ(link.StartGetTsData(), 1);
    ASSERT_TRUE(WaitFor([] { return g_tots.load() >= 20; }, 60s)) << g_tots.load();

    uint8_t record[512] = {};
    EXPECT_EQ(DataLink_Device_GetDetailSignalQuality(record), 1);
    if (recorded) {
        EXPECT_EQ(link.GetSignalQuality(), 77);
        EXPECT_EQ(record[0], 0x5A);
        EXPECT_EQ(record[511], 0x5A);
    }
    EXPECT_EQ(DataLink_TS_POLL_Initialize(), 1);

    // Chunks from a uid other than the tuner host's are refused at the listener.
    DataLink_SetAllowedSenderUid((long long)getuid() + 1);
    ASSERT_TRUE(DrainEvents());  // chunks accepted before the change are still queued
    // Taken after the drain, so sections from chunks accepted earlier are already in the count.
    int frozen = g_tots.load();
    // The margin of 10 leaves room for a few late sections; continued delivery would exceed it.
    // The same margin then proves that delivery resumes.
    EXPECT_FALSE(WaitFor([&] { return g_tots.load() > frozen + 10; }, 300ms));
    DataLink_SetAllowedSenderUid(-1);
    EXPECT_TRUE(WaitFor([&] { return g_tots.load() > frozen + 10; }, 60s));

    EXPECT_EQ(link.StopGetTSData(), 1);
    EXPECT_TRUE(!recorded || Has(log, "stop"));
    EXPECT_EQ(link.Terminate(), 1);
    // Polled, unlike the stop line, because the service may log this request after Terminate has
    // returned.
    EXPECT_TRUE(!recorded || WaitFor([&] { return Has(log, "term"); }, 60s));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Must be registered before RUN_ALL_TESTS, which runs its SetUp ahead of the first test.
    g_world = new World;
    ::testing::AddGlobalTestEnvironment(g_world);
    return RUN_ALL_TESTS();
}
