// caption_dump on a real payload and on a stream that tsgen writes with captions on a PID.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

// Returns the command's standard output and drops its standard error. A non-zero exit fails the
// test but the output still comes back, so even the run that finds no captions on its PID has to
// end with status 0. If the pipe cannot be opened the result is empty.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(0, pclose(p)) << command;
    return out;
}

std::string Samples() { return std::string(TANSY_SHARED_TESTDATA) + "/captions/libaribcaption/"; }

bool Have(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

TEST(CaptionDump, PayloadFileAndStreamPid)
{
    if (!Have(Samples() + "sample_data_latin_1.bin")) GTEST_SKIP() << "no shared caption samples";
    std::string out = Shell(std::string(CAPTION_DUMP) + " " + Samples() + "sample_data_latin_1.bin --region 1");
    EXPECT_NE(std::string::npos, out.find("group: data_group_id 0x01")) << out;
    EXPECT_NE(std::string::npos, out.find("unit 0x20 statement body, 150 bytes")) << out;
    EXPECT_NE(std::string::npos, out.find("cell: text 0 \"Não, gente, por mim, se\"")) << out;
    EXPECT_NE(std::string::npos, out.find("cell: text 1 \"quiserem falar sobre\"")) << out;
    EXPECT_NE(std::string::npos, out.find("cell: text 2 \"isso, menor problema,\"")) << out;

    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/caption-dump-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string ts = std::string(dir) + "/stream.ts";
    // The two payloads go in one after the other, so the DRCS sample is the second PES; the checks
    // on PES 2 below depend on this order.
    Shell(std::string(TSGEN) + " -o " + ts + " --caption-pid 0x130 --caption " + Samples() + "sample_data_1.bin" +
        " --caption " + Samples() + "sample_data_drcs_1.bin");
    out = Shell(std::string(CAPTION_DUMP) + " --ts " + ts + " --pid 0x130 --region 0");
    EXPECT_NE(std::string::npos, out.find("PES 2: 854 bytes")) << out;
    // The byte count follows from the size: 36 x 36 is 1296 pixels, at 2 bits each 2592 bits,
    // which is 324 bytes.
    EXPECT_NE(std::string::npos, out.find("pattern 0x4123: font 0 mode 1 depth 2, 36x36, 324 bytes")) << out;
    EXPECT_NE(std::string::npos, out.find("cell: text \"白鬼院\"")) << out;
    EXPECT_NE(std::string::npos, out.find("cell: glyph 36x36, 324 bytes")) << out;
    EXPECT_NE(std::string::npos, out.find("cell: colour 7")) << out;
    out = Shell(std::string(CAPTION_DUMP) + " --ts " + ts + " --pid 0x131");
    EXPECT_NE(std::string::npos, out.find("no caption PES on PID 0x131")) << out;
    Shell("rm -rf " + std::string(dir));
}

// Payloads too short for the data group's header: the header is not read past the payload.
TEST(CaptionDump, ShortPayloadsStayInTheirBytes)
{
    char dir[] = "/tmp/caption-dump-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // The lengths are given explicitly because the payloads hold zero bytes, at which a plain
    // literal would end. The expected group size is the payload less five bytes: 7 gives 2 and 8
    // gives 3, both too short for the header, while 10 gives 5, the smallest group whose header
    // fits and is printed.
    struct Case {
        std::string bytes;
        const char* expect;
    } cases[] = {
        {std::string("\x80\xff\xf0\x84\x00\x00\x00", 7), "group: 2 bytes, shorter than its 5-byte header"},
        {std::string("\x80\xff\xf0\x04\x00\x00\x00\x00", 8), "group: 3 bytes, shorter than its 5-byte header"},
        {std::string("\x80\xff\xf0\x04\x00\x00\x00\x00\x00\x00", 10), "group: data_group_id 0x01"},
    };
    for (const Case& c : cases) {
        std::string path = std::string(dir) + "/p.bin";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fclose(f);
        std::string out = Shell(std::string(CAPTION_DUMP) + " " + path);
        EXPECT_NE(std::string::npos, out.find("PES 1: " + std::to_string(c.bytes.size()) + " bytes")) << out;
        EXPECT_NE(std::string::npos, out.find(c.expect)) << out;
    }
    Shell("rm -rf " + std::string(dir));
}

}  // namespace
