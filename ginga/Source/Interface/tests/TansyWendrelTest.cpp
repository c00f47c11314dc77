// The player API without a Java VM (up-calls are skipped): input limits, screen slots, pointer
// remapping, reading documents, and the bound on nested importNCL players.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Interface/Tansy_Wendrel.h"

namespace {

// An initialised player together with the record it points to. The record is a member, so it is
// still alive when the destructor body terminates the player, and it holds copies of the global
// tables, so changed screen slots stay within one test.
struct Player {
    GingaInitInfo info{};
    GingaBase* base = nullptr;
    Player() {
        info.graphic = g_GraphicDriver;
        info.os = g_OSDriver;
        info.canvas = g_CanvasDriver;
        info.event = g_EventDriver;
        base = Tansy_WendrelCreate(&info);
        Tansy_WendrelInit(base);
    }
    ~Player() { Tansy_WendrelTerminate(base); }
};

std::string Doc(const char* name) { return std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/" + name; }

TEST(TansyWendrel, NullPlayerAndNullRecord) {
    EXPECT_EQ(Tansy_WendrelCreate(nullptr), nullptr);
    EXPECT_EQ(Tansy_WendrelInit(nullptr), -1);
    EXPECT_EQ(Tansy_WendrelStart(nullptr), -1);
    EXPECT_EQ(Tansy_WendrelKeyInput(nullptr, 0, 1, 5), -1);
    // The null player is caught through the missing graphic driver, before the screen size is
    // read.
    EXPECT_EQ(Tansy_WendrelMouseInput_Process(nullptr, 0, 1, 1, 0), -1);
    EXPECT_EQ(Tansy_WendrelSetScreenSize(nullptr, 1, 1), -1);
    EXPECT_EQ(Tansy_WendrelParseDocument(nullptr, "/a/b.ncl", 8), -1);
    Tansy_GingaRunEvent(nullptr);
    Tansy_GingaRunEventTerminate(nullptr);
}

TEST(TansyWendrel, InputIsRefusedOnlyWhenMoreThanTheLimitWait) {
    Player p;
    ASSERT_NE(p.base, nullptr);
    // Nothing drains the queue here, so the sixth call sees five waiting events, which is not more
    // than 5, and is accepted.
    for (int i = 0; i < 6; i++) EXPECT_EQ(Tansy_WendrelKeyInput(p.base, 1, 44, 5), 0) << i;
    EXPECT_EQ(Tansy_WendrelKeyInput(p.base, 1, 44, 5), -1);
    // The six waiting key events count against pointer input too, as both kinds use one queue.
    EXPECT_EQ(Tansy_WendrelMouseInput(p.base, 0, 3, 4, 0, 5), -1);
    EXPECT_EQ(Tansy_WendrelKeyInput(p.base, 1, 44, 0), 0);  // limit 0: no limit
}

TEST(TansyWendrel, ScreenSlotsOfTheInitRecord) {
    Player p;
    EXPECT_EQ(Tansy_WendrelSetScreenSize(p.base, 320, 240), 0);
    // Read straight from the caller's record, which shows that the player writes to it and not to
    // a copy.
    EXPECT_EQ(p.info.graphic.screenWidth, 320);
    EXPECT_EQ(p.info.graphic.screenHeight, 240);
    EXPECT_EQ(Tansy_WendrelSetScreenOrientation(p.base, 2), 0);
    EXPECT_EQ(p.info.graphic.screenOrientation, 2);
    EXPECT_EQ(Tansy_WendrelSetScreenOrientation(p.base, 3), -1);
    EXPECT_EQ(Tansy_WendrelSetScreenOrientation(p.base, -1), -1);
    // The two refused values must not have replaced the 2 set before.
    EXPECT_EQ(p.info.graphic.screenOrientation, 2);
    EXPECT_EQ(GingaBase_GetScreenOrientation(p.base), 2);
}

TEST(TansyWendrel, PointerRemapping) {
    // On 320 x 240, selector 1 gives 320 - 20 = 300 and 10, selector 2 gives 310 and 220, and
    // selector 3 gives 20 and 240 - 10 = 230. Selectors 0 and 4 leave the point alone.
    const struct {
        int rotation, x, y, outX, outY;
    } cases[] = {{0, 10, 20, 10, 20}, {1, 10, 20, 300, 10}, {2, 10, 20, 310, 220}, {3, 10, 20, 20, 230},
                 {4, 10, 20, 10, 20}};
    for (const auto& c : cases) {
        int x = c.x, y = c.y;
        Tansy_WendrelRemapPointer(c.rotation, 320, 240, &x, &y);
        EXPECT_EQ(x, c.outX) << c.rotation;
        EXPECT_EQ(y, c.outY) << c.rotation;
    }
}

TEST(TansyWendrel, ReadingDocuments) {
    Player p;
    std::string hello = Doc("hello.ncl");
    EXPECT_EQ(Tansy_WendrelParseDocument(p.base, hello.c_str(), (int)hello.size()), 0);
    // The length bounds the path: the rest of the buffer is not part of it.
    std::string padded = hello + "-not-part";
    // A new player for each parse keeps the result independent of the document read before.
    Player q;
    // The length ends before "-not-part"; reading up to the terminator would name a file that is
    // not there.
    EXPECT_EQ(Tansy_WendrelParseDocument(q.base, padded.c_str(), (int)hello.size()), 0);
    Player r;
    std::string missing = Doc("missing.ncl");
    EXPECT_EQ(Tansy_WendrelParseDocument(r.base, missing.c_str(), (int)missing.size()), -1);
}

// A chain of documents, each importing the next through <importNCL>.
std::string WriteChain(const std::string& dir, int count) {
    // A count of 3 makes d0 import d1 and d1 import d2, while d2 imports nothing. Each stream
    // closes at the end of its pass, so the files are complete before parsing begins.
    for (int i = 0; i < count; i++) {
        std::ofstream f(dir + "/d" + std::to_string(i) + ".ncl");
        f << "<ncl id=\"d" << i << "\"><head>";
        if (i + 1 < count)
            f << "<importedDocumentBase id=\"idb\"><importNCL alias=\"next\" documentURI=\"d" << i + 1
              << ".ncl\"/></importedDocumentBase>";
        f << "<regionBase><region id=\"rg\" width=\"10\" height=\"10\"/></regionBase>"
             "<descriptorBase><descriptor id=\"ds\" region=\"rg\"/></descriptorBase></head>"
             "<body><port id=\"p\" component=\"m\"/><media id=\"m\" src=\"m.png\" descriptor=\"ds\"/></body></ncl>";
    }
    return dir + "/d0.ncl";
}

TEST(TansyWendrel, ImportDepthIsBounded) {
    // A writable array, because mkdtemp replaces the trailing X characters in place.
    char dir[] = "/tmp/wendrel_chain_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The first document is not an import, so nine documents need eight nested imports and just
    // fit. Ten need a ninth, which is refused.
    const struct {
        int documents;
        int result;
    } cases[] = {{WENDREL_MAX_IMPORT_DEPTH + 1, 0}, {WENDREL_MAX_IMPORT_DEPTH + 2, -1}};
    for (const auto& c : cases) {
        // Both chains use the same file names from d0 on, so each gets its own directory.
        std::string sub = std::string(dir) + "/" + std::to_string(c.documents);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        std::string first = WriteChain(sub, c.documents);
        Player p;
        // The refusal happens at the innermost import, so -1 here also shows that the failure
        // travels up through the outer parses.
        EXPECT_EQ(Tansy_WendrelParseDocument(p.base, first.c_str(), (int)first.size()), c.result) << c.documents;
    }
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
