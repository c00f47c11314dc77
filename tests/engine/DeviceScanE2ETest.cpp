// A real band in device mode: the São Paulo channel table (dtv-scan-tables, read with libdvbv5)
// becomes one generated stream per UHF entry on the simulated tuner chip behind the real tuner
// service host; tansy_engine_tap scans the Brazilian band through binder and must find exactly
// those channels.
#include <gtest/gtest.h>
#include <libdvbv5/dvb-file.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The child's standard output goes to its own log file, which keeps it out of the test's output.
// The caller must end and reap the child with Stop.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = freopen(log.c_str(), "w", stdout);
        (void)out;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Allows about 30 s (3000 waits of 10 ms) for a clean exit before killing. Non-positive pids are
// skipped because kill would treat them as process groups.
void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 3000; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Output is read to its end before pclose, so a child with much to print cannot block on a full
// pipe. If popen fails, *status is left untouched, which is why callers preset it to -1.
std::string Shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(DeviceScanE2E, SaoPauloBandFindsItsUhfChannels) {
    std::string table = std::string(TANSY_SHARED_TESTDATA) + "/channels/dtv-scan-tables-isdb-t/br-sp-SaoPaulo";
    if (access(table.c_str(), R_OK) != 0) GTEST_SKIP() << "channel table not found: " << table;
    struct dvb_file* file = dvb_read_file_format(table.c_str(), SYS_ISDBT, FILE_DVBV5);
    ASSERT_NE(file, nullptr);
    std::vector<uint32_t> uhf;
    size_t entries = 0;
    for (struct dvb_entry* e = file->first_entry; e; e = e->next) {
        uint32_t hz = 0;
        ASSERT_EQ(dvb_retrieve_entry_prop(e, DTV_FREQUENCY, &hz), 0);
        entries++;
        // Keeps the 470 to 806 MHz range; the value is copied, so the list can be freed
        // afterwards.
        if (hz >= 470000000 && hz <= 806000000) uhf.push_back(hz);
    }
    dvb_file_free(file);
    // Guards against an empty or badly parsed table, with which the final comparison would prove
    // little.
    ASSERT_GT(uhf.size(), 30u);
    ASSERT_GT(entries, uhf.size());  // VHF entries are not in the one-segment plan

    char tmpl[] = "/tmp/engine_dev_scan_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream conf(dir + "/tuner.conf");
    conf << "lock_delay_ms 20\nscan_found_ms 20\nscan_nosignal_ms 20\n";
    // Expected centres in kHz, rounded to the nearest 6000 kHz step from 473143. An entry at
    // 479142857 Hz gives 479142 - 473143 + 3000 = 8999, which divides to step 1, hence 479143.
    std::set<uint32_t> want;
    for (size_t i = 0; i < uhf.size(); i++) {
        std::string ts = dir + "/ch" + std::to_string(i) + ".ts";
        int status = -1;
        // Each stream gets its own transport stream id, counting up from 0x100.
        Shell(std::string(TSGEN_PATH) + " -o " + ts + " --no-pad --cycles 40 --ts-id " + std::to_string(0x100 + i),
              &status);
        ASSERT_EQ(status, 0);
        conf << "channel " << uhf[i] << " file=" << ts << " rate=pcr\n";
        // The plan's centre of the entry's channel, as the engine tunes it.
        want.insert((uint32_t)(((uint64_t)uhf[i] / 1000 - 473143 + 3000) / 6000 * 6000 + 473143));
    }
    // Flushes the buffered entries, so the host started below reads the full channel list.
    conf.close();
    // Set before the spawns because the service manager, the tuner host and the tap all inherit it
    // and must meet in the same directory.
    setenv("TANSY_BINDER_DIR", dir.c_str(), 1);
    pid_t sm = Spawn({SERVICEMANAGER_PATH, "--dir", dir}, dir + "/sm.log");
    for (int i = 0; i < 6000 && access((dir + "/servicemanager").c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
    setenv("TANSY_TUNER_DEVICE", (dir + "/tuner.conf").c_str(), 1);
    pid_t host = Spawn({TUNER_HOST_PATH}, dir + "/host.log");
    unsetenv("TANSY_TUNER_DEVICE");

    int status = -1;
    // Blocks until the scan is over, so the services can be stopped right after it. Diagnostics on
    // standard error are dropped to keep the parsed output clear.
    std::string out = Shell(std::string(TAP_PATH) + " --region 1 --scan --scan-timeout 10 2>/dev/null", &status);
    Stop(host);
    Stop(sm);
    unsetenv("TANSY_BINDER_DIR");
    EXPECT_EQ(status, 0) << out;
    std::set<uint32_t> found;
    size_t tried = 0;
    char line[256];
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // A last line without a newline runs to the end of the text; at then passes the size and
        // the loop ends.
        if (end == std::string::npos) end = out.size();
        std::string l = out.substr(at, end - at);
        at = end + 1;
        unsigned kHz = 0, ch = 0;
        // Matches lines such as "progress 479143 kHz (channel 14) found". "progress end" fails at
        // the first number and is not counted. The width 255 leaves room for the terminator in
        // line.
        if (sscanf(l.c_str(), "progress %u kHz (channel %u) %255s", &kHz, &ch, line) == 3) {
            tried++;
            if (std::string(line) == "found") found.insert(kHz);
        }
    }
    // 806 - 470 = 336 MHz in 6 MHz steps makes 56 channels, tried whether or not they carry a
    // stream.
    EXPECT_EQ(tried, 56u) << out;
    // Set equality fails both on a missed channel and on one reported without a stream.
    EXPECT_EQ(found, want) << out;
    EXPECT_NE(out.find("progress end"), std::string::npos);
    int rc = -1;
    Shell("rm -rf '" + dir + "'", &rc);
}

}  // namespace
