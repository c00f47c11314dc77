/*
 * Records synthetic and real media through the Pvr and PAVIX calls, then takes the finished MP4
 * apart to compare it with what went in. The Mp4Writer fixture supplies a private directory, a
 * valid configuration and the feeding helpers; most tests start a recording, feed samples, stop it
 * and inspect the file through Mp4Walk and Mp4TableWords. The expected return codes are 0 for a
 * sample taken or ignored, 1 once the size limit is hit and 2 for a bad handle, while stopping
 * returns 1 only for a completed file. Where ffmpeg and ffprobe are installed, they serve as a
 * second opinion on the result.
 */
#include "Mp4/Pvr_Mp4.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EsKit.h"
#include "Mp4BoxWalker.h"
#include "TraceTestSupport.h"

PAVIX_TRACE_TEST_ENVIRONMENT();

namespace {

// Appended to the output path, these name the working files of a recording; none may be left after
// a stop or a refused start.
const char* const kSuffixes[] = {"_vP.dat", "_vTS.dat", "_IFrame.dat", "_vS.dat", "_sTS.dat",
                                 "_sS.dat", "_sP.dat",  "_s.dat",      "_Stts.dat"};

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Returns standard output only, unless the command itself redirects standard error. The status is
// the raw value of pclose, so 0 means a normal exit with code 0; it stays untouched when popen
// fails.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

bool haveTool(const char* tool) { return system((std::string(tool) + " -version >/dev/null 2>&1").c_str()) == 0; }

// Empty lines are dropped and a last line without a newline still counts: "a\n\nb" gives a and b.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        if (nl > at) out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// cfg holds raw pointers into sps and pps, so a test that changes either vector has to set
// cfg.video again.
class Mp4Writer : public ::testing::Test {
protected:
    std::string dir, out;
    std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4};
    std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    PAVIX_RecCodecConfig cfg{};

    void SetUp() override {
        char tmpl[512];
        // No separator is added, so TempDir has to end with a slash. mkdtemp replaces the six X
        // characters in place, which is why a writable buffer is needed.
        snprintf(tmpl, sizeof tmpl, "%spvrmp4XXXXXX", ::testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out = dir + "/out.mp4";
        cfg.video = {1, sps.data(), (int)sps.size(), pps.data(), (int)pps.size()};
        cfg.audio = {48000, 2, 2};
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }

    // Builds a NAL unit of size bytes: type 5 gets the header byte 0x65, type 1 gets 0x61, and the
    // rest is fill. size must be at least 1.
    static std::vector<uint8_t> unit(int nalType, size_t size, uint8_t fill) {
        std::vector<uint8_t> u(size, fill);
        u[0] = (uint8_t)(0x60 | nalType);
        return u;
    }
    // The last field of the braced argument is the video flag, 1 here and 0 in audio().
    static int video(Pvr_Handle* h, const std::vector<uint8_t>& u, uint32_t ts) {
        return Pvr_RecordMediaData(h, 1, u.data(), (uint32_t)u.size(), {ts, 1, 1});
    }
    static int audio(Pvr_Handle* h, const std::vector<uint8_t>& a, uint32_t ts) {
        return Pvr_RecordMediaData(h, 1, a.data(), (uint32_t)a.size(), {ts, 1, 0});
    }
    // A malformed box tree is reported here with its message; callers still need ASSERT_TRUE,
    // because an unreadable file only returns false.
    bool load(std::vector<uint8_t>& file, Mp4Box& root) {
        std::string err;
        if (!eskit::readFile(out, file)) return false;
        bool ok = Mp4Walk(file, root, err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    void expectNoSideFiles() {
        for (const char* s : kSuffixes) EXPECT_FALSE(exists(out + s)) << s;
    }
};

// Each refused row breaks one parameter of an otherwise valid start, and its accepted neighbour
// shows the exact boundary: 102399 against 102400 bytes, 256 against 255 characters.
TEST_F(Mp4Writer, StartRefusals) {
    struct Case {
        const char* what;
        uint32_t max;
        int pathLength;
        int rate;
        int spsLength;
        bool ok;
    } cases[] = {
        {"below minimum size", 102399, 0, 48000, 8, false},
        {"minimum size", 102400, 0, 48000, 8, true},
        {"no limit", 0xFFFFFFFFu, 0, 48000, 8, true},
        {"path of 256 characters", 1 << 20, 256, 48000, 8, false},
        {"path of 255 characters", 1 << 20, 255, 48000, 8, true},
        {"unknown sample rate", 1 << 20, 0, 44000, 8, false},
        {"7350 Hz", 1 << 20, 0, 7350, 8, true},
        {"SPS without profile bytes", 1 << 20, 0, 48000, 3, false},
    };
    for (const Case& c : cases) {
        std::string path = out;
        if (c.pathLength) {
            path = dir + "/";
            // Pads the file name so that the whole path, directory included, has exactly
            // pathLength characters.
            path += std::string(c.pathLength - path.size(), 'p');
        }
        PAVIX_RecCodecConfig k = cfg;
        k.audio.sampleRate = c.rate;
        k.video.spsLength = c.spsLength;
        Pvr_Handle* h = Pvr_StartRecording(&k, path.c_str(), c.max);
        EXPECT_EQ(h != nullptr, c.ok) << c.what;
        if (h) {
            EXPECT_EQ(Pvr_GetState(h), PVR_STATE_CONFIGURED);
            EXPECT_TRUE(exists(path + "_s.dat")) << c.what;
            // Stopping with 0 as the second argument discards the recording, so the check below
            // expects no working files for accepted rows either.
            EXPECT_EQ(Pvr_StopRecording(h, 0, 0, 0), 0);
        }
        for (const char* s : kSuffixes) EXPECT_FALSE(exists(path + s)) << c.what << s;
    }
    EXPECT_EQ(Pvr_StartRecording(nullptr, out.c_str(), 1 << 20), nullptr);
    EXPECT_EQ(PAVIX_StartRecording(&cfg, out.c_str(), 1 << 20, 0, 5), nullptr);
}

TEST_F(Mp4Writer, AudioSpecificConfigTable) {
    struct {
        int rate, channels;
        uint16_t asc;
    } cases[] = {{48000, 2, 0x1190}, {24000, 1, 0x1308}, {44100, 2, 0x1210}, {96000, 1, 0x1008}, {7350, 2, 0x1610}};
    // The value packs 5 bits of object type, 4 of rate index and 4 of channels above three zero
    // bits: for 48000 Hz stereo, 2 << 11 | 3 << 7 | 2 << 3 = 0x1190.
    for (auto& c : cases) EXPECT_EQ(Pvr_Mp4_AudioSpecificConfig(2, c.rate, c.channels), c.asc) << c.rate;
    EXPECT_EQ(Pvr_Mp4_SampleRateIndex(22050), 7);
    EXPECT_EQ(Pvr_Mp4_SampleRateIndex(12345), -1);
}

// Feeds six video and two audio samples that count, plus three that must leave no trace, and then
// checks the file from the outer boxes down to single table entries. All expected sizes and
// offsets follow from the sample sizes chosen here.
TEST_F(Mp4Writer, FileLayoutAndBoxSizes) {
    Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 1 << 24);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> aac(100, 0x21);
    EXPECT_EQ(audio(h, aac, 990), 0);  // before the first video sample: ignored
    EXPECT_EQ(video(h, unit(1, 500, 1), 995), 0);  // P before the first IDR: dropped
    EXPECT_EQ(video(h, unit(7, 8, 1), 995), 0);    // parameter sets do not go into mdat
    // The output file must not exist until a sample has really been accepted.
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(video(h, unit(5, 1000, 2), 1000), 0);
    EXPECT_EQ(audio(h, aac, 1000), 0);
    // Sizes run from 201 to 205 so that each table entry is distinct. i == 3 is the second IDR and
    // the fourth video sample, hence the sync entries 1 and 4 below.
    for (int i = 1; i < 6; i++) EXPECT_EQ(video(h, unit(i == 3 ? 5 : 1, 200 + i, (uint8_t)(2 + i)), 1000 + 33 * i), 0);
    EXPECT_EQ(audio(h, aac, 1021), 0);
    EXPECT_EQ(Pvr_StopRecording(h, 1, 320, 240), 1);
    expectNoSideFiles();

    std::vector<uint8_t> f;
    Mp4Box root;
    ASSERT_TRUE(load(f, root));
    const uint8_t ftyp[24] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0,
                              'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
    ASSERT_GE(f.size(), 40u);
    EXPECT_EQ(memcmp(f.data(), ftyp, 24), 0);
    // Each video unit gains a 4-byte length word, so the first takes 1004 bytes; the two audio
    // blocks are stored bare at 100 bytes each.
    uint32_t media = 1004 + 5 * 4 + (201 + 202 + 203 + 204 + 205) + 200;
    EXPECT_EQ(Mp4Be32(f, 24), media + 8);
    EXPECT_EQ(memcmp(&f[28], "mdat", 4), 0);
    EXPECT_EQ(Mp4Be32(f, 32), 1000u);  // first sample: length, then the unit
    EXPECT_EQ(f[36], 0x65);
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(root.children[2].type, "moov");
    // 24 bytes of ftyp and the 8-byte mdat header precede the media, which puts the first sample
    // at 32 and moov at 32 + media.
    EXPECT_EQ(root.children[2].offset, 32u + media);
    EXPECT_EQ(root.children[2].offset + root.children[2].size, f.size());

    // The added 8 and 4 are the lengths of sps and pps. Sizes nest: avcC is 31, avc1 is 86 + 31 =
    // 117 and stsd is 16 + 117 = 133. stco has as many entries as stsz because every sample is its
    // own chunk.
    struct Size {
        const char* path;
        uint64_t size;
    } sizes[] = {
        {"moov/mvhd", 108},
        {"moov/trak[0]/tkhd", 92},
        {"moov/trak[0]/edts", 36},
        {"moov/trak[0]/edts/elst", 28},
        {"moov/trak[0]/mdia/mdhd", 32},
        {"moov/trak[0]/mdia/hdlr", 45},
        {"moov/trak[0]/mdia/minf/vmhd", 20},
        {"moov/trak[0]/mdia/minf/dinf", 36},
        {"moov/trak[0]/mdia/minf/dinf/dref", 28},
        {"moov/trak[0]/mdia/minf/dinf/dref/url ", 12},
        {"moov/trak[0]/mdia/minf/stbl/stsd", 121 + 8 + 4},
        {"moov/trak[0]/mdia/minf/stbl/stsd/avc1", 105 + 8 + 4},
        {"moov/trak[0]/mdia/minf/stbl/stsd/avc1/avcC", 19 + 8 + 4},
        {"moov/trak[0]/mdia/minf/stbl/stss", 16 + 4 * 2},
        {"moov/trak[0]/mdia/minf/stbl/stsc", 28},
        {"moov/trak[0]/mdia/minf/stbl/stsz", 20 + 4 * 6},
        {"moov/trak[0]/mdia/minf/stbl/stco", 16 + 4 * 6},
        {"moov/trak[1]/tkhd", 92},
        {"moov/trak[1]/mdia/minf/smhd", 16},
        {"moov/trak[1]/mdia/minf/stbl/stsd", 91},
        {"moov/trak[1]/mdia/minf/stbl/stsd/mp4a", 75},
        {"moov/trak[1]/mdia/minf/stbl/stsd/mp4a/esds", 39},
        {"moov/trak[1]/mdia/minf/stbl/stsz", 20 + 4 * 2},
        {"moov/trak[1]/mdia/minf/stbl/stco", 16 + 4 * 2},
    };
    for (const Size& s : sizes) {
        const Mp4Box* b = root.find(s.path);
        ASSERT_NE(b, nullptr) << s.path;
        EXPECT_EQ(b->size, s.size) << s.path;
    }
    // Without an stss box every sample counts as a sync sample, which is what audio needs.
    EXPECT_EQ(root.find("moov/trak[1]/mdia/minf/stbl/stss"), nullptr);
    const Mp4Box* mvhd = root.find("moov/mvhd");
    EXPECT_EQ(Mp4Be32(f, mvhd->offset + 20), 1000u);  // timescale
    EXPECT_EQ(Mp4Be32(f, mvhd->offset + 104), 3u);    // next track ID
    const Mp4Box* tkhd = root.find("moov/trak[0]/tkhd");
    EXPECT_EQ(Mp4Be32(f, tkhd->offset + 8), 0x0000000Fu);
    EXPECT_EQ(Mp4Be32(f, tkhd->offset + 20), 1u);
    // Track width and height are 16.16 fixed-point numbers.
    EXPECT_EQ(Mp4Be32(f, tkhd->offset + 84), 320u << 16);
    EXPECT_EQ(Mp4Be32(f, tkhd->offset + 88), 240u << 16);
    EXPECT_EQ(Mp4Be32(f, root.find("moov/trak[1]/tkhd")->offset + 20), 2u);
    EXPECT_EQ(memcmp(&f[root.find("moov/trak[1]/mdia/hdlr")->offset + 16], "soun", 4), 0);
    const Mp4Box* avcC = root.find("moov/trak[0]/mdia/minf/stbl/stsd/avc1/avcC");
    // Bytes 1 to 3 repeat the three SPS bytes after its header, and each parameter set follows its
    // 2-byte length, 8 and 4.
    const uint8_t wantAvcC[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 8, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4,
                                1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
    EXPECT_EQ(memcmp(&f[avcC->offset + 8], wantAvcC, sizeof wantAvcC), 0);
    const Mp4Box* esds = root.find("moov/trak[1]/mdia/minf/stbl/stsd/mp4a/esds");
    // Steps over the full box header (12), then the ES descriptor (2 + 3), the decoder
    // configuration (2 + 13) and the tag and length of the last part (2). The two bytes there form
    // 0x1190, the value for 48000 Hz stereo.
    EXPECT_EQ(f[esds->offset + 12 + 2 + 3 + 2 + 13 + 2], 0x11);  // AudioSpecificConfig
    EXPECT_EQ(f[esds->offset + 12 + 2 + 3 + 2 + 13 + 3], 0x90);

    auto vsz = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stsz"), 1);
    std::vector<uint32_t> wantSizes = {1004, 205, 206, 207, 208, 209};
    EXPECT_EQ(vsz, wantSizes);
    auto vco = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stco"), 1);
    auto aco = Mp4TableWords(f, *root.find("moov/trak[1]/mdia/minf/stbl/stco"), 1);
    ASSERT_EQ(vco.size(), 6u);
    ASSERT_EQ(aco.size(), 2u);
    EXPECT_EQ(vco[0], 32u);
    // Samples lie in the order they were fed: the first audio block follows the IDR directly, and
    // the second video unit comes 100 bytes later.
    EXPECT_EQ(aco[0], 32u + 1004);
    EXPECT_EQ(vco[1], 32u + 1004 + 100);
    EXPECT_EQ(f[aco[1]], 0x21);
    auto stss = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stss"), 1);
    std::vector<uint32_t> wantSync = {1, 4};
    EXPECT_EQ(stss, wantSync);
}

// Calls the function twice: with no buffer it only returns the number of entries, then the second
// call fills a vector of that size. Both calls receive dur.
std::vector<Pvr_SttsEntry> walk(const std::vector<uint32_t>& t, int isVideo, uint32_t fa, uint32_t fv,
                                uint32_t* dur) {
    uint32_t n = Pvr_Mp4_WalkStts(t.data(), (uint32_t)t.size(), isVideo, fa, fv, nullptr, 0, dur);
    std::vector<Pvr_SttsEntry> e(n);
    Pvr_Mp4_WalkStts(t.data(), (uint32_t)t.size(), isVideo, fa, fv, e.data(), n, dur);
    return e;
}

// Gives a run-length table a readable form, such as "(2,33)(1,34)", so that a failed comparison
// shows both tables.
std::string str(const std::vector<Pvr_SttsEntry>& e) {
    std::string s;
    for (auto& x : e) s += "(" + std::to_string(x.count) + "," + std::to_string(x.delta) + ")";
    return s;
}

// Each entry is a count and a delta. N timestamps give N - 1 differences, and the last sample
// repeats the one before it.
TEST(Mp4Stts, WalkTable) {
    struct Case {
        std::vector<uint32_t> ts;
        int isVideo;
        uint32_t firstAudio, firstVideo;
        const char* entries;
        uint32_t duration;
    } cases[] = {
        // video starts 50 ms after audio: first sample lasts the start difference
        {{1000, 1033, 1066, 1100, 1133}, 1, 950, 1000, "(1,50)(1,33)(1,34)(2,33)", 33 + 33 + 34 + 33 + 33},
        // audio at the same time: one run of equal deltas, the last sample repeating it
        {{1000, 1033, 1066, 1099, 1132}, 1, 1000, 1000, "(5,33)", 165},
        {{1000, 1033, 1066, 1099}, 1, 1200, 1000, "(4,33)", 132},
        // a backward step takes the running sum over the sample number (40 / 2)
        {{1000, 1040, 1080, 1060, 1100}, 1, 1000, 1000, "(2,40)(1,20)(2,40)", 180},
        // so does a jump above 1,000,000 ms from the third sample on (20 / 2)
        {{1000, 1020, 1040, 2001040, 2001060}, 1, 1000, 1000, "(2,20)(1,10)(2,20)", 90},
        // audio starting later than video
        {{1100, 1121, 1142}, 0, 1100, 1000, "(1,100)(2,21)", 63},
        {{5000}, 0, 5000, 5000, "(1,0)", 0},
    };
    for (const Case& c : cases) {
        uint32_t dur = 0;
        EXPECT_EQ(str(walk(c.ts, c.isVideo, c.firstAudio, c.firstVideo, &dur)), c.entries);
        EXPECT_EQ(dur, c.duration) << c.entries;
    }
}

// Both tracks start at 1000, so no start difference enters the table. The differences 33, 33, 34,
// 33 and the repeated 33 become three runs, and their sum of 166 has to appear in both mdhd and
// mvhd.
TEST_F(Mp4Writer, SttsInTheFile) {
    Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 1 << 24);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> aac(50, 1);
    const uint32_t vts[] = {1000, 1033, 1066, 1100, 1133};
    EXPECT_EQ(video(h, unit(5, 100, 1), vts[0]), 0);
    EXPECT_EQ(audio(h, aac, 1000), 0);
    for (int i = 1; i < 5; i++) EXPECT_EQ(video(h, unit(1, 100, 1), vts[i]), 0);
    EXPECT_EQ(audio(h, aac, 1021), 0);
    EXPECT_EQ(Pvr_StopRecording(h, 1, 320, 240), 1);
    std::vector<uint8_t> f;
    Mp4Box root;
    ASSERT_TRUE(load(f, root));
    auto stts = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stts"), 2);
    std::vector<uint32_t> want = {2, 33, 1, 34, 2, 33};
    EXPECT_EQ(stts, want);
    const Mp4Box* mdhd = root.find("moov/trak[0]/mdia/mdhd");
    EXPECT_EQ(Mp4Be32(f, mdhd->offset + 24), 166u);
    EXPECT_EQ(Mp4Be32(f, root.find("moov/mvhd")->offset + 24), 166u);
}

// A long recording must come out with complete tables and offsets. Sizes vary with i % 7 and i %
// 5, and the fill byte follows the sample number, so a lost, repeated or shifted entry shows up as
// a mismatch.
TEST_F(Mp4Writer, FlushPast8191VideoSamples) {
    Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 0xFFFFFFFFu);
    ASSERT_NE(h, nullptr);
    const int n = 9000;
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(video(h, unit(i % 30 == 0 ? 5 : 1, 20 + i % 7, (uint8_t)i), 1000 + 33 * i), 0) << i;
        if (i % 2 == 0) {
            std::vector<uint8_t> a(10 + i % 5, (uint8_t)(i >> 1));
            ASSERT_EQ(audio(h, a, 1000 + 33 * i), 0);
        }
    }
    ASSERT_EQ(Pvr_StopRecording(h, 1, 320, 240), 1);
    std::vector<uint8_t> f;
    Mp4Box root;
    ASSERT_TRUE(load(f, root));
    auto vsz = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stsz"), 1);
    auto vco = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stco"), 1);
    auto asz = Mp4TableWords(f, *root.find("moov/trak[1]/mdia/minf/stbl/stsz"), 1);
    auto aco = Mp4TableWords(f, *root.find("moov/trak[1]/mdia/minf/stbl/stco"), 1);
    auto stss = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stss"), 1);
    ASSERT_EQ(vsz.size(), (size_t)n);
    ASSERT_EQ(vco.size(), (size_t)n);
    ASSERT_EQ(asz.size(), (size_t)n / 2);
    ASSERT_EQ(aco.size(), (size_t)n / 2);
    // One IDR in every 30 samples makes 300 sync entries.
    EXPECT_EQ(stss.size(), (size_t)n / 30);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(vsz[i], 24u + i % 7) << i;
        ASSERT_EQ(Mp4Be32(f, vco[i]), vsz[i] - 4) << i;  // each offset lands on its length word
        // Skips the 4-byte length and the NAL header to reach the first fill byte.
        ASSERT_EQ(f[vco[i] + 5], (uint8_t)i) << i;
    }
    for (int j = 0; j < n / 2; j++) {
        // Audio block j was fed at i = 2 * j, so its size is 10 + (2 * j) % 5 and its fill byte is
        // the low byte of j.
        ASSERT_EQ(asz[j], 10u + (2 * j) % 5) << j;
        ASSERT_EQ(f[aco[j]], (uint8_t)j) << j;
    }
    // Comes last because the checks above do not depend on the tool and should run everywhere.
    if (!haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed: independent check skipped";
    std::string counts = run("ffprobe -v quiet -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                             out + "'");
    EXPECT_EQ(counts, "9000\n4500\n");
}

// Completion takes the value 1, both tracks, and starts that are not too far apart. Each row
// misses one of these, and the stop has to return 0 and delete the output along with the working
// files.
TEST_F(Mp4Writer, DiscardAndFailedCompletionRemoveEverything) {
    std::vector<uint8_t> aac(50, 1);
    struct Case {
        const char* what;
        bool withAudio;
        uint32_t audioTs;
        int complete;
    } cases[] = {
        {"stop without completion", true, 1000, 0},
        {"complete other than 1", true, 1000, 2},
        {"video only", false, 0, 1},
        {"tracks 1,000,001 ms apart", true, 1001001, 1},
    };
    for (const Case& c : cases) {
        Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 1 << 24);
        ASSERT_NE(h, nullptr);
        // Enough samples to spill the tables into every side file.
        for (int i = 0; i < 9000; i++) {
            ASSERT_EQ(video(h, unit(i % 30 ? 1 : 5, 16, 1), 1000 + 33 * i), 0);
            if (c.withAudio && i % 2 == 0) {
                ASSERT_EQ(audio(h, aac, c.audioTs + 33 * i), 0);
            }
        }
        // Proves that there was a file to delete; otherwise the check after the stop would pass
        // for nothing.
        EXPECT_TRUE(exists(out)) << c.what;
        EXPECT_EQ(Pvr_StopRecording(h, c.complete, 320, 240), 0) << c.what;
        EXPECT_FALSE(exists(out)) << c.what;
        expectNoSideFiles();
    }
}

// Reaching the limit ends the intake but not the recording: what was accepted before must still
// become a playable table of samples.
TEST_F(Mp4Writer, SizeLimitStopsIntakeAndStillCompletes) {
    Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 102400);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> aac(200, 3);
    int accepted = 0, result = 0;
    // One round adds 1004 + 200 bytes of media, which exceeds 102400 within 86 rounds; the bound
    // of 1000 only keeps a missing limit from looping on.
    for (int i = 0; i < 1000 && result == 0; i++) {
        result = video(h, unit(i % 10 ? 1 : 5, 1000, 1), 1000 + 33 * i);
        if (result == 0) accepted++;
        if (result == 0) result = audio(h, aac, 1000 + 33 * i);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Pvr_GetState(h), PVR_STATE_SIZE_LIMIT);
    // The refusal is lasting: even a 100-byte unit is turned away once the state has changed.
    EXPECT_EQ(video(h, unit(1, 100, 1), 900000), 1);  // refused from now on
    EXPECT_EQ(Pvr_StopRecording(h, 1, 320, 240), 1);
    std::vector<uint8_t> f;
    Mp4Box root;
    ASSERT_TRUE(load(f, root));
    // The finished file may exceed the limit by up to 4096 bytes.
    EXPECT_LE(f.size(), 102400u + 4096u);
    auto vsz = Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stsz"), 1);
    // accepted counts video units only, and the refused one must not have left an entry in the
    // size table.
    EXPECT_EQ(vsz.size(), (size_t)accepted);
}

// Covers handles that are null, foreign or already stopped, and the rule that video waits for an
// IDR at the start and after a discontinuity.
TEST_F(Mp4Writer, HandleChecksAndIdrGate) {
    EXPECT_EQ(PAVIX_RecordMediaData(nullptr, 1, nullptr, 0, 1, 1, 1), 2);
    int bogus[8] = {};
    EXPECT_EQ(Pvr_IsValidHandle((Pvr_Handle*)bogus), 0);
    EXPECT_EQ(PAVIX_StopRecording(nullptr, 1, 0, 0), 0);
    Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 1 << 24);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> aac(50, 1);
    EXPECT_EQ(video(h, unit(5, 100, 1), 1000), 0);
    EXPECT_EQ(audio(h, aac, 1000), 0);
    EXPECT_EQ(video(h, unit(1, 100, 1), 1033), 0);
    // A discontinuity (kind 0 with the video flag) waits for the next IDR again.
    EXPECT_EQ(Pvr_RecordMediaData(h, 0, nullptr, 0, {0, 0, 1}), 0);
    EXPECT_EQ(video(h, unit(1, 100, 9), 1066), 0);  // dropped
    EXPECT_EQ(video(h, unit(5, 100, 1), 1100), 0);
    EXPECT_EQ(video(h, unit(1, 100, 1), 1133), 0);
    EXPECT_EQ(Pvr_RecordMediaData(h, 3, aac.data(), 50, {1150, 1, 0}), 0);  // other kinds: nothing
    EXPECT_EQ(audio(h, aac, 1150), 0);
    EXPECT_EQ(PAVIX_StopRecording(h, 1, 320, 240), 1);
    EXPECT_EQ(Pvr_IsValidHandle(h), 0);  // a stopped handle is no longer accepted
    EXPECT_EQ(PAVIX_RecordMediaData(h, 1, aac.data(), 50, 1200, 1, 0), 2);
    std::vector<uint8_t> f;
    Mp4Box root;
    ASSERT_TRUE(load(f, root));
    // The units at 1000, 1033, 1100 and 1133 remain; the one at 1066 came before the new IDR.
    // Audio keeps 1000 and the second block at 1150, since kind 3 stores nothing.
    EXPECT_EQ(Mp4TableWords(f, *root.find("moov/trak[0]/mdia/minf/stbl/stsz"), 1).size(), 4u);
    EXPECT_EQ(Mp4TableWords(f, *root.find("moov/trak[1]/mdia/minf/stbl/stsz"), 1).size(), 2u);
}

TEST_F(Mp4Writer, WriteErrorDuringCompletionFailsIt) {
    // Samples stay in memory until completion; the file size limit lets the data through
    // and stops the moov box, so only the completion's own writes fail.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default the signal would kill the process at the limit; ignored, it lets the write
        // return an error that the recorder can act on.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {200000, 200000};
        setrlimit(RLIMIT_FSIZE, &rl);
        Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 1 << 24);
        // The child leaves through _exit so that it does not run the fixture's cleanup or the rest
        // of the test program. Codes 10 to 13 tell the parent which step failed: start, video,
        // audio, or the result of the stop.
        if (!h) _exit(10);
        std::vector<uint8_t> aac(100, 1);
        for (int i = 0; i < 190; i++) {
            if (video(h, unit(i % 30 ? 1 : 5, 1000, 1), 1000 + 33 * i) != 0) _exit(11);
            if (audio(h, aac, 1000 + 33 * i) != 0) _exit(12);
        }
        int r = Pvr_StopRecording(h, 1, 320, 240);
        _exit(r == 0 && !exists(out) ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expectNoSideFiles();
}

// Real fixtures made by ffmpeg, checked with ffprobe and ffmpeg as independent readers.
struct FixtureCase {
    const char* audioFile;
    // The line ffprobe prints for the audio stream: codec, sample rate, channels.
    const char* expectAudio;
};

class Mp4Fixture : public Mp4Writer, public ::testing::WithParamInterface<FixtureCase> {};

// Sends encoded streams through the recorder and compares stream parameters, keyframe flags,
// duration and decoded pictures with the source.
TEST_P(Mp4Fixture, FfprobeSeesWhatWasWritten) {
    std::string fx = PAVIX_MP4_FIXTURES;
    std::string v = fx + "/v320x240.h264", a = fx + "/" + GetParam().audioFile;
    if (!exists(v) || !exists(a)) GTEST_SKIP() << "fixtures not generated (ffmpeg missing at build time)";
    if (!haveTool("ffprobe") || !haveTool("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
    eskit::Stream st;
    ASSERT_TRUE(eskit::loadStream(v, a, 30, 1000, st));
    int w = 0, hgt = 0;
    ASSERT_TRUE(eskit::spsPictureSize(st.sps, w, hgt));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(hgt, 240);
    // cfg now points into st, and so does every sample, so st has to outlive the recording.
    cfg.video = {1, st.sps.data(), (int)st.sps.size(), st.pps.data(), (int)st.pps.size()};
    cfg.audio = {st.sampleRate, st.channels, (uint8_t)st.objectType};
    Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), 0xFFFFFFFFu);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> wantFlags;
    for (const eskit::Sample& s : st.samples) {
        ASSERT_EQ(Pvr_RecordMediaData(h, 1, s.data, (uint32_t)s.size, {s.timestamp, 1, s.video ? 1 : 0}), 0);
        // Every fed video unit becomes one packet, so one flag is noted per unit: K for an IDR, _
        // for the others, as ffprobe writes them.
        if (s.video) wantFlags.push_back((s.data[0] & 0x1F) == 5 ? "K" : "_");
    }
    ASSERT_EQ(Pvr_StopRecording(h, 1, w, hgt), 1);

    std::string q = "'" + out + "'";
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 " + q),
              std::string("h264,320,240\n") + GetParam().expectAudio + "\n");
    int status = 0;
    // Decodes the whole file and throws the result away. Error messages are merged into the
    // output, so an empty string together with status 0 means that nothing was reported.
    EXPECT_EQ(run("ffmpeg -v error -xerror -i " + q + " -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    std::vector<std::string> flags;
    for (const std::string& l : lines(run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + q)))
        flags.push_back(l.substr(0, 1));  // the keyframe column
    EXPECT_EQ(flags, wantFlags);
    std::string dur = run("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 " + q);
    EXPECT_NEAR(atof(dur.c_str()), 2.0, 0.1) << dur;

    // Keeps the last column of each framemd5 line, the hash. Timestamps and sizes are left out
    // because the raw stream and the MP4 may number their frames differently.
    auto hashes = [](const std::string& framemd5) {
        std::vector<std::string> out;
        for (const std::string& l : lines(framemd5))
            if (!l.empty() && l[0] != '#') out.push_back(l.substr(l.rfind(',') + 1));
        return out;
    };
    auto src = hashes(run("ffmpeg -v error -i '" + v + "' -f framemd5 -"));
    auto mp4 = hashes(run("ffmpeg -v error -i " + q + " -map 0:v -f framemd5 -"));
    // Ties the decoder's picture count to the one loadStream found; without it, two empty lists
    // would compare as equal.
    EXPECT_EQ(src.size(), st.videoFrames);
    EXPECT_EQ(mp4, src);
}

// Both cases share the video and differ in sample rate and channel count, so the audio
// configuration has to follow the input.
INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4Fixture,
                         ::testing::Values(FixtureCase{"a48k_stereo.aac", "aac,48000,2"},
                                           FixtureCase{"a24k_mono.aac", "aac,24000,1"}));

}  // namespace
