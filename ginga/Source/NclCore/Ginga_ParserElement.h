#pragma once
// What every element parse function shares: attribute reading with Latin-1 texts, the record
// block, id entry, child slots and the element loop.
#include <stddef.h>
#include <stdint.h>

#include "NclCore/Ginga_Parser.h"
#include "Porting/GingaDebugPolicy.h"

typedef int (*GingaParseFn)(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent);
typedef int (*GingaParseBaseFn)(GingaBase* base, GingaParser* parser, GingaElementSyntax** out,
                                GingaElementSyntax* parent);
typedef void (*GingaClearFn)(void* record);

#define GINGA_PARSER_TRACE(...) GINGA_TRACE(GINGA_CORE, __VA_ARGS__)

enum { GINGA_MAX_ATTRIBUTES = 16 };

struct GingaAttrs {
    char* text[GINGA_MAX_ATTRIBUTES];    // Latin-1 copies from the OS table, null when absent
    size_t length[GINGA_MAX_ATTRIBUTES];
    int count;
};

// Reads the named attributes of the current start tag. 0, or -126 when a copy failed (then
// nothing is held).
int GingaAttrs_Read(GingaParser* parser, GingaAttrs* attrs, const char* const* names, int count);
void GingaAttrs_Release(GingaAttrs* attrs);
// Block room of the texts whose bit is set in mask: each takes its length plus the terminator,
// rounded up to a multiple of 4.
size_t GingaAttrs_Room(const GingaAttrs* attrs, uint32_t mask);
// Copies text i into the block at *cursor and advances it; null when absent.
char* GingaAttrs_Copy(GingaAttrs* attrs, int i, char** cursor);
inline uint32_t GingaAttrs_All(int count) { return count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1); }

// Allocates and zeroes fixed + room + 1 bytes, writes the head and stores the block through out
// (null on failure).
void* GingaParser_NewRecord(GingaParser* parser, GingaElementSyntax** out, size_t fixedSize, size_t room,
                            int elementType, GingaElementSyntax* parent);
// Enters text -> record in the parser's id registry.
void GingaParser_EnterId(GingaParser* parser, const char* text, void* record);
void GingaParser_EnterIdIn(Ginga_HashMap* map, const char* text, void* record);

// The child-slot rule: first child stored directly, a list from the second on. 0 or -126.
int GingaParser_StoreChild(void** slot, int32_t* mode, void* child, GingaClearFn clear);
void GingaParser_ClearSlot(void* slot, int32_t mode, GingaClearFn clear);

// Reader access.
int GingaParser_ReadNode(GingaParser* parser);  // 1 node, 0 end, -1 error; traces the node
int GingaParser_NodeType(GingaParser* parser);
const char* GingaParser_NodeName(GingaParser* parser);  // stable for the reader's lifetime
int GingaParser_IsEmptyElement(GingaParser* parser);
int GingaParser_NameIs(const char* name, const char* expected);

struct GingaChildRule {
    const char* name;
    GingaParseFn parse;
    GingaParseBaseFn parseBase;  // children that need the player object
    GingaClearFn clear;
    int slotOffset;
    int modeOffset;              // -1: a single-record field
    int exclusiveOffset;         // another single field that counts as taken, -1 none
    const char* duplicateMessage;
    const char* failMessage;
};

struct GingaElementRule {
    const char* name;
    GingaClearFn clear;
    const GingaChildRule* children;
    int childCount;
    uint8_t emptyTest;     // an empty element (<x/>) ends at its start tag
    uint8_t skipUnknown;   // unknown children are skipped, else refused
    uint8_t endIs125;      // end of input or reader error inside returns -125
    const char* refusedMessage;
    const char* endMessage;
};

#define GINGA_CHILD(rec, field) (int)offsetof(rec, field)

// Runs the element loop on the record already stored through out. On failure the record is
// released and out set to null.
int GingaParser_RunElement(GingaBase* base, GingaParser* parser, GingaElementSyntax** out,
                           const GingaElementRule* rule);
// Releases *out, nulls it and returns code (the failure path of every element).
int GingaParser_FailElement(GingaElementSyntax** out, GingaClearFn clear, int code);

// Common start of every parse function: reads the attributes, allocates the record with room
// for the texts in textMask and points *cursor at that room. Null with *rc set on failure.
template <typename T>
T* GingaParser_BeginRecord(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent, int type,
                           const char* const* names, int count, uint32_t textMask, GingaAttrs* attrs, char** cursor,
                           int* rc, const char* memoryMessage = nullptr) {
    *rc = 0;
    *out = nullptr;
    if (GingaAttrs_Read(parser, attrs, names, count) != 0) {
        if (memoryMessage) GINGA_PARSER_TRACE("%s", memoryMessage);
        *rc = GINGA_PARSER_NO_MEMORY;
        return nullptr;
    }
    T* rec = (T*)GingaParser_NewRecord(parser, out, sizeof(T), GingaAttrs_Room(attrs, textMask), type, parent);
    if (!rec) {
        GingaAttrs_Release(attrs);
        if (memoryMessage) GINGA_PARSER_TRACE("%s", memoryMessage);
        *rc = GINGA_PARSER_NO_MEMORY;
        return nullptr;
    }
    *cursor = (char*)(rec + 1);
    return rec;
}

#define GINGA_COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))
#define GINGA_CHECK_PARSE_ARGS(parser, out) \
    do {                                    \
        if (!(parser) || !(out)) return GINGA_PARSER_BAD_ARGUMENT; \
    } while (0)

// A rule on "system.screenOrientation" records the orientation the document asks for.
void GingaParser_NoteOrientation(GingaParser* parser, const char* var, const char* value);
