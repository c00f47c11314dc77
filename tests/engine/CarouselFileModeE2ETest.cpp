// The Japanese data carousel end to end: tsgen writes a carousel stream from a directory, the
// engine replays it in file mode through the event thread into a carousel manager, and the
// module files equal their sources.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "datalink/DataLink.h"
#include "dsmcc/DSMCCManager.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_lock;
std::set<std::string> g_files;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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

std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Writes the three source files, makes their carousel stream on channel 14 and replays it in file
// mode into a carousel manager whose base directory is dir/out; plant() runs before the replay.
// Returns the reported module files once they include `expected` (or the deadline passed).
struct Sources {
    std::string big, binary;
};

Sources MakeCarousel(const std::string& dir) {
    Sources s;
    for (int i = 0; s.big.size() < 400000; i++) s.big += "line " + std::to_string(i) + " of the big module\n";
    for (int i = 0; i < 7000; i++) s.binary += (char)((i * 7919) >> 3);
    EXPECT_EQ(system(("mkdir -p '" + dir + "/src' '" + dir + "/card' '" + dir + "/out'").c_str()), 0);
    Write(dir + "/src/a-big.txt", s.big);
    Write(dir + "/src/b-binary", s.binary);
    Write(dir + "/src/c-small", "small");
    EXPECT_EQ(RunProgram({TSGEN_PATH, "--carousel", "jp", dir + "/src", "-o", dir + "/card/stream1.ts", "--zlib",
                          "--cycles", "3"}),
              0);
    return s;
}

std::set<std::string> Replay(const std::string& dir, const std::set<std::string>& expected) {
    setenv("TANSY_SDCARD_DIR", (dir + "/card/").c_str(), 1);
    unsetenv("TANSY_SIMULATOR_DIR");
    unsetenv("TANSY_DSMCC_MODULE_CAP");
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_files.clear();
    }
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    TansyModules m;
    TansyModules_Regist(&m);
    TansyBase_SetModules(&m);
    InteractiveInterface ii = {};
    ii.FileComplete = [](const char* path, uint32_t) {
        std::lock_guard<std::mutex> g(g_lock);
        g_files.insert(path);
    };
    EXPECT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, &ii), 1);
    DataLink link;
    DataLink_Simulator_Regist(&link);
    TansyBase_SetDataLink(&link);
    TansyBase_SetTansyStatus(TANSY_STATUS_ENGINE_INIT);
    EXPECT_EQ(InitializeEventThread(), 1);
    EXPECT_EQ(InitializeTsFileDataThread(), 1);
    EXPECT_EQ(TansyBase_TansyStatusCheck(TANSY_STATUS_DEVICE_INIT), 1);
    EXPECT_EQ(DeviceInitEvent_Add(nullptr), 1);
    EXPECT_TRUE(WaitFor([] { return DataLink_GetDataCallback() != nullptr; }, 60s));
    EXPECT_EQ(TansyBase_SetFrequency(479143, 6000, 0), 1);  // channel 14: stream1.ts
    auto* manager = static_cast<QZDSMCCManager*>(calloc(1, sizeof(QZDSMCCManager)));
    manager->pmtPid = 0x1FC8;
    std::string out = dir + "/out";
    EXPECT_EQ(DSMCC_StartVersionCheck(manager, out.c_str(), (uint32_t)out.size()), 1);
    EXPECT_EQ(link.StartGetTsData(), 1);

    EXPECT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(g_lock);
            return std::includes(g_files.begin(), g_files.end(), expected.begin(), expected.end());
        },
        60s));
    link.StopGetTSData();
    TerminateTsFileDataThread();
    TerminateEventThread();
    DSMCC_StopVersionCheck(manager);
    free(manager);
    link.Terminate();
    TansyBase_Terminate();
    TansyModules none = {};
    TansyBase_SetModules(&none);
    unsetenv("TANSY_SDCARD_DIR");
    std::lock_guard<std::mutex> g(g_lock);
    return g_files;
}

TEST(CarouselFileModeE2ETest, GeneratedCarouselBecomesModuleFiles) {
    char tmpl[] = "/tmp/engine_carousel_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    Sources src = MakeCarousel(dir);
    std::string out = dir + "/out";
    const std::set<std::string> all = {out + "/14/128_1_1", out + "/14/128_2_1", out + "/14/128_3_1"};
    EXPECT_EQ(Replay(dir, all), all);
    EXPECT_EQ(Read(out + "/14/128_1_1"), src.big);
    EXPECT_EQ(Read(out + "/14/128_2_1"), src.binary);
    EXPECT_EQ(Read(out + "/14/128_3_1"), "small");
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// A link planted at the first module's temporary name, pointing outside the output folder: the
// module is refused each time it comes round, the link's target keeps its bytes, and the modules
// after it (delivered later in the same repetition) are written.
TEST(CarouselFileModeE2ETest, LinkPlantedInTheOutputFolderIsNotWrittenThrough) {
    char tmpl[] = "/tmp/engine_carousel_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    Sources src = MakeCarousel(dir);
    std::string out = dir + "/out";
    ASSERT_EQ(system(("mkdir -p '" + out + "/14'").c_str()), 0);
    Write(dir + "/victim", "keep");
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (out + "/14/128_1_1.part").c_str()), 0);
    const std::set<std::string> after = {out + "/14/128_2_1", out + "/14/128_3_1"};
    EXPECT_EQ(Replay(dir, after), after) << "the first module is not reported";
    EXPECT_TRUE(Read(dir + "/victim") == "keep") << "the link's target was written";
    EXPECT_NE(access((out + "/14/128_1_1").c_str(), F_OK), 0);
    EXPECT_EQ(Read(out + "/14/128_2_1"), src.binary);
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
