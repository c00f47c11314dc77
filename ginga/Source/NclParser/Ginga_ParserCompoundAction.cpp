/*
 * Parses one compoundAction element into a record and releases such records again. The parse
 * function checks and converts the attributes first, then hands the element's contents to
 * GingaParser_RunElement, which works from the rule tables. Because the child table lists
 * compoundAction itself, both parsing and clearing recurse through nested actions.
 */
#include "NclParser/Ginga_ParserElements.h"

namespace {
// These values index kAttrs and the attribute arrays, so both lists must keep the same order.
enum { A_DELAY, A_OPERATOR, A_COUNT };
const char* const kAttrs[] = {"delay", "operator"};
const GingaChildRule kChildren[] = {
    {"simpleAction", GingaParser_ParseSimpleAction, nullptr, GingaParser_ClearSimpleAction,
     GINGA_CHILD(GingaCompoundActionSyntax, simpleAction), GINGA_CHILD(GingaCompoundActionSyntax, simpleActionMode), -1,
     nullptr, "<compoundAction> GingaParser_ParseSimpleAction Error\n"},
    {"compoundAction", GingaParser_ParseCompoundAction, nullptr, GingaParser_ClearCompoundAction,
     GINGA_CHILD(GingaCompoundActionSyntax, compoundAction), GINGA_CHILD(GingaCompoundActionSyntax, compoundActionMode),
     -1, nullptr, "<compoundAction> GingaParser_ParseCompoundAction Error\n"},
};
const GingaElementRule kRule = {"compoundAction", GingaParser_ClearCompoundAction, kChildren, GINGA_COUNT(kChildren), 0,
                                0, 0, "<compoundAction> XML_READER_TYPE_ELEMENT Error\n",
                                "<compoundAction> XML_READER_TYPE_END_ELEMENT Error\n"};

// Releases the attributes itself, so callers must still hold them and must not touch them
// afterwards. The message goes through "%s" so that a percent sign in it is not read as a format.
int Fail(GingaElementSyntax** out, GingaAttrs* a, const char* message) {
    GingaAttrs_Release(a);
    GINGA_PARSER_TRACE("%s", message);
    return GingaParser_FailElement(out, GingaParser_ClearCompoundAction, GINGA_PARSER_STRUCTURE);
}
}  // namespace

int GingaParser_ParseCompoundAction(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    // The mask names delay alone, the one attribute copied as text through cur; operator is stored
    // as a number.
    auto* r = GingaParser_BeginRecord<GingaCompoundActionSyntax>(parser, out, parent, QE_GINGA_ELEMENT_COMPOUND_ACTION,
                                                                 kAttrs, A_COUNT, 1u << A_DELAY, &a, &cur, &rc);
    if (!r) return rc;
    if (!a.text[A_OPERATOR]) return Fail(out, &a, "<compoundAction> operator_ Error\n");
    r->operator_ = GingaProto_ActionOperator(a.text[A_OPERATOR]);
    // Zero is the converter's result for an unrecognised operator, so it can never be stored as a
    // valid one.
    if (r->operator_ == 0) return Fail(out, &a, "operator value in compoundAction is wrong\n");
    r->delay = GingaAttrs_Copy(&a, A_DELAY, &cur);
    // Must stay ahead of the release below, since Fail releases the attributes too.
    if (GingaParser_IsEmptyElement(parser)) return Fail(out, &a, "compoundAction must have at least 1 contents");
    GingaAttrs_Release(&a);
    return GingaParser_RunElement(nullptr, parser, out, &kRule);
}

// Accepts null. The child slots are cleared before the record is freed because their pointers live
// inside it.
void GingaParser_ClearCompoundAction(void* record) {
    auto* r = (GingaCompoundActionSyntax*)record;
    if (!r) return;
    GingaParser_ClearSlot(r->simpleAction, r->simpleActionMode, GingaParser_ClearSimpleAction);
    GingaParser_ClearSlot(r->compoundAction, r->compoundActionMode, GingaParser_ClearCompoundAction);
    GINGA_OS->OS_Free(r);
}
