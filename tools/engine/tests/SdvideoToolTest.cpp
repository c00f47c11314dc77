// The sdvideo tool end to end: a generated stream (and a real capture when present) recorded
// to a temporary card, played back byte for byte, and read by ffprobe as the input is.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char* Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool HaveFfprobe() { return system("ffprobe -version > /dev/null 2>&1") == 0; }

std::string Probe(const std::string& file, const char* entries) {
    return Shell("ffprobe -v error -show_entries " + std::string(entries) + " -of csv=p=0 '" + file + "' 2>/dev/null");
}

class SdvideoTool : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sdvideotoolXXXXXX";
        dir_ = mkdtemp(tmpl);
        unsetenv("TANSY_LOG_LEVEL");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Run(const std::string& args, int* status) {
        return Shell("cd '" + dir_ + "' && TANSY_SDCARD_DIR=CARD/ " + Env("SDVIDEO") + " " + args + " 2>&1", status);
    }
    // Records `in`, plays it back and checks the packets and what ffprobe finds.
    void RoundTrip(const Bytes& in, uint32_t perWrite, const std::string& nameArgs) {
        Write(dir_ + "/IN.ts", in);
        int status = -1;
        std::string out = Run("record IN.ts --packets " + std::to_string(perWrite) + nameArgs, &status);
        ASSERT_EQ(0, status) << out;
        size_t packets = in.size() / 188, whole = packets / perWrite;
        size_t left = packets - whole * perWrite;
        EXPECT_NE(std::string::npos, out.find("write: " + std::to_string(whole) + " sequences, 0")) << out;
        if (left) {
            EXPECT_NE(std::string::npos, out.find("left out: " + std::to_string(left) + " packets")) << out;
        }

        std::string tod = dir_ + "/CARD/SD_VIDEO/PRG001/MOV001.TOD";
        Bytes t = Read(tod);
        ASSERT_EQ(whole * (perWrite + 1) * 192, t.size());
        Bytes recorded(in.begin(), in.begin() + static_cast<long>(whole * perWrite * 188));
        Write(dir_ + "/REC.ts", recorded);

        out = Run("play 1 1 OUT.ts --count 5", &status);
        ASSERT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("then 100")) << out;
        EXPECT_TRUE(Read(dir_ + "/OUT.ts") == recorded) << "playback gives the recorded packets byte for byte";

        if (!HaveFfprobe()) {
            GTEST_LOG_(INFO) << "ffprobe not installed: the stream-level comparison is skipped";
            return;
        }
        std::string inStreams = Probe(dir_ + "/REC.ts", "stream=index,codec_type,codec_name,id");
        EXPECT_FALSE(inStreams.empty());
        EXPECT_EQ(inStreams, Probe(tod, "stream=index,codec_type,codec_name,id"));
        std::string inPackets = Probe(dir_ + "/REC.ts", "packet=stream_index,pts,dts,size");
        EXPECT_EQ(inPackets, Probe(tod, "packet=stream_index,pts,dts,size"));
    }
    std::string dir_;
};

TEST_F(SdvideoTool, GeneratedStreamRoundTripAndListing) {
    int status = -1;
    std::string gen = Shell(std::string(Env("TSGEN")) + " -o '" + dir_ + "/gen.ts' --cycles 300 --no-pad", &status);
    ASSERT_EQ(0, status) << gen;
    Bytes in = Read(dir_ + "/gen.ts");
    ASSERT_GT(in.size(), 188u * 31 * 10);
    RoundTrip(in, 31, " --name News --ext 4660:7:0a0b0c");

    std::string list = Run("list", &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, list.find("program 1 \"News\"\n  MO 1 20")) << list;

    std::string frames = Run("iframes 1 1", &status);
    EXPECT_EQ(0, status) << frames;
    EXPECT_NE(std::string::npos, frames.find("0 I-frames")) << "recordings from a file carry no index entries";

    std::string bad = Run("record IN.ts --packets 31 --ext 1:1:" + std::string(208, 'a'), &status);
    EXPECT_NE(0, status);
    EXPECT_NE(std::string::npos, bad.find("ext 1: 13")) << bad;

    EXPECT_EQ(std::string("start: 0\nstop: 0\n"), Run("erase 1 1", &status));
    EXPECT_NE(std::string::npos, Run("erase 1 1", &status).find("start: 11"));
    EXPECT_NE(0, status);
    EXPECT_EQ(std::string("start: 0\nstop: 0\n"), Run("erase-all", &status));
    EXPECT_EQ(std::string("no recordings\n"), Run("list", &status));
}

TEST_F(SdvideoTool, RealCaptureRoundTrip) {
    std::string capture = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/test-171.2.ts";
    Bytes in = Read(capture);
    if (in.empty()) GTEST_SKIP() << "no " << capture;
    RoundTrip(in, 15, "");
}

}  // namespace
