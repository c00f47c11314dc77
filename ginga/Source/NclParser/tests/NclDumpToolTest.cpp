// The developer tool end to end: a real process on the fixtures.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

// Appends the tool's stdout to `out` without clearing it, so a caller that reuses the string must
// clear it between runs. The result is the exit code, or -1 when the pipe cannot open or the
// process did not exit normally.
int RunDump(const std::string& args, std::string* out) {
    std::string cmd = std::string(TANSY_BINARY_DIR) + "/bin/ncl-dump " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kFixtures = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/";

TEST(NclDumpTool, PrintsTheTreeOrTheFailure) {
    std::string out;
    EXPECT_EQ(RunDump(kFixtures + "links.ncl", &out), 0);
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
    EXPECT_EQ(out.rfind("result 0\nncl id=\"links\"", 0), 0u) << out;
    EXPECT_NE(out.find("    link id=\"lBegin\" xconnector=\"onBeginStart\"\n"
                       "      bind role=\"onBegin\" component=\"first\"\n"),
              std::string::npos);
    EXPECT_NE(out.find("id \"onKeySelectionSet\" -> causalConnector\n"), std::string::npos);
    EXPECT_NE(out.find("definedOrientation 0\n"), std::string::npos);

    out.clear();
    EXPECT_EQ(RunDump(kFixtures + "bad/unclosed.ncl", &out), 1);
    // Full equality proves that a failed parse prints no partial tree, while the orientation line
    // still appears.
    EXPECT_EQ(out, "result -125\ndefinedOrientation 0\n");

    out.clear();
    EXPECT_EQ(RunDump(kFixtures + "switch.ncl", &out), 0);
    EXPECT_NE(out.find("definedOrientation 3\n"), std::string::npos);

    out.clear();
    EXPECT_EQ(RunDump("", &out), 2);
}

}  // namespace
