// Full redraws and key round trips of a document with N started media in N regions, through a
// graphic table whose slots do nothing (the cost is the formatter's and the regions' own).
#include <benchmark/benchmark.h>

#include "bench_ratio.h"

#include <string>

#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Formatter.h"
#include "NclCore/Ginga_UserInterface.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

void Png(void*, const char*, int, int, int, int, uint8_t, uint8_t, int, int, void*) {}
void Rect(int, int, int, int, int, uint8_t, _QZColor*, int, void*) {}
void Bracket(void*) {}

// Regions in a grid, each media focusable and linked right to the next.
std::string MakeDocument(int items) {
    std::string regions, descriptors, body = "<port id=\"p\" component=\"m0\"/>";
    for (int i = 0; i < items; i++) {
        std::string k = std::to_string(i), next = std::to_string((i + 1) % items);
        regions += "<region id=\"r" + k + "\" left=\"" + std::to_string(i % 16 * 20) + "\" top=\"" +
                   std::to_string(i / 16 * 10) + "\" width=\"18\" height=\"8\" zIndex=\"" + std::to_string(i % 256) +
                   "\"/>";
        descriptors += "<descriptor id=\"d" + k + "\" region=\"r" + k + "\" focusIndex=\"" + std::to_string(i + 1) +
                       "\" moveRight=\"" + std::to_string((i + 1) % items + 1) + "\" moveLeft=\"" +
                       std::to_string((i + items - 1) % items + 1) + "\"/>";
        body += "<media id=\"m" + k + "\" src=\"m" + k + ".png\" descriptor=\"d" + k + "\"/>";
    }
    return "<ncl id=\"b\"><head><regionBase>" + regions + "</regionBase><descriptorBase>" + descriptors +
           "</descriptorBase></head><body>" + body + "</body></ncl>";
}

// A 640x480 screen whose drawing calls do nothing; trace off.
GingaGraphicDriver NullScreen() {
    GingaDebugPolicy_SwitchOnTrace(0);
    GingaGraphicDriver table = {};
    table.GD_DrawImage_Png = Png;
    table.GD_DrawRect = Rect;
    table.GD_StartDrawing = Bracket;
    table.GD_EndDrawing = Bracket;
    table.screenWidth = 640, table.screenHeight = 480, table.screenOrientation = 2;
    return table;
}

// A player on `table` with `doc` parsed and started (*started: whether the start succeeded).
GingaBase* StartDocument(GingaGraphicDriver* table, const std::string& doc, bool* started) {
    std::string dir = "/tmp";
    GingaBase* base = GingaBase_Create(1);
    GingaBase_Init(base);
    base->initInfo = table;
    base->screenOrientation = 2;
    GingaBase_StartParseDocument(base, doc.data(), (uint32_t)doc.size(), dir.data(), dir.size());
    *started = GingaBase_StartPlayer(base) == 0;
    return base;
}

// Parses, starts and ends `doc` once per iteration.
void StartEveryIteration(benchmark::State& state, const std::string& doc) {
    GingaGraphicDriver table = NullScreen();
    for (auto _ : state) {
        bool started;
        GingaBase* base = StartDocument(&table, doc, &started);
        if (!started) state.SkipWithError("start failed");
        GingaBase_Terminate(base);
    }
}

struct Player {
    GingaGraphicDriver table = NullScreen();
    GingaBase* base = nullptr;
    explicit Player(int items) {
        bool started;
        base = StartDocument(&table, MakeDocument(items), &started);
        Ginga_LinearList* nodes = base->linker->nodeList;
        Ginga_LinearListHeader* h = nodes->header;
        for (Ginga_LinearListNode* n = h->head.next; n != &h->tail; n = n->next)
            GingaNode_StartNode((GingaNode*)n->item, 0, 1);
        GingaFormatter_Resize(base->formatter, 640, 480);
        GingaFormatter_SetScreenOrientation(base->formatter);
    }
    ~Player() { GingaBase_Terminate(base); }
};

void BM_FullRedraw(benchmark::State& state) {
    Player p((int)state.range(0));
    for (auto _ : state) GingaFormatter_Redraw(p.base, p.base->formatter, p.base->ui);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FullRedraw)->Arg(12)->Arg(64)->Arg(256);

// One cursor-right release: focus move, then the redraw it causes.
void BM_KeyRoundTrip(benchmark::State& state) {
    Player p((int)state.range(0));
    for (auto _ : state) GingaUI_KeyInput(p.base, p.base->ui, GINGA_KEY_RELEASE, GINGA_KEY_CURSOR_RIGHT);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyRoundTrip)->Arg(12)->Arg(64);

// Parse, link and start a document of repeated media of about `mb` MiB, then stop the player:
// the growth series of a presentation's start (time per byte should stay flat from 1 to 8 MiB).
void BM_StartGrowth(benchmark::State& state) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ncl id=\"big\"><head><regionBase>"
                      "<region id=\"r\" width=\"100%\" height=\"100%\"/></regionBase><descriptorBase>"
                      "<descriptor id=\"d\" region=\"r\"/></descriptorBase></head><body><port id=\"p\" component=\"m0\"/>\n";
    const size_t target = (size_t)state.range(0) << 20;
    for (int i = 0; doc.size() < target; i++) {
        std::string k = std::to_string(i);
        doc += "<media id=\"m" + k + "\" src=\"media/m" + k + ".png\" descriptor=\"d\"/>\n";
    }
    doc += "</body></ncl>\n";
    StartEveryIteration(state, doc);
    state.SetBytesProcessed((int64_t)doc.size() * state.iterations());
}
BENCHMARK(BM_StartGrowth)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// Parse, link and start a document of N media, each with a descriptor of its own; with focus
// (range 1) every descriptor has a focus index and two neighbours. The focus series should grow
// like the plain one: a focus index is found by hash, not by walking the indexes linked before.
std::string FocusDocument(int items, bool focus) {
    std::string descriptors, body = "<port id=\"p\" component=\"m0\"/>";
    for (int i = 0; i < items; i++) {
        std::string k = std::to_string(i);
        descriptors += "<descriptor id=\"d" + k + "\" region=\"r\"";
        if (focus)
            descriptors += " focusIndex=\"" + std::to_string(i + 1) + "\" moveRight=\"" +
                           std::to_string((i + 1) % items + 1) + "\" moveLeft=\"" +
                           std::to_string((i + items - 1) % items + 1) + "\"";
        descriptors += "/>";
        body += "<media id=\"m" + k + "\" src=\"m" + k + ".png\" descriptor=\"d" + k + "\"/>";
    }
    return "<ncl id=\"f\"><head><regionBase><region id=\"r\" width=\"100%\" height=\"100%\"/></regionBase>"
           "<descriptorBase>" + descriptors + "</descriptorBase></head><body>" + body + "</body></ncl>";
}

void BM_StartFocusable(benchmark::State& state) {
    const int items = (int)state.range(0);
    const bool focus = state.range(1) != 0;
    StartEveryIteration(state, FocusDocument(items, focus));
    state.SetItemsProcessed(state.iterations() * items);
    state.SetLabel(focus ? "focus" : "plain");
}
BENCHMARK(BM_StartFocusable)
    ->ArgsProduct({{2000, 6000, 20000}, {0, 1}})
    ->ArgNames({"media", "focus"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchratio::runWithRatios({{"start of 20000 focusable media (focus / plain)",
                                "BM_StartFocusable/media:20000/focus:1", "BM_StartFocusable/media:20000/focus:0",
                                "time"},
                               {"growth of the focus series (20000 / 2000 media)",
                                "BM_StartFocusable/media:20000/focus:1", "BM_StartFocusable/media:2000/focus:1",
                                "time"}});
    benchmark::Shutdown();
    return 0;
}
