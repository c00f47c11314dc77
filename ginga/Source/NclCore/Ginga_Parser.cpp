/*
 * Turns an NCL document in memory into a tree of syntax records and an id registry, reading it
 * with the libxml2 text reader. GingaParser_FeedDocument copies the text and opens a reader on the
 * copy; GingaParser_ParseDocument then walks it, hands the <ncl> element to GingaParser_ParseNcl
 * and keeps the root in parser->ncl. The registry points into that tree, so it is emptied whenever
 * a root is replaced or a parse ends without one. Document path, directory and content root are
 * set separately and serve to resolve the URIs in the document.
 */
#include "NclCore/Ginga_Parser.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "NclCore/Ginga_ParserElement.h"
#include "Util/GingaPath.h"

namespace {

xmlTextReaderPtr Reader(GingaParser* p) { return (xmlTextReaderPtr)p->xmlReader; }

// Clearing the pointer makes a second call do nothing and tells the parse functions that there is
// nothing to read.
void CloseReader(GingaParser* p) {
    if (p->xmlReader) {
        xmlTextReaderClose(Reader(p));
        xmlFreeTextReader(Reader(p));
        p->xmlReader = nullptr;
    }
}

// An error is the reason a document is refused: always in the log; a warning only as a trace.
void ReaderError(void*, const char* msg, xmlParserSeverities severity, xmlTextReaderLocatorPtr locator) {
    int line = locator ? xmlTextReaderLocatorLineNumber(locator) : 0;
    if (severity == XML_PARSER_SEVERITY_ERROR || severity == XML_PARSER_SEVERITY_VALIDITY_ERROR)
        GINGA_REFUSE(GINGA_XML, "line %d: %s", line, msg ? msg : "\n");
    else
        GINGA_TRACE(GINGA_XML, "line %d: %s", line, msg ? msg : "\n");
}

// Null comes back both for a null text and for a failed allocation, so callers rule out null
// before they treat the result as out of memory.
char* DupText(const char* s) {
    if (!s) return nullptr;
    size_t n = GINGA_OS->OS_StrLen(s);
    char* d = (char*)GINGA_OS->OS_Malloc(n + 1);
    if (d) GINGA_OS->OS_Memcpy(d, s, n + 1);
    return d;
}

// Takes over value, which must come from the same allocator because the next replacement or
// GingaParser_Terminate frees it. A null value just clears the field.
void ReplaceText(char** field, char* value) {
    GINGA_OS->OS_Free(*field);
    *field = value;
}

// Never fetch anything from the network and never expand or load external entities or DTDs;
// reader messages go to the trace (the error handler), not to stderr.
const int kReaderOptions = XML_PARSE_COMPACT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

}  // namespace

// Multiplies by 33 and adds each byte, wrapping at 32 bits: "a" gives 5381 * 33 + 97 = 177670, and
// "ab" gives 177670 * 33 + 98 = 5863208. Reading unsigned bytes keeps the result for accented
// letters independent of the signedness of char.
uint32_t Ginga_HashFunction(const void* text) {
    uint32_t h = 5381;
    for (const unsigned char* c = (const unsigned char*)text; *c; c++) h = h * 33 + *c;
    return h;
}

static int IdMapCompare(const void* stored, const void* key, size_t n) { return GINGA_OS->OS_Memcmp(stored, key, n); }

Ginga_HashMap* GingaParser_CreateIdMap(void) {
    return Ginga_HashMap_Create(8, nullptr, Ginga_HashFunction, IdMapCompare);
}

GingaParser* GingaParser_Create(Ginga_HashMap* idMap) {
    GingaParser* p = (GingaParser*)GINGA_OS->OS_Malloc(sizeof(GingaParser) + 1);
    if (!p) return nullptr;
    GINGA_OS->OS_Memset(p, 0, sizeof(GingaParser) + 1);
    // The registry is borrowed: the parser empties it but GingaParser_Terminate does not free it.
    p->idMap = idMap;
    return p;
}

int GingaParser_Init(GingaParser* parser) {
    if (!parser) return GINGA_PARSER_BAD_ARGUMENT;
    if (parser->idMap) parser->idMap->initialize(parser->idMap);
    xmlInitParser();
    parser->xmlState = nullptr;
    GINGA_OS->OS_Free(parser->document);
    parser->document = nullptr;
    parser->documentLength = 0;
    CloseReader(parser);
    return 0;
}

int GingaParser_FeedDocument(GingaParser* parser, const char* buffer, uint32_t length, int) {
    if (!parser) {
        GINGA_PARSER_TRACE("GingaParser FeedDocument / Parameter _parser is NULL\n");
        return GINGA_PARSER_BAD_ARGUMENT;
    }
    if (!buffer) {
        GINGA_PARSER_TRACE("GingaParser FeedDocument / Parameter _buffer is NULL\n");
        return GINGA_PARSER_BAD_ARGUMENT;
    }
    // The reader takes the length as an int and the copy needs one more byte for its terminator,
    // hence the upper limit of INT_MAX - 1.
    if (length == 0 || length > (uint32_t)INT_MAX - 1) {
        GINGA_PARSER_TRACE("GingaParser FeedDocument / Parameter _length is NULL\n");
        return GINGA_PARSER_BAD_ARGUMENT;
    }
    // The copy is made before anything old is released, so a refused argument or a failed
    // allocation leaves the previous document and its root untouched.
    char* copy = (char*)GINGA_OS->OS_Malloc((size_t)length + 1);
    if (!copy) {
        GINGA_PARSER_TRACE("GingaParser FeedDocument / document copy malloc Fail\n");
        return GINGA_PARSER_NO_MEMORY;
    }
    GINGA_OS->OS_Memcpy(copy, buffer, length);
    copy[length] = 0;
    CloseReader(parser);
    // A new document replaces the old root; the registry's entries point into that root.
    if (parser->ncl) {
        GingaParser_ClearNcl(parser->ncl);
        parser->ncl = nullptr;
        if (parser->idMap) parser->idMap->initialize(parser->idMap);
    }
    GINGA_OS->OS_Free(parser->document);
    parser->document = copy;
    parser->documentLength = length;
    // The reader runs over the parser's own copy, so the caller's buffer may go at once.
    xmlTextReaderPtr r = xmlReaderForMemory(copy, (int)length, nullptr, "ISO-8859-1", kReaderOptions);
    parser->xmlReader = r;
    // A reader that could not be opened is stored as null; GingaParser_ParseDocument tests for
    // that before it reads.
    if (r) xmlTextReaderSetErrorHandler(r, ReaderError, nullptr);
    return 0;
}

namespace {
int ParseRoot(GingaBase* base, GingaParser* parser);
}

int GingaParser_ParseDocument(GingaBase* base, GingaParser* parser) {
    if (!parser || !parser->xmlReader) return 0;
    // A result of 0 means only that reading met no error. It also comes back for a document
    // without <ncl>, so parser->ncl tells whether there is a root.
    int rc = ParseRoot(base, parser);
    // Released records leave their ids behind, pointing at freed blocks: without a root no
    // entry may stay.
    if ((rc != 0 || !parser->ncl) && parser->idMap) parser->idMap->initialize(parser->idMap);
    return rc;
}

namespace {
int ParseRoot(GingaBase* base, GingaParser* parser) {
    for (;;) {
        // Reading goes on after the root has been parsed, so malformed text behind </ncl> still
        // makes the result GINGA_PARSER_DOCUMENT.
        int r = GingaParser_ReadNode(parser);
        if (r == 0) return 0;
        if (r < 0) return GINGA_PARSER_DOCUMENT;
        if (GingaParser_NodeType(parser) != XML_READER_TYPE_ELEMENT) continue;
        const char* name = GingaParser_NodeName(parser);
        if (!name) return GINGA_PARSER_DOCUMENT;
        // Other elements are entered, not skipped, so an <ncl> nested inside a foreign element is
        // found as well.
        if (!GingaParser_NameIs(name, "ncl")) continue;
        if (parser->ncl) {
            // One root per parser: a second <ncl> would drop the first.
            if (GingaParser_ParserUnknownElement(parser, name) != 0) return GINGA_PARSER_DOCUMENT;
            continue;
        }
        GINGA_PARSER_TRACE("<ncl> start point detected\n");
        GingaElementSyntax* ncl = nullptr;
        if (GingaParser_ParseNcl(base, parser, &ncl, nullptr) != 0) {
            // A failed parse can leave a partly built root; it is released here because it never
            // reaches parser->ncl.
            if (ncl) GingaParser_ClearNcl(ncl);
            return GINGA_PARSER_DOCUMENT;
        }
        parser->ncl = (GingaNclSyntax*)ncl;
        GINGA_PARSER_TRACE("<ncl> end point detected\n");
    }
}
}  // namespace

int GingaParser_Terminate(GingaParser* parser) {
    if (!parser) return 0;
    // The reader goes before the document copy that it was opened on.
    CloseReader(parser);
    parser->xmlState = nullptr;
    GingaParser_ClearNcl(parser->ncl);
    parser->ncl = nullptr;
    GINGA_OS->OS_Free(parser->document);
    GINGA_OS->OS_Free(parser->documentPath);
    GINGA_OS->OS_Free(parser->documentDir);
    GINGA_OS->OS_Free(parser->contentRoot);
    GINGA_OS->OS_Free(parser);
    return 1;
}

int GingaParser_SetDocumentPath(GingaParser* parser, const char* path) {
    if (!parser || !path) return GINGA_PARSER_BAD_ARGUMENT;
    char abs[PATH_MAX];
    char real[PATH_MAX];
    if (GingaPath_Absolute(path, abs, sizeof(abs)) != 0) return GINGA_PARSER_BAD_ARGUMENT;
    // Links are resolved so that one file has one spelling however it was reached; a path that
    // cannot be resolved is kept in its absolute form.
    const char* resolved = realpath(abs, real) ? real : abs;
    char dir[PATH_MAX];
    if (GingaPath_DirName(resolved, dir, sizeof(dir)) != 0) return GINGA_PARSER_BAD_ARGUMENT;
    char* p = DupText(resolved);
    char* d = DupText(dir);
    // Both copies must exist before either field is replaced, so path and directory keep matching
    // when memory runs out.
    if (!p || !d) {
        GINGA_OS->OS_Free(p);
        GINGA_OS->OS_Free(d);
        return GINGA_PARSER_NO_MEMORY;
    }
    ReplaceText(&parser->documentPath, p);
    ReplaceText(&parser->documentDir, d);
    return 0;
}

int GingaParser_SetDocumentDir(GingaParser* parser, const char* dir) {
    if (!parser || !dir) return GINGA_PARSER_BAD_ARGUMENT;
    char abs[PATH_MAX];
    char real[PATH_MAX];
    if (GingaPath_Absolute(dir, abs, sizeof(abs)) != 0) return GINGA_PARSER_BAD_ARGUMENT;
    char* d = DupText(realpath(abs, real) ? real : abs);
    if (!d) return GINGA_PARSER_NO_MEMORY;
    // A known document path stays when it lies in that directory (import cycles are found by it).
    char pathDir[PATH_MAX];
    // With documentPath "/app/main.ncl", setting "/app" keeps the path, while setting "/app/media"
    // drops it, since path and directory would no longer belong together.
    bool same = parser->documentPath && GingaPath_DirName(parser->documentPath, pathDir, sizeof(pathDir)) == 0 &&
                strcmp(pathDir, d) == 0;
    if (!same) ReplaceText(&parser->documentPath, nullptr);
    ReplaceText(&parser->documentDir, d);
    return 0;
}

int GingaParser_SetContentRoot(GingaParser* parser, const char* root) {
    if (!parser) return GINGA_PARSER_BAD_ARGUMENT;
    // Null removes the root, and GingaParser_ResolvePath falls back to the document's directory.
    if (!root) {
        ReplaceText(&parser->contentRoot, nullptr);
        return 0;
    }
    char abs[PATH_MAX];
    char real[PATH_MAX];
    if (GingaPath_Absolute(root, abs, sizeof(abs)) != 0) return GINGA_PARSER_BAD_ARGUMENT;
    char* r = DupText(realpath(abs, real) ? real : abs);
    if (!r) return GINGA_PARSER_NO_MEMORY;
    ReplaceText(&parser->contentRoot, r);
    return 0;
}

int GingaParser_ResolvePath(GingaParser* parser, const char* uri, size_t uriLength, char* out, size_t outSize) {
    if (!parser) return GINGA_PATH_INVALID;
    // The root and the starting directory are separate: with a content root "/app" and a document
    // in "/app/sub", the URI is resolved from "/app/sub" with "/app" as root.
    const char* root = parser->contentRoot ? parser->contentRoot : parser->documentDir;
    return GingaPath_Resolve(root, parser->documentDir, uri, uriLength, out, outSize);
}

int GingaParser_ParserUnknownElement(GingaParser* parser, const char* name) {
    if (!parser || !parser->xmlReader) return GINGA_PARSER_STRUCTURE;
    // The reader reports no end tag for an element written as <x/>. Without this test the loop
    // would run on into the parent's content and take its end tag for this one.
    if (GingaParser_IsEmptyElement(parser)) return 0;
    for (;;) {
        int r = GingaParser_ReadNode(parser);
        // End of input and a read error both end the skipping with 0.
        if (r != 1) return 0;
        int type = GingaParser_NodeType(parser);
        const char* child = GingaParser_NodeName(parser);
        if (type == XML_READER_TYPE_ELEMENT) {
            GINGA_PARSER_TRACE("<%s> start point detected - [ *** unknown element *** ]\n", child);
            // Each child consumes everything up to its own end tag. In <x><y/><z>t</z></x> the
            // calls for y and z return first, so the next end tag seen at this level has to be
            // that of x.
            int u = GingaParser_ParserUnknownElement(parser, child);
            if (u != 0) {
                GINGA_PARSER_TRACE("<%s> processing error - [ *** unknown element *** ]\n", child);
                return u;
            }
            GINGA_PARSER_TRACE("<%s> end point detected - [ *** unknown element *** ]\n", child);
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            // An end tag with another name means that the nesting is out of step, which is passed
            // up through all levels as a structure error.
            return GingaParser_NameIs(child, name) ? 0 : GINGA_PARSER_STRUCTURE;
        }
    }
}
