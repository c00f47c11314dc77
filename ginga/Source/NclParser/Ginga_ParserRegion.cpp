/*
 * Parses <region>, which may contain further regions, into records that hold each position and
 * size as a number with a unit. The parse function insists on an id, converts the measures and
 * then lets GingaParser_RunElement read the children, which come back to the same parse function
 * through the child table. Clearing follows the same recursion down the tree.
 */
#include "NclParser/Ginga_ParserElements.h"

namespace {
enum { A_ID, A_TITLE, A_LEFT, A_RIGHT, A_TOP, A_BOTTOM, A_HEIGHT, A_WIDTH, A_ZINDEX, A_COUNT };
const char* const kAttrs[] = {"id", "title", "left", "right", "top", "bottom", "height", "width", "zIndex"};
// regionMode goes with the slot because a region can have several children; a second one is
// therefore no error and has no message.
const GingaChildRule kChildren[] = {
    {"region", GingaParser_ParseRegion, nullptr, GingaParser_ClearRegion, GINGA_CHILD(GingaRegionSyntax, region),
     GINGA_CHILD(GingaRegionSyntax, regionMode), -1, nullptr, "<region> GingaParser_ParseRegion Error\n"},
};
const GingaElementRule kRule = {"region", GingaParser_ClearRegion, kChildren, GINGA_COUNT(kChildren), 1, 0, 0,
                                "<region> XML_READER_TYPE_ELEMENT Error\n",
                                "<region> XML_READER_TYPE_END_ELEMENT Error\n"};

void Convert(GingaAttrs* a, int i, int32_t* number, int32_t* unit) {
    // An empty value counts as absent: it has neither a number nor a unit.
    if (!a->text[i] || a->length[i] == 0) return;
    *unit = GingaParser_ParseRegionValue(number, a->text[i], (int)a->length[i]);
}
}  // namespace

// Only the last character decides the unit: "50%" gives 50 and unit 1, "120" gives 120 and unit 2.
// OS_Atoi is not told the length, so the text must be terminated.
int GingaParser_ParseRegionValue(int32_t* number, const char* text, int length) {
    *number = GINGA_OS->OS_Atoi(text);
    return length > 0 && text[length - 1] == '%' ? GINGA_UNIT_PERCENT : GINGA_UNIT_ABSOLUTE;
}

int GingaParser_ParseRegion(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    // The mask has bits 0 and 1 set, for id and title, the two attributes copied as text. The
    // measures and zIndex are read straight from the attributes as numbers, so this must happen
    // before the release.
    auto* r = GingaParser_BeginRecord<GingaRegionSyntax>(parser, out, parent, QE_GINGA_ELEMENT_REGION, kAttrs, A_COUNT,
                                                         (1u << A_ID) | (1u << A_TITLE), &a, &cur, &rc);
    if (!r) return rc;
    if (!a.text[A_ID]) {
        GingaAttrs_Release(&a);
        GINGA_PARSER_TRACE("<region> id Error\n");
        return GingaParser_FailElement(out, GingaParser_ClearRegion, GINGA_PARSER_STRUCTURE);
    }
    r->id = GingaAttrs_Copy(&a, A_ID, &cur);
    GingaParser_EnterId(parser, r->id, r);
    r->title = GingaAttrs_Copy(&a, A_TITLE, &cur);
    Convert(&a, A_HEIGHT, &r->height, &r->heightUnit);
    Convert(&a, A_LEFT, &r->left, &r->leftUnit);
    Convert(&a, A_RIGHT, &r->right, &r->rightUnit);
    Convert(&a, A_TOP, &r->top, &r->topUnit);
    Convert(&a, A_BOTTOM, &r->bottom, &r->bottomUnit);
    Convert(&a, A_WIDTH, &r->width, &r->widthUnit);
    if (a.text[A_ZINDEX]) r->zIndex = GINGA_OS->OS_Atoi(a.text[A_ZINDEX]);
    GingaAttrs_Release(&a);
    return GingaParser_RunElement(nullptr, parser, out, &kRule);
}

void GingaParser_ClearRegion(void* record) {
    auto* r = (GingaRegionSyntax*)record;
    if (!r) return;
    GingaParser_ClearSlot(r->region, r->regionMode, GingaParser_ClearRegion);
    GINGA_OS->OS_Free(r);
}
