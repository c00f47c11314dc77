// tansy_engine_tap in file mode over three generated channels: the Japanese band scan finds the
// three and only them, a service start reports its PIDs, the broadcast time, the guide and its
// captions' text, and a service that never starts is given up after the time asked for.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tsgen/tsgen.h"

namespace {

const char* Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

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

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class TapServices : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tap_services_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const char* argLines[3] = {"--services 1 --ts-id 0x10 --jst '2026-12-21 09:30:00'",
                                "--services 2 --ts-id 0x11 --ts-name ABC",
                                "--services 3 --ts-id 0x12"};
        for (int i = 0; i < 3; i++) {
            int status = 0;
            Shell(std::string(Env("TSGEN")) + " -o " + dir + "/stream" + std::to_string(i) + ".ts --cycles 8 " +
                      argLines[i],
                  &status);
            ASSERT_EQ(status, 0);
        }
    }
    void TearDown() override {
        int status = 0;
        Shell("rm -rf '" + dir + "'", &status);
    }
    std::string Tap(const std::string& args, int* status) {
        return Shell("env -u TANSY_LOG_LEVEL TANSY_SIMULATOR_DIR=" + dir + "/ " + Env("TAP") + " --file " + args +
                         " 2>/dev/null",
                     status);
    }
    std::string dir;
};

TEST_F(TapServices, ScanFindsTheThreeChannels) {
    int status = -1;
    std::string out = Tap("--region 0 --scan --scan-timeout 5", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(Count(out, "progress "), 51u) << out;
    EXPECT_EQ(Count(out, " found"), 3u) << out;
    for (const char* f : {"progress 473143 kHz (channel 13) found", "progress 479143 kHz (channel 14) found",
                          "progress 485143 kHz (channel 15) found", "progress 767143 kHz (channel 62) nothing",
                          "progress end"})
        EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
    EXPECT_EQ(Count(out, "\nservice 0x"), 6u) << out;
    EXPECT_NE(out.find("service 0x0009 channel 14 479143 kHz key 3 multi 1 dst 0/0 name \"ABC\\x0E2\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("service 0x0011 channel 15 485143 kHz pmt 0x1fca"), std::string::npos) << out;
}

TEST_F(TapServices, PlayReportsPidsTimeAndGuide) {
    int status = -1;
    std::string out = Tap("--region 0 --play 14:0x0001 --seconds 1 --caption", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("channel-started result 0 channel 14 video 0x111 audio 0x112 type 2"), std::string::npos) << out;
    EXPECT_NE(out.find("tot 2026-12-21 09:30:00"), std::string::npos) << out;
    EXPECT_NE(out.find("epg-state 0"), std::string::npos) << out;
    EXPECT_NE(out.find("epg-state 1"), std::string::npos) << out;
    EXPECT_NE(out.find("channel-stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("event 0x0100 version 0 section 0 running 4 lang jpn name \"News\""), std::string::npos) << out;
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
}

TEST_F(TapServices, PlayWithCaptionsPrintsTheirTextAsTheTranscoderReportsIt) {
    // A statement in the kanji set, 字幕テスト, on the first service's caption PID.
    const tsgen::Bytes text{0x3B, 0x7A, 0x4B, 0x6B, 0x25, 0x46, 0x25, 0x39, 0x25, 0x48};
    tsgen::Bytes payload = tsgen::captionPayload(
        tsgen::captionGroup(0x01, tsgen::captionStatement({tsgen::captionDataUnit(0x20, text)})));
    {
        std::ofstream f(dir + "/caption.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(payload.data()), (std::streamsize)payload.size());
    }
    int status = -1;
    Shell(std::string(Env("TSGEN")) + " -o " + dir + "/stream1.ts --cycles 8 --services 2 --ts-id 0x11 --caption-pid 0x130"
              " --caption " + dir + "/caption.bin",
          &status);
    ASSERT_EQ(status, 0);
    std::string out = Tap("--region 0 --play 14:0x0001 --seconds 1 --caption", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("caption 0x130"), std::string::npos) << out;
    EXPECT_NE(out.find(" ms \"字幕テスト\"\n"), std::string::npos) << out;
}

TEST_F(TapServices, ServiceThatCannotStartEndsThePlayWithItsReason) {
    // Channel 16: a stream of null packets, without a PAT, so no start ever completes; the play
    // gives up after --start-timeout.
    {
        std::string packets;
        for (int i = 0; i < 2000; i++) packets += std::string("\x47\x1f\xff\x10", 4) + std::string(184, '\xff');
        std::ofstream(dir + "/stream3.ts", std::ios::binary) << packets;
    }
    int status = -1;
    std::string out = Tap("--region 0 --play 16:0x0001 --seconds 1 --start-timeout 2", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("no channel-started within 2 s"), std::string::npos) << out;
    // Channel 20 has no stream at all: the start is answered with a failure, and nothing waits on.
    out = Tap("--region 0 --play 20:0x0001 --seconds 1", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("channel-started result 4 channel 20"), std::string::npos) << out;
    EXPECT_NE(out.find("the service did not start (result 4)"), std::string::npos) << out;
    EXPECT_EQ(out.find("within"), std::string::npos) << out;
}

TEST_F(TapServices, ChannelWhoseTablesChangeWhilePlaying) {
    // Two tagged ADTS audios, a caption, a TOT after a daylight-saving change, EIT versions moving
    // on, and from cycle 10 an LATM audio on a new PID and one service more in the NIT.
    int status = -1;
    Shell(std::string(Env("TSGEN")) + " --channel -o " + dir +
              "/stream2.ts --second-audio --caption-pid 0x130 --tot-offset --eit-version-every 3 --change-at 10"
              " --cycles 20 --network-name-hex 0E54414E5359",
          &status);
    ASSERT_EQ(status, 0);
    std::string out = Tap("--region 0 --play 15:0x0001 --audio 1 --seconds 4", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* want : {"channel-started result 0 channel 15 video 0x111 audio 0x114 type 2 audio2 0x112 type 2 caption 0x130",
                             "audio-streams 2", "tot 2026-12-21 10:30:00", "epg-state 2",
                             "service-list-update channel 15 network 0x0 ts 0x0 service 0x0",
                             "stream-pids video 0x111 audio 0x114 type 2 audio2 0x116 type 6 caption 0x130 pcr 0x111",
                             "name \"\\x0ETANSY"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    EXPECT_EQ(out.find("refused"), std::string::npos) << out;
}

}  // namespace
