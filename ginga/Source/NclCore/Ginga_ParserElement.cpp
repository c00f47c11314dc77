/*
 * Holds the steps that the element parsers share. Attributes are first read into temporary texts,
 * their room is added up, and a record is allocated as one block with the texts copied behind its
 * fixed part. A loop driven by a rule table then reads the children, stores each in its field and
 * stops at the end tag. The reader's position is shared state: each step expects it on the right
 * node and must leave it there. When an element fails, its partly built record is cleared and the
 * caller's pointer set to null.
 */
#include "NclCore/Ginga_ParserElement.h"

#include <libxml/xmlreader.h>
#include <string.h>

namespace {

xmlTextReaderPtr Reader(GingaParser* p) { return (xmlTextReaderPtr)p->xmlReader; }

// libxml2 hands out UTF-8; the player keeps one byte per character. The reader is told the
// document is ISO-8859-1, so every character fits a byte and Latin-1 bytes come back as
// they were written.
char* ToLatin1(const xmlChar* utf8, size_t* lengthOut) {
    size_t n = 0;
    for (const xmlChar* c = utf8; *c; c++) n++;
    // Every input sequence becomes a single byte, so the result is never longer than the input and
    // this size is enough.
    char* out = (char*)GINGA_OS->OS_Malloc(n + 1);
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        unsigned c = utf8[i];
        if (c < 0x80) {
            out[o++] = (char)c;
            i++;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < n && (utf8[i + 1] & 0xC0) == 0x80) {
            // Joins the five low bits of the first byte with the six of the second: C3 A9 gives (3
            // << 6) | 0x29 = 0xE9. A pair such as C4 80 gives 0x100, which no longer fits a byte
            // and becomes a question mark.
            unsigned cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            out[o++] = cp < 0x100 ? (char)cp : '?';
            i += 2;
        } else {
            // Outside Latin-1 (only reachable with another input encoding): one '?' per character.
            size_t len = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            out[o++] = '?';
            i += len;
            // A sequence cut short at the end of the text must not carry the index past it.
            if (i > n) i = n;
        }
    }
    out[o] = 0;
    *lengthOut = o;
    // The caller owns the text and frees it with OS_Free.
    return out;
}

}  // namespace

// The text of names[i] lands in slot i, and a slot stays null when the attribute is absent. A
// count above the maximum is cut, so later names are ignored. After a failure nothing is left to
// release.
int GingaAttrs_Read(GingaParser* parser, GingaAttrs* attrs, const char* const* names, int count) {
    GINGA_OS->OS_Memset(attrs, 0, sizeof(*attrs));
    if (count > GINGA_MAX_ATTRIBUTES) count = GINGA_MAX_ATTRIBUTES;
    attrs->count = count;
    xmlTextReaderPtr r = Reader(parser);
    if (count == 0 || xmlTextReaderHasAttributes(r) != 1) return 0;
    // One walk over the attributes that are there; names match exactly, the first one wins
    // (as a lookup by name would find it).
    for (int more = xmlTextReaderMoveToFirstAttribute(r); more == 1; more = xmlTextReaderMoveToNextAttribute(r)) {
        const char* name = (const char*)xmlTextReaderConstName(r);
        if (!name) continue;
        for (int i = 0; i < count; i++) {
            if (attrs->text[i] || strcmp(name, names[i]) != 0) continue;
            const xmlChar* v = xmlTextReaderConstValue(r);
            // An attribute without a value is stored as an empty text, because null already means
            // absent.
            attrs->text[i] = ToLatin1(v ? v : (const xmlChar*)"", &attrs->length[i]);
            if (!attrs->text[i]) {
                xmlTextReaderMoveToElement(r);
                GingaAttrs_Release(attrs);
                return GINGA_PARSER_NO_MEMORY;
            }
            break;
        }
    }
    // The walk leaves the reader on an attribute, and there libxml2 reports the element as not
    // empty. Without this step a tag such as <area id="a"/> would be taken to have children. The
    // failure path above goes back as well.
    xmlTextReaderMoveToElement(r);
    return 0;
}

void GingaAttrs_Release(GingaAttrs* attrs) {
    for (int i = 0; i < attrs->count; i++) {
        // The pointer is reset so that a second release cannot free the same text twice.
        GINGA_OS->OS_Free(attrs->text[i]);
        attrs->text[i] = nullptr;
    }
}

// Bit i of the mask selects attribute i. Each text takes its length plus a terminator, rounded up
// to a multiple of 4: length 3 needs 4 bytes, length 4 needs 8, and an empty text needs 4.
size_t GingaAttrs_Room(const GingaAttrs* attrs, uint32_t mask) {
    size_t room = 0;
    for (int i = 0; i < attrs->count; i++)
        if ((mask & (1u << i)) && attrs->text[i]) room += (attrs->length[i] + 4) & ~(size_t)3;
    return room;
}

// Moves the cursor by the same rounded size that GingaAttrs_Room counted. The attributes copied
// must therefore be among those in the mask used to size the record, or the cursor runs past the
// block. An absent attribute leaves the cursor alone.
char* GingaAttrs_Copy(GingaAttrs* attrs, int i, char** cursor) {
    if (i >= attrs->count || !attrs->text[i]) return nullptr;
    size_t room = (attrs->length[i] + 4) & ~(size_t)3;
    char* dst = *cursor;
    GINGA_OS->OS_Strncpy(dst, attrs->text[i], room);
    *cursor += room;
    return dst;
}

void* GingaParser_NewRecord(GingaParser* parser, GingaElementSyntax** out, size_t fixedSize, size_t room,
                            int elementType, GingaElementSyntax* parent) {
    // The record and its texts share one block, so the texts live exactly as long as the record.
    // The last byte stays zero behind them.
    size_t size = fixedSize + room + 1;
    GingaElementSyntax* rec = (GingaElementSyntax*)GINGA_OS->OS_Malloc(size);
    *out = rec;
    if (!rec) return nullptr;
    // Zeroing the whole block leaves each field null until it is filled, so a record abandoned
    // halfway can be cleared.
    GINGA_OS->OS_Memset(rec, 0, size);
    rec->elementType = elementType;
    rec->parent = parent;
    rec->runtimeObject = nullptr;
    rec->idMap = parser->idMap;
    return rec;
}

void GingaParser_EnterIdIn(Ginga_HashMap* map, const char* text, void* record) {
    // Ids are optional, so callers may pass a missing one without a test.
    if (!map || !text) return;
    map->addItem(map, text, GINGA_OS->OS_StrLen(text), record);
}

void GingaParser_EnterId(GingaParser* parser, const char* text, void* record) {
    GingaParser_EnterIdIn(parser->idMap, text, record);
}

// The first child is stored directly, the second turns the slot into a list, and later ones are
// added to it. On failure the slot and its mode are unchanged and the new child still belongs to
// the caller.
int GingaParser_StoreChild(void** slot, int32_t* mode, void* child, GingaClearFn clear) {
    if (*mode == GINGA_SLOT_EMPTY) {
        *slot = child;
        *mode = GINGA_SLOT_ONE;
        return 0;
    }
    if (*mode == GINGA_SLOT_ONE) {
        // The list gets the clear function as its remover, so that ending the list also clears the
        // children in it.
        Ginga_LinearList* list = Ginga_LinearList_CreateList(clear);
        if (!list) return GINGA_PARSER_NO_MEMORY;
        if (!list->add(list, *slot)) {
            // Without this the list would clear children that the slot and the caller still own.
            list->remover = nullptr;
            list->terminate(list);
            return GINGA_PARSER_NO_MEMORY;
        }
        if (!list->add(list, child)) {
            // Give the first child back to the slot before dropping the list.
            list->remover = nullptr;
            list->terminate(list);
            return GINGA_PARSER_NO_MEMORY;
        }
        *slot = list;
        *mode = GINGA_SLOT_LIST;
        return 0;
    }
    Ginga_LinearList* list = (Ginga_LinearList*)*slot;
    return list->add(list, child) ? 0 : GINGA_PARSER_NO_MEMORY;
}

// The pointer comes by value, so the caller's field still holds the old address afterwards and
// must not be used again.
void GingaParser_ClearSlot(void* slot, int32_t mode, GingaClearFn clear) {
    if (!slot) return;
    if (mode == GINGA_SLOT_ONE) clear(slot);
    else if (mode == GINGA_SLOT_LIST) ((Ginga_LinearList*)slot)->terminate((Ginga_LinearList*)slot);
}

int GingaSlot_Count(const void* slot, int32_t mode) {
    if (!slot) return 0;
    if (mode == GINGA_SLOT_ONE) return 1;
    if (mode == GINGA_SLOT_LIST) {
        Ginga_LinearList* l = (Ginga_LinearList*)slot;
        return l->getSize(l);
    }
    return 0;
}

GingaElementSyntax* GingaSlot_At(const void* slot, int32_t mode, int index) {
    // A negative index is turned away before the cast below, where -1 would become 4294967295.
    if (!slot || index < 0) return nullptr;
    if (mode == GINGA_SLOT_ONE) return index == 0 ? (GingaElementSyntax*)slot : nullptr;
    if (mode != GINGA_SLOT_LIST) return nullptr;
    return (GingaElementSyntax*)Ginga_LinearList_ItemAt((Ginga_LinearList*)slot, (uint32_t)index);
}

// Passes on the libxml2 result: 1 for a node, 0 at the end of input, -1 on an error.
int GingaParser_ReadNode(GingaParser* parser) {
    int r = xmlTextReaderRead(Reader(parser));
    if (r == 1 && GingaDebugPolicy_IsTracing(GINGA_CORE)) {
        const xmlChar* name = xmlTextReaderConstName(Reader(parser));
        GINGA_PARSER_TRACE("[Node type:%d] [Node Depth:%d] [Node Name:%s] [Attribute Count:%d]\n",
                           xmlTextReaderNodeType(Reader(parser)), xmlTextReaderDepth(Reader(parser)),
                           name ? (const char*)name : "", xmlTextReaderAttributeCount(Reader(parser)));
    }
    return r;
}

int GingaParser_NodeType(GingaParser* parser) { return xmlTextReaderNodeType(Reader(parser)); }

// The name belongs to the reader and must not be freed.
const char* GingaParser_NodeName(GingaParser* parser) {
    return (const char*)xmlTextReaderConstName(Reader(parser));
}

// libxml2 answers -1 on an error, which the comparison turns into "not empty".
int GingaParser_IsEmptyElement(GingaParser* parser) { return xmlTextReaderIsEmptyElement(Reader(parser)) == 1; }

int GingaParser_NameIs(const char* name, const char* expected) {
    return name && GINGA_OS->OS_StrCmp(name, expected) == 0;
}

int GingaParser_FailElement(GingaElementSyntax** out, GingaClearFn clear, int code) {
    if (*out) clear(*out);
    *out = nullptr;
    return code;
}

// Expects the new record in *out and the reader on its start tag. Each child parser consumes its
// own subtree, so the next end tag seen here should close this element. On success the record
// stays with the caller.
int GingaParser_RunElement(GingaBase* base, GingaParser* parser, GingaElementSyntax** out,
                           const GingaElementRule* rule) {
    // libxml2 reports no end tag for <region/>. Going into the loop would read the following
    // siblings as children.
    if (rule->emptyTest && GingaParser_IsEmptyElement(parser)) return 0;
    char* rec = (char*)*out;
    for (;;) {
        int r = GingaParser_ReadNode(parser);
        // Where the rule does not ask for the document code, the reader's own result is returned.
        // At the end of input that is 0 with *out set to null, so a caller must check the record
        // as well as the code.
        if (r != 1) return GingaParser_FailElement(out, rule->clear, rule->endIs125 ? GINGA_PARSER_DOCUMENT : r);
        int type = GingaParser_NodeType(parser);
        const char* name = GingaParser_NodeName(parser);
        // Nodes that are neither start nor end tags, such as white space and XML comments, are
        // passed over.
        if (type == XML_READER_TYPE_ELEMENT) {
            const GingaChildRule* c = nullptr;
            for (int i = 0; i < rule->childCount; i++)
                if (GingaParser_NameIs(name, rule->children[i].name)) {
                    c = &rule->children[i];
                    break;
                }
            if (!c) {
                if (!rule->skipUnknown) {
                    GINGA_PARSER_TRACE("%s", rule->refusedMessage);
                    return GingaParser_FailElement(out, rule->clear, GINGA_PARSER_STRUCTURE);
                }
                GINGA_PARSER_TRACE("<%s> start point detected - [ *** unknown element *** ]\n", name);
                int u = GingaParser_ParserUnknownElement(parser, name);
                if (u != 0) {
                    GINGA_PARSER_TRACE("<%s> processing error - [ *** unknown element *** ]\n", name);
                    return GingaParser_FailElement(out, rule->clear, u);
                }
                GINGA_PARSER_TRACE("<%s> end point detected - [ *** unknown element *** ]\n", name);
                continue;
            }
            void** field = (void**)(rec + c->slotOffset);
            // A negative mode offset marks a field for a single child. It is refused when the
            // field is taken, or when the field at the exclusive offset is, which lets two kinds
            // of child rule each other out. The test comes before parsing, so no second record has
            // to be undone.
            if (c->modeOffset < 0) {
                bool taken = *field || (c->exclusiveOffset >= 0 && *(void**)(rec + c->exclusiveOffset));
                if (taken) {
                    GINGA_PARSER_TRACE("%s", c->duplicateMessage);
                    return GingaParser_FailElement(out, rule->clear, GINGA_PARSER_STRUCTURE);
                }
            }
            GingaElementSyntax* child = nullptr;
            int cr = c->parseBase ? c->parseBase(base, parser, &child, (GingaElementSyntax*)rec)
                                  : c->parse(parser, &child, (GingaElementSyntax*)rec);
            if (cr != 0) {
                if (child) c->clear(child);
                GINGA_PARSER_TRACE("%s", c->failMessage);
                // The child's own code stops here: whatever went wrong inside, the parent reports
                // a structure error.
                return GingaParser_FailElement(out, rule->clear, GINGA_PARSER_STRUCTURE);
            }
            // A child that met the end of input returns 0 without a record: keep nothing.
            if (!child) continue;
            if (c->modeOffset < 0) {
                *field = child;
            } else if (GingaParser_StoreChild(field, (int32_t*)(rec + c->modeOffset), child, c->clear) != 0) {
                // The store failed, so the child is in no slot and clearing the parent would not
                // reach it.
                c->clear(child);
                return GingaParser_FailElement(out, rule->clear, GINGA_PARSER_NO_MEMORY);
            }
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            if (GingaParser_NameIs(name, rule->name)) return 0;
            GINGA_PARSER_TRACE("%s", rule->endMessage);
            return GingaParser_FailElement(out, rule->clear, GINGA_PARSER_STRUCTURE);
        }
    }
}

// Adds a bit for each orientation that a test names. Portrait (1) followed by landscape (2) gives
// 3, the value for both. Other variables and values change nothing.
void GingaParser_NoteOrientation(GingaParser* parser, const char* var, const char* value) {
    if (!var || !value || !GingaParser_NameIs(var, "system.screenOrientation")) return;
    if (GingaParser_NameIs(value, "portrait")) parser->definedOrientation |= QE_DEFINED_PORTRAIT;
    else if (GingaParser_NameIs(value, "landscape")) parser->definedOrientation |= QE_DEFINED_LANDSCAPE;
}
