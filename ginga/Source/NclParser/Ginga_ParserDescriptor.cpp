/*
 * Parses one descriptor element into a record and releases such records again. Attributes are read
 * first: most are copied as text, while the two colours are converted to numbers. The record is
 * entered under its id before GingaParser_RunElement reads the descriptorParam children through
 * the rule tables.
 */
#include "NclParser/Ginga_ParserElements.h"

namespace {
// The order must match kAttrs, and each value is also a bit position in kTextMask, so an insertion
// shifts all three together.
enum {
    A_ID, A_PLAYER, A_REGION, A_MOVE_LEFT, A_MOVE_RIGHT, A_MOVE_UP, A_MOVE_DOWN, A_FOCUS_INDEX, A_FOCUS_BORDER_COLOR,
    A_FOCUS_BORDER_WIDTH, A_FOCUS_BORDER_TRANSPARENCY, A_FOCUS_SRC, A_FOCUS_SEL_SRC, A_SEL_BORDER_COLOR, A_COUNT
};
const char* const kAttrs[] = {"id",       "player",           "region",           "moveLeft",
                              "moveRight", "moveUp",          "moveDown",         "focusIndex",
                              "focusBorderColor", "focusBorderWidth", "focusBorderTransparency", "focusSrc",
                              "focusSelSrc", "selBorderColor"};
const GingaChildRule kChildren[] = {
    {"descriptorParam", GingaParser_ParseDescriptorParam, nullptr, GingaParser_ClearDescriptorParam,
     GINGA_CHILD(GingaDescriptorSyntax, descriptorParam), GINGA_CHILD(GingaDescriptorSyntax, descriptorParamMode), -1,
     nullptr, "<descriptor> GingaParser_ParseDescriptorParam Error\n"},
};
const GingaElementRule kRule = {"descriptor", GingaParser_ClearDescriptor, kChildren, GINGA_COUNT(kChildren), 1, 0, 1,
                                "<descriptor> XML_READER_TYPE_ELEMENT Error\n",
                                "<descriptor> XML_READER_TYPE_END_ELEMENT Error\n"};
// Selects the attributes that the parse function copies through cur, 12 of the 14. The colours,
// bits 8 and 13, are left out because they are never copied as text. An attribute that changes
// between text and number needs its bit changed as well.
const uint32_t kTextMask =
    GingaAttrs_All(A_COUNT) & ~((1u << A_FOCUS_BORDER_COLOR) | (1u << A_SEL_BORDER_COLOR));
}  // namespace

int GingaParser_ParseDescriptor(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    auto* r = GingaParser_BeginRecord<GingaDescriptorSyntax>(parser, out, parent, QE_GINGA_ELEMENT_DESCRIPTOR, kAttrs,
                                                             A_COUNT, kTextMask, &a, &cur, &rc);
    if (!r) return rc;
    // The id is the one attribute whose absence rejects the element. The attributes are released
    // on this path too, before the record is given up.
    if (!a.text[A_ID]) {
        GingaAttrs_Release(&a);
        GINGA_PARSER_TRACE("<descriptor> id Error\n");
        return GingaParser_FailElement(out, GingaParser_ClearDescriptor, GINGA_PARSER_STRUCTURE);
    }
    r->id = GingaAttrs_Copy(&a, A_ID, &cur);
    // Uses the record's own copy of the id, not a.text, because the attributes are released before
    // the children are parsed.
    GingaParser_EnterId(parser, r->id, r);
    r->player = GingaAttrs_Copy(&a, A_PLAYER, &cur);
    r->region = GingaAttrs_Copy(&a, A_REGION, &cur);
    r->moveLeft = GingaAttrs_Copy(&a, A_MOVE_LEFT, &cur);
    r->moveRight = GingaAttrs_Copy(&a, A_MOVE_RIGHT, &cur);
    r->moveUp = GingaAttrs_Copy(&a, A_MOVE_UP, &cur);
    r->moveDown = GingaAttrs_Copy(&a, A_MOVE_DOWN, &cur);
    r->focusIndex = GingaAttrs_Copy(&a, A_FOCUS_INDEX, &cur);
    r->focusBorderWidth = GingaAttrs_Copy(&a, A_FOCUS_BORDER_WIDTH, &cur);
    r->focusBorderTransparency = GingaAttrs_Copy(&a, A_FOCUS_BORDER_TRANSPARENCY, &cur);
    r->focusSrc = GingaAttrs_Copy(&a, A_FOCUS_SRC, &cur);
    // An absent attribute gives length 0, so the stored length never relies on an entry that was
    // not filled.
    r->focusSrcLength = (int32_t)(a.text[A_FOCUS_SRC] ? a.length[A_FOCUS_SRC] : 0);
    r->focusSelSrc = GingaAttrs_Copy(&a, A_FOCUS_SEL_SRC, &cur);
    r->focusSelSrcLength = (int32_t)(a.text[A_FOCUS_SEL_SRC] ? a.length[A_FOCUS_SEL_SRC] : 0);
    // Without the attribute the field keeps the value it had when the record was begun, and the
    // converter is not called with null.
    if (a.text[A_FOCUS_BORDER_COLOR]) r->focusBorderColor = GingaProto_Color(a.text[A_FOCUS_BORDER_COLOR]);
    if (a.text[A_SEL_BORDER_COLOR]) r->selBorderColor = GingaProto_Color(a.text[A_SEL_BORDER_COLOR]);
    // Has to follow the last use of a.text and a.length, which the colours and lengths above still
    // read.
    GingaAttrs_Release(&a);
    return GingaParser_RunElement(nullptr, parser, out, &kRule);
}

// Accepts null. Clears the descriptorParam slot while the record that holds it still exists, then
// frees the record; the copied strings get no separate free here.
void GingaParser_ClearDescriptor(void* record) {
    auto* r = (GingaDescriptorSyntax*)record;
    if (!r) return;
    GingaParser_ClearSlot(r->descriptorParam, r->descriptorParamMode, GingaParser_ClearDescriptorParam);
    GINGA_OS->OS_Free(r);
}
