// kvt_tool as a process on the simulated chip: what it reports and the bytes it streams.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/tuner_sim.h"

namespace {

// Runs kvt_tool through a shell and checks its exit status, its printed report and the bytes it
// writes. Each test puts a simulator configuration into a fresh directory, passes it as the
// device, collects the output with run, and compares the output file with the source through
// slurp. The pipe is drained to its end before pclose, so the tool cannot block on a full pipe
// while its status is awaited. When popen fails the status is left as it was, so a caller that
// sets it to -1 beforehand sees a failure.
std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class KvtTool : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/kvt-tool-XXXXXX";
        // mkdtemp writes the final name into tmpl itself, so dir is copied only afterwards.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }
    std::string tool() { return std::string(TANSY_BINARY_DIR) + "/bin/kvt_tool"; }
};

TEST_F(KvtTool, StreamsTheSourceFile) {
    ASSERT_EQ(0, tunersim::writeTestStream(dir + "/src.ts", 3000, 1000000));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(dir + "/sim.conf") << "channel 521143000 file=src.ts rate=drain end=silence\n";
    int status = -1;
    std::string out = run(tool() + " --device " + dir + "/sim.conf --out " + dir + "/out.ts up tune 521143000 stream 3 down",
                          &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("chip id 0x010325e0")) << out;
    EXPECT_NE(std::string::npos, out.find("tune 521143000: lock 1")) << out;
    EXPECT_NE(std::string::npos, out.find("signal: lock 1 snr 20.17 dB rssi -70.0 dBm")) << out;
    size_t at = out.find("stream: ");
    ASSERT_NE(std::string::npos, at) << out;
    unsigned long chunks = 0, whole = 0, bytes = 0;
    ASSERT_EQ(3, sscanf(out.c_str() + at, "stream: %lu chunks, %lu whole-packet chunks, %lu bytes", &chunks, &whole, &bytes));
    EXPECT_GT(chunks, 100u);
    // Equal counts mean that no chunk was cut inside a packet.
    EXPECT_EQ(chunks, whole);
    auto src = slurp(dir + "/src.ts"), got = slurp(dir + "/out.ts");
    EXPECT_EQ(bytes, got.size());
    // Everything but the blocks left in the ring at the stop came through, in order.
    ASSERT_LE(got.size(), src.size());
    // A block is 16 packets of 188 bytes, 3008 in all; up to three of them, 9024 bytes, may be
    // missing at the end.
    EXPECT_GE(got.size() + 3 * 3008, src.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin()));
}

TEST_F(KvtTool, RealCaptureWith204BytePackets) {
    std::string src = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/test-171.11.ts";
    if (access(src.c_str(), R_OK) != 0) GTEST_SKIP() << "shared test data not present: " << src;
    std::ofstream(dir + "/sim.conf") << "channel 521143000 file=" << src << " rate=drain end=silence\n";
    int status = -1;
    std::string out = run(tool() + " --device " + dir + "/sim.conf --out " + dir + "/out.ts up tune 521143000 stream 2 down",
                          &status);
    ASSERT_EQ(0, status) << out;
    auto raw = slurp(src), got = slurp(dir + "/out.ts");
    // For example, 100 packets make 6 full blocks, so 96 packets or 18048 bytes are expected.
    size_t packets = raw.size() / 204;
    // Whole blocks of 16 packets come out; the last, partial block never completes.
    ASSERT_EQ(packets / 16 * 16 * 188, got.size()) << out;
    // Output advances by 188 bytes and the source by 204: the last 16 bytes of each source packet
    // do not appear in the output.
    for (size_t i = 0; i < got.size() / 188; i++)
        ASSERT_TRUE(std::equal(got.begin() + i * 188, got.begin() + (i + 1) * 188, raw.begin() + i * 204)) << i;
}

TEST_F(KvtTool, NoSignalAndBadDevice) {
    std::ofstream(dir + "/sim.conf") << "channel 521143000 signal=0\n";
    int status = -1;
    std::string out = run(tool() + " --device " + dir + "/sim.conf up tune 521143000 down", &status);
    // A channel without lock is a reported result, not a failure of the tool, so the exit status
    // stays 0.
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, out.find("tune 521143000: lock 0 (lock fail)")) << out;
    EXPECT_NE(std::string::npos, out.find("signal: not available (1)")) << out;
    std::ofstream(dir + "/bad.conf") << "channel 521143000 file=missing.ts\n";
    // popen captures standard output only; 2>&1 brings the error message into the same text.
    out = run(tool() + " --device " + dir + "/bad.conf up 2>&1", &status);
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, out.find("cannot read")) << out;
}

}  // namespace
