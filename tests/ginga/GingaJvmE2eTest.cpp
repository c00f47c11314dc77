// The interactive-TV player end to end: a real JVM (java -Xcheck:jni) loads libWendrel.so through
// com.kiv.mtv.ginga.GingaNcl, runs a document with the harness and prints what the hook object
// was asked to do. Each case checks the printed results and that no JNI check fired.
#include "JvmHarness.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace jvmharness;

namespace {

// Drives the player through short command scripts and judges it by the text it leaves behind.
// Harness, or Wrapper for the launcher, starts a process and returns a JvmRun with the exit status
// and the merged output; the cases then look for native results, hook lines and log lines in it.
// Commands take effect in the order written, so init comes before start, and frames or await hold
// the script until work on other threads has shown up. Each run is a process of its own, so no
// player state passes between runs. TempDir, WriteApplication, EchoServer and ClosedPort prepare
// the files and sockets that the later cases need.
TEST(GingaJvm, HelloDrawsOneFrameAndTerminates) {
    SKIP_WITHOUT_RUNTIMES();
    // No command script is passed, so the harness's default run supplies the init, start, one
    // frame and terminate that are checked below.
    JvmRun r = Harness({Doc("hello.ncl"), "--size", "320x240", "--orient", "2"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("native NclInit = 0")) << r.out;
    EXPECT_TRUE(r.Has("native Start = 0")) << r.out;
    EXPECT_TRUE(r.Has("frames 1")) << r.out;
    EXPECT_TRUE(r.Has("native NclTerminate = 0")) << r.out;
    // The whole hook log is compared, not a selection: an additional, missing or reordered
    // callback fails the case.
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
        // A fresh JVM for each input, because the document ends itself. The pointer lands at
        // 20,20, inside the button drawn at 10,10 with size 100x40 (x 10 to 110, y 10 to 50). The
        // await keeps terminate from running before the selection has been handled.
        JvmRun r = Harness({Fixture("quit.ncl"), std::string("init; start; frames 1; ") + input +
                                                     "; await nclPlayerTerminateCallback; terminate"});
        ExpectClean(r);
        const std::vector<std::string> hook = r.Hook();
        // Has to be an ASSERT: back() on an empty vector is undefined.
        ASSERT_FALSE(hook.empty()) << r.out;
        // Being last also shows that the terminate after it adds no further hook line for this
        // document.
        EXPECT_EQ(hook.back(), "nclPlayerTerminateCallback 1") << input << "\n" << r.out;
        EXPECT_TRUE(r.Has("GingaAllComponentStop_Callback / Call")) << r.out;
        // The first frame shows the focused button with its border.
        EXPECT_TRUE(r.Has("hook drawRectForNCL 10 10 100 40 2 0 255 255 0 0 1")) << r.out;
    }
}

TEST(GingaJvm, InputBeyondFiveWaitingIsRefusedAndActionsMapToPressOrRelease) {
    SKIP_WITHOUT_RUNTIMES();
    // The order is the test: the keys and the mouse event come before start, while no thread is
    // consuming them. Moving start forward would let the queue drain and make the refusals depend
    // on timing.
    JvmRun r = Harness({Doc("nav.ncl"), "init; key 1 300; key 0 44; key 2 44; key 7 44; key 0 44; key 0 44; "
                                     "key 0 44; mouse 0 5 6; start; frames 2; terminate"});
    ExpectClean(r);
    // Before Start nothing drains the queue: six events are taken, the seventh finds six waiting.
    EXPECT_TRUE(r.Has("native keyEvent 1 300 = 0")) << r.out;
    // Accepted are 1/300, 0/44, 2/44, 7/44, 0/44 and 0/44, six in all, three of which print as "0
    // 44". The fourth "0 44" is the seventh event and gets -1.
    EXPECT_EQ(r.Count("native keyEvent 0 44 = 0"), 3u) << r.out;
    EXPECT_TRUE(r.Has("native keyEvent 0 44 = -1")) << r.out;
    EXPECT_TRUE(r.Has("WendrelKeyInput / return( -1 ) Error !!!!!")) << r.out;
    EXPECT_TRUE(r.Has("native mouseEvent 0 5 6 = 0")) << r.out;  // refused too, silently
    // Action 1 is a press (type 0); every other action is a release (type 1).
    EXPECT_TRUE(r.Has("_keyEventType 0, _nChar 300")) << r.out;
    // Four calls with action 0 plus one each with 2 and 7 make six. The refused seventh call is
    // among them, so the mapping is logged even for an event that is not queued.
    EXPECT_EQ(r.Count("_keyEventType 1, _nChar 44"), 6u) << r.out;
    EXPECT_TRUE(r.Has("frames 2")) << r.out;  // the queued keys were run after the first frame
}

TEST(GingaJvm, TerminateTwiceAndCallsWithoutAPlayer) {
    SKIP_WITHOUT_RUNTIMES();
    // Covers calls before the first init, a terminate with no player left, a restart after
    // terminate, and an init on top of a started player. The last sequence must still deliver a
    // frame.
    JvmRun r = Harness({Doc("hello.ncl"),
                     "terminate; start; key 1 1; mouse 0 1 1; init; terminate; terminate; init; start; terminate; "
                     "init; start; init; start; frames 1; terminate"});
    ExpectClean(r);
    // The script holds five terminate commands, and all must return 0, including the first, which
    // has no player, and the repeated one.
    EXPECT_EQ(r.Count("native NclTerminate = 0"), 5u) << r.out;
    EXPECT_TRUE(r.Has("native Start = -1")) << r.out;   // no player yet
    EXPECT_TRUE(r.Has("native keyEvent 1 1 = -1")) << r.out;
    EXPECT_TRUE(r.Has("native Start = 0")) << r.out;
}

TEST(GingaJvm, SwitchPortResolvesByTheOrientationGivenToStart) {
    SKIP_WITHOUT_RUNTIMES();
    // The expected picture is matched by file name alone, so the table does not depend on where
    // the source tree lies.
    const struct {
        const char* orientation;
        const char* drawn;  // null: the switch resolves to no node
    } cases[] = {{"1", "menu_tall.png"}, {"2", "menu_wide.png"}, {"0", nullptr}};
    for (const auto& c : cases) {
        JvmRun r = Harness({Fixture("orient.ncl"), "--orient", c.orientation});
        ExpectClean(r);
        // Holds for orientation 0 too: a port that resolves to no node does not make Start fail.
        EXPECT_TRUE(r.Has("native Start = 0")) << r.out;
        std::vector<std::string> images;
        for (const std::string& l : r.Hook())
            if (l.rfind("drawImagePNG ", 0) == 0) images.push_back(l);
        if (c.drawn) {
            // Exactly one image means that the other alternative of the switch was not drawn as
            // well. The ASSERT also guards images[0] below.
            ASSERT_EQ(images.size(), 1u) << r.out;
            EXPECT_NE(images[0].find(c.drawn), std::string::npos) << images[0];
        } else {
            EXPECT_TRUE(images.empty()) << r.out;
        }
    }
}

TEST(GingaJvm, BadOrientationKeepsTheSlotAndStillRuns) {
    SKIP_WITHOUT_RUNTIMES();
    // The rejected value is logged but does not stop the run: init, start and the first frame go
    // on as usual.
    JvmRun r = Harness({Doc("hello.ncl"), "--orient", "3"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("Tansy_WendrelSetScreenOrientation / Fail !!!!!")) << r.out;
    EXPECT_TRUE(r.Has("frames 1")) << r.out;
}

TEST(GingaJvm, PathWithoutDirectoryIsRefusedAfterReading) {
    SKIP_WITHOUT_RUNTIMES();
    // The document exists, but its path has no separator, so there is no document directory.
    JvmRun r = Harness({"hello.ncl", "init; terminate"}, Doc(""));
    // With an explicit script the harness exits with 0 even though init returned -1, so
    // ExpectClean applies. The default run without a script exits with 1 on such a failure, as the
    // case on unusable documents checks.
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
    // Without this flag a run that draws no text would pass, since the checks sit inside the loop.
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

    // The cycle has to be caught while the document is being read: the script has no start, and
    // init itself must return -1.
    JvmRun c = Harness({Fixture("cycle_a.ncl"), "init; terminate"});
    ExpectClean(c);
    EXPECT_TRUE(c.Has("native NclInit = -1")) << c.out;
}

TEST(GingaJvm, TcpResponseLogsSizesNotPayloads) {
    SKIP_WITHOUT_RUNTIMES();
    // The word null in the script reaches the native as a null string, which the log then shows as
    // "(null)".
    JvmRun r = Harness({Doc("hello.ncl"), "init; tcp tcp example.org 80 c1 s3cr3tpayload null 5; terminate"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("native tcpEventRsp = 0")) << r.out;
    EXPECT_TRUE(r.Has("tcpEventRsp / host = example.org")) << r.out;
    // "s3cr3tpayload" has 13 characters. The length is logged in place of the text.
    EXPECT_TRUE(r.Has("tcpEventRsp / value = 13 bytes")) << r.out;
    EXPECT_TRUE(r.Has("tcpEventRsp / error = (null)")) << r.out;
    // The output holds both stdout and stderr, so this also requires that the harness does not
    // echo its own tcp command.
    EXPECT_FALSE(r.Has("s3cr3tpayload")) << r.out;
}

TEST(GingaJvm, LayoutFrameRendersToPng) {
    SKIP_WITHOUT_RUNTIMES();
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char dir[] = "/tmp/ginga_png_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    JvmRun r = Harness({Doc("layout.ncl"), "--size", "320x240", "--png", dir,
                     "init; start; frames 1; pixel 0 100 80; pixel 0 2 2; pixel 0 300 100; terminate"});
    ExpectClean(r);
    // The region spans x 16 to 208 and y 12 to 156. Of the three probes in frame 0, 100,80 falls
    // inside it, while 2,2 and 300,100 fall outside and must stay black.
    EXPECT_TRUE(r.Has("hook setVideoRegion 16 12 192 144")) << r.out;
    EXPECT_TRUE(r.Has("pixel 100 80 = #204080")) << r.out;  // the video placeholder
    EXPECT_TRUE(r.Has("pixel 2 2 = #000000")) << r.out;
    EXPECT_TRUE(r.Has("pixel 300 100 = #000000")) << r.out;  // the menu is not started
    struct stat st;
    EXPECT_EQ(stat((std::string(dir) + "/frame-000.png").c_str(), &st), 0);
    std::string rm = "rm -rf " + Quote(dir);
    EXPECT_EQ(system(rm.c_str()), 0);
}

// ---- The harness as a user runs it, and the application's root ----

JvmRun Wrapper(const std::string& args) {
    // Unlike Harness, args goes to the shell unquoted, so it may hold several words, and an
    // argument with spaces must be quoted by the caller. No --wait is added here.
    std::string cmd = std::string(TANSY_BINARY_DIR) + "/bin/ginga-harness " + args + " 2>&1";
    JvmRun r;
    FILE* p = popen(cmd.c_str(), "r");
    // The status is still -1 here, which no case expects, so a failed popen shows up as a failed
    // check.
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // pclose returns a wait status, not an exit code. A process ended by a signal is reported as
    // -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(GingaJvm, HarnessHelpPrintsTheUsageAndSucceeds) {
    SKIP_WITHOUT_RUNTIMES();
    for (const char* flag : {"--help", "-h"}) {
        JvmRun r = Wrapper(flag);
        EXPECT_EQ(r.status, 0) << r.out;
        // Position 0, not merely present: nothing may be printed ahead of the usage text.
        EXPECT_EQ(r.out.find("usage: ginga-harness DOC"), 0u) << r.out;
        EXPECT_TRUE(r.Has("--root DIR")) << r.out;
        EXPECT_FALSE(r.Has("native NclInit")) << "nothing is opened as a document\n" << r.out;
    }
    JvmRun none = Wrapper("");
    // A missing document is a usage error with status 2, distinct from 0 for help and 1 for a
    // document that cannot be run.
    EXPECT_EQ(none.status, 2) << none.out;
}

// Owns a directory that is removed with its contents when the object goes out of scope. Pass it by
// reference, since a copy would delete the directory on its own destruction. An empty path means
// creation failed, which the tests assert on before writing.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/ginga_jvm_XXXXXX";
        if (mkdtemp(tmpl)) {
            char real[4096];
            // Symbolic links are resolved so that paths built from here have one form to compare
            // with the paths in the log. If realpath fails, the unresolved name is kept.
            path = realpath(tmpl, real) ? real : tmpl;
        }
    }
    ~TempDir() {
        if (!path.empty()) (void)!system(("rm -rf " + Quote(path)).c_str());
    }
    void Write(const std::string& name, const std::string& text) const {
        std::string full = path + "/" + name;
        // Creates each parent in turn: for "app/media/x.png" it makes app, then app/media. The
        // search starts past the slash after the root, so the root itself is skipped. An existing
        // directory makes mkdir fail, which is ignored, so several files can share a folder.
        for (size_t at = full.find('/', path.size() + 1); at != std::string::npos; at = full.find('/', at + 1))
            mkdir(full.substr(0, at).c_str(), 0700);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a JVM opens it.
        std::ofstream(full, std::ios::binary) << text;
    }
};

std::string FileText(const std::string& path) {
    // Binary mode and stream-buffer iterators keep each byte, white space included, as copying a
    // PNG needs. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(GingaJvm, DocumentsThatAreNoDocumentsEndTheRunWithAReason) {
    SKIP_WITHOUT_RUNTIMES();
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    // The name ends like a document's, so the refusal must come from the file type and not from
    // the extension.
    mkdir((d.path + "/folder.ncl").c_str(), 0700);
    d.Write("empty.ncl", "");
    std::string noise;
    // A linear congruential generator with a fixed seed gives the same 4096 bytes on each run. The
    // unsigned arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of
    // such a generator repeat quickly.
    for (unsigned i = 0, x = 49; i < 4096; i++) noise += (char)((x = x * 1103515245u + 12345u) >> 24);
    d.Write("noise.ncl", noise);
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {{"missing.ncl", "cannot open"},
                 {"folder.ncl", "is a directory, not an NCL document"},
                 {"empty.ncl", "is empty, not an NCL document"},
                 {"noise.ncl", "the player refused"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // No script is given on purpose: the default run must stop at the failed init and explain
        // why, rather than go on to wait for a frame.
        JvmRun r = Harness({d.path + "/" + c.file});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(r.Has(std::string("ginga-harness: ") + d.path + "/" + c.file) || r.Has(c.reason)) << r.out;
        EXPECT_TRUE(r.Has(c.reason)) << r.out;
        EXPECT_FALSE(r.Has("timeout waiting")) << "no frame is waited for\n" << r.out;
        // ExpectClean cannot be used here because it demands status 0, so the sanitizer check is
        // made by hand.
        EXPECT_FALSE(r.Has("AddressSanitizer")) << r.out;
    }
    // The natives themselves, asked to: a directory is no file.
    JvmRun dir = Harness({d.path + "/folder.ncl", "init; terminate"});
    ExpectClean(dir);
    EXPECT_TRUE(dir.Has("native NclInit = -1")) << dir.out;
    EXPECT_TRUE(dir.Has("File open failed - " + d.path + "/folder.ncl")) << dir.out;
}

// app/doc/main.ncl shows app/media/x.png from a sibling folder of its own.
void WriteApplication(const TempDir& d, const std::string& app) {
    // Copies a real PNG, since the cases that use this layout expect the picture to be drawn.
    d.Write(app + "/media/x.png", FileText(Doc("media/hello.png")));
    d.Write(app + "/doc/main.ncl",
            "<ncl id=\"m\"><head><regionBase><region id=\"r\" width=\"100%\" height=\"100%\"/></regionBase>"
            "<descriptorBase><descriptor id=\"d\" region=\"r\"/></descriptorBase></head>"
            "<body><port id=\"p\" component=\"a\"/><media id=\"a\" src=\"../media/x.png\" descriptor=\"d\"/></body></ncl>");
}

TEST(GingaJvm, MediaInTheApplicationsRootDrawThroughTheJniRoot) {
    SKIP_WITHOUT_RUNTIMES();
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    WriteApplication(d, "app");
    std::string doc = d.path + "/app/doc/main.ncl", png = d.path + "/app/media/x.png";
    // Without --root the root is the document's own directory, app/doc, so ../media/x.png lies
    // outside it. The picture is refused, yet the run itself still ends normally.
    JvmRun plain = Harness({doc});
    ExpectClean(plain);
    EXPECT_TRUE(plain.Has("src( ../media/x.png ) refused: leaves the application root " + d.path + "/app/doc"))
        << plain.out;
    EXPECT_FALSE(plain.Has("drawImagePNG")) << plain.out;

    JvmRun rooted = Harness({doc, "--root", d.path + "/app"});
    ExpectClean(rooted);
    EXPECT_TRUE(rooted.Has("native NclSetContentRoot = 0")) << rooted.out;
    // The region is 100% by 100% and no --size is passed, so the picture fills the harness's
    // default 320x240 screen.
    EXPECT_TRUE(rooted.Has("hook drawImagePNG \"" + png + "\" 0 0 320 240 1 0")) << rooted.out;

    // An application from the air: the engine reports base/channel/AIT/DII/doc/main.ncl; the
    // download's own directory is its root, not the base with every other download.
    WriteApplication(d, "carousel/27/3/2");
    // A neighbouring download holds a file of the same name but other content. The full path in
    // the hook line tells which of the two was used.
    d.Write("carousel/27/3/1/media/x.png", "an older download");
    std::string aired = d.path + "/carousel/27/3/2/doc/main.ncl";
    JvmRun air = Harness({aired, "--carousel", d.path + "/carousel"});
    ExpectClean(air);
    EXPECT_TRUE(air.Has("TansyGinga_ParseDocument / application root " + d.path + "/carousel/27/3/2")) << air.out;
    EXPECT_TRUE(air.Has("hook drawImagePNG \"" + d.path + "/carousel/27/3/2/media/x.png\"")) << air.out;

    // A regular file is not accepted as a root. In a default run that refusal ends the harness
    // with status 1.
    JvmRun badRoot = Harness({doc, "--root", d.path + "/app/media/x.png"});
    EXPECT_EQ(badRoot.status, 1) << badRoot.out;
    EXPECT_TRUE(badRoot.Has("native NclSetContentRoot = -1")) << badRoot.out;
    // Here the root is an existing directory, but app/doc/main.ncl is not below it, so the
    // document itself is refused at init.
    JvmRun elsewhere = Harness({doc, "--root", d.path + "/carousel", "init; terminate"});
    ExpectClean(elsewhere);
    EXPECT_TRUE(elsewhere.Has("native NclInit = -1")) << elsewhere.out;
    EXPECT_TRUE(elsewhere.Has("document( " + doc + " ) refused: leaves the application root")) << elsewhere.out;
}

TEST(GingaJvm, ImageCanvasesHaveTheImagesSize) {
    SKIP_WITHOUT_RUNTIMES();
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    d.Write("media/hello.png", FileText(Doc("media/hello.png")));  // 160 x 96
    d.Write("doc.ncl",
            "<ncl id=\"img\"><head><regionBase><region id=\"r\" width=\"100%\" height=\"100%\"/></regionBase>"
            "<descriptorBase><descriptor id=\"d\" region=\"r\"/></descriptorBase></head>"
            "<body><port id=\"p\" component=\"s\"/><media id=\"s\" src=\"main.lua\" descriptor=\"d\"/></body></ncl>");
    // The usual centring of a picture on the script's canvas.
    d.Write("main.lua",
            "local img = canvas:new('media/hello.png')\n"
            "local w, h = img:attrSize()\n"
            "local cw, ch = canvas:attrSize()\n"
            "canvas:compose((cw - w) / 2, (ch - h) / 2, img)\n"
            "canvas:drawText(0, 0, 'image ' .. w .. 'x' .. h)\n"
            "canvas:flush()\n");
    // The script draws on its own schedule, so its Flush is awaited; a finished frame alone would
    // not prove that the script had run.
    JvmRun r = Harness({d.path + "/doc.ncl", "--size", "320x240", "init; start; frames 1; await Flush; terminate"});
    ExpectClean(r);
    EXPECT_TRUE(r.Has("hook DrawText #1 \"image 160x96\" 0 0")) << r.out;
    // On the 320x240 canvas the 160x96 picture is centred at (320 - 160) / 2 = 80 and (240 - 96) /
    // 2 = 72. A wrong image size would shift these numbers. #1 is the script's canvas and #2 the
    // loaded image.
    EXPECT_TRUE(r.Has("hook Compose #1 #2 80 72")) << r.out;
}

// ---- NCLua scripts ----

std::string Hex(const JvmRun& r, const std::string& probe) {
    // Takes the first match, so a probe must be unique within a run's script.
    size_t at = r.out.find("pixel " + probe + " = #");
    // The 10 is the length of "pixel " (6) plus " = #" (4), which leaves the six hex digits after
    // the probe. An absent probe gives an empty string.
    return at == std::string::npos ? "" : r.out.substr(at + probe.size() + 10, 6);
}

TEST(GingaJvm, LuaScriptDrawsTakesKeysTicksAndEndsTheDocument) {
    SKIP_WITHOUT_RUNTIMES();
    char dir[] = "/tmp/ginga_lua_png_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The tick is awaited before the green key so that the lime square is painted by then, and
    // three more frames pass before the last one is probed. The red key comes at the end because
    // it ends the document.
    JvmRun r = Harness({Doc("lua.ncl"), "--size", "320x240", "--png", dir,
                        "init; start; frames 1; await Flush; await DrawText #1 \"tick\"; key 1 52; frames 3; "
                        "pixel last 45 45; pixel last 45 95; pixel last 150 130; pixel last 250 40; "
                        "key 1 51; await nclPlayerTerminateCallback; terminate"});
    ExpectClean(r);
    // The script's canvas in its region: yellow square, lime square once the timer ticked, navy
    // panel; the picture the script's labelled start showed through the document's link.
    EXPECT_EQ(Hex(r, "45 45"), "ffff00") << r.out;
    EXPECT_EQ(Hex(r, "45 95"), "00ff00") << r.out;
    EXPECT_EQ(Hex(r, "150 130"), "000080") << r.out;
    // The picture is drawn at 230,20 with size 80x60, so 250,40 lies inside it. Any colour but
    // black will do, as the picture's own pixels are not fixed here.
    EXPECT_NE(Hex(r, "250 40"), "000000") << r.out;
    const std::vector<std::string> in_order = {
        "CreateSurfaceBySize 200 120 1 20 20 2 200 120 2 \"=\" #1",
        "DrawText #1 \"started\" 60 30",
        "Flush #1",
        "DrawText #1 \"keys 0 ticks 1\" 60 10",
        "DrawText #1 \"key GREEN\" 60 30",
        "drawImagePNG \"" + Doc("media/hello.png") + "\" 230 20 80 60 1 1",
        "DrawText #1 \"key RED\" 60 30",
        "nclPlayerTerminateCallback 1",
        "freeAllSurface"};
    std::vector<std::string> hook = r.Hook();
    // Checks a subsequence: other hook lines may stand between the wanted ones. The index moves
    // forward only, so a line that came too early is not found. It stays on the line just matched,
    // so neighbouring entries of in_order must differ.
    size_t at = 0;
    for (const std::string& want : in_order) {
        while (at < hook.size() && hook[at] != want) at++;
        ASSERT_LT(at, hook.size()) << "missing in order: " << want << "\n" << r.out;
    }
    std::string rm = "rm -rf " + Quote(dir);
    EXPECT_EQ(system(rm.c_str()), 0);
}

// Posts made on the timer task reach the document through the player's event thread: the
// labelled start draws the picture, the unlabelled stop ends the document.
TEST(GingaJvm, LuaTimerPostsReachTheDocumentOnTheEventThread) {
    SKIP_WITHOUT_RUNTIMES();
    // Both awaits matter: the picture must appear before the document ends, and terminate must not
    // cut off the posts still on their way.
    JvmRun r = Harness({Fixture("lua_timer.ncl"),
                        "init; start; frames 1; await drawImagePNG; await nclPlayerTerminateCallback; terminate"});
    ExpectClean(r);
    std::vector<std::string> hook = r.Hook();
    const std::vector<std::string> in_order = {
        "drawImagePNG \"" + Fixture("media/a.png") + "\" 120 0 50 50 1 2", "nclPlayerTerminateCallback 1",
        "freeAllSurface"};
    size_t at = 0;
    for (const std::string& want : in_order) {
        while (at < hook.size() && hook[at] != want) at++;
        ASSERT_LT(at, hook.size()) << "missing in order: " << want << "\n" << r.out;
    }
}

// A one-connection echo server on a loopback port of its own.
struct EchoServer {
    int listener = -1;
    // Stays 0 when the setup fails, in which case no thread is started. The test asserts on this
    // before using the server.
    int port = 0;
    std::thread thread;
    // Filled by the server thread without a lock, so read it only after joining the thread.
    std::string received;
    EchoServer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialising leaves sin_port at 0, which lets the kernel choose a free port.
        // getsockname then tells which one.
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Listening starts before the thread does, so a client that connects early waits in the
        // backlog instead of being refused.
        if (listener < 0 || bind(listener, (sockaddr*)&a, sizeof(a)) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, (sockaddr*)&a, &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            // The wait is bounded so that a client that does not connect cannot hold up the join
            // for more than a minute.
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) return;
            int c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            char buf[256];
            for (;;) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 60000) != 1) break;
                ssize_t n = read(c, buf, sizeof(buf));
                // Zero means that the client closed its side, the normal end after tcpDisconnect;
                // a negative value is an error. Both end the exchange.
                if (n <= 0) break;
                received.append(buf, (size_t)n);
                if (write(c, buf, (size_t)n) != n) break;
            }
            close(c);
        });
    }
    ~EchoServer() {
        // The order matters: shutdown wakes a thread still waiting on the listener, join waits
        // until it has stopped using the descriptor, and close comes last so that the number
        // cannot be reused under the thread.
        if (listener >= 0) shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
    }
};

// A port nothing listens on: bound once to learn a free number, then closed.
int ClosedPort() {
    // The socket is bound but not put into listening, so a later connect to this port is refused
    // at once. Returns 0 on failure, which the caller asserts on.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (s >= 0 && bind(s, (sockaddr*)&a, sizeof(a)) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

TEST(GingaJvm, LuaTcpExchangeWithALoopbackEchoServerAndAnSms) {
    SKIP_WITHOUT_RUNTIMES();
    EchoServer echo;
    ASSERT_GT(echo.port, 0);
    // Taken while the echo server still holds its port, so the kernel cannot hand out the same
    // number for both.
    int closed = ClosedPort();
    ASSERT_GT(closed, 0);
    char dir[] = "/tmp/ginga_lua_tcp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    {
        // Both streams live in this inner block, so they are flushed and closed before the JVM
        // reads the files.
        std::ofstream doc(d + "/tcp.ncl");
        doc << "<ncl id=\"tcp\"><head><regionBase><region id=\"r\" width=\"100%\" height=\"100%\"/>"
               "</regionBase><descriptorBase><descriptor id=\"d\" region=\"r\"/></descriptorBase></head>"
               "<body><port id=\"p\" component=\"s\"/><media id=\"s\" src=\"tcp.lua\" descriptor=\"d\"/>"
               "</body></ncl>\n";
        std::ofstream lua(d + "/tcp.lua");
        // The two port numbers are written into the script as it is generated. The closed port is
        // tried first, so the script has to go on after a failed connect.
        lua << "event.register(function(e)\n"
               "  if e.class == 'ncl' and e.action == 'start' then\n"
               "    event.post({class = 'tcp', type = 'connect', host = '127.0.0.1', port = '" << closed
            << "', timeout = '2000'})\n"
               "    event.post({class = 'tcp', type = 'connect', host = '127.0.0.1', port = '" << echo.port
            << "', timeout = '2000'})\n"
               "    event.post({class = 'sms', to = '5551234', value = 'hello from lua'})\n"
               "  elseif e.class == 'tcp' and e.type == 'connect' and e.error then\n"
               "    canvas:drawText(0, 0, 'connect failed ' .. e.error)\n"
               "  elseif e.class == 'tcp' and e.type == 'connect' then\n"
               "    canvas:drawText(0, 0, 'connected ' .. e.connection)\n"
               "    event.post({class = 'tcp', type = 'data', connection = e.connection, value = 'ping', timeout = '2000'})\n"
               "  elseif e.class == 'tcp' and e.type == 'data' then\n"
               "    canvas:drawText(0, 0, 'received ' .. e.value)\n"
               "    event.post({class = 'tcp', type = 'disconnect', connection = e.connection})\n"
               "  end\n"
               "end)\n";
    }
    // Awaiting the disconnect as well lets the script's last post reach the hook before terminate.
    JvmRun r = Harness({d + "/tcp.ncl", "--net", "init; start; frames 1; await DrawText #1 \"received ping\"; "
                                                 "await tcpDisconnect; terminate"});
    ExpectClean(r);
    // The failed connect is answered before the second one is handed over, and it uses up no
    // connection number: the echo connection is still 1, and data and disconnect carry that 1.
    const std::vector<std::string> in_order = {
        "tcpConnect \"connect\" \"127.0.0.1\" \"" + std::to_string(closed) + "\" \"2000\"",
        "DrawText #1 \"connect failed errMsg\" 0 0",
        "tcpConnect \"connect\" \"127.0.0.1\" \"" + std::to_string(echo.port) + "\" \"2000\"",
        "sendSMS \"5551234\" \"hello from lua\"",
        "DrawText #1 \"connected 1\" 0 0",
        "tcpData \"data\" \"1\" \"ping\" \"2000\"",
        "DrawText #1 \"received ping\" 0 0",
        "tcpDisconnect \"disconnect\" \"1\""};
    std::vector<std::string> hook = r.Hook();
    size_t at = 0;
    for (const std::string& want : in_order) {
        while (at < hook.size() && hook[at] != want) at++;
        ASSERT_LT(at, hook.size()) << "missing in order: " << want << "\n" << r.out;
    }
    std::string rm = "rm -rf " + Quote(d);
    EXPECT_EQ(system(rm.c_str()), 0);
    // Joined here rather than left to the destructor, because received may be read only once the
    // thread has ended. The destructor then finds nothing to join and closes the listener.
    shutdown(echo.listener, SHUT_RDWR);
    if (echo.thread.joinable()) echo.thread.join();
    // Shows that the value really crossed a socket, which the hook lines alone would not prove.
    EXPECT_EQ(echo.received, "ping");
}

}  // namespace
