#pragma once
// The NCL parser context: one document in memory, pulled through the libxml2 text reader into
// element records (Ginga_ParserSyntax.h), with ids entered in the id registry.
#include <stddef.h>
#include <stdint.h>

#include "NclCore/Ginga_ParserSyntax.h"

enum {
    GINGA_PARSER_OK = 0,
    GINGA_PARSER_READER_ERROR = -1,
    GINGA_PARSER_NO_PLAYER = -123,
    GINGA_PARSER_STRUCTURE = -124,
    GINGA_PARSER_DOCUMENT = -125,
    GINGA_PARSER_NO_MEMORY = -126,
    GINGA_PARSER_BAD_ARGUMENT = -127
};

enum _QZDefinedOrientation {
    QE_NOT_DEFINE = 0,
    QE_DEFINED_PORTRAIT = 1,
    QE_DEFINED_LANDSCAPE = 2,
    QE_DEFINED_BOTH = 3
};

struct GingaParser {
    char* document;           // owned zero-terminated copy of the fed document
    uint32_t documentLength;
    void* xmlState;           // libxml2 keeps no per-parser state: stays null
    void* xmlReader;          // xmlTextReaderPtr over `document`
    GingaNclSyntax* ncl;
    Ginga_HashMap* idMap;     // not owned
    int32_t definedOrientation;
    // Where the document came from, for resolving the paths it names.
    char* documentPath;       // resolved path of the document, null when fed from memory only
    char* documentDir;        // its directory (working directory when unknown)
    char* contentRoot;        // no path the document names may leave this directory
    GingaParser* importer;    // the parser whose document imports this one (cycle check)
};

GingaParser* GingaParser_Create(Ginga_HashMap* idMap);
int GingaParser_Init(GingaParser* parser);
int GingaParser_FeedDocument(GingaParser* parser, const char* buffer, uint32_t length, int unused = 1);
int GingaParser_ParseDocument(GingaBase* base, GingaParser* parser);
int GingaParser_Terminate(GingaParser* parser);

// Names the file the next document comes from; the content root defaults to its directory.
int GingaParser_SetDocumentPath(GingaParser* parser, const char* path);
// The directory of a document fed from memory (its imports resolve against it).
int GingaParser_SetDocumentDir(GingaParser* parser, const char* dir);
// A wider content root (the carousel's top directory); null goes back to the default.
int GingaParser_SetContentRoot(GingaParser* parser, const char* root);
// Resolves a path named by the document through the content root. 0 or a GINGA_PATH_ code.
int GingaParser_ResolvePath(GingaParser* parser, const char* uri, size_t uriLength, char* out, size_t outSize);

// djb2 over a zero-terminated text; the hash of every id map.
uint32_t Ginga_HashFunction(const void* text);
// A fresh id map: 8 bits, no value remover, Ginga_HashFunction, OS_Memcmp.
Ginga_HashMap* GingaParser_CreateIdMap(void);

// Vocabularies: code of the first entry equal to the text (ASCII case ignored).
int GingaProto_ConditionalRole(const char* text);
int GingaProto_EventType(const char* text);
int GingaProto_Transition(const char* text);
int GingaProto_LogicalOperator(const char* text);
int GingaProto_ActionOperator(const char* text);
int GingaProto_ActionName(const char* text);
int GingaProto_ActionRole(const char* text);
int GingaProto_Color(const char* text);
int GingaProto_Boolean(const char* text);

// Colour words (alpha, blue, green, red from the top byte down) by GingaProto_Color code.
extern const uint32_t g_gingaDefaultColor[17];

// Element records of the root and the unknown-element skip.
int GingaParser_ParseNcl(GingaBase* base, GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent);
void GingaParser_ClearNcl(void* record);
int GingaParser_ParserUnknownElement(GingaParser* parser, const char* name);
