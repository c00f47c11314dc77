// The tuner service across real processes: a servicemanager, the tuner host on the simulated
// chip, and clients (this test process, and tansy_cli processes as listeners).
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ITansyService.h"
#include "TansyService.h"
#include "sim/tuner_sim.h"
#include "test_wait.h"

using namespace android;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the tuner service, its service manager and its clients as separate processes and checks
// calls, streaming, recovery from faults, listener death and start order. The World tests share
// one manager and one host, so a test that starts the tuner also terminates it, and one that
// registers a listener here clears it again. Trio gives the start-order and bad-input tests
// processes and a directory of their own. Results come from proxy return values, from Listener
// callbacks and from log and output files, which are polled because other processes write them in
// their own time.
const std::string kBin = std::string(TANSY_BINARY_DIR) + "/bin/";
// Starts with the JPEG marker FF D8 and ends with FF D9; plain text lies between. These tests
// compare the bytes and do not decode an image.
const char kJpeg[] = "\xFF\xD8\xFF\xE0" " canned capture bytes " "\xFF\xD9";
// The length is given explicitly and leaves out the literal's terminating zero, which makes 28
// bytes.
const std::string kCapture(kJpeg, sizeof kJpeg - 1);

// Starts args[0] with the entries of env added to the inherited environment. Empty out or err
// leaves that stream shared with the test, and a negative cpu leaves scheduling alone. The pid
// comes back at once, so a failed start shows only later as exit status 126 (CPU not set) or 127
// (exec failed). The caller has to reap the child.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out = "",
            const std::string& err = "", int cpu = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer it is given, so each entry gets a copy of its own that stays
        // allocated until exec.
        for (const auto& e : env) putenv(strdup(e.c_str()));
        if (!out.empty()) {
            FILE* f = freopen(out.c_str(), "w", stdout);
            (void)f;
        }
        if (!err.empty()) {
            FILE* f = freopen(err.c_str(), "w", stderr);
            (void)f;
        }
        // CPU affinity survives execv, so setting it here pins the program that follows.
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

// A file that does not exist yet reads as an empty string, so callers can poll for a text before
// its writer has started.
std::string slurpText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa". Tests compare counts from before and after a step because the host's log keeps growing
// across the suite.
size_t countOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// Tests cond about every 20 ms until it holds or the time is up. The steady clock keeps changes of
// the system time from shortening or stretching the wait.
template <typename F>
bool waitFor(F cond, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches a condition that became true during the final sleep; with ms = 0 it is
    // the only check.
    return cond();
}

// Returns true once the child has ended and been reaped, after which its pid must not be waited
// for or signalled again. On a time-out the status is still written, as 0, so the return value has
// to be looked at first.
bool exited(pid_t pid, int ms, int* status = nullptr) {
    int st = 0;
    bool done = waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms);
    if (status) *status = st;
    return done;
}

// Asks with SIGTERM, allows three seconds, then kills and reaps, so no zombie remains.
void stop(pid_t pid) {
    // kill with 0 or -1 would signal the whole process group or every process within reach. This
    // check lets callers pass the pid of something that was never started.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!exited(pid, 3000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Receives the stream in the test process. Callbacks come in on binder threads while the test
// thread polls, so lock guards bytes and sizes, and the time-out figures are atomic. A broken rule
// clears wholePackets instead of failing at once, and the test looks at the flag when the stream
// is over.
class Listener : public BnTansyServiceClient {
public:
    std::mutex lock;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> sizes;
    std::atomic<int> timeouts{0};
    // Stays -1 until the first matching time-out; afterwards it holds the milliseconds since t0.
    std::atomic<long> firstTimeoutMs{-1};
    Clock::time_point t0 = Clock::now();
    bool wholePackets = true;
    int delayMs = 0;  // a listener slower than the stream
    // Accepts type 1 with both extra arguments 0 and a size that is a positive multiple of 188, at
    // most 8192; in practice that is up to 43 packets or 8084 bytes. Data that breaks a rule is
    // still stored, so the byte comparison can show it as well.
    void sendData(int32_t type, int32_t size, void* data, int32_t r1, int32_t r2) override {
        // The delay comes before the lock is taken, so a slow listener does not hold up a test
        // thread that calls size().
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::lock_guard<std::mutex> g(lock);
        const uint8_t* d = static_cast<const uint8_t*>(data);
        if (type != 1 || r1 != 0 || r2 != 0 || size <= 0 || size > 8192 || size % 188) wholePackets = false;
        // Each 188-byte transport stream packet begins with the sync byte 0x47. The loop bound
        // keeps it from reading into an incomplete packet at the end.
        for (int32_t off = 0; off + 188 <= size; off += 188)
            if (d[off] != 0x47) wholePackets = false;
        sizes.push_back(size);
        bytes.insert(bytes.end(), d, d + size);
    }
    void notifyPollTimeOut(int32_t a, int32_t b) override {
        // The counter is touched only when both arguments match, and its old value picks out the
        // first time-out for the timing.
        if (a == 300 && b == 20 && timeouts++ == 0)
            firstTimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return bytes.size();
    }
};

// One servicemanager and one tuner host on a simulator, in directories of their own.
class World : public ::testing::Test {
protected:
    // Static, because gtest makes a new fixture object for each test while the processes and the
    // directory last for the whole suite.
    static std::string dir;
    static pid_t sm, host;
    static std::string tsFile;

    static std::vector<std::string> env(const std::string& log) {
        return {"TANSY_BINDER_DIR=" + dir + "/binder", "TANSY_LOG_FILE=" + log, "TANSY_LOG_LEVEL=D"};
    }

    // Prepares directory, source stream and configuration before any process starts, then brings
    // up the manager, and the host after it. An assertion that fails in here ends the setup early.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/tansy-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        mkdir((dir + "/binder").c_str(), 0700);
        // The test process is a binder client too. It must get the same directory as its children
        // before its first binder call.
        setenv("TANSY_BINDER_DIR", (dir + "/binder").c_str(), 1);
        tsFile = dir + "/src.ts";
        ASSERT_EQ(0, tunersim::writeTestStream(tsFile, 8000, 1000000));
        // The channels divide the work: 521143000 and 545143000 play the file and then fall
        // silent, 533143000 has no file and so carries no data, and 539143000 serves the tests
        // that need data to keep coming. The control path is where simCommand sends its faults.
        std::ofstream(dir + "/sim.conf") << "lock_delay_ms 50\n"
                                         << "control " << dir << "/sim.ctl\n"
                                         << "channel 521143000 file=src.ts rate=drain end=silence\n"
                                         << "channel 533143000\n"
                                         << "channel 539143000 file=src.ts rate=drain\n"
                                         << "channel 545143000 file=src.ts rate=drain end=silence\n";
        std::ofstream(dir + "/capture.jpg", std::ios::binary) << kCapture;
        sm = spawn({kBin + "servicemanager", "--dir", dir + "/binder"}, env(dir + "/sm.log"));
        // The manager's entry in the binder directory is the sign that it is up.
        ASSERT_TRUE(waitFor([] { return access((dir + "/binder/servicemanager").c_str(), F_OK) == 0; }, 60000));
        startHost();
        // Listener callbacks are incoming calls to this process, and the thread pool supplies the
        // threads that serve them.
        ProcessState::self()->startThreadPool();
    }

    static void startHost() {
        auto e = env(dir + "/host.log");
        e.push_back("TANSY_TUNER_DEVICE=" + dir + "/sim.conf");
        e.push_back("TANSY_TUNER_CAPTURE_FILE=" + dir + "/capture.jpg");
        host = spawn({kBin + "tansy_host"}, e);
        // checkService returns null while the name is not registered, so it can be polled without
        // getting stuck inside one lookup.
        ASSERT_TRUE(waitFor(
            [] { return defaultServiceManager()->checkService(String16("com.zor.TansyService")) != nullptr; }, 60000));
    }

    static void TearDownTestSuite() {
        // The host goes first, while its manager is still there, and the directory is removed only
        // when neither process uses it.
        stop(host);
        stop(sm);
        system(("rm -rf " + dir).c_str());
    }

    std::string hostLog() { return slurpText(dir + "/host.log"); }
    void streamsUnchanged(bool slow);
};

std::string World::dir;
pid_t World::sm = -1;
pid_t World::host = -1;
std::string World::tsFile;

// Sends raw transactions to fix the codes and reply sizes, then checks what the proxy answers
// while the tuner has not been initialised by this test.
TEST_F(World, CodesAndParcelLayouts) {
    sp<ITansyService> svc = TansyService::getTansyService();
    sp<IBinder> b = IInterface::asBinder(svc);
    ASSERT_NE(nullptr, b->remoteBinder()) << "a proxy in another process";
    // These codes are accepted without an error and leave the reply empty.
    for (uint32_t code : {0u, 3u, 4u, 5u, 16u, 0x7fffffffu}) {
        Parcel data, reply;
        EXPECT_EQ(NO_ERROR, b->transact(code, data, &reply, 0)) << code;
        EXPECT_EQ(0u, reply.dataSize()) << code;
    }
    // Reply sizes are in bytes: 4 is a single 32-bit integer, and the 516 of code 13 is 512 bytes
    // more than that, the size of the record used further down.
    struct Layout {
        uint32_t code;
        std::vector<int32_t> args;
        size_t reply;
    } layouts[] = {{1, {}, 4}, {11, {}, 4}, {12, {}, 4}, {13, {}, 516}, {14, {}, 4}, {15, {}, 4},
                   {10, {521143000, 6000, 1}, 4}, {9, {}, 4}};
    for (const Layout& l : layouts) {
        Parcel data, reply;
        // The arguments go in directly, with no interface token ahead of them; the parcel holds
        // just these integers.
        for (int32_t a : l.args) data.writeInt32(a);
        EXPECT_EQ(NO_ERROR, b->transact(l.code, data, &reply, 0));
        EXPECT_EQ(l.reply, reply.dataSize()) << l.code;
    }
    EXPECT_EQ(-1, svc->getServiceState());
    EXPECT_EQ(1, svc->openTSI(nullptr, 0, 0, 0));
    EXPECT_EQ(1, svc->startGetTsData(nullptr, 0));
    EXPECT_EQ(1, svc->closeTSI());
    char record[512];
    // The fill pattern shows whether a call wrote anything: with a size of only 100 the call
    // returns 1 and the first byte must still be 0x77.
    memset(record, 0x77, sizeof record);
    EXPECT_EQ(1, svc->Device_GetDetailSignalQuality(record, 100));
    EXPECT_EQ(0x77, record[0]);
    EXPECT_TRUE(svc->getListener() == nullptr);
    // The capture port of the host, bounded by the caller's buffer.
    std::vector<char> buf(BnTansyService::kFrameBufferSize);
    int32_t n = svc->getFrameBuffer(buf.data(), static_cast<int32_t>(buf.size()));
    EXPECT_EQ(static_cast<int32_t>(kCapture.size()), n);
    EXPECT_EQ(kCapture, std::string(buf.data(), kCapture.size()));
    // The 28-byte capture does not fit into 10 bytes, and the answer is 0 rather than a shortened
    // image.
    EXPECT_EQ(0, svc->getFrameBuffer(buf.data(), 10));
    std::string log = hostLog();
    EXPECT_EQ(std::string::npos, log.find("openTSI, ENTRY")) << "answered by the proxy alone";
    EXPECT_EQ(std::string::npos, log.find("startGetTsData, ENTRY"));
    EXPECT_EQ(std::string::npos, log.find("closeTSI, ENTRY"));
}

// The whole stream reaches the listener unchanged; `slow` makes it slower than the stream, so
// the one-way calls towards it back up. Each case has a channel of its own: a source is read once.
void World::streamsUnchanged(bool slow) {
    // Picks the channel for this case; both play the same file, so the comparison below is the
    // same for either.
    const int32_t freq = slow ? 545143000 : 521143000;
    sp<ITansyService> svc = TansyService::getTansyService();
    sp<Listener> l = new Listener();
    // Set before the listener is registered, so no callback can read it while it changes.
    if (slow) l->delayMs = 2;
    ASSERT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    ASSERT_EQ(1, svc->Device_SetFrequency(freq, 6000, 1));
    EXPECT_EQ(75, svc->Device_GetSignalQuality());
    IsdbtSignalInfo info;
    ASSERT_EQ(0, svc->Device_GetDetailSignalQuality(&info, sizeof info));
    EXPECT_EQ(1, info.master.lock);
    // -70.0 has an exact binary form, so a plain comparison of doubles works here.
    EXPECT_EQ(-70.0, info.master.rssi);
    EXPECT_EQ(freq, info.master.frequency);
    // The listener is in place before the stream starts; otherwise the first bytes would have
    // nowhere to go and the comparison from the start of the file would fail.
    ASSERT_EQ(0, svc->setListener(l));
    EXPECT_TRUE(svc->getListener() != nullptr);
    ASSERT_EQ(1, svc->Device_StartGetTsData());
    // Up to three blocks of 16 packets, 9024 bytes, may stay behind in the ring when the source
    // falls silent, so waiting for the full length might never end.
    size_t want = slurp(tsFile).size() - 3 * 3008;
    EXPECT_TRUE(waitFor([&] { return l->size() >= want; }, 60000)) << l->size();
    EXPECT_EQ(1, svc->Device_StopGetTSData());
    EXPECT_EQ(1, svc->Device_Terminate());
    EXPECT_EQ(0, svc->setListener(nullptr));
    auto src = slurp(tsFile);
    // One-way calls can still be arriving after the stop, so the buffers are read under the lock.
    std::lock_guard<std::mutex> g(l->lock);
    EXPECT_TRUE(l->wholePackets);
    // std::equal walks the length of the first range, so the received data must not be longer than
    // the source. What was received has to match it from the first byte.
    ASSERT_LE(l->bytes.size(), src.size());
    EXPECT_TRUE(std::equal(l->bytes.begin(), l->bytes.end(), src.begin()));
}

TEST_F(World, StreamReachesTheListenerUnchanged) { streamsUnchanged(false); }

TEST_F(World, SlowListenerLosesNothing) { streamsUnchanged(true); }

// Tunes to a channel that locks but sends nothing, and measures how long the service takes to
// report the silence.
TEST_F(World, PollTimeOutAfterSilence) {
    sp<ITansyService> svc = TansyService::getTansyService();
    sp<Listener> l = new Listener();
    ASSERT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    ASSERT_EQ(1, svc->Device_SetFrequency(533143000, 6000, 1)) << "locks, carries no data";
    ASSERT_EQ(0, svc->setListener(l));
    // Restarts the clock just before streaming, so the time spent on initialising and tuning is
    // not counted.
    l->t0 = Clock::now();
    ASSERT_EQ(1, svc->Device_StartGetTsData());
    EXPECT_TRUE(waitFor([&] { return l->timeouts > 0; }, 60000));
    // 21 periods of 300 ms are 6300 ms; the lower bound leaves 300 ms of tolerance, and the upper
    // one leaves room for a busy machine.
    EXPECT_GE(l->firstTimeoutMs.load(), 6000) << "21 poll periods of 300 ms";
    EXPECT_LE(l->firstTimeoutMs.load(), 12000);
    EXPECT_EQ(0u, l->size());
    EXPECT_EQ(1, svc->Device_StopGetTSData());
    EXPECT_EQ(1, svc->Device_Terminate());
    svc->setListener(nullptr);
}

TEST_F(World, ListenerDeathTearsTheTunerDown) {
    // Earlier tests may have left the same lines in the shared log, so only an increase over these
    // counts says anything about this test.
    size_t dies = countOf(hostLog(), "Tansy, client die");
    size_t terms = countOf(hostLog(), "DataLink_Device_Terminate success");
    pid_t cli = spawn({kBin + "tansy_cli", "init", "freq", "521143000", "listen", "start", "wait", "60"},
                      env(dir + "/cli.log"), dir + "/cli.out");
    // The client prints this once its start call has returned 1, so the kill hits it with the
    // stream already running.
    ASSERT_TRUE(waitFor([&] { return slurpText(dir + "/cli.out").find("start: 1") != std::string::npos; }, 60000));
    // SIGKILL gives the client no chance to stop or unregister, which leaves the cleanup to the
    // host's death notice.
    kill(cli, SIGKILL);
    waitpid(cli, nullptr, 0);
    EXPECT_TRUE(waitFor([&] { return countOf(hostLog(), "DataLink_Device_Terminate success") > terms; }, 60000));
    std::string log = hostLog();
    EXPECT_GT(countOf(log, "Tansy, client die"), dies);
    EXPECT_NE(std::string::npos, log.rfind("__state transition from KIV_RUNNING to KIV_READY"));
    EXPECT_NE(std::string::npos, log.rfind("@@ Outro~ Working TsThread"));
    // A new client starts from scratch.
    sp<ITansyService> svc = TansyService::getTansyService();
    // The dead client's listener must be gone before a new client sets up the tuner.
    EXPECT_TRUE(svc->getListener() == nullptr);
    ASSERT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    EXPECT_EQ(1, svc->Device_SetFrequency(521143000, 6000, 1));
    EXPECT_EQ(1, svc->Device_Terminate());
}

// Descriptors the host has open, by what they point at.
std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> out;
    std::string d = "/proc/" + std::to_string(pid) + "/fd";
    // Probes the descriptor numbers 0 to 1023 one by one and skips those that are not open; higher
    // numbers would not be counted.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[512];
        ssize_t n = readlink((d + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        // readlink does not terminate the text, so the returned length sets its end.
        if (n > 0) out.push_back(std::string(target, static_cast<size_t>(n)));
    }
    return out;
}

// Counts the host's open descriptors around each step: a second init must end with as many as the
// first, and a terminate must return to the starting number. It then streams, to show that the
// device still works after the restart.
TEST_F(World, SecondInitLeavesTheServiceUsable) {
    sp<ITansyService> svc = TansyService::getTansyService();
    size_t before = openFiles(host).size();
    ASSERT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    size_t initialised = openFiles(host).size();
    // The driver refuses a second start; the service tears the first down and starts again.
    EXPECT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    EXPECT_EQ(initialised, openFiles(host).size()) << "the first device descriptor was released";
    EXPECT_EQ(1, svc->Device_Terminate());
    EXPECT_EQ(before, openFiles(host).size());
    ASSERT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    ASSERT_EQ(1, svc->Device_SetFrequency(539143000, 6000, 1));
    sp<Listener> l = new Listener();
    ASSERT_EQ(0, svc->setListener(l));
    ASSERT_EQ(1, svc->Device_StartGetTsData());
    // Ten blocks, 30080 bytes, are enough to show that data flows.
    EXPECT_TRUE(waitFor([&] { return l->size() >= 10 * 3008; }, 60000)) << l->size();
    EXPECT_EQ(1, svc->Device_StopGetTSData());
    EXPECT_EQ(1, svc->Device_Terminate());
    EXPECT_EQ(0, svc->setListener(nullptr));
    EXPECT_EQ(before, openFiles(host).size());
    std::string log = hostLog();
    EXPECT_EQ(std::string::npos, log.find("fail to term, DriverHandler is INVALID_HANDLE")) << log;
}

// The reproducer as a client runs it: init twice, term, init, then the stream flows.
TEST_F(World, CliInitInitTermInitStreams) {
    // The client carries out its words from left to right in one process, so all three inits come
    // from the same caller.
    pid_t cli = spawn({kBin + "tansy_cli", "init", "init", "term", "init", "freq", "539143000", "listen", "start",
                       "wait", "2", "stop", "term", "unlisten"},
                      env(dir + "/cli4.log"), dir + "/cli4.out");
    int st = 0;
    ASSERT_TRUE(exited(cli, 60000, &st));
    std::string out = slurpText(dir + "/cli4.out");
    // Each init and each term has to report 1, the second init included although the tuner is
    // already started.
    EXPECT_EQ(3u, countOf(out, "init: 1")) << out;
    EXPECT_EQ(2u, countOf(out, "term: 1")) << out;
    EXPECT_NE(std::string::npos, out.find("start: 1")) << out;
    EXPECT_EQ(std::string::npos, out.find("received: 0 chunks")) << out;
}

TEST_F(World, ClientLeavesNoSocketBehind) {
    pid_t cli = spawn({kBin + "tansy_cli", "state"}, env(dir + "/cli3.log"), dir + "/cli3.out");
    int st = 0;
    ASSERT_TRUE(exited(cli, 15000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(std::string::npos, slurpText(dir + "/cli3.out").find("state: -1"));
    // Entries belonging to a process are recognised by "p", its pid and a dash: pid 41 gives
    // "p41-", and the dash keeps it from matching pid 412.
    std::string prefix = "p" + std::to_string(cli) + "-";
    bool left = false;
    // The directory is scanned after the client has been reaped, so anything found here has
    // outlived it.
    if (DIR* d = opendir((dir + "/binder").c_str())) {
        while (dirent* e = readdir(d)) left = left || std::string(e->d_name).rfind(prefix, 0) == 0;
        closedir(d);
    }
    EXPECT_FALSE(left);
}

// One control command to the host's simulated chip; its answer.
std::string simCommand(const std::string& ctl, const std::string& cmd) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{}, to{};
    me.sun_family = to.sun_family = AF_UNIX;
    std::string mine = ctl + ".client";
    // bind fails if the path already exists, for example after a run that was cut short.
    unlink(mine.c_str());
    // The structures are zeroed and one byte is held back, so both paths stay terminated.
    strncpy(me.sun_path, mine.c_str(), sizeof me.sun_path - 1);
    strncpy(to.sun_path, ctl.c_str(), sizeof to.sun_path - 1);
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sendto(fd, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[256] = {0};
    pollfd p = {fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd, buf, sizeof buf - 1, 0) : -1;
    close(fd);
    unlink(mine.c_str());
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "no answer";
}

// CPU time of a process in clock ticks.
long cpuTicks(pid_t pid) {
    std::string st = slurpText("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program name in parentheses and may itself contain spaces or
    // brackets, so counting starts after the last ")". Two characters further on is field 3, the
    // process state.
    size_t close = st.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(st.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields are numbered from 1 as in the proc format: 14 is user time and 15 is system time.
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

// Makes the simulated bus fail while data flows, checks what callers see and how busy the host
// gets, then clears the fault and expects the same session to carry on.
TEST_F(World, BusErrorWhileStreamingBacksOffAndRecovers) {
    sp<ITansyService> svc = TansyService::getTansyService();
    sp<Listener> l = new Listener();
    ASSERT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    ASSERT_EQ(1, svc->Device_SetFrequency(539143000, 6000, 1));
    ASSERT_EQ(0, svc->setListener(l));
    ASSERT_EQ(1, svc->Device_StartGetTsData());
    ASSERT_TRUE(waitFor([&] { return l->size() >= 10 * 3008; }, 60000));
    const std::string refused = "can't access chipset";
    size_t before = countOf(hostLog(), refused);
    ASSERT_EQ("ok", simCommand(dir + "/sim.ctl", "fault badcount on"));
    // Waits for a new refusal in the log, so the checks below run when the host has already met
    // the fault.
    ASSERT_TRUE(waitFor([&] { return countOf(hostLog(), refused) > before; }, 60000));
    // The detail record reports the failure, not figures made of zeros.
    IsdbtSignalInfo info;
    EXPECT_NE(0, svc->Device_GetDetailSignalQuality(&info, sizeof info));
    EXPECT_EQ(0, svc->Device_GetSignalQuality());
    // While the bus fails the data thread waits between attempts and logs sparingly.
    size_t lines0 = countOf(hostLog(), refused);
    long cpu0 = cpuTicks(host);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Ticks divided by ticks per second give seconds: at 100 per second, 50 ticks are 0.5 s. Over
    // a window of 2 s the limit is 1 s of CPU, which a loop retrying without a pause would go
    // past.
    double cpu = static_cast<double>(cpuTicks(host) - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK));
    size_t lines = countOf(hostLog(), refused) - lines0;
    EXPECT_LT(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";
    EXPECT_LT(lines, 40u) << "refusal lines in " << wall << " s";
    // The bus answers again: the stream comes back without a restart.
    ASSERT_EQ("ok", simCommand(dir + "/sim.ctl", "fault badcount off"));
    // Taken after the fault is cleared, so the ten blocks awaited below are counted from the
    // recovery on.
    size_t at = l->size();
    EXPECT_TRUE(waitFor([&] { return l->size() >= at + 10 * 3008; }, 60000)) << l->size() - at;
    EXPECT_NE(std::string::npos, hostLog().find("Bus answers again"));
    EXPECT_EQ(0, svc->Device_GetDetailSignalQuality(&info, sizeof info));
    EXPECT_EQ(1, info.master.lock);
    EXPECT_EQ(1, svc->Device_StopGetTSData());
    EXPECT_EQ(1, svc->Device_Terminate());
    svc->setListener(nullptr);
}

// Another process registers first, this one replaces it, and then the replaced process is killed.
// The host must not take that death for the loss of its current listener.
TEST_F(World, DeathOfAReplacedListenerKeepsTheStream) {
    sp<ITansyService> svc = TansyService::getTansyService();
    ASSERT_EQ(1, svc->Device_Initialize(nullptr, nullptr));
    ASSERT_EQ(1, svc->Device_SetFrequency(539143000, 6000, 1));
    pid_t cli = spawn({kBin + "tansy_cli", "listen", "wait", "60"}, env(dir + "/cli2.log"), dir + "/cli2.out");
    // The client's registration has to be finished before this process registers, or the order of
    // replacement would be reversed.
    ASSERT_TRUE(waitFor([&] { return slurpText(dir + "/cli2.out").find("listen: 0") != std::string::npos; }, 60000));
    sp<Listener> l = new Listener();
    ASSERT_EQ(0, svc->setListener(l));
    ASSERT_EQ(1, svc->Device_StartGetTsData());
    ASSERT_TRUE(waitFor([&] { return l->size() >= 10 * 3008; }, 60000));
    size_t dies = countOf(hostLog(), "Tansy, client die");
    kill(cli, SIGKILL);
    waitpid(cli, nullptr, 0);
    // Its death notice went with it: the stream goes on well past the kill.
    size_t atKill = l->size();
    // Two million bytes are far more than a few blocks still on their way, so reaching them means
    // that streaming goes on after the death.
    EXPECT_TRUE(waitFor([&] { return l->size() >= atKill + 2000000; }, 60000));
    EXPECT_EQ(dies, countOf(hostLog(), "Tansy, client die"));
    EXPECT_TRUE(svc->getListener() != nullptr);
    EXPECT_EQ(1, svc->Device_StopGetTSData());
    EXPECT_EQ(1, svc->Device_Terminate());
    svc->setListener(nullptr);
}

// Uses a directory of its own, so the client cannot find the host that the World tests run.
TEST(ServiceLookup, ClientWaitsForTheService) {
    char tmpl[] = "/tmp/tansy-wait-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    mkdir((dir + "/binder").c_str(), 0700);
    std::vector<std::string> env = {"TANSY_BINDER_DIR=" + dir + "/binder", "TANSY_LOG_LEVEL=D"};
    auto withLog = [&](const std::string& f) {
        auto e = env;
        e.push_back("TANSY_LOG_FILE=" + dir + "/" + f);
        return e;
    };
    pid_t sm = spawn({kBin + "servicemanager", "--dir", dir + "/binder"}, withLog("sm.log"));
    ASSERT_TRUE(waitFor([&] { return access((dir + "/binder/servicemanager").c_str(), F_OK) == 0; }, 60000));
    auto t0 = Clock::now();
    // Without a time-out: the lookup of the service's own interface, which asks until it is there.
    pid_t cli = spawn({kBin + "tansy_cli", "--timeout", "0", "state"}, withLog("cli.log"), dir + "/cli.out");
    // Three logged misses prove that the client was already asking, and kept asking, before the
    // host is started.
    ASSERT_TRUE(waitFor([&] { return countOf(slurpText(dir + "/cli.log"), "Service not found") >= 3; }, 60000));
    pid_t host = spawn({kBin + "tansy_host"}, withLog("host.log"));
    int status = 0;
    EXPECT_TRUE(exited(cli, 60000, &status));
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string::npos, slurpText(dir + "/cli.out").find("state: -1"));
    size_t misses = countOf(slurpText(dir + "/cli.log"), "Service not found");
    EXPECT_GE(misses, 3u);
    // The upper bound catches a client that asks too often: for 1600 ms it allows 1600 / 500 + 2 =
    // 5 misses.
    EXPECT_LE(misses, static_cast<size_t>(ms / 500 + 2)) << "one try every 500 ms";
    stop(host);
    stop(sm);
    system(("rm -rf " + dir).c_str());
}

// A process that keeps CPU `cpu` busy until stopped.
pid_t spawnHog(int cpu) {
    pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        // The volatile counter keeps the compiler from treating the loop as empty.
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
    }
    return pid;
}

// Looks at the CPUs this process may use, since a container or a task set can exclude some. It
// falls back to 0 when the set cannot be read.
int lastAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    int last = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) last = c;
    return last;
}

// What a sender hands over one-way reaches the listener even when the sender ends at once. The
// senders and the listener share one CPU that other processes keep busy, so a sender's socket
// fills and its own I/O thread is seldom scheduled before it exits.
TEST_F(World, BlastOfASenderThatEndsAtOnceArrivesWhole) {
    const int cpu = lastAllowedCpu();
    std::vector<pid_t> hogs;
    for (int i = 0; i < 3; ++i) hogs.push_back(spawnHog(cpu));
    // 366 messages of 8192 bytes are 2998272 bytes a round, and six rounds make the 17989632 bytes
    // the receiver waits for.
    const long count = 366, size = 8192, rounds = 6;
    const std::string total = std::to_string(rounds * count * size);
    pid_t rx = spawn({kBin + "tansy_cli", "--timeout", "120", "listen", "waitbytes", total, "120"},
                     env(dir + "/rx.log"), dir + "/rx.out", "", cpu);
    // The first sender starts only when the listener is registered, because the receiver's total
    // includes every round from the first on.
    EXPECT_TRUE(testwait::fileMatches(dir + "/rx.out", [](const std::string& t) { return t.find("listen: 0") != std::string::npos; },
                                      60000));
    for (long r = 0; r < rounds; ++r) {
        pid_t tx = spawn({kBin + "tansy_cli", "--timeout", "120", "blast", std::to_string(count), std::to_string(size)},
                         env(dir + "/tx.log"), "", "", cpu);
        int st = 0;
        // Each sender must have ended before the next begins, so the data of every round has to
        // survive the exit of its sender.
        ASSERT_TRUE(testwait::exited(tx, 120000, &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "round " << r;
    }
    int st = 0;
    EXPECT_TRUE(testwait::exited(rx, 150000, &st));
    // The hogs ignore nothing but also never finish, so they are killed as soon as the receiver's
    // wait is over and before its output is judged.
    for (pid_t h : hogs) {
        kill(h, SIGKILL);
        waitpid(h, nullptr, 0);
    }
    std::string out = slurpText(dir + "/rx.out");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(std::string::npos, out.find("waitbytes: " + total + " of " + total + " bytes")) << out;
    EXPECT_EQ(std::string::npos, slurpText(dir + "/rx.log").find("ended inside a frame"));
}

TEST_F(World, CliOutputThatCannotBeWrittenFailsClearly) {
    // The paths fail in two ways: a directory cannot be opened as a file for writing, and a file
    // cannot be created below directories that do not exist.
    struct Case {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"frame", dir}, dir},
        {{"frame", dir + "/no/such/dir/f.jpg"}, dir + "/no/such/dir/f.jpg"},
        {{"record", dir + "/no/such/dir/rx.ts", "start"}, dir + "/no/such/dir/rx.ts"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kBin + "tansy_cli", "--timeout", "60"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t cli = spawn(args, env(dir + "/cliw.log"), dir + "/cliw.out", dir + "/cliw.err");
        int st = 0;
        ASSERT_TRUE(testwait::exited(cli, 60000, &st));
        // Status 1 together with the path on standard error tells a failed write from bad usage,
        // which ends with 2.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.path;
        EXPECT_NE(std::string::npos, slurpText(dir + "/cliw.err").find("cannot write " + c.path)) << c.path;
    }
    // Leaves no listener set for the tests that follow, whatever the record case did before it
    // failed.
    sp<ITansyService> svc = TansyService::getTansyService();
    EXPECT_EQ(0, svc->setListener(nullptr));
}

// A servicemanager, a tuner host and a client in a directory of their own.
class Trio {
public:
    // Only prepares the paths; no process runs until start is called, so each test decides the
    // order itself.
    Trio() {
        char tmpl[] = "/tmp/tansy-order-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir = tmpl;
        binder = dir + "/binder";  // made by whoever comes first
    }
    ~Trio() {
        // The client is stopped first and the manager last, so none of them loses what it depends
        // on while it is still running. Pids still at -1 are passed over by stop.
        for (pid_t p : {cli, host, sm}) stop(p);
        system(("rm -rf " + dir).c_str());
    }
    std::vector<std::string> env(const std::string& who) const {
        return {"TANSY_BINDER_DIR=" + binder, "TANSY_LOG_FILE=" + dir + "/" + who + ".log", "TANSY_LOG_LEVEL=D"};
    }
    std::string log(const std::string& who) const { return slurpText(dir + "/" + who + ".log"); }
    bool logShows(const std::string& who, const std::string& text) const {
        return testwait::fileMatches(dir + "/" + who + ".log",
                                     [&](const std::string& t) { return t.find(text) != std::string::npos; }, 60000);
    }
    // Starts one of them; with `settle`, returns once it waits for what is missing or is up. The
    // client waits for the service at most `clientTimeout` seconds (0: without limit).
    void start(const std::string& who, bool settle, const std::string& clientTimeout = "120") {
        if (who == "manager") {
            sm = spawn({kBin + "servicemanager", "--dir", binder}, env("manager"));
            if (settle) {
                EXPECT_TRUE(testwait::pathExists(binder + "/servicemanager", 60000));
            }
        } else if (who == "host") {
            host = spawn({kBin + "tansy_host"}, env("host"));
            if (settle) {
                // The pid of the manager tells which line to expect: with a manager the host
                // reports its service, without one it reports that it waits.
                EXPECT_TRUE(logShows("host", sm > 0 ? "Service created" : "Waiting for the service manager"));
            }
        } else {
            cli = spawn({kBin + "tansy_cli", "--timeout", clientTimeout, "state"}, env("cli"), dir + "/cli.out");
            // With both others started nothing is missing, so there is no waiting line to look for
            // and clientAnswered follows the client to its end.
            if (settle && (sm < 0 || host < 0)) {
                EXPECT_TRUE(logShows("cli", sm < 0 ? "Waiting for the service manager" : "Service not found"));
            }
        }
    }
    // The client found the service and got its answer.
    void clientAnswered() {
        int st = 0;
        ASSERT_TRUE(testwait::exited(cli, 150000, &st)) << log("cli");
        // The pid has been reaped and may be given to another process, so it is forgotten before
        // the destructor could signal it.
        cli = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log("cli");
        EXPECT_NE(std::string::npos, slurpText(dir + "/cli.out").find("state: -1"));
    }
    std::string dir, binder;
    pid_t sm = -1, host = -1, cli = -1;
};

// The README's blocks in any order: a host or a client that comes before the service manager
// waits for it, and a client that comes before the host asks again until the service is there.
TEST(StartOrder, ManagerHostAndClientInAnyOrder) {
    // One row per start order. With settle the state of each process is known before the next one
    // starts; without it they race, and one such row is there twice to give the race another run.
    struct Order {
        std::vector<std::string> who;
        bool settle;                // each one waiting (or up) before the next starts
        std::string clientTimeout;  // "0": the unbounded lookup the engine uses
    } orders[] = {
        {{"host", "manager", "client"}, true, "120"},
        {{"client", "host", "manager"}, true, "120"},
        {{"client", "host", "manager"}, true, "0"},
        {{"client", "manager", "host"}, true, "120"},
        {{"host", "client", "manager"}, true, "0"},
        {{"manager", "client", "host"}, true, "120"},
        {{"manager", "host", "client"}, false, "120"},
        {{"manager", "host", "client"}, false, "120"},
        {{"host", "manager", "client"}, false, "120"},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.who[0] + ", " + o.who[1] + ", " + o.who[2] + (o.settle ? "" : ", back to back") +
                     ", client time-out " + o.clientTimeout);
        // Made anew for each row, so no socket, log or process of one order is left for the next.
        Trio t;
        for (const std::string& w : o.who) t.start(w, o.settle, o.clientTimeout);
        t.clientAnswered();
        // The host writes its line once registered, which may come after the client's answer.
        EXPECT_TRUE(t.logShows("host", ": Service created")) << t.log("host");
        // Exactly one line: a host that had to wait for its manager must not create the service
        // twice.
        EXPECT_EQ(1u, countOf(t.log("host"), ": Service created")) << t.log("host");
    }
}

// Replaces the service manager under a running host. The host has to notice the loss and register
// with the new one, so that a later client finds the same service again.
TEST(StartOrder, HostRegistersAgainWithANewServiceManager) {
    Trio t;
    t.start("manager", true);
    t.start("host", true);
    t.start("client", false);
    t.clientAnswered();
    stop(t.sm);
    // stop has already reaped this pid; clearing it keeps the destructor from signalling it a
    // second time.
    t.sm = -1;
    // The new manager starts only after the host has logged the loss, so the line awaited next
    // belongs to a completed reconnection.
    ASSERT_TRUE(t.logShows("host", "service manager gone"));
    t.start("manager", true);
    ASSERT_TRUE(t.logShows("host", "Service registered again")) << t.log("host");
    t.start("client", false);
    t.clientAnswered();
}

TEST(TansyCli, ServiceThatDoesNotAppearEndsWithAClearError) {
    for (bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "a service manager, no host" : "no service manager");
        Trio t;
        if (manager) t.start("manager", true);
        auto t0 = Clock::now();
        // Started directly rather than through Trio::start, because the message is expected on
        // standard error, which start does not capture.
        pid_t cli = spawn({kBin + "tansy_cli", "--timeout", "1", "state"}, t.env("cli"), t.dir + "/cli.out",
                          t.dir + "/cli.err");
        int st = 0;
        ASSERT_TRUE(testwait::exited(cli, 60000, &st));
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
        // At least the full second must pass; a shorter time would mean that the client gave up
        // before its time-out.
        EXPECT_GE(ms, 1000);
        EXPECT_NE(std::string::npos,
                  slurpText(t.dir + "/cli.err").find("\"com.zor.TansyService\" did not appear within 1 s in " + t.binder))
            << slurpText(t.dir + "/cli.err");
        EXPECT_EQ(std::string::npos, slurpText(t.dir + "/cli.out").find("state:"));
    }
}

// Usage on --help (exit 0, nothing started); a bad word is bad usage (exit 2) before any wait.
TEST(TansyTools, HelpAndBadUsage) {
    Trio t;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;  // on stdout for 0, on stderr otherwise
    } cases[] = {
        {{"tansy_cli", "--help"}, 0, "usage: tansy_cli"},
        {{"tansy_cli", "-h"}, 0, "waitbytes BYTES SECONDS"},
        {{"tansy_host", "--help"}, 0, "usage: tansy_host"},
        {{"tansy_cli"}, 2, "usage: tansy_cli"},
        {{"tansy_cli", "--timeout", "soon", "state"}, 2, "bad option '--timeout'"},
        {{"tansy_host", "--serve"}, 2, "unknown argument '--serve'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        // execv does not search PATH, so the bare tool name is turned into a full path.
        args[0] = kBin + args[0];
        auto t0 = Clock::now();
        pid_t p = spawn(args, t.env("tool"), t.dir + "/tool.out", t.dir + "/tool.err");
        int st = 0;
        ASSERT_TRUE(testwait::exited(p, 60000, &st));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status);
        // The limit is wide enough for a slow start, but a tool that went on to wait for long
        // would exceed it.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 30000);
        std::string text = slurpText(t.dir + (c.status == 0 ? "/tool.out" : "/tool.err"));
        EXPECT_NE(std::string::npos, text.find(c.text)) << text;
        // Trio leaves the binder directory unmade, so its absence afterwards shows that the tool
        // ended before it touched binder.
        EXPECT_NE(0, access(t.binder.c_str(), F_OK)) << "no binder use";
    }
}

// The files tansy_host reads through its settings: a missing one, a directory, an empty file and
// random bytes each end it with the setting, the path and what is wrong, not with a crash.
TEST(TansyHost, BadFilesInItsSettingsAreRefusedClearly) {
    Trio t;
    mkdir((t.dir + "/adir").c_str(), 0700);
    // Opening the stream creates the file, and its destruction right away leaves it empty.
    std::ofstream(t.dir + "/empty");
    {
        std::ofstream r(t.dir + "/random", std::ios::binary);
        // A fixed, non-zero start value makes the xorshift sequence the same in each run; from
        // zero it would produce only zeros.
        uint32_t x = 0x9e3779b9;
        for (int i = 0; i < 4096; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            // Only the low byte of each 32-bit value is written, which gives a file of 4096 bytes.
            r.put(static_cast<char>(x));
        }
    }
    std::ofstream(t.dir + "/sim.conf") << "channel 521143000\n";
    struct Case {
        std::string file;
        std::string why;  // for both settings; "" where only the setting and path are said
    } cases[] = {
        {"missing", "No such file or directory"},
        {"adir", "is a directory"},
        {"empty", "the file is empty"},
        {"random", ""},
    };
    for (const char* setting : {"TANSY_TUNER_DEVICE", "TANSY_TUNER_CAPTURE_FILE"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(setting) + " " + c.file);
            auto e = t.env("host");
            const std::string path = t.dir + "/" + c.file;
            e.push_back(std::string(setting) + "=" + path);
            // For the capture setting the device gets a valid configuration, so the capture file
            // is the only thing that can be refused.
            if (std::string(setting) != "TANSY_TUNER_DEVICE") e.push_back("TANSY_TUNER_DEVICE=" + t.dir + "/sim.conf");
            pid_t p = spawn({kBin + "tansy_host"}, e, "", t.dir + "/host.err");
            int st = 0;
            ASSERT_TRUE(testwait::exited(p, 60000, &st));
            std::string err = slurpText(t.dir + "/host.err");
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << err;
            // The message has to name both the setting and the path, so that a user can tell which
            // of the two files is meant.
            EXPECT_NE(std::string::npos, err.find(std::string("tansy_host: ") + setting + " " + path)) << err;
            if (!c.why.empty()) {
                EXPECT_NE(std::string::npos, err.find(c.why)) << err;
            }
            // The reason is fixed only for the capture file; for random bytes as a device
            // configuration just the setting and the path are required.
            if (c.file == "random" && std::string(setting) != "TANSY_TUNER_DEVICE") {
                EXPECT_NE(std::string::npos, err.find("not a JPEG image")) << err;
            }
        }
    }
}

}  // namespace
