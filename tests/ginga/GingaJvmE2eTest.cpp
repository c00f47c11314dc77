// The interactive-TV player end to end: a real JVM (java -Xcheck:jni) loads libWendrel.so through
// com.kiv.mtv.ginga.GingaNcl, runs a document with the harness and prints what the hook object
// was asked to do. Each case checks the printed results and that no JNI check fired.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct JvmRun {
    int status = -1;
    std::string out;
    bool Has(const std::string& s) const { return out.find(s) != std::string::npos; }
    size_t Count(const std::string& s) const {
        size_t n = 0;
        for (size_t p = out.find(s); p != std::string::npos; p = out.find(s, p + s.size())) n++;
        return n;
    }
    // Hook lines in their order.
    std::vector<std::string> Hook() const {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("hook ", 0) == 0) lines.push_back(l.substr(5));
        return lines;
    }
    // -Xcheck:jni warnings raised by our code; the JDK's own font rasteriser raises some of its own.
    std::vector<std::string> JniWarnings() const {
        std::vector<std::string> found;
        std::istringstream in(out);
        std::string l;
        bool inBlock = false, decided = false;
        std::string block;
        auto close = [&] {
            if (inBlock && !decided) found.push_back(block);
            inBlock = false;
        };
        while (std::getline(in, l)) {
            if (l.find("WARNING") != std::string::npos && l.find("WARNING in native method") == std::string::npos) {
                found.push_back(l);  // e.g. local references beyond the frame's capacity
            } else if (l.find("WARNING in native method") != std::string::npos) {
                close();
                inBlock = true;
                decided = false;
                block = l;
            } else if (inBlock && !decided && l.find("\tat ") == 0) {
                decided = l.find("sun.font.") != std::string::npos;
                if (!decided) {
                    block += "\n" + l;
                    found.push_back(block);
                    decided = true;
                }
            }
        }
        close();
        return found;
    }
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Fixture(const std::string& name) { return std::string(TANSY_SOURCE_DIR) + "/tests/ginga/fixtures/" + name; }
std::string Doc(const std::string& name) { return std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/" + name; }

JvmRun Harness(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::string cmd = cwd.empty() ? "" : "cd " + Quote(cwd) + " && ";
    const char* preload = getenv("WENDREL_TEST_JVM_PRELOAD");
    if (preload && *preload) cmd += "LD_PRELOAD=" + Quote(preload) + " ";
    cmd += Quote(WENDREL_TEST_JAVA);
    cmd += " -Xcheck:jni -Djava.awt.headless=true -Djava.library.path=" + Quote(std::string(TANSY_BINARY_DIR) + "/lib");
    cmd += " -cp " + Quote(std::string(TANSY_BINARY_DIR) + "/java/ginga.jar") + " com.kiv.mtv.ginga.GingaHarness";
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " 2>&1";
    JvmRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A sanitizer build needs its runtimes preloaded into the JVM; without them the library cannot load.
std::string MissingRuntime() {
    const char* preload = getenv("WENDREL_TEST_JVM_PRELOAD");
    if (!preload || !*preload) return "";
    std::string list = preload;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string lib = list.substr(start, end - start);
        if (!lib.empty() && (lib[0] != '/' || access(lib.c_str(), R_OK) != 0)) return lib;
        start = end + 1;
    }
    return "";
}

#define SKIP_WITHOUT_RUNTIMES()                                                                  \
    do {                                                                                         \
        std::string missing = MissingRuntime();                                                  \
        if (!missing.empty()) GTEST_SKIP() << "sanitizer runtime " << missing << " not found";   \
    } while (0)

void ExpectClean(const JvmRun& r) {
    EXPECT_EQ(r.status, 0) << r.out;
    auto w = r.JniWarnings();
    EXPECT_TRUE(w.empty()) << w.size() << " JNI warnings, first:\n" << (w.empty() ? "" : w[0]);
    EXPECT_FALSE(r.Has("ERROR: AddressSanitizer")) << r.out;
    EXPECT_FALSE(r.Has("runtime error:")) << r.out;
}

TEST(GingaJvm, HelloDrawsOneFrameAndTerminates) {
    SKIP_WITHOUT_RUNTIMES();
    JvmRun r = Harness({Doc("hello.ncl"), "--size", "320x240", "--orient", "2"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("native NclInit = 0")) << r.out;
    EXPECT_TRUE(r.Has("native Start = 0")) << r.out;
    EXPECT_TRUE(r.Has("frames 1")) << r.out;
    EXPECT_TRUE(r.Has("native NclTerminate = 0")) << r.out;
    const std::vector<std::string> expected = {
        "recommendOrientationCallback 0",
        "startDrawing",
        "drawImagePNG \"" + Doc("media/hello.png") + "\" 32 20 160 96 1 1",
        "endDrawing",
    };
    EXPECT_EQ(r.Hook(), expected) << r.out;
    // The run-event thread leaves the VM as it ends, before the player goes.
    EXPECT_LT(r.out.find("detachCurrentThread"), r.out.find("GINGARUNEventThread_Term Success")) << r.out;
}

TEST(GingaJvm, SelectionThatStopsEverythingTellsTheApplication) {
    SKIP_WITHOUT_RUNTIMES();
    // By ENTER on the focused button, or by a pointer pressed and released inside it.
    for (const char* input : {"key 1 50; key 0 50", "mouse 0 20 20; mouse 1 20 20"}) {
        JvmRun r = Harness({Fixture("quit.ncl"), std::string("init; start; frames 1; ") + input +
                                                     "; await nclPlayerTerminateCallback; terminate"});
        ExpectClean(r);
        const std::vector<std::string> hook = r.Hook();
        ASSERT_FALSE(hook.empty()) << r.out;
        EXPECT_EQ(hook.back(), "nclPlayerTerminateCallback 1") << input << "\n" << r.out;
        EXPECT_TRUE(r.Has("GingaAllComponentStop_Callback / Call")) << r.out;
        // The first frame shows the focused button with its border.
        EXPECT_TRUE(r.Has("hook drawRectForNCL 10 10 100 40 2 0 255 255 0 0 1")) << r.out;
    }
}

TEST(GingaJvm, InputBeyondFiveWaitingIsRefusedAndActionsMapToPressOrRelease) {
    SKIP_WITHOUT_RUNTIMES();
    JvmRun r = Harness({Doc("nav.ncl"), "init; key 1 300; key 0 44; key 2 44; key 7 44; key 0 44; key 0 44; "
                                     "key 0 44; mouse 0 5 6; start; frames 2; terminate"});
    ExpectClean(r);
    // Before Start nothing drains the queue: six events are taken, the seventh finds six waiting.
    EXPECT_TRUE(r.Has("native keyEvent 1 300 = 0")) << r.out;
    EXPECT_EQ(r.Count("native keyEvent 0 44 = 0"), 3u) << r.out;
    EXPECT_TRUE(r.Has("native keyEvent 0 44 = -1")) << r.out;
    EXPECT_TRUE(r.Has("WendrelKeyInput / return( -1 ) Error !!!!!")) << r.out;
    EXPECT_TRUE(r.Has("native mouseEvent 0 5 6 = 0")) << r.out;  // refused too, silently
    // Action 1 is a press (type 0); every other action is a release (type 1).
    EXPECT_TRUE(r.Has("_keyEventType 0, _nChar 300")) << r.out;
    EXPECT_EQ(r.Count("_keyEventType 1, _nChar 44"), 6u) << r.out;
    EXPECT_TRUE(r.Has("frames 2")) << r.out;  // the queued keys were run after the first frame
}

TEST(GingaJvm, TerminateTwiceAndCallsWithoutAPlayer) {
    SKIP_WITHOUT_RUNTIMES();
    JvmRun r = Harness({Doc("hello.ncl"),
                     "terminate; start; key 1 1; mouse 0 1 1; init; terminate; terminate; init; start; terminate; "
                     "init; start; init; start; frames 1; terminate"});
    ExpectClean(r);
    EXPECT_EQ(r.Count("native NclTerminate = 0"), 5u) << r.out;
    EXPECT_TRUE(r.Has("native Start = -1")) << r.out;   // no player yet
    EXPECT_TRUE(r.Has("native keyEvent 1 1 = -1")) << r.out;
    EXPECT_TRUE(r.Has("native Start = 0")) << r.out;
}

TEST(GingaJvm, SwitchPortResolvesByTheOrientationGivenToStart) {
    SKIP_WITHOUT_RUNTIMES();
    const struct {
        const char* orientation;
        const char* drawn;  // null: the switch resolves to no node
    } cases[] = {{"1", "menu_tall.png"}, {"2", "menu_wide.png"}, {"0", nullptr}};
    for (const auto& c : cases) {
        JvmRun r = Harness({Fixture("orient.ncl"), "--orient", c.orientation});
        ExpectClean(r);
        EXPECT_TRUE(r.Has("native Start = 0")) << r.out;
        std::vector<std::string> images;
        for (const std::string& l : r.Hook())
            if (l.rfind("drawImagePNG ", 0) == 0) images.push_back(l);
        if (c.drawn) {
            ASSERT_EQ(images.size(), 1u) << r.out;
            EXPECT_NE(images[0].find(c.drawn), std::string::npos) << images[0];
        } else {
            EXPECT_TRUE(images.empty()) << r.out;
        }
    }
}

TEST(GingaJvm, BadOrientationKeepsTheSlotAndStillRuns) {
    SKIP_WITHOUT_RUNTIMES();
    JvmRun r = Harness({Doc("hello.ncl"), "--orient", "3"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("Tansy_WendrelSetScreenOrientation / Fail !!!!!")) << r.out;
    EXPECT_TRUE(r.Has("frames 1")) << r.out;
}

TEST(GingaJvm, PathWithoutDirectoryIsRefusedAfterReading) {
    SKIP_WITHOUT_RUNTIMES();
    // The document exists, but its path has no separator, so there is no document directory.
    JvmRun r = Harness({"hello.ncl", "init; terminate"}, Doc(""));
    ExpectClean(r);
    EXPECT_TRUE(r.Has("native NclInit = -1")) << r.out;
    JvmRun missing = Harness({Doc("no-such-document.ncl"), "init; terminate"});
    ExpectClean(missing);
    EXPECT_TRUE(missing.Has("native NclInit = -1")) << missing.out;
}

TEST(GingaJvm, Latin1TextArrivesAsUnicode) {
    SKIP_WITHOUT_RUNTIMES();
    JvmRun r = Harness({Fixture("text.ncl")});
    ExpectClean(r);
    bool found = false;
    for (const std::string& l : r.Hook())
        if (l.rfind("drawTextForNCL ", 0) == 0) {
            found = true;
            EXPECT_NE(l.find("\"caf\\u00e9 cr\\u00e8me\""), std::string::npos) << l;
            EXPECT_NE(l.find("\"white\""), std::string::npos) << l;
        }
    EXPECT_TRUE(found) << r.out;
}

TEST(GingaJvm, ImportNclRunsTheSubDocumentAndRefusesACycle) {
    SKIP_WITHOUT_RUNTIMES();
    JvmRun r = Harness({Doc("import.ncl")});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("native NclInit = 0")) << r.out;
    // The imported player reports through the importing player's callbacks: two orientation notices.
    EXPECT_EQ(r.Count("hook recommendOrientationCallback 0"), 2u) << r.out;

    JvmRun c = Harness({Fixture("cycle_a.ncl"), "init; terminate"});
    ExpectClean(c);
    EXPECT_TRUE(c.Has("native NclInit = -1")) << c.out;
}

TEST(GingaJvm, TcpResponseLogsSizesNotPayloads) {
    SKIP_WITHOUT_RUNTIMES();
    JvmRun r = Harness({Doc("hello.ncl"), "init; tcp tcp example.org 80 c1 s3cr3tpayload null 5; terminate"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("native tcpEventRsp = 0")) << r.out;
    EXPECT_TRUE(r.Has("tcpEventRsp / host = example.org")) << r.out;
    EXPECT_TRUE(r.Has("tcpEventRsp / value = 13 bytes")) << r.out;
    EXPECT_TRUE(r.Has("tcpEventRsp / error = (null)")) << r.out;
    EXPECT_FALSE(r.Has("s3cr3tpayload")) << r.out;
}

TEST(GingaJvm, LayoutFrameRendersToPng) {
    SKIP_WITHOUT_RUNTIMES();
    char dir[] = "/tmp/ginga_png_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    JvmRun r = Harness({Doc("layout.ncl"), "--size", "320x240", "--png", dir,
                     "init; start; frames 1; pixel 0 100 80; pixel 0 2 2; pixel 0 300 100; terminate"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("hook setVideoRegion 16 12 192 144")) << r.out;
    EXPECT_TRUE(r.Has("pixel 100 80 = #204080")) << r.out;  // the video placeholder
    EXPECT_TRUE(r.Has("pixel 2 2 = #000000")) << r.out;
    EXPECT_TRUE(r.Has("pixel 300 100 = #000000")) << r.out;  // the menu is not started
    struct stat st;
    EXPECT_EQ(stat((std::string(dir) + "/frame-000.png").c_str(), &st), 0);
    std::string rm = "rm -rf " + Quote(dir);
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
