// ncl-dump FILE [--root DIR] [--trace]: parses an NCL document and prints the record tree,
// the id registry and the defined orientation.
#include <stdio.h>
#include <string.h>

#include <string>

#include "NclCore/Ginga_Parser.h"
#include "NclCore/Ginga_ParserDump.h"
#include "Porting/GingaDebugPolicy.h"

static int Usage() {
    fprintf(stderr, "usage: ncl-dump FILE [--root DIR] [--trace]\n");
    return 2;
}

int main(int argc, char** argv) {
    const char* file = nullptr;
    const char* root = nullptr;
    bool trace = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) root = argv[++i];
        else if (strcmp(argv[i], "--trace") == 0) trace = true;
        else if (argv[i][0] == '-' || file) return Usage();
        else file = argv[i];
    }
    if (!file) return Usage();
    if (trace) {
        GingaDebugPolicy_SwitchOnTrace(1);
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
        GingaDebugPolicy_SwitchOnModuleTrace(GINGA_XML, 1);
    }
    FILE* f = fopen(file, "rb");
    if (!f) {
        fprintf(stderr, "ncl-dump: cannot open %s\n", file);
        return 1;
    }
    std::string doc;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) doc.append(buf, n);
    fclose(f);

    Ginga_HashMap* ids = GingaParser_CreateIdMap();
    GingaParser* parser = ids ? GingaParser_Create(ids) : nullptr;
    if (!parser) {
        fprintf(stderr, "ncl-dump: out of memory\n");
        return 1;
    }
    GingaParser_Init(parser);
    GingaParser_SetDocumentPath(parser, file);
    if (root && GingaParser_SetContentRoot(parser, root) != 0) {
        fprintf(stderr, "ncl-dump: bad root %s\n", root);
        return 2;
    }
    int result = GingaParser_FeedDocument(parser, doc.data(), (uint32_t)doc.size(), 1);
    if (result == 0) result = GingaParser_ParseDocument(nullptr, parser);
    std::string out;
    GingaParser_Dump(parser, result, &out);
    fputs(out.c_str(), stdout);
    GingaParser_Terminate(parser);
    ids->terminate(ids);
    return result == 0 ? 0 : 1;
}
