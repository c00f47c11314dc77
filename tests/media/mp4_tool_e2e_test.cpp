/*
 * Runs two command line tools against generated H.264 and AAC fixtures and judges them by exit
 * status and printed text. The MP4 writer's output goes to ffprobe for its stream parameters and
 * to ffmpeg for a full decode, while the protocol trace is split into lines, compared at its head
 * and counted by prefix. The tests skip themselves when the fixtures are absent, and the MP4 one
 * also when ffprobe cannot run. Commands go through the shell, so each one chooses whether stderr
 * is dropped or joined to the text under test.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Returns what the command wrote to stdout. The status is the raw wait status from pclose, so 0
// means a normal exit with code 0.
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

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

TEST(MediaMp4Tool, WritesFilesFfprobeReads) {
    std::string fx = PAVIX_MP4_FIXTURES;
    if (!exists(fx + "/v320x240.h264")) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    if (system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe not installed";
    struct {
        const char* audio;
        const char* expect;
    } cases[] = {{"a48k_stereo.aac", "h264,320,240\naac,48000,2\n"}, {"a24k_mono.aac", "h264,320,240\naac,24000,1\n"}};
    for (auto& c : cases) {
        // The process id keeps test processes running side by side apart. Both cases reuse the
        // name, since the discard run ends with the file gone.
        std::string out = ::testing::TempDir() + "tool_" + std::to_string(getpid()) + ".mp4";
        int st = 0;
        std::string log = run(std::string(PVR_MP4_WRITE) + " --h264 " + fx + "/v320x240.h264 --adts " + fx + "/" +
                                  c.audio + " --out " + out + " 2>/dev/null",
                              &st);
        ASSERT_EQ(st, 0) << log;
        EXPECT_NE(log.find("completed"), std::string::npos) << log;
        // With csv=p=0 ffprobe prints one line per stream without the section name, so the
        // comparison also fixes the stream order: video first, then audio.
        EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 " +
                          out,
                      &st),
                  c.expect);
        // Errors are joined to stdout and nothing else is printed at this log level, so an empty
        // string means that every packet decoded.
        EXPECT_EQ(run("ffmpeg -v error -xerror -i " + out + " -f null - 2>&1", &st), "");
        EXPECT_EQ(st, 0);
        // --discard stops without completion: nothing is left behind.
        run(std::string(PVR_MP4_WRITE) + " --discard --h264 " + fx + "/v320x240.h264 --adts " + fx + "/" + c.audio +
                " --out " + out + " 2>/dev/null",
            &st);
        EXPECT_EQ(st, 0);
        // The completed file of the first run stood at this path, so the discard run must remove
        // it as well as leave no new one.
        EXPECT_FALSE(exists(out));
    }
    // A path the writer cannot hold is refused with what is wrong with it.
    int st = 0;
    std::string longPath = ::testing::TempDir() + std::string(300, 'p') + ".mp4";
    std::string log = run(std::string(PVR_MP4_WRITE) + " --h264 " + fx + "/v320x240.h264 --adts " + fx +
                              "/a48k_stereo.aac --out " + longPath + " 2>&1",
                          &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(log.find("file path too long"), std::string::npos) << log;
}

// A final newline adds no empty element, but empty lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

size_t countPrefix(const std::vector<std::string>& ls, const std::string& prefix) {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start of the line, and the
    // comparison adds 1 or 0.
    for (const std::string& l : ls) n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST(MediaProtoTrace, PrintsTheDecoderExchangeForRealStreams) {
    std::string fx = PAVIX_MP4_FIXTURES;
    if (!exists(fx + "/v320x240.h264")) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    int st = 0;
    auto ls = lines(run(std::string(PAVIX_PROTO_TRACE) + " --adts " + fx + "/a24k_mono.aac --h264 " + fx +
                            "/v320x240.h264 2>/dev/null",
                        &st));
    ASSERT_EQ(st, 0);
    ASSERT_GE(ls.size(), 12u);
    std::vector<std::string> head(ls.begin(), ls.begin() + 12);
    // The last two entries repeat the actual line when its prefix fits, so their lengths and bytes
    // are left open. The bytes 13 08 are the bits 00010 0110 0001 000: object type 2, rate index 6
    // (24000 Hz), one channel.
    std::vector<std::string> want = {
        "-> notify 19 (0, 0) channel report",
        "-> notify 52 (24000, 1) audio configuration",
        "-> data 53 length 2 ext 0 [13 08] AudioSpecificConfig",
        "-> notify 50 (0, 0) setup audio decoder",
        "<- native_notifyDecoderOperationDone(1)",
        "-> notify 62 (320, 240) plane size",
        "-> notify 63 (320, 240) resolution",
        "-> notify 60 (0, 0) setup video decoder",
        "<- native_notifyDecoderOperationDone(0)",
        "-> notify 0 (0, 0) first video frame",
        head[10].rfind("-> data 64 length ", 0) == 0 ? head[10] : "-> data 64 ...",
        head[11].rfind("-> data 65 length ", 0) == 0 ? head[11] : "-> data 65 ...",
    };
    EXPECT_EQ(head, want);
    // Two seconds at 30 fps: every picture comes back and is answered exactly once.
    EXPECT_EQ(countPrefix(ls, "-> data 66 "), 60u);
    EXPECT_EQ(countPrefix(ls, "<- native_supplyYUVData("), 60u);
    // A picture may be answered with 70 or 71, so only the sum is fixed.
    EXPECT_EQ(countPrefix(ls, "-> notify 70 ") + countPrefix(ls, "-> notify 71 "), 60u);
    EXPECT_EQ(countPrefix(ls, "-> notify 1 (0, 0)"), 1u);
    EXPECT_EQ(countPrefix(ls, "-> notify 51 "), 1u);
    EXPECT_EQ(countPrefix(ls, "-> notify 61 "), 1u);
}

}  // namespace
