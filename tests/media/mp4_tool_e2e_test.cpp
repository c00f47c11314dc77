#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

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
        std::string out = ::testing::TempDir() + "tool_" + std::to_string(getpid()) + ".mp4";
        int st = 0;
        std::string log = run(std::string(PVR_MP4_WRITE) + " --h264 " + fx + "/v320x240.h264 --adts " + fx + "/" +
                                  c.audio + " --out " + out + " 2>/dev/null",
                              &st);
        ASSERT_EQ(st, 0) << log;
        EXPECT_NE(log.find("completed"), std::string::npos) << log;
        EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 " +
                          out,
                      &st),
                  c.expect);
        EXPECT_EQ(run("ffmpeg -v error -xerror -i " + out + " -f null - 2>&1", &st), "");
        EXPECT_EQ(st, 0);
        // --discard stops without completion: nothing is left behind.
        run(std::string(PVR_MP4_WRITE) + " --discard --h264 " + fx + "/v320x240.h264 --adts " + fx + "/" + c.audio +
                " --out " + out + " 2>/dev/null",
            &st);
        EXPECT_EQ(st, 0);
        EXPECT_FALSE(exists(out));
    }
}

}  // namespace
