// ncl-run --fake DOC [--orientation portrait|landscape] [--root DIR] [--size WxH] [--orient N]
//         [--keys K,K,...] [SCRIPT]
// Parses and links a document against a recording graphic table, starts its ports and runs a
// script of node commands, printing every state change and every link whose condition holds.
// With --size, --orient or --keys the screen is set, the document drawn once and every key of
// --keys handled as the player's event thread would; the graphic calls of each are printed.
//   start|stop|pause|resume|abort ID     run that transition on the node
//   select ID [KEY]                      onSelection on the node (KEY: a key name or code)
//   state ID                             print the node's state
//   key K                                key input (K: R or P for release or press, then a code or name)
//   pointer P|R|M X Y                    pointer input
//   redraw                               full redraw
//   wait MS                              let script timers run for MS milliseconds
//   await TEXT                           run until a call containing TEXT was made since the last
//                                        await (at most 60 s)
// NCLua scripts run in the real player: their canvas calls are printed with the graphic calls,
// and what they post to the document runs after each command, as the player's event thread would.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Formatter.h"
#include "NclCore/Ginga_UserInterface.h"
#include "LuaManager/Lua_Player.h"
#include "NclCore/testkit/GingaGraphicRecorder.h"
#include "Porting/GingaDebugPolicy.h"
#include "Util/GingaPath.h"

namespace {

const char* StateName(int s) {
    switch (s) {
        case GINGA_STATE_OCCURRING: return "occurring";
        case GINGA_STATE_SLEEPING: return "sleeping";
        case GINGA_STATE_PAUSED: return "paused";
        default: return "none";
    }
}

// State changes, links that fire, and every refusal or error with its reason.
int Sink(const char* text) {
    static const char* const kShown[] = {"State Changed", "Link condition holds", "Error", "refused",
                                         "already under way", "script error", "[GINGA_XML]"};
    for (const char* k : kShown)
        if (strstr(text, k)) {
            fputs(text, stdout);
            break;
        }
    return 1;
}

GingaNode* NodeOf(GingaBase* b, const std::string& id) {
    GingaElementSyntax* r = GingaLinker_Resolve(b->linker, id.c_str());
    return r ? (GingaNode*)r->runtimeObject : nullptr;
}

int KeyCode(const std::string& key) {
    if (key.empty()) return 0;
    if (isdigit((unsigned char)key[0])) return atoi(key.c_str());
    for (int c = 1; c <= 63; c++)
        if (GINGA_OS->OS_StrCmp(GingaKey_GetName(c), key.c_str()) == 0) return c;
    return -1;
}

const char kUsage[] =
    "usage: ncl-run --fake DOC [--orientation portrait|landscape] [--root DIR] [--size WxH] [--orient N]\n"
    "               [--keys K,K,...] [SCRIPT]\n"
    "Parses and links DOC against a recording graphic table, starts its ports and runs SCRIPT\n"
    "(a file, or - for standard input), printing state changes, links that fire, refusals and the\n"
    "graphic and canvas calls.\n"
    "  --fake          required: draw through the recording table\n"
    "  --root DIR      the application's root: no media, import or script path may leave it\n"
    "                  (default: the document's directory)\n"
    "  --size WxH      screen size; draws once and runs --keys\n"
    "  --orient N      screen orientation 0, 1 (portrait) or 2 (landscape)\n"
    "  --orientation portrait|landscape   orientation the ports are resolved with\n"
    "  --keys K,...    keys after the first drawing (R or P, then a code or name: R44, PENTER)\n"
    "Script commands, one a line:\n"
    "  start|stop|pause|resume|abort ID   select ID [KEY]   state ID   key K   pointer P|R|M X Y\n"
    "  redraw   wait MS   await TEXT (until a call containing TEXT has been made since the last\n"
    "  await, at most 60 s)\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

// The document as bytes, or a reason why there is none.
bool ReadDocument(const char* path, std::string* bytes, std::string* why) {
    struct stat st;
    if (stat(path, &st) != 0) {
        *why = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = std::string(path) + " is a directory, not an NCL document";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    *bytes = text.str();
    if (bytes->empty()) {
        *why = std::string(path) + " is empty, not an NCL document";
        return false;
    }
    return true;
}

// "R44", "P50", "RENTER": kind letter, then a code or a key name.
bool ParseKey(const std::string& k, int* kind, int* code) {
    if (k.size() < 2 || (k[0] != 'R' && k[0] != 'P')) return false;
    *kind = k[0] == 'R' ? GINGA_KEY_RELEASE : GINGA_KEY_PRESS;
    std::string rest = k.substr(1);
    for (char c : rest)
        if (!isdigit((unsigned char)c)) {
            *code = KeyCode(rest);
            return *code > 0;
        }
    if (rest.size() > 4) return false;
    *code = atoi(rest.c_str());
    return true;
}

bool ParseSize(const char* text, int* w, int* h) {
    char tail;
    return sscanf(text, "%dx%d%c", w, h, &tail) == 2 && *w > 0 && *h > 0 && *w <= 8192 && *h <= 8192;
}

// Calls printed since the last await.
std::vector<std::string> g_seen;

void PrintCalls() {
    for (const std::string& c : GingaGraphicRecorder_Take()) {
        printf("  %s\n", c.c_str());
        g_seen.push_back(c);
    }
}

void AllStopped(int) { printf("all stopped\n"); }
const GingaCallbackTable kCallbacks = {{AllStopped, nullptr, nullptr, nullptr}};

// What scripts posted to the document, then the calls of both.
void RunPosted(GingaBase* base) {
    PrintCalls();
    GingaEventHandler_Run(base->eventHandler);
    PrintCalls();
}

// Runs what scripts post and prints the calls until one made since the last await contains the
// text (script timers run meanwhile); false after a minute without it.
bool Await(GingaBase* base, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        PrintCalls();
        GingaEventHandler_Run(base->eventHandler);
        PrintCalls();
        fflush(stdout);
        for (const std::string& c : g_seen)
            if (c.find(text) != std::string::npos) {
                g_seen.clear();
                return true;
            }
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(2000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* doc = nullptr;
    const char* script = nullptr;
    const char* root = nullptr;
    bool fake = false;
    int orientation = 1;
    bool drawing = false;
    int width = 320, height = 240, orient = -1;
    std::vector<std::string> keys;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--fake")) fake = true;
        else if (!strcmp(argv[i], "--size") && i + 1 < argc) {
            if (!ParseSize(argv[++i], &width, &height)) return Usage();
            drawing = true;
        } else if (!strcmp(argv[i], "--orient") && i + 1 < argc) {
            std::string o = argv[++i];
            if (o != "0" && o != "1" && o != "2") return Usage();
            orient = o[0] - '0';
            drawing = true;
        } else if (!strcmp(argv[i], "--keys") && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            std::string k;
            while (std::getline(list, k, ','))
                if (!k.empty()) keys.push_back(k);
            drawing = true;
        }
        else if (!strcmp(argv[i], "--root") && i + 1 < argc) root = argv[++i];
        else if (!strcmp(argv[i], "--orientation") && i + 1 < argc) {
            std::string o = argv[++i];
            orientation = o == "landscape" ? 2 : o == "portrait" ? 1 : 0;
        } else if (argv[i][0] == '-' && argv[i][1]) return Usage();  // "-" alone is the script on stdin
        else if (!doc) doc = argv[i];
        else if (!script) script = argv[i];
        else return Usage();
    }
    if (!fake || !doc) return Usage();
    std::string bytes, why;
    if (!ReadDocument(doc, &bytes, &why)) {
        fprintf(stderr, "ncl-run: %s\n", why.c_str());
        return 1;
    }
    if (root) {
        struct stat st;
        if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "ncl-run: --root %s is not a directory\n", root);
            return 1;
        }
    }

    g_gingaOsDriver.DebugFunction_Trace = Sink;
    GingaDebugPolicy_SwitchOnTrace(1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_LUA, 1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_XML, 1);
    TansyBase_GingaSetCanvasDriver(GingaGraphicRecorder_CanvasTable());

    GingaBase_UseDefaultImportPlayers();
    for (const std::string& k : keys) {
        int kind, code;
        if (!ParseKey(k, &kind, &code)) {
            fprintf(stderr, "ncl-run: bad key %s\n", k.c_str());
            return Usage();
        }
    }
    if (orient < 0) orient = orientation;
    else if (orient != 0) orientation = orient;
    GingaGraphicRecorder_SetScreen(width, height, orient);
    GingaBase* base = GingaBase_Create(1);
    if (!base || GingaBase_Init(base) != 0) {
        fprintf(stderr, "ncl-run: cannot create the player\n");
        return 1;
    }
    base->initInfo = GingaGraphicRecorder_Table();
    base->screenOrientation = orientation;
    GingaBase_SetCallback(base, &kCallbacks);
    char abs[4096], dir[4096];
    GingaPath_Absolute(doc, abs, sizeof(abs));
    GingaPath_DirName(abs, dir, sizeof(dir));
    GingaParser_SetDocumentPath(base->parser, abs);
    if (root) {
        GingaParser_SetContentRoot(base->parser, root);
        char inside[4096];
        int rc = GingaPath_Resolve(base->parser->contentRoot, "/", abs, strlen(abs), inside, sizeof(inside));
        if (rc != GINGA_PATH_OK) {
            fprintf(stderr, "ncl-run: document %s refused: %s %s\n", doc, GingaPath_Refusal(rc),
                    base->parser->contentRoot);
            GingaBase_Terminate(base);
            return 1;
        }
    }
    if (GingaBase_StartParseDocument(base, bytes.data(), (uint32_t)bytes.size(), dir, strlen(dir)) != 0) {
        printf("parse failed\n");
        fprintf(stderr, "ncl-run: %s is not a well-formed NCL document (the reasons are above)\n", doc);
        GingaBase_Terminate(base);
        return 1;
    }
    // What the player's start does, with the linker's own code on failure.
    int rc = GingaLinker_LinkData(base, base->linker, base->parser->ncl);
    if (rc != 0) {
        printf("linker error %d %s\n", rc, rc > 0 && rc < QE_GINGA_LINKER_ERR_COUNT ? GingaLinkerErrorText[rc] : "?");
        GingaBase_Terminate(base);
        return 1;
    }
    GingaGraphicRecorder_SetPathPrefix(std::string(dir) + "/");
    GingaLinker* linker = base->linker;
    GingaNavi_Init(base->navi, nullptr, (GingaNaviNode*)linker->naviNode->getFirst(linker->naviNode));
    GingaUI_InitUI(base->ui, linker->nodeList, base->navi, base->formatter);
    GingaFormatter_Init(base->formatter, GingaGraphicRecorder_Table(), base->callbacks, linker->regionList);
    GingaUI_StartUI(base->ui, linker->portList);
    printf("ports started\n");
    GingaGraphicRecorder_Take();
    if (drawing) {
        // What the host does once started: screen size, orientation, then the first full redraw.
        GingaFormatter_Resize(base->formatter, width, height);
        GingaFormatter_SetScreenOrientation(base->formatter);
        printf("screen %dx%d orientation %d\n", width, height, orient);
        printf("redraw\n");
        GingaFormatter_Redraw(base, base->formatter, base->ui);
        RunPosted(base);
        for (const std::string& k : keys) {
            int kind = 0, code = 0;
            ParseKey(k, &kind, &code);
            printf("key %s\n", k.c_str());
            GingaUI_KeyInput(base, base->ui, kind, code);
            RunPosted(base);
        }
    }
    std::istream* cmds = nullptr;
    std::ifstream file;
    if (script && strcmp(script, "-") == 0) cmds = &std::cin;
    else if (script) {
        file.open(script);
        if (!file) {
            fprintf(stderr, "ncl-run: cannot open %s\n", script);
            GingaBase_Terminate(base);
            return 1;
        }
        cmds = &file;
    }
    std::string line;
    int status = 0;
    while (cmds && std::getline(*cmds, line)) {
        std::istringstream words(line);
        std::string cmd, id, key;
        words >> cmd >> id >> key;
        if (cmd.empty() || cmd[0] == '#') continue;
        printf("> %s\n", line.c_str());
        if (cmd == "key") {
            int kind, code;
            if (!ParseKey(id, &kind, &code)) {
                printf("bad key %s\n", id.c_str());
                status = 1;
                continue;
            }
            GingaUI_KeyInput(base, base->ui, kind, code);
            RunPosted(base);
            continue;
        }
        if (cmd == "wait") {
            int ms = atoi(id.c_str());
            if (ms < 0 || ms > 60000) {
                printf("bad wait %s\n", id.c_str());
                status = 1;
                continue;
            }
            usleep((useconds_t)ms * 1000);
            RunPosted(base);
            continue;
        }
        if (cmd == "pointer") {
            std::istringstream rest(line);
            std::string skip, kind;
            int x = 0, y = 0;
            rest >> skip >> kind >> x >> y;
            int k = kind == "P" ? GINGA_POINTER_PRESS : kind == "R" ? GINGA_POINTER_RELEASE
                    : kind == "M" ? GINGA_POINTER_MOVE : -1;
            if (k < 0 || !rest) {
                printf("bad pointer %s\n", line.c_str());
                status = 1;
                continue;
            }
            GingaUI_MouseInput(base, base->ui, k, x, y);
            RunPosted(base);
            continue;
        }
        if (cmd == "await") {
            std::string want = line.substr(line.find("await") + 5);
            want.erase(0, want.find_first_not_of(' '));
            if (want.empty()) {
                printf("bad await %s\n", line.c_str());
                status = 1;
                continue;
            }
            if (Await(base, want)) {
                printf("await %s\n", want.c_str());
            } else {
                printf("timeout waiting for %s\n", want.c_str());
                status = 1;
            }
            continue;
        }
        if (cmd == "redraw") {
            GingaFormatter_Redraw(base, base->formatter, base->ui);
            RunPosted(base);
            continue;
        }
        GingaNode* node = NodeOf(base, id);
        if (!node) {
            printf("no node %s\n", id.c_str());
            status = 1;
            continue;
        }
        if (cmd == "start") GingaNode_StartNode(node, 0, 0);
        else if (cmd == "stop") GingaNode_StopNode(node);
        else if (cmd == "pause") GingaNode_PuaseNode(node);
        else if (cmd == "resume") GingaNode_ResumeNode(node);
        else if (cmd == "abort") GingaNode_AbortNode(node);
        else if (cmd == "select") {
            int code = KeyCode(key);
            if (code < 0) {
                printf("unknown key %s\n", key.c_str());
                status = 1;
                continue;
            }
            GingaNode_SendEvent(node, GINGA_EVENT_ON_SELECTION, 0, code);
        } else if (cmd == "state") printf("%s %s\n", id.c_str(), StateName(GingaNode_GetState(node)));
        else {
            printf("unknown command %s\n", cmd.c_str());
            status = 1;
        }
    }
    // A script still running ends with the document: its timers stop, its surfaces go.
    LuaPlayer_terminate();
    PrintCalls();
    GingaBase_Terminate(base);
    return status;
}
