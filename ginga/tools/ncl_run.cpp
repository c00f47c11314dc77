// ncl-run --fake DOC [--orientation portrait|landscape] [--root DIR] [SCRIPT]
// Parses and links a document without drawing, starts its ports and runs a script of node
// commands, printing every state change and every link whose condition holds.
//   start|stop|pause|resume|abort ID     run that transition on the node
//   select ID [KEY]                      onSelection on the node (KEY: a key name or code)
//   state ID                             print the node's state
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "NclCore/Ginga_Base.h"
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

int Sink(const char* text) {
    static const char* const kShown[] = {"State Changed", "Link condition holds", "Error ", "depth limit"};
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

int Usage() {
    fprintf(stderr, "usage: ncl-run --fake DOC [--orientation portrait|landscape] [--root DIR] [SCRIPT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* doc = nullptr;
    const char* script = nullptr;
    const char* root = nullptr;
    bool fake = false;
    int orientation = 1;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--fake")) fake = true;
        else if (!strcmp(argv[i], "--root") && i + 1 < argc) root = argv[++i];
        else if (!strcmp(argv[i], "--orientation") && i + 1 < argc) {
            std::string o = argv[++i];
            orientation = o == "landscape" ? 2 : o == "portrait" ? 1 : 0;
        } else if (argv[i][0] == '-') return Usage();
        else if (!doc) doc = argv[i];
        else if (!script) script = argv[i];
        else return Usage();
    }
    if (!fake || !doc) return Usage();
    std::ifstream in(doc, std::ios::binary);
    if (!in) {
        fprintf(stderr, "ncl-run: cannot open %s\n", doc);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();

    g_gingaOsDriver.DebugFunction_Trace = Sink;
    GingaDebugPolicy_SwitchOnTrace(1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);

    GingaBase_UseDefaultImportPlayers();
    GingaBase* base = GingaBase_Create(0);
    if (!base || GingaBase_Init(base) != 0) {
        fprintf(stderr, "ncl-run: cannot create the player\n");
        return 1;
    }
    base->screenOrientation = orientation;
    char abs[4096], dir[4096];
    GingaPath_Absolute(doc, abs, sizeof(abs));
    GingaPath_DirName(abs, dir, sizeof(dir));
    GingaParser_SetDocumentPath(base->parser, abs);
    if (root) GingaParser_SetContentRoot(base->parser, root);
    if (GingaBase_StartParseDocument(base, bytes.data(), (uint32_t)bytes.size(), dir, strlen(dir)) != 0) {
        printf("parse failed\n");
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
    Ginga_LinearList* ports = base->linker->portList;
    for (int i = 0, n = ports->getSize(ports); i < n; i++) {
        auto* port = (GingaPort*)GingaSlot_At(ports, GINGA_SLOT_LIST, i);
        if (port && port->node) GingaNode_StartNode(port->node, 0, 1);
    }
    printf("ports started\n");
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
    GingaBase_Terminate(base);
    return status;
}
