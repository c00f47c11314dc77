// H.264 made and muxed by ffmpeg (libx264): the slices and parameter sets our engine takes
// out of the transport stream must be the NAL units ffmpeg itself extracts, with its times.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "EsFixtures.h"
#include "mediadata/EsProcessor.h"

using namespace esfix;

namespace {

// Returns what the command printed. The exit status is dropped, so a failed command shows up only
// as empty or short output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// A file that cannot be opened gives an empty vector, which the later size checks catch.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// NAL units of an Annex B stream, split at 00 00 01, the zero of a 4-byte start code dropped.
std::vector<Bytes> nalUnits(const Bytes& s) {
    std::vector<size_t> starts;
    // Adding to i, not subtracting from size(), keeps inputs shorter than three bytes from
    // wrapping the unsigned bound.
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i);
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        // Only one zero is dropped, and only when another start code follows. The last unit keeps
        // its tail because nothing after it could own the zero.
        if (end > starts[k] + 3 && s[end - 1] == 0 && k + 1 < starts.size()) --end;
        out.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
    }
    return out;
}

TEST(FfmpegCrossCheck, SlicesAndParameterSetsMatchFfmpegsOwnExtraction) {
    if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
    char tmpl[] = "/tmp/esx-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl, ts = dir + "/v.ts", es = dir + "/v.h264";
    // Two seconds at 15 frames per second give the 30 slices asserted below. Without B-frames,
    // decoding and display order agree, so the n-th packet time belongs to the n-th slice.
    std::string gen = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -t 2 "
                      "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -f mpegts " + ts +
                      " && ffmpeg -hide_banner -loglevel error -y -i " + ts + " -c copy -f h264 " + es;
    if (system(gen.c_str()) != 0) {
        system(("rm -rf " + dir).c_str());
        GTEST_SKIP() << "ffmpeg cannot encode H.264 here";
    }
    std::string ptsList = run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + ts);
    Bytes stream = readFile(ts);
    std::vector<Bytes> reference = nalUnits(readFile(es));
    // Everything needed is in memory by now, so the directory goes before the first assertion that
    // could end the test early.
    system(("rm -rf " + dir).c_str());

    std::vector<Bytes> slices;
    Bytes sps, pps;
    for (const auto& n : reference) {
        // Byte 3 follows the 3-byte start code, and its low five bits are the NAL type: 1 and 5
        // are slices, 7 is an SPS, 8 a PPS. Only the first of each parameter set is kept.
        int type = n[3] & 0x1F;
        if (type == 1 || type == 5) slices.push_back(n);
        if (type == 7 && sps.empty()) sps = n;
        if (type == 8 && pps.empty()) pps = n;
    }
    std::vector<uint32_t> pts;
    for (size_t pos = 0; pos < ptsList.size();) {
        size_t nl = ptsList.find('\n', pos);
        std::string line = ptsList.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Lines that don't start with a digit, such as N/A, are skipped; the size check below then
        // reports the missing time.
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) pts.push_back(static_cast<uint32_t>(std::stoul(line)));
        pos = nl == std::string::npos ? ptsList.size() : nl + 1;
    }
    ASSERT_EQ(30u, slices.size());
    ASSERT_EQ(slices.size(), pts.size());

    Recorder rec;
    EsStreamDescription video = {1, 1, 0x100};
    AvManager av{};
    ASSERT_EQ(1, AVManager_Initialize(&av, 0, &video, nullptr));
    Mpeg2System* sys = TansyBase_GetMpeg2SystemManager();
    // The same 7 must be passed to Mpeg2System_ProcessData().
    Mpeg2System_SetTargetStream(sys, 7);
    Mpeg2System_ProcessData(sys, stream.data(), static_cast<uint32_t>(stream.size()), 7, 0);
    // Comparing after teardown works because the recorder holds its own copies.
    AVManager_Teminate(&av);

    auto frames = rec.of("VideoFrame");
    // The last PES is never closed by a following one, and each is played out one PES late.
    ASSERT_EQ(slices.size() - 2, frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(slices[i], frames[i].data) << "slice " << i;
        // ffprobe prints 90 kHz ticks and the engine reports milliseconds: 6000 becomes 3000 ticks
        // at 45 kHz, then 66.
        EXPECT_EQ((pts[i] >> 1) / 45, frames[i].ptsB) << "slice " << i;
    }
    auto inits = rec.of("VideoInit");
    ASSERT_EQ(1u, inits.size());
    EXPECT_EQ(sps, inits[0].data);
    EXPECT_EQ(pps, inits[0].pps);
}

}  // namespace
