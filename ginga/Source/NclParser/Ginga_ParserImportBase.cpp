/*
 * Handles <importBase> by reading the named file whole and parsing it into a second parser that
 * the record owns, with an id map of its own, so its ids stay apart from the importing document's.
 * The parse function fills in the attributes, creates map and parser, and then has LoadDocument
 * resolve the path, turn away cycles and run the nested parse. While that parse runs, the imported
 * parser points back at its importer, and the cycle check follows these links. A failure on the
 * way clears the record with everything it owns.
 */
#include "NclParser/Ginga_ParserElements.h"

#include <limits.h>

#include "Util/GingaPath.h"

namespace {
// These values index both kAttrs and the text array of the attributes read, so the two lists must
// keep the same order.
enum { A_ALIAS, A_DOCUMENT_URI, A_REGION, A_COUNT };
const char* const kAttrs[] = {"alias", "documentURI", "region"};
const GingaElementRule kRule = {"importBase", GingaParser_ClearImportBase, nullptr, 0, 1, 0, 0,
                                "<ImportBase> XML_READER_TYPE_ELEMENT Error\n",
                                "<ImportBase> XML_READER_TYPE_END_ELEMENT Error\n"};

// Walks from the current parser up through its importers and compares resolved paths byte by byte.
// If a imports b, b imports c and c imports b, the walk at c visits c and then b, whose
// documentPath was set from the same resolved form, and reports the cycle.
bool InChain(const GingaParser* parser, const char* path) {
    for (const GingaParser* p = parser; p; p = p->importer)
        if (p->documentPath && GINGA_OS->OS_StrLen(p->documentPath) == GINGA_OS->OS_StrLen(path) &&
            GINGA_OS->OS_Memcmp(p->documentPath, path, GINGA_OS->OS_StrLen(path)) == 0)
            return true;
    return false;
}

int Fail(GingaElementSyntax** out, int code) { return GingaParser_FailElement(out, GingaParser_ClearImportBase, code); }

// Reads the whole imported file and parses it into the imported parser.
int LoadDocument(GingaParser* parser, GingaImportBaseSyntax* r) {
    const char* uri = r->documentURI;
    char path[PATH_MAX];
    // A missing documentURI is treated as an invalid path, so it ends in the same refusal as a
    // path that does not resolve.
    int resolved = uri ? GingaParser_ResolvePath(parser, uri, GINGA_OS->OS_StrLen(uri), path, sizeof(path))
                       : GINGA_PATH_INVALID;
    if (resolved != GINGA_PATH_OK) {
        const char* root = parser->contentRoot ? parser->contentRoot : parser->documentDir;
        GINGA_PARSER_TRACE("<ImportBase> File open failed - %s Error\n", uri ? uri : "(null)");
        GINGA_REFUSE(GINGA_CORE, "<ImportBase> documentURI( %s ) refused: %s %s Error\n", uri ? uri : "(null)",
                           GingaPath_Refusal(resolved), root ? root : "");
        return GINGA_PARSER_STRUCTURE;
    }
    if (InChain(parser, path)) {
        GINGA_PARSER_TRACE("<ImportBase> Import cycle - %s Error\n", path);
        return GINGA_PARSER_STRUCTURE;
    }
    GingaParser* imported = r->importedParser;
    if (GingaParser_SetDocumentPath(imported, path) != 0) return GINGA_PARSER_NO_MEMORY;
    // The imported parser inherits the content root, or the importer's own directory if none is
    // set, so that nested imports are held to the same root however deep they go.
    const char* root = parser->contentRoot ? parser->contentRoot : parser->documentDir;
    if (root && GingaParser_SetContentRoot(imported, root) != 0) return GINGA_PARSER_NO_MEMORY;
    GingaFile* f = GINGA_OS->OS_FileOpen(path, GINGA_FILE_READ, GINGA_CORE);
    if (!f) {
        GINGA_PARSER_TRACE("<ImportBase> File open failed - %s Error\n", uri);
        return GINGA_PARSER_STRUCTURE;
    }
    long size = GINGA_OS->OS_FileSize(f);
    // The extra byte keeps a zero after the text. Sizes below zero or from INT_MAX up get no
    // buffer and leave through the out-of-memory branch; an empty file still gets one byte.
    char* buffer = size >= 0 && size < INT_MAX ? (char*)GINGA_OS->OS_Malloc((size_t)size + 1) : nullptr;
    if (!buffer) {
        GINGA_PARSER_TRACE("<ImportBase> Memory allocation failed Error\n");
        GINGA_OS->OS_FileClose(f);
        return GINGA_PARSER_NO_MEMORY;
    }
    GINGA_OS->OS_Memset(buffer, 0, (size_t)size + 1);
    size_t got = GINGA_OS->OS_FileRead(f, buffer, (size_t)size);
    if (got < (size_t)size) {
        GINGA_PARSER_TRACE("<ImportBase> File read failed(%d try, %d read) Error\n", (int)size, (int)got);
        GINGA_OS->OS_FileClose(f);
        GINGA_OS->OS_Free(buffer);
        return GINGA_PARSER_STRUCTURE;
    }
    // The link has to be in place before the parse starts, or an <importBase> inside the file
    // could not see its importers. It is taken back afterwards, because the imported parser stays
    // in the record and needs no importer then.
    imported->importer = parser;
    int rc = GingaParser_FeedDocument(imported, buffer, (uint32_t)size, 1);
    if (rc == 0) rc = GingaParser_ParseDocument(nullptr, imported);
    imported->importer = nullptr;
    GINGA_OS->OS_FileClose(f);
    GINGA_OS->OS_Free(buffer);
    if (rc != 0) {
        GINGA_PARSER_TRACE("<ImportBase> GingaParser_ParseDocument( %s ) Fail Error\n", uri);
        return GINGA_PARSER_STRUCTURE;
    }
    return 0;
}
}  // namespace

int GingaParser_ParseImportBase(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    auto* r = GingaParser_BeginRecord<GingaImportBaseSyntax>(parser, out, parent, QE_GINGA_ELEMENT_IMPORT_BASE, kAttrs,
                                                             A_COUNT, GingaAttrs_All(A_COUNT), &a, &cur, &rc);
    if (!r) return rc;
    r->alias = GingaAttrs_Copy(&a, A_ALIAS, &cur);
    GingaParser_EnterId(parser, r->alias, r);
    r->documentURI = GingaAttrs_Copy(&a, A_DOCUMENT_URI, &cur);
    r->region = GingaAttrs_Copy(&a, A_REGION, &cur);
    GingaAttrs_Release(&a);

    // Both objects go into the record as soon as they exist, so that Fail can release whatever was
    // made so far. The map comes first because the parser is created on it.
    r->idMap = GingaParser_CreateIdMap();
    if (!r->idMap) return Fail(out, GINGA_PARSER_NO_MEMORY);
    r->importedParser = GingaParser_Create(r->idMap);
    if (!r->importedParser) return Fail(out, GINGA_PARSER_NO_MEMORY);
    r->idMap->initialize(r->idMap);
    GingaParser_Init(r->importedParser);
    rc = LoadDocument(parser, r);
    if (rc != 0) return Fail(out, rc);
    return GingaParser_RunElement(nullptr, parser, out, &kRule);
}

void GingaParser_ClearImportBase(void* record) {
    auto* r = (GingaImportBaseSyntax*)record;
    if (!r) return;
    // The parser goes before the id map it was created with.
    GingaParser_Terminate(r->importedParser);
    if (r->idMap) r->idMap->terminate(r->idMap);
    GINGA_OS->OS_Free(r);
}
