// An NCL document carried by a Brazilian object carousel: tsgen writes the stream onto the card,
// the engine tap replays it in file mode and reports the initial object's path, and the player
// opens what was written: ncl-run starts the picture, the JVM harness renders the same frame as
// for the document itself.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; its exit status and standard output.
int Shell(const std::string& command, std::string* out)
{
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class BrazilCarouselE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/carousel_br_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(system(("mkdir -p " + Quote(dir + "/src/media") + " " + Quote(dir + "/card")).c_str()), 0);
        ASSERT_EQ(system(("cp " + Quote(std::string(NCL_DIR) + "/hello.ncl") + " " + Quote(dir + "/src/") + " && cp " +
                          Quote(std::string(NCL_DIR) + "/media/hello.png") + " " + Quote(dir + "/src/media/"))
                             .c_str()),
                  0);
    }
    void TearDown() override { (void)system(("rm -rf " + Quote(dir)).c_str()); }
    std::string dir;
};

TEST_F(BrazilCarouselE2ETest, ReportedDocumentRunsInThePlayer)
{
    std::string out;
    ASSERT_EQ(Shell(std::string(TSGEN_PATH) + " --carousel br " + Quote(dir + "/src") +
                      " --initial-class hello.ncl --ait-version 3 --dii-version 2 -o " + Quote(dir + "/card/stream1.ts"),
                  &out),
              0)
        << out;
    const std::string outDir = dir + "/out";
    // Generous deadline; the tap stops as soon as the carousel is reported complete.
    ASSERT_EQ(Shell("env -u TANSY_LOG_LEVEL -u TANSY_SIMULATOR_DIR TANSY_SDCARD_DIR=" + Quote(dir + "/card/") + " " +
                      TAP_PATH + " --file --khz 479143 --seconds 120 --region br --dsmcc " + Quote(outDir) +
                      " --until-completed 2>/dev/null",
                  &out),
              0)
        << out;
    const std::string path = outDir + "/15/3/2/hello.ncl";
    EXPECT_NE(out.find("version 3 none\n"), std::string::npos) << out;
    EXPECT_NE(out.find("version 3 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("progress 100\n"), std::string::npos) << out;
    ASSERT_NE(out.find("completed " + path + "\n"), std::string::npos) << out;
    EXPECT_EQ(Read(path), Read(std::string(NCL_DIR) + "/hello.ncl"));
    EXPECT_EQ(Read(outDir + "/15/3/2/media/hello.png"), Read(std::string(NCL_DIR) + "/media/hello.png"));
    const std::string info = Read(outDir + "/dsmccinfo.dat");
    EXPECT_EQ(info, std::string("\x0F\x03\x02\xFF\x00\x00\x00\x02\xFF\xFF\xFF\xFF", 12));

    // The native player with its recording graphic table: the picture starts.
    ASSERT_EQ(Shell(std::string(NCL_RUN_PATH) + " --fake " + Quote(path) + " </dev/null 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("[Node : picture] [State : sleeping -> occuring]"), std::string::npos) << out;

    // The JVM harness: the written document renders the frame of the document itself.
    const std::string harness = std::string(HARNESS_PATH) + " ";
    ASSERT_EQ(Shell(harness + Quote(path) + " --size 320x240 --png " + Quote(dir + "/frames-carousel") + " 2>&1", &out),
              0)
        << out;
    ASSERT_EQ(Shell(harness + Quote(std::string(NCL_DIR) + "/hello.ncl") + " --size 320x240 --png " +
                      Quote(dir + "/frames-source") + " 2>&1",
                  &out),
              0)
        << out;
    const std::string a = Read(dir + "/frames-carousel/frame-000.png");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, Read(dir + "/frames-source/frame-000.png"));
}

}  // namespace
