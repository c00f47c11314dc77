// Regions, formatter, user interface and navigation, drawn through a recording graphic table.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Formatter.h"
#include "NclCore/Ginga_LuaInterface.h"
#include "NclCore/Ginga_UserInterface.h"
#include "NclCore/testkit/GingaGraphicRecorder.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// ---- Geometry on bare records ----

struct Box {
    // Pixels, held as an origin and a size rather than as two corners. The same shape serves as
    // the parent handed to the calculation and as the rectangle expected back.
    int32_t x, y, w, h;
};

// Units: 0 absent, 1 percent, 2 pixels.
struct Attr {
    // Each number is followed by its unit, so a table row reads as six pairs: left, right, width,
    // then top, bottom, height. An empty initializer leaves all units 0, which is how the case
    // without attributes is written.
    int32_t left, uLeft, right, uRight, width, uWidth;
    int32_t top, uTop, bottom, uBottom, height, uHeight;
};

// Builds the parsed form of a region without running the parser. Clearing the whole record first
// leaves each field not assigned below at zero, so no stray value can pass for an attribute.
GingaRegionSyntax Element(const Attr& a, int z = 0) {
    GingaRegionSyntax e;
    memset(&e, 0, sizeof(e));
    e.elementType = QE_GINGA_ELEMENT_REGION;
    e.left = a.left, e.leftUnit = a.uLeft, e.right = a.right, e.rightUnit = a.uRight;
    e.width = a.width, e.widthUnit = a.uWidth;
    e.top = a.top, e.topUnit = a.uTop, e.bottom = a.bottom, e.bottomUnit = a.uBottom;
    e.height = a.height, e.heightUnit = a.uHeight;
    e.zIndex = z;
    return e;
}

// Each case exercises the rule per axis, the other axis mostly falling back to the parent. Right
// 20 px with width 100 px in a 320 px parent gives x = 320 - 20 - 100 = 200. Swapped edges: left
// 200 and right 200 give edges at 200 and 320 - 200 = 120, so the region runs from 120 for 80 px.
// With the offset parent, top 50% of 200 lands at 100 + 100 = 200 and bottom 10% ends at 300 - 20
// = 280, leaving a height of 80.
TEST(RegionGeometry, AxisRule) {
    struct Case {
        const char* what;
        Attr a;
        Box parent;
        Box want;
    } cases[] = {
        {"10% left, 50% width", {10, 1, 0, 0, 50, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 320, 240}, {32, 0, 160, 240}},
        {"right 20 px, width 100 px", {0, 0, 20, 2, 100, 2, 0, 0, 0, 0, 0, 0}, {0, 0, 320, 240}, {200, 0, 100, 240}},
        {"no attributes fill the parent", {}, {10, 20, 100, 50}, {10, 20, 100, 50}},
        {"edges swapped", {200, 2, 200, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 320, 240}, {120, 0, 80, 240}},
        {"negative width stored as 0", {10, 2, 0, 0, -50, 2, 0, 0, 0, 0, 0, 0}, {0, 0, 320, 240}, {0, 0, 0, 240}},
        {"left outside the parent held at its edge", {-30, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {5, 0, 100, 240},
         {5, 0, 100, 240}},
        {"percent of an offset parent", {0, 0, 0, 0, 0, 0, 50, 1, 10, 1, 0, 0}, {0, 100, 320, 200}, {0, 200, 320, 80}},
        {"negative percent", {-10, 1, 0, 0, 50, 1, 0, 0, 0, 0, 0, 0}, {100, 0, 200, 240}, {100, 0, 100, 240}},
        {"numbers beyond the screen stay in range", {2000000000, 2, 0, 0, 2000000000, 2, 0, 0, -2000000000, 2, 0, 0},
         {0, 0, 320, 240}, {2000000000, 0, 2000000000, 240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GingaRegionSyntax e = Element(c.a);
        // The region only points at the element, so both must live until the calculation below has
        // returned; here both last for one pass of the loop.
        GingaRegion r;
        memset(&r, 0, sizeof(r));
        r.element = &e;
        // The parent rectangle comes first, then the screen size and the orientation. On a 320 x
        // 240 landscape screen pixel attributes keep their value, so the table can state them
        // unscaled. The last case adds a left and a width of 2000000000 each: their sum does not
        // fit in 32 bits, yet both must come back unchanged.
        GingaRegion_CalcRegion(&r, c.parent.x, c.parent.y, c.parent.w, c.parent.h, 320, 240, 2);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.width, c.want.w);
        EXPECT_EQ(r.height, c.want.h);
    }
}

// ---- Documents through the player object ----

// What reaches the NCLua player, as its interface traces it and as it asks the canvas driver for
// the script's surface: "file a.lua 10x10 at 0,0 10x10 z1", "key 0 5", "pointer ...", "exit".
std::vector<std::string> g_lua;
const char kLuaPrefix[] = "[Ginga / NCL LUA Interface] ";

// Turns one trace line into a short event and appends it to g_lua, so tests can compare script
// activity as a plain list. Lines that match none of the patterns are dropped without notice, so a
// changed trace wording shows up as a missing event in the tests.
void NoteLua(const std::string& line) {
    // Past the trace's module tag.
    size_t tag = line.find("] ");
    if (tag == std::string::npos) return;
    // The search above finds the first "] ", and kLuaPrefix contains one of its own. The cut is
    // therefore right only because a module tag stands in front of that prefix.
    std::string text = line.substr(tag + 2);
    int a, b, c, d, e;
    char file[512];
    if (text.rfind(kLuaPrefix, 0) == 0) {
        // sizeof counts the terminating NUL of the array, hence the 1 taken off to reach the first
        // character after the prefix.
        std::string t = text.substr(sizeof(kLuaPrefix) - 1);
        // The scan stops at the first comma or after 511 characters, which leaves one byte of the
        // buffer for the NUL. Checking the count of converted fields tells this trace from the key
        // and pointer ones.
        if (sscanf(t.c_str(), "ThrowLuaFile / _filePath %511[^,]", file) == 1) {
            std::string p = file;
            // Keeps the part after the last slash, so expectations do not depend on where the
            // sources lie. Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps
            // the whole name.
            g_lua.push_back("file " + p.substr(p.rfind('/') + 1));
        } else if (sscanf(t.c_str(), "ThrowLuaKeyEvent / _keyEventType %d,  _keyEvent %d", &a, &b) == 2) {
            g_lua.push_back("key " + std::to_string(a) + " " + std::to_string(b));
        } else if (sscanf(t.c_str(),
                          "ThrowLuaMouseEvent / _mouseEventType %d, _xInOriginalWidth %d, _yInOriginalHeight %d, "
                          "_x %d, _y %d",
                          &a, &b, &c, &d, &e) == 5) {
            // The first pair is the position within the script's own area and the second the
            // position on the screen, as in "pointer 0 50,25 at 60,35".
            g_lua.push_back("pointer " + std::to_string(a) + " " + std::to_string(b) + "," + std::to_string(c) +
                            " at " + std::to_string(d) + "," + std::to_string(e));
        }
    } else if (text.rfind("[Lua Core] LuaPlayer_terminate / Call", 0) == 0) {
        g_lua.push_back("exit");
    }
}

std::vector<std::string> g_traces;
// Stands in for the platform's trace output. The driver table takes a plain function pointer, so
// there is no object to carry state and the events have to be collected in globals.
int RecordTrace(const char* text) {
    g_traces.push_back(text);
    NoteLua(text);
    return 1;
}

// Replaces the canvas driver's surface creation. It adds the canvas size, the position, the shown
// size and the depth to the newest event, which works because the file trace is recorded before
// the surface is asked for. That is how "file a.lua" grows into "file a.lua 10x10 at 0,0 10x10
// z1".
void* LuaSurface(int cw, int ch, int, int x, int y, int z, int w, int h, int) {
    // Calling back() on an empty vector is undefined, so a surface requested before any event is
    // left unrecorded.
    if (!g_lua.empty())
        g_lua.back() += " " + std::to_string(cw) + "x" + std::to_string(ch) + " at " + std::to_string(x) + "," +
                        std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h) + " z" +
                        std::to_string(z);
    // The caller gets no surface at all; the tests look only at the request.
    return nullptr;
}

// Counts how often the host is told that everything has stopped. SetUp puts it back to 0, so a
// test can compare it with an exact number.
int g_allStopped = 0;
void AllStopped(int) { g_allStopped++; }
// Only the first callback is filled in. The table is handed over by address and has static
// storage, so it outlives each player that is given it.
const GingaCallbackTable kCallbacks = {{AllStopped, nullptr, nullptr, nullptr}};

const char* kConnectors =
    "<connectorBase>"
    "<causalConnector id=\"onBeginStart\"><simpleCondition role=\"onBegin\"/><simpleAction role=\"start\"/></causalConnector>"
    "<causalConnector id=\"onSelStart\"><simpleCondition role=\"onSelection\"/><simpleAction role=\"start\"/></causalConnector>"
    "<causalConnector id=\"onSelStop\"><simpleCondition role=\"onSelection\"/><simpleAction role=\"stop\"/></causalConnector>"
    "<causalConnector id=\"onKeyStart\"><connectorParam name=\"keyCode\"/>"
    "<simpleCondition role=\"onSelection\" key=\"$keyCode\"/><simpleAction role=\"start\"/></causalConnector>"
    "</connectorBase>";

// Builds a link with one condition and one action. The condition role is guessed from the
// connector's name: one containing "Sel" binds onSelection, as onSelStart does, and any other
// binds onBegin. onKeyStart would therefore get the wrong role here and also needs a key
// parameter, so its link is spelled out by hand in NaviDoc.
std::string Link(const char* connector, const char* from, const char* role, const char* to) {
    std::string condition = strstr(connector, "Sel") ? "onSelection" : "onBegin";
    return std::string("<link xconnector=\"") + connector + "\"><bind role=\"" + condition + "\" component=\"" + from +
           "\"/><bind role=\"" + role + "\" component=\"" + to + "\"/></link>";
}

// Runs a complete player against recording drivers. SetUp swaps the process-wide drivers, Start
// brings a document up to the point just before its first redraw, and the small wrappers send one
// input and return the graphic calls it caused. The drivers and the g_ variables are shared by the
// whole process, so these tests cannot run side by side in threads.
class Presentation : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole driver structure is copied before one entry is overwritten, so TearDown can
        // restore it in a single assignment.
        saved_ = g_gingaOsDriver;
        g_gingaOsDriver.DebugFunction_Trace = RecordTrace;
        // Both the general switch and the module switches are turned on, because the script events
        // in g_lua are read from trace text: without traces the list would stay empty.
        GingaDebugPolicy_SwitchOnTrace(1);
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
        g_traces.clear();
        g_lua.clear();
        g_allStopped = 0;
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_LUA, 1);
        // Copied by value rather than kept as a pointer, so the earlier driver can still be put
        // back after the replacement below.
        savedCanvas_ = *TansyBase_GingaGetCanvasDriver();
        // Value-initialized, so each canvas entry other than surface creation is null.
        GingaCanvasDriver canvas = {};
        canvas.CanvasPG_CreateSurfaceBySize = LuaSurface;
        TansyBase_GingaSetCanvasDriver(&canvas);
        GingaGraphicRecorder_Reset();
        // This is also the directory Start passes as the document's own, which is why expected
        // calls can name files as "a.png" or "media/detail.png".
        GingaGraphicRecorder_SetPathPrefix(std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/");
    }
    void TearDown() override {
        // The player ends while the recording drivers are still installed, so whatever it does on
        // its way out cannot reach the saved ones. A test that never called Start has no player to
        // end.
        if (base_) { EXPECT_EQ(GingaBase_Terminate(base_), 0); }
        // Cleared so that a further TearDown does not terminate the same player twice;
        // BroadcastVideoFittedToFourThree calls it by hand between its cases.
        base_ = nullptr;
        ThrowLuaExitEvent();
        TansyBase_GingaSetCanvasDriver(&savedCanvas_);
        g_gingaOsDriver = saved_;
    }
    // Parses, starts and sets the screen as the host does; the first redraw is left to the test.
    void Start(const std::string& doc, int width = 320, int height = 240, int orientation = 2, int batch = 1) {
        base_ = GingaBase_Create(batch);
        // ASSERT macros leave only the function they stand in. After a failure here the calling
        // test goes on, with a player that is not fully set up.
        ASSERT_NE(base_, nullptr);
        ASSERT_EQ(GingaBase_Init(base_), 0);
        // Orientation 0 is replaced by 1 for the player, while the recorder below still receives
        // the caller's own value.
        base_->screenOrientation = orientation ? orientation : 1;
        base_->initInfo = GingaGraphicRecorder_Table();
        ASSERT_EQ(GingaBase_SetCallback(base_, &kCallbacks), 0);
        // The screen has to be set before the formatter calls further down: SetScreenOrientation
        // takes no orientation argument and picks up the value given here.
        GingaGraphicRecorder_SetScreen(width, height, orientation);
        std::string dir = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl";
        ASSERT_EQ(GingaBase_StartParseDocument(base_, doc.data(), (uint32_t)doc.size(), dir.data(), dir.size()), 0);
        ASSERT_EQ(GingaBase_StartPlayer(base_), 0);
        GingaFormatter_Resize(base_->formatter, width, height);
        GingaFormatter_SetScreenOrientation(base_->formatter);
        // Discards what was recorded during startup, so the first Redraw returns its own calls and
        // nothing else.
        GingaGraphicRecorder_Take();
    }
    // Reads the whole fixture in binary mode, so the bytes and the length given to the parser are
    // exactly those on disk, and then takes the same path as a document built in memory.
    void StartFile(const char* name, int width = 320, int height = 240, int orientation = 2) {
        std::string path = std::string(TANSY_SOURCE_DIR) + "/testdata/ncl/" + name;
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
        fclose(f);
        Start(text, width, height, orientation);
    }
    // Returns the calls recorded since the previous take. Each of these wrappers empties the
    // recorder, so a result never contains calls from an earlier step.
    std::vector<std::string> Redraw() {
        GingaFormatter_Redraw(base_, base_->formatter, base_->ui);
        return GingaGraphicRecorder_Take();
    }
    // Feeds the key in where the host would. The result holds the redraw that the key set off, and
    // an empty vector means that no redraw took place.
    std::vector<std::string> Key(int kind, int key) {
        GingaUI_KeyInput(base_, base_->ui, kind, key);
        return GingaGraphicRecorder_Take();
    }
    std::vector<std::string> Pointer(int kind, int x, int y) {
        GingaUI_MouseInput(base_, base_->ui, kind, x, y);
        return GingaGraphicRecorder_Take();
    }
    // Goes from the id through the parsed element to the object created for it, and gives null if
    // the id is unknown. The cast is unchecked, so the id must belong to a node; Region does the
    // same lookup for regions.
    GingaNode* Node(const char* id) {
        GingaElementSyntax* r = GingaLinker_Resolve(base_->linker, id);
        return r ? (GingaNode*)r->runtimeObject : nullptr;
    }
    GingaRegion* Region(const char* id) {
        GingaElementSyntax* r = GingaLinker_Resolve(base_->linker, id);
        return r ? (GingaRegion*)r->runtimeObject : nullptr;
    }
    // Passes the lookup result straight on, so it is meant for ids that the document under test
    // defines.
    int State(const char* id) { return GingaNode_GetState(Node(id)); }
    // Keeps image and text calls in their order and drops batch brackets, focus borders, video and
    // players. Used where only the pictures and their sequence matter.
    static std::vector<std::string> Draws(const std::vector<std::string>& calls) {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind("GD_DrawImage", 0) == 0 || c.rfind("GD_DrawText", 0) == 0) out.push_back(c);
        return out;
    }
    GingaOSDriver saved_;
    GingaCanvasDriver savedCanvas_;
    // Null means that no player is running, which TearDown relies on.
    GingaBase* base_ = nullptr;
};

// Wraps the given pieces in a complete document. The connectors are included by default, so a body
// can use Link without declaring anything.
std::string Doc(const std::string& regions, const std::string& descriptors, const std::string& body,
                const std::string& connectors = kConnectors) {
    return "<ncl id=\"t\"><head><regionBase>" + regions + "</regionBase><descriptorBase>" + descriptors +
           "</descriptorBase>" + connectors + "</head><body>" + body + "</body></ncl>";
}

// Numbers are written without a unit and so count as pixels. The text is cut at 255 characters,
// far more than the short ids used here need.
std::string RegionXml(const char* id, int left, int top, int w, int h, int z) {
    char text[256];
    snprintf(text, sizeof(text),
             "<region id=\"%s\" left=\"%d\" top=\"%d\" width=\"%d\" height=\"%d\" zIndex=\"%d\"/>", id, left, top, w,
             h, z);
    return text;
}

// The extra text goes in unchanged just before the closing slash, so it must consist of complete
// attributes, for example focusIndex="1".
std::string Descriptor(const char* id, const char* region, const char* extra = "") {
    return std::string("<descriptor id=\"") + id + "\" region=\"" + region + "\" " + extra + "/>";
}

std::string MediaOf(const char* id, const char* src, const char* descriptor) {
    return std::string("<media id=\"") + id + "\" src=\"" + src + "\" descriptor=\"" + descriptor + "\"/>";
}

// A component named by a port is started together with the player. Media without one stay asleep
// until a link or the test starts them, which several tests use to observe a start.
std::string Port(const char* component) {
    return std::string("<port id=\"p") + component + "\" component=\"" + component + "\"/>";
}

TEST_F(Presentation, ZOrderAndBatchFlags) {
    // z 3, 1, 3 in document order; the one with 1 first, then both 3s in list order.
    Start(Doc(RegionXml("rA", 0, 0, 10, 10, 3) + RegionXml("rB", 20, 0, 10, 10, 1) + RegionXml("rC", 40, 0, 10, 10, 3) +
                  "<region id=\"rHigh\" left=\"0\" top=\"0\" width=\"5\" height=\"5\" zIndex=\"300\"/>",
              Descriptor("dA", "rA") + Descriptor("dB", "rB") + Descriptor("dC", "rC") + Descriptor("dH", "rHigh"),
              Port("a") + Port("b") + Port("c") + Port("h") + MediaOf("a", "a.png", "dA") +
                  MediaOf("b", "b.png", "dB") + MediaOf("c", "c.png", "dC") + MediaOf("h", "h.gif", "dH")));
    std::vector<std::string> calls = Redraw();
    // Each PNG reports last=0, even c.png, because the GIF of the fourth region comes after it.
    // The two regions of z 3 keep their document order, a before c.
    std::vector<std::string> want = {
        "GD_StartDrawing()",
        "GD_DrawImage_Png(b.png,20,0,10,10,first=1,last=0,z=1,opt=1)",
        "GD_DrawImage_Png(a.png,0,0,10,10,first=0,last=0,z=3,opt=1)",
        "GD_DrawImage_Png(c.png,40,0,10,10,first=0,last=0,z=3,opt=1)",
        "GD_DrawImage_Gif(h.gif,0,0,5,5,z=300,opt=1)",  // beyond the table: drawn last, at the top level
        "GD_EndDrawing()",
    };
    EXPECT_EQ(calls, want);
    // The region of highest z carries the last-in-batch flag even when it is not a PNG.
    EXPECT_EQ(Region("rHigh")->lastInBatch, 1);
}

TEST_F(Presentation, ChildRegionsDrawAfterTheirParentInTheirOwnOrder) {
    Start(Doc("<region id=\"rP\" left=\"100\" top=\"40\" width=\"200\" height=\"100\" zIndex=\"1\">"
              "<region id=\"rHi\" left=\"50%\" top=\"0\" width=\"10\" height=\"10\" zIndex=\"5\"/>"
              "<region id=\"rLo\" right=\"10\" bottom=\"10%\" width=\"20\" height=\"20\" zIndex=\"-3\"/>"
              "</region>",
              Descriptor("dP", "rP") + Descriptor("dHi", "rHi") + Descriptor("dLo", "rLo"),
              Port("p") + Port("hi") + Port("lo") + MediaOf("p", "p.jpg", "dP") + MediaOf("hi", "hi.jpg", "dHi") +
                  MediaOf("lo", "lo.jpg", "dLo")));
    // Child geometry is relative to the parent at 100,40 sized 200 x 100. rHi: 50% of 200 is 100,
    // so x = 200. rLo: x = 300 - 10 - 20 = 270, and with 10% of 100 below it y = 140 - 10 - 20 =
    // 110. Depth is compared among siblings only: z -3 precedes z 5, yet both follow the parent's
    // z 1.
    std::vector<std::string> want = {"GD_DrawImage_Jpeg(p.jpg,100,40,200,100,z=1,opt=1)",
                                     "GD_DrawImage_Jpeg(lo.jpg,270,110,20,20,z=-3,opt=1)",
                                     "GD_DrawImage_Jpeg(hi.jpg,200,40,10,10,z=5,opt=1)"};
    EXPECT_EQ(Draws(Redraw()), want);
}

TEST_F(Presentation, BatchFlagZeroDrawsWithoutBracketsOrVideo) {
    std::string doc = Doc(RegionXml("rA", 0, 0, 10, 10, 1) + RegionXml("rTv", 0, 0, 400, 240, 0),
                          Descriptor("dA", "rA") + Descriptor("dTv", "rTv"),
                          Port("a") + Port("tv") + MediaOf("a", "a.png", "dA") +
                              "<media id=\"tv\" src=\"sbtvd-ts://video\" descriptor=\"dTv\"/>");
    // The last argument is the batch flag that goes to GingaBase_Create. The full list is compared
    // below rather than a filtered one, so that a bracket or a video call would make the test
    // fail.
    Start(doc, 320, 240, 2, 0);
    std::vector<std::string> want = {"GD_DrawImage_Png(a.png,0,0,10,10,first=0,last=1,z=1,opt=1)"};
    EXPECT_EQ(Redraw(), want);
}

// The picture keeps 4:3 and is centred in its region. In 400 x 240 the height allows 320 of width,
// and half of the spare 80 moves x from 10 to 50. In 240 x 240 the width allows 180 of height, and
// half of the spare 60 moves y from 10 to 40.
TEST_F(Presentation, BroadcastVideoFittedToFourThree) {
    struct Case {
        int w, h;
        const char* want;
    } cases[] = {
        {400, 240, "GD_PlayMpegTsVideo(50,10,320,240)"},
        {240, 240, "GD_PlayMpegTsVideo(10,40,240,180)"},
        {320, 240, "GD_PlayMpegTsVideo(10,10,320,240)"},
        {700, 480, "GD_PlayMpegTsVideo(0,0,640,480)"},  // beyond the screen: full screen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Each case needs a fresh player, so the fixture is cycled by hand. The first round finds
        // no player to end, and the framework's own TearDown ends the last one.
        TearDown();
        SetUp();
        Start(Doc(RegionXml("rTv", 10, 10, c.w, c.h, 0), Descriptor("dTv", "rTv"),
                  Port("tv") + "<media id=\"tv\" src=\"sbtvd-ts://video\" descriptor=\"dTv\"/>"),
              640, 480, 2);
        // At 640 x 480 landscape every pixel number doubles; the test's numbers are in screen pixels.
        GingaRegion* r = Region("rTv");
        // Overwrites the computed rectangle after Start. This works because a redraw uses the
        // stored numbers and does not lay the region out again.
        r->x = 10, r->y = 10, r->width = c.w, r->height = c.h;
        std::vector<std::string> want = {"GD_StartDrawing()", c.want, "GD_EndDrawing()"};
        EXPECT_EQ(Redraw(), want);
    }
}

TEST_F(Presentation, ScreenSizeAndOrientationScaleTheLayouts) {
    std::string doc = Doc(RegionXml("rA", 10, 20, 100, 50, 1), Descriptor("dA", "rA"), Port("a") + MediaOf("a", "a.png", "dA"));
    // Landscape 640 x 480: both factors 2. Portrait 480 x 640: the short side / 240 and long / 320 again 2.
    Start(doc, 640, 480, 2);
    EXPECT_EQ(Draws(Redraw()), std::vector<std::string>{"GD_DrawImage_Png(a.png,20,40,200,100,first=1,last=1,z=1,opt=1)"});
    GingaGraphicRecorder_SetScreen(480, 640, 1);
    GingaFormatter_SetScreenOrientation(base_->formatter);
    GingaRegion* r = Region("rA");
    // The first index is the orientation, 1 for portrait and 2 for landscape; in the second, 0 is
    // x, 2 the width and 3 the height. With factor 2 the region's left 10 becomes 20 and its width
    // 100 becomes 200.
    EXPECT_EQ(r->layout[1][0], 20);
    EXPECT_EQ(r->layout[1][2], 200);
    // Orientation 0 has no layout: the region becomes empty and draws nothing.
    GingaGraphicRecorder_SetScreen(640, 480, 0);
    GingaFormatter_SetScreenOrientation(base_->formatter);
    EXPECT_EQ(r->width, 0);
    EXPECT_TRUE(Draws(Redraw()).empty());
}

TEST_F(Presentation, DescriptorSwitchCarriesBothLayouts) {
    // Rules in the order landscape, portrait: the portrait region carries both layouts.
    Start("<ncl id=\"s\"><head><ruleBase>"
          "<rule id=\"rP\" var=\"system.screenOrientation\" comparator=\"eq\" value=\"portrait\"/>"
          "<rule id=\"rL\" var=\"System.ScreenOrientation\" comparator=\"eq\" value=\"LANDSCAPE\"/>"
          "</ruleBase><regionBase>"
          "<region id=\"rgTall\" left=\"0\" top=\"0\" width=\"100%\" height=\"60%\"/>"
          "<region id=\"rgWide\" left=\"0\" top=\"0\" width=\"60%\" height=\"100%\"/>"
          "</regionBase><descriptorBase><descriptorSwitch id=\"ds\">"
          "<bindRule constituent=\"dWide\" rule=\"rL\"/><bindRule constituent=\"dTall\" rule=\"rP\"/>"
          "<descriptor id=\"dTall\" region=\"rgTall\"/><descriptor id=\"dWide\" region=\"rgWide\"/>"
          "</descriptorSwitch></descriptorBase></head><body><port id=\"p\" component=\"m\"/>"
          "<media id=\"m\" src=\"m.png\" descriptor=\"ds\"/></body></ncl>",
          320, 240, 2);
    // Set by the rules that test the screen orientation. The two rules differ in letter case, in
    // the variable name as well as in the value, and the layouts checked below show that both are
    // recognized.
    EXPECT_EQ(base_->linker->screenOrientationDefined, 1);
    GingaRegion* tall = Region("rgTall");
    GingaRegion* wide = Region("rgWide");
    ASSERT_NE(tall, nullptr);
    ASSERT_NE(wide, nullptr);
    // Only one region of the pair is drawn. It switches its own numbers between the two layouts,
    // so the other must stay hidden or the media would have two places.
    EXPECT_EQ(tall->shown, 1);
    EXPECT_EQ(wide->shown, 0) << "the landscape twin is never drawn itself";
    // The landscape layout holds the wide region's numbers: 60% of 320 wide, full height.
    EXPECT_EQ(tall->layout[2][2], 192);
    EXPECT_EQ(tall->layout[2][3], 240);
    EXPECT_EQ(tall->width, 192) << "landscape orientation took the wide layout";
    GingaGraphicRecorder_SetScreen(240, 320, 1);
    // The new size is given before the orientation is applied, in the same order as in Start.
    GingaFormatter_Resize(base_->formatter, 240, 320);
    GingaFormatter_SetScreenOrientation(base_->formatter);
    EXPECT_EQ(tall->width, 240);
    // 192 turns up twice for different reasons: here it is a height, 60% of 320, while in
    // landscape it was the width, 60% of that screen's 320.
    EXPECT_EQ(tall->height, 192) << "60% of the portrait screen's 320";
}

TEST_F(Presentation, FirstDrawSendsOnBeginOnce) {
    Start(Doc(RegionXml("rA", 0, 0, 10, 10, 1) + RegionXml("rB", 20, 0, 10, 10, 2),
              Descriptor("dA", "rA") + Descriptor("dB", "rB"),
              Port("a") + MediaOf("a", "a.png", "dA") + MediaOf("b", "b.png", "dB") +
                  Link("onBeginStart", "a", "start", "b")));
    EXPECT_EQ(State("b"), GINGA_STATE_SLEEPING) << "ports start silently";
    Redraw();
    EXPECT_EQ(State("b"), GINGA_STATE_OCCURRING);
    // Both nodes are stopped and only a is started again. If the hook ran on a later redraw, the
    // link would wake b once more, and the check after the two redraws would catch it.
    GingaNode_StopNode(Node("b"));
    GingaNode_StopNode(Node("a"));
    GingaNode_StartNode(Node("a"), 0, 1);
    Redraw();
    Redraw();
    EXPECT_EQ(State("b"), GINGA_STATE_SLEEPING) << "the hook runs once per player";
    EXPECT_EQ(base_->firstDraw, 1);
}

TEST_F(Presentation, RedrawEndedEarlyStillClosesTheBatch) {
    Start(Doc(RegionXml("rA", 0, 0, 10, 10, 1), Descriptor("dA", "rA"), Port("a") + MediaOf("a", "a.png", "dA")));
    // A null entry in the list of active nodes is the means of making the redraw stop early. The
    // list is a C structure whose functions take the list itself as first argument.
    Ginga_LinearList* active = base_->ui->activeNodeList;
    if (!active->add(active, nullptr)) GTEST_SKIP() << "the list refuses null entries";
    std::vector<std::string> calls = Redraw();
    // front() and back() need at least one element, so an empty result has to end the test here.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "GD_StartDrawing()");
    EXPECT_EQ(calls.back(), "GD_EndDrawing()");
    // Taken out again so that the player's shutdown in TearDown does not come across the null
    // entry.
    active->remove(active, nullptr);
}

TEST_F(Presentation, StopPassAndChangedList) {
    Start(Doc(RegionXml("rA", 0, 0, 10, 10, 1), Descriptor("dA", "rA"), Port("a") + MediaOf("a", "a.lua", "dA")));
    GingaFormatter* f = base_->formatter;
    // Opens a round of changes, which the stop-only pass below then closes without drawing any
    // media.
    GingaFormatter_PrepareDrawing(f);
    GingaFormatter_FinalizeDrawing_ForOnlyStop(f);
    EXPECT_TRUE(GingaGraphicRecorder_Take().empty()) << "an empty changed list brackets nothing";
    GingaRegion* r = Region("rA");
    GingaFormatter_StateChnagedRegion(f, r);
    GingaFormatter_StateChnagedRegion(f, r);
    // Reporting the same region twice leaves one entry, so a region that changes repeatedly within
    // a round is handled once.
    EXPECT_EQ(f->changedRegions->getSize(f->changedRegions), 1);
    Redraw();
    ASSERT_EQ(g_lua.size(), 1u);
    EXPECT_EQ(g_lua[0], "file a.lua 10x10 at 0,0 10x10 z1");
    EXPECT_EQ(r->luaRunning, 1);
    g_lua.clear();
    GingaFormatter_PrepareDrawing(f);
    GingaNode_StopNode(Node("a"));
    // Stopping the node only notes on its region which kind of media has to end. The script gets
    // its exit in the stop pass, which also clears the note and the running flag.
    EXPECT_EQ(r->pendingStop, QE_MEDIA_LUA);
    GingaFormatter_FinalizeDrawing_ForOnlyStop(f);
    EXPECT_EQ(g_lua, std::vector<std::string>{"exit"});
    EXPECT_EQ(r->pendingStop, 0);
    EXPECT_EQ(r->luaRunning, 0);
    // With a region in the changed list the pass does bracket its work, even though nothing is
    // drawn between the brackets.
    std::vector<std::string> want = {"GD_StartDrawing()", "GD_EndDrawing()"};
    EXPECT_EQ(GingaGraphicRecorder_Take(), want);
}

TEST_F(Presentation, LuaReplacedEndsTheFirstScriptBeforeTheSecond) {
    Start(Doc(RegionXml("rA", 0, 0, 10, 10, 1), Descriptor("dA", "rA"),
              Port("a") + MediaOf("a", "a.lua", "dA") + MediaOf("b", "b.lua", "dA")));
    Redraw();
    // b uses the same descriptor as a and therefore the same region. It takes the region over
    // without a being stopped explicitly, so the exit of the first script has to come from the
    // replacement itself.
    GingaNode_StartNode(Node("b"), 0, 0);
    Redraw();
    std::vector<std::string> want = {"file a.lua 10x10 at 0,0 10x10 z1", "exit", "file b.lua 10x10 at 0,0 10x10 z1"};
    EXPECT_EQ(g_lua, want);
}

TEST_F(Presentation, TextAndPlayersByMediaType) {
    Start(Doc(RegionXml("rT", 0, 0, 50, 20, 1) + RegionXml("rS", 0, 30, 50, 20, 2) + RegionXml("rH", 0, 60, 50, 20, 3),
              "<descriptor id=\"dT\" region=\"rT\"><descriptorParam name=\"fontSize\" value=\"12\"/></descriptor>" +
                  Descriptor("dS", "rS") + Descriptor("dH", "rH"),
              Port("t") + Port("s") + Port("h") + MediaOf("t", "text/hello.txt", "dT") + MediaOf("s", "s.mp3", "dS") +
                  MediaOf("h", "h.html", "dH")));
    std::vector<std::string> first = Redraw();
    std::vector<std::string> second = Redraw();
    // The checks below index up to first[5], so a shorter list must end the test before them.
    ASSERT_GE(first.size(), 6u);
    // The text call is checked by its beginning and its end, leaving the argument between them
    // open. The end shows the font size 12 that came from the descriptorParam.
    EXPECT_EQ(first[1].rfind("GD_DrawText(0,0,50,20,", 0), 0u) << first[1];
    EXPECT_NE(first[1].find("#000000FF,#FFFFFFFF,z=1,fontSize=12)"), std::string::npos) << first[1];
    EXPECT_EQ(first[2], "GD_CreateAudioPlayer(s.mp3)=h1");
    EXPECT_EQ(first[3], "GD_PlayAudioPlayer(h1)");
    EXPECT_EQ(first[4], "GD_CreateHtmlBrowser(h.html)=h2");
    EXPECT_EQ(first[5], "GD_PlayHtmlBrowser(h2,0,60,50,20)");
    // Players are made once per source and played again.
    EXPECT_NE(std::find(second.begin(), second.end(), "GD_PlayAudioPlayer(h1)"), second.end());
    // The second redraw may play existing players but must not create any, since each creation
    // would hand out a further handle.
    for (const std::string& c : second) EXPECT_EQ(c.find("GD_Create"), std::string::npos) << c;
}

TEST_F(Presentation, NestedDocumentDrawnLastAndStoppedOnce) {
    // Done before Start, so the players for imported documents are in place when the outer
    // document is parsed and started.
    GingaBase_UseDefaultImportPlayers();
    Start("<ncl id=\"outer\"><head><importedDocumentBase><importNCL alias=\"nest\" documentURI=\"nested.ncl\"/>"
          "</importedDocumentBase><regionBase>" + RegionXml("rA", 0, 0, 10, 10, 254) + "</regionBase><descriptorBase>" +
          Descriptor("dA", "rA") + "</descriptorBase></head><body>" + Port("a") +
          MediaOf("a", "a.png", "dA") + "<context id=\"ctx\" refer=\"nest#script\"/></body></ncl>");
    ASSERT_NE(Node("ctx"), nullptr);
    // The context has no port, so the test starts it by hand; otherwise the redraw would find only
    // a.png.
    GingaNode_StartNode(Node("ctx"), 0, 1);
    std::vector<std::string> calls = Redraw();
    // The outer image reports last=0 although it is the only picture in the batch, as the nested
    // document is handled after it.
    std::vector<std::string> want = {"GD_StartDrawing()", "GD_DrawImage_Png(a.png,0,0,10,10,first=1,last=0,z=254,opt=1)",
                                      "GD_EndDrawing()"};
    EXPECT_EQ(calls, want);
    // The nested document's script runs in its region, after every region up to z 254.
    EXPECT_EQ(g_lua, std::vector<std::string>{"file nested.lua 20x20 at 10,10 20x20 z1"});
    g_lua.clear();
    GingaFormatter_PrepareDrawing(base_->formatter);
    GingaNode_StopNode(Node("ctx"));
    GingaFormatter_FinalizeDrawing_ForOnlyStop(base_->formatter);
    // An ordinary redraw after the stop pass must not send a second exit; the comparison with a
    // list of exactly one event checks that.
    Redraw();
    EXPECT_EQ(g_lua, std::vector<std::string>{"exit"}) << "the nested player is stopped once";
}

TEST_F(Presentation, ScriptsReceiveKeysPointersAndExit) {
    Start(Doc(RegionXml("rS", 10, 10, 100, 50, 1) + RegionXml("rP", 200, 0, 20, 20, 2),
              Descriptor("dS", "rS", "focusIndex=\"1\"") + Descriptor("dP", "rP"),
              Port("s") + Port("p") + MediaOf("s", "s.lua", "dS") + MediaOf("p", "p.png", "dP")));
    Redraw();
    // Drops the event of the script's start, leaving only the input events to compare.
    g_lua.clear();
    Key(GINGA_KEY_PRESS, 5);
    Key(GINGA_KEY_RELEASE, 5);
    Pointer(GINGA_POINTER_PRESS, 60, 35);
    // Press is reported as 0 and release as 1. The pointer at 60,35 lies in the region at 10,10,
    // so the script sees 60 - 10 = 50 and 35 - 10 = 25, followed by the screen position.
    std::vector<std::string> want = {"key 0 5", "key 1 5", "pointer 0 50,25 at 60,35"};
    EXPECT_EQ(g_lua, want);
    g_lua.clear();
    // Called while the script's region is still marked as running. Whether the host is told
    // depends on what else is showing, so the same call is made before and after the image stops.
    GingaUI_LuaExitEventInput(base_->ui);
    EXPECT_EQ(g_allStopped, 0) << "an image still shows";
    GingaNode_StopNode(Node("p"));
    GingaUI_LuaExitEventInput(base_->ui);
    EXPECT_EQ(g_allStopped, 1) << "only scripts are left";
    GingaUI_ExitEventInput(base_->ui);
    // The exit input, unlike the two calls before it, ends the running script, and its region is
    // then no longer marked as running.
    EXPECT_EQ(g_lua, std::vector<std::string>{"exit"});
    EXPECT_EQ(Region("rS")->luaRunning, 0);
}

// ---- Navigation and selection ----

std::string NaviDoc() {
    // a (index 1) moves down to b (2); c (3) has no neighbours. a selects: starts d.
    return Doc(RegionXml("rA", 0, 0, 40, 20, 1) + RegionXml("rB", 0, 30, 40, 20, 2) + RegionXml("rC", 0, 60, 40, 20, 3) +
                   RegionXml("rD", 100, 0, 40, 20, 4),
               Descriptor("dA", "rA", "focusIndex=\"1\" moveDown=\"2\" focusBorderColor=\"red\"") +
                   Descriptor("dB", "rB", "focusIndex=\"2\" moveUp=\"1\"") + Descriptor("dC", "rC", "focusIndex=\"3\"") +
                   Descriptor("dD", "rD"),
               Port("a") + Port("b") + Port("c") + MediaOf("a", "a.png", "dA") + MediaOf("b", "b.png", "dB") +
                   MediaOf("c", "c.png", "dC") + MediaOf("d", "d.png", "dD") + Link("onSelStart", "a", "start", "d") +
                   "<link xconnector=\"onKeyStart\"><bind role=\"onSelection\" component=\"c\">"
                   "<bindParam name=\"keyCode\" value=\"RED\"/></bind><bind role=\"start\" component=\"d\"/></link>");
}

TEST_F(Presentation, CursorKeysMoveTheFocus) {
    Start(NaviDoc());
    Redraw();
    GingaNavi* navi = base_->navi;
    // The first redraw has already chosen a focus: a, which has the lowest focusIndex in NaviDoc.
    ASSERT_NE(navi->focused, nullptr);
    EXPECT_EQ(navi->focused->node, Node("a"));
    EXPECT_TRUE(Key(GINGA_KEY_RELEASE, GINGA_KEY_CURSOR_RIGHT).empty()) << "no moveRight: no redraw";
    EXPECT_TRUE(Key(GINGA_KEY_PRESS, GINGA_KEY_CURSOR_DOWN).empty()) << "a press reaches only scripts";
    EXPECT_EQ(navi->focused->node, Node("a"));
    std::vector<std::string> calls = Key(GINGA_KEY_RELEASE, GINGA_KEY_CURSOR_DOWN);
    EXPECT_EQ(navi->focused->node, Node("b"));
    // The focus state is 0 without focus, 1 with focus and 2 once selected. A move has to change
    // both nodes, or two of them would show a border.
    EXPECT_EQ(Node("a")->focusState, 0);
    EXPECT_EQ(Node("b")->focusState, 1);
    ASSERT_FALSE(calls.empty());
    // b shows the default focus border (blue, 3 px) after the move.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GD_DrawRect(0,30,40,20,line=3,fill=0,#0000FFFF,z=2)"),
              calls.end());
}

TEST_F(Presentation, EnterSelectsAndFiresTheLink) {
    Start(NaviDoc());
    Redraw();
    std::vector<std::string> calls = Key(GINGA_KEY_RELEASE, GINGA_KEY_ENTER);
    EXPECT_EQ(State("d"), GINGA_STATE_OCCURRING);
    // Selecting changes the state of a and fires its link within the same key event, so the
    // returned redraw already contains d.
    EXPECT_EQ(Node("a")->focusState, 2);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GD_DrawImage_Png(d.png,100,0,40,20,first=0,last=1,z=4,opt=1)"),
              calls.end());
    // A keyed link runs with its key, offered to every occurring node.
    GingaNode_StopNode(Node("d"));
    // d was stopped just above, so this start can come only from the key. The link on c is bound
    // to RED and answers to 51 although the focus is not on c.
    Key(GINGA_KEY_RELEASE, 51);
    EXPECT_EQ(State("d"), GINGA_STATE_OCCURRING);
}

TEST_F(Presentation, FocusRePickedAfterTheFocusedNodeStops) {
    Start(NaviDoc());
    Redraw();
    GingaNode_StopNode(Node("a"));
    // The key itself leads nowhere, as no descriptor in NaviDoc has a moveLeft. It serves to make
    // the navigation notice that its focused node is gone.
    Key(GINGA_KEY_RELEASE, GINGA_KEY_CURSOR_LEFT);
    ASSERT_NE(base_->navi->focused, nullptr);
    EXPECT_EQ(base_->navi->focused->node, Node("b")) << "the lowest index among occurring nodes";
    GingaNode_StopNode(Node("b"));
    // a and b are already stopped and d never started, so this leaves no node occurring.
    GingaNode_StopNode(Node("c"));
    Key(GINGA_KEY_RELEASE, GINGA_KEY_CURSOR_LEFT);
    EXPECT_EQ(base_->navi->focused, nullptr);
    EXPECT_EQ(g_allStopped, 1) << "nothing occurring: the host hears that all stopped";
}

TEST_F(Presentation, PointerHitTestIsStrict) {
    Start(NaviDoc());
    Redraw();
    // The region of a spans x from 0 to 40, and a point exactly on its border does not count. At x
    // = 1 with the same y the point is inside and the selection starts d.
    EXPECT_TRUE(Pointer(GINGA_POINTER_RELEASE, 0, 10).empty()) << "the left edge is outside";
    EXPECT_EQ(State("d"), GINGA_STATE_SLEEPING);
    Pointer(GINGA_POINTER_RELEASE, 1, 10);
    EXPECT_EQ(State("d"), GINGA_STATE_OCCURRING);
    EXPECT_EQ(Node("a")->focusState, 0) << "a pointer selection leaves the node deselected";
}

TEST_F(Presentation, EventFromLua) {
    Start(Doc(RegionXml("rA", 0, 0, 10, 10, 1) + RegionXml("rB", 20, 0, 10, 10, 2),
              Descriptor("dA", "rA") + Descriptor("dB", "rB"),
              Port("a") + MediaOf("a", "a.png", "dA") + MediaOf("b", "b.png", "dB") +
                  Link("onBeginStart", "a", "start", "b")));
    // Marks the first draw as done, so the onBegin hook cannot be what starts b. Any start seen
    // below then comes from the script events alone.
    base_->firstDraw = 1;
    // Returning 0 only says that the event was accepted. The first two calls return 0 and the next
    // two are refused with -1, and none of the four wakes b.
    EXPECT_EQ(GingaUI_EventFromLua(base_, "attribution", "start", nullptr, nullptr), 0);
    EXPECT_EQ(GingaUI_EventFromLua(base_, "presentation", "STOP", nullptr, nullptr), 0);
    EXPECT_EQ(GingaUI_EventFromLua(base_, "presentation", "jump", nullptr, nullptr), -1);
    EXPECT_EQ(GingaUI_EventFromLua(nullptr, "presentation", "start", nullptr, nullptr), -1);
    EXPECT_EQ(State("b"), GINGA_STATE_SLEEPING);
    // Type and action are matched without regard to letter case, as "Presentation" here and "STOP"
    // above show. b has no port, so its state proves that the onBegin link ran.
    EXPECT_EQ(GingaUI_EventFromLua(base_, "Presentation", "start", nullptr, nullptr), 0);
    EXPECT_EQ(State("b"), GINGA_STATE_OCCURRING);
}

TEST_F(Presentation, NavFixtureFocusMoveAndSelection) {
    StartFile("nav.ncl");
    EXPECT_EQ(Draws(Redraw()), std::vector<std::string>{"GD_DrawImage_Png(media/b1_on.png,6,4,96,48,first=1,last=1,z=1,opt=1)"});
    // Right onto a sleeping neighbour: the focus moves without being shown.
    Key(GINGA_KEY_RELEASE, GINGA_KEY_CURSOR_RIGHT);
    EXPECT_EQ(base_->navi->focused->node, Node("b2"));
    // The focus state is set on b2 although it is asleep and nothing is drawn for it, so focus and
    // visibility have to be checked separately.
    EXPECT_EQ(Node("b2")->focusState, 1);
    // ENTER re-picks b1, selects it and starts the detail.
    std::vector<std::string> want = {"GD_DrawImage_Png(media/b1_sel.png,6,4,96,48,first=1,last=0,z=1,opt=1)",
                                     "GD_DrawImage_Png(media/detail.png,0,0,320,240,first=0,last=1,z=20,opt=1)"};
    EXPECT_EQ(Draws(Key(GINGA_KEY_RELEASE, GINGA_KEY_ENTER)), want);
}

// The developer tool end to end: the drawing of a focus move and of the node a selection starts.
TEST(NclRun, DrawsKeysThroughTheRecordingTable) {
    // Runs the built tool through the shell, with its error output discarded so that only standard
    // output is compared. The two keys arrive as separate events, each printed with the calls it
    // caused.
    std::string cmd = std::string(TANSY_BINARY_DIR) + "/bin/ncl-run --fake " + TANSY_SOURCE_DIR +
                      "/testdata/ncl/nav.ncl --size 320x240 --orient 2 --keys R44,R50 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char line[512];
    while (fgets(line, sizeof(line), p)) {
        std::string l(line);
        // The line break is removed only if present, since fgets returns a last line without one
        // just as it stands.
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // Lines opening with a bracket are left out, so bracketed log output does not disturb the
        // comparison.
        if (l.rfind("[", 0) != 0) lines.push_back(l);
    }
    // pclose gives the wait status of the command, which is 0 only if the tool ended normally with
    // exit code 0.
    ASSERT_EQ(pclose(p), 0);
    // After R44 no border is drawn, because the focus went to a sleeping neighbour. After R50 the
    // border is back on b1 in another colour, #0000FFFF instead of #000080FF, together with the
    // selected image.
    std::vector<std::string> want = {
        "ports started",
        "screen 320x240 orientation 2",
        "redraw",
        "  GD_StartDrawing()",
        "  GD_DrawImage_Png(media/b1_on.png,6,4,96,48,first=1,last=1,z=1,opt=1)",
        "  GD_DrawRect(6,4,96,48,line=3,fill=0,#000080FF,z=1)",
        "  GD_EndDrawing()",
        "key R44",
        "  GD_StartDrawing()",
        "  GD_DrawImage_Png(media/b1.png,6,4,96,48,first=1,last=1,z=1,opt=1)",
        "  GD_EndDrawing()",
        "key R50",
        "  GD_StartDrawing()",
        "  GD_DrawImage_Png(media/b1_sel.png,6,4,96,48,first=1,last=0,z=1,opt=1)",
        "  GD_DrawRect(6,4,96,48,line=3,fill=0,#0000FFFF,z=1)",
        "  GD_DrawImage_Png(media/detail.png,0,0,320,240,first=0,last=1,z=20,opt=1)",
        "  GD_EndDrawing()",
    };
    EXPECT_EQ(lines, want);
    std::string bad = std::string(TANSY_BINARY_DIR) + "/bin/ncl-run --fake " + TANSY_SOURCE_DIR +
                      "/testdata/ncl/nav.ncl --size 320by240 >/dev/null 2>&1";
    // The shell passes the tool's exit code on, so a nonzero result means that the tool refused
    // the argument. Its messages are discarded.
    EXPECT_NE(system(bad.c_str()), 0) << "a malformed size is refused";
}

// Numbers beyond the int range are held at its end: the region is drawn where the saturated
// numbers put it, never at a wrapped size or depth.
TEST(NclRun, OversizedNumbersSaturate) {
    // mkdtemp writes the generated name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/ncl-wide-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string doc = std::string(dir) + "/wide.ncl";
    FILE* f = fopen(doc.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The left value is one more than the largest int, 2147483647, and the width and zIndex lie
    // far beyond it. The height is ordinary, 50% of 480 = 240, which shows that the other numbers
    // do not disturb it.
    fputs("<ncl id=\"w\"><head><regionBase><region id=\"r\" left=\"2147483648\" width=\"99999999999999%\" "
          "height=\"50%\" zIndex=\"99999999999\"/></regionBase><descriptorBase><descriptor id=\"d\" region=\"r\"/>"
          "</descriptorBase></head><body><port id=\"p\" component=\"m\"/><media id=\"m\" src=\"m.png\" "
          "descriptor=\"d\"/></body></ncl>\n",
          f);
    fclose(f);
    std::string cmd = std::string(TANSY_BINARY_DIR) + "/bin/ncl-run --fake " + doc + " --size 640x480 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> draws;
    char line[512];
    while (fgets(line, sizeof(line), p))
        if (strstr(line, "GD_DrawImage_Png")) draws.push_back(line);
    // A check that lets the test go on, so the temporary file and directory are still removed when
    // the tool fails.
    EXPECT_EQ(pclose(p), 0);
    // Lines are stored as read, so the expected text includes the two leading spaces and the line
    // break that the previous test strips. Position, width and depth all stand at 2147483647, and
    // y is 0 as no top was given.
    EXPECT_EQ(draws, std::vector<std::string>{
                         "  GD_DrawImage_Png(m.png,2147483647,0,2147483647,240,first=1,last=1,z=2147483647,opt=1)\n"});
    // The file goes first, because rmdir removes only an empty directory.
    unlink(doc.c_str());
    rmdir(dir);
}

}  // namespace
