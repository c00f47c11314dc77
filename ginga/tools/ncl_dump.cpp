// ncl-dump FILE [--root DIR] [--trace]: parses an NCL document and prints the record tree,
// the id registry and the defined orientation. Every refusal and parse error is printed to
// standard error with its reason; --trace prints the whole parser trace instead.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "NclCore/Ginga_Parser.h"
#include "NclCore/Ginga_ParserDump.h"
#include "Porting/GingaDebugPolicy.h"
#include "Util/GingaPath.h"

namespace {

// Reads one document into memory, parses it and prints the resulting records, with diagnostics on
// standard error. Arguments and the file are checked before a parser exists; then the document
// path and root are set, the bytes are fed, and the parse and the dump follow. The trace hook in
// g_gingaOsDriver is global and is set before any parser call. Exit status is 2 for a wrong call
// or a bad --root, and 1 for an unusable document or a failed parse.
const char kUsage[] =
    "usage: ncl-dump FILE [--root DIR] [--trace]\n"
    "Parses the NCL document FILE and prints its record tree, its ids and its defined orientation;\n"
    "refusals and parse errors go to standard error with their reasons.\n"
    "  --root DIR   the application's root: no imported document may lie outside it\n"
    "               (default: the document's directory)\n"
    "  --trace      print the parser's whole trace\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

// Without --trace: only what explains a failure (the XML reader's messages among it).
int ErrorSink(const char* text) {
    // Matching is case-sensitive and looks at one trace call at a time, so a reason passes only if
    // its own text holds one of these words.
    if (strstr(text, "Error") || strstr(text, "refused") || strstr(text, "Fail") || strstr(text, "[GINGA_XML]"))
        fputs(text, stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = nullptr;
    const char* root = nullptr;
    bool trace = false;
    // Help is looked for in a pass of its own, so it wins over any wrong argument before it:
    // "--bad --help" prints the usage and returns 0.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    for (int i = 1; i < argc; i++) {
        // A --root with nothing after it fails this test, falls through to the leading '-' check
        // and ends in Usage().
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) root = argv[++i];
        else if (strcmp(argv[i], "--trace") == 0) trace = true;
        else if (argv[i][0] == '-' || file) return Usage();
        else file = argv[i];
    }
    if (!file) return Usage();
    if (!trace) g_gingaOsDriver.DebugFunction_Trace = ErrorSink;
    GingaDebugPolicy_SwitchOnTrace(1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_CORE, 1);
    GingaDebugPolicy_SwitchOnModuleTrace(GINGA_XML, 1);
    struct stat st;
    if (stat(file, &st) != 0) {
        fprintf(stderr, "ncl-dump: cannot open %s: %s\n", file, strerror(errno));
        return 1;
    }
    // Opening a directory for reading can succeed on POSIX systems and only the read fails, so it
    // is turned away here with its own reason.
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "ncl-dump: %s is a directory, not an NCL document\n", file);
        return 1;
    }
    FILE* f = fopen(file, "rb");
    if (!f) {
        fprintf(stderr, "ncl-dump: cannot open %s: %s\n", file, strerror(errno));
        return 1;
    }
    std::string doc;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) doc.append(buf, n);
    fclose(f);
    if (doc.empty()) {
        fprintf(stderr, "ncl-dump: %s is empty, not an NCL document\n", file);
        return 1;
    }

    // The parser is created on this map, so each exit below terminates the parser first and the
    // map after it.
    Ginga_HashMap* ids = GingaParser_CreateIdMap();
    GingaParser* parser = ids ? GingaParser_Create(ids) : nullptr;
    if (!parser) {
        fprintf(stderr, "ncl-dump: out of memory\n");
        return 1;
    }
    GingaParser_Init(parser);
    GingaParser_SetDocumentPath(parser, file);
    if (root && (stat(root, &st) != 0 || !S_ISDIR(st.st_mode) || GingaParser_SetContentRoot(parser, root) != 0)) {
        fprintf(stderr, "ncl-dump: --root %s is not a directory\n", root);
        GingaParser_Terminate(parser);
        ids->terminate(ids);
        return 2;
    }
    // The document itself must lie under the given root too. Only rc matters; the resolved path in
    // inside is not used.
    if (root && parser->documentPath) {
        char inside[4096];
        int rc = GingaPath_Resolve(parser->contentRoot, "/", parser->documentPath, strlen(parser->documentPath), inside,
                                   sizeof(inside));
        if (rc != GINGA_PATH_OK) {
            fprintf(stderr, "ncl-dump: document %s refused: %s %s\n", file, GingaPath_Refusal(rc), parser->contentRoot);
            GingaParser_Terminate(parser);
            ids->terminate(ids);
            return 1;
        }
    }
    int result = GingaParser_FeedDocument(parser, doc.data(), (uint32_t)doc.size(), 1);
    // Parsing runs only if feeding returned 0; otherwise the feeding error stays in result, and
    // the dump is still printed with it.
    if (result == 0) result = GingaParser_ParseDocument(nullptr, parser);
    std::string out;
    GingaParser_Dump(parser, result, &out);
    fputs(out.c_str(), stdout);
    if (result != 0) fprintf(stderr, "ncl-dump: %s: parse failed with result %d (the reasons are above)\n", file, result);
    GingaParser_Terminate(parser);
    ids->terminate(ids);
    return result == 0 ? 0 : 1;
}
