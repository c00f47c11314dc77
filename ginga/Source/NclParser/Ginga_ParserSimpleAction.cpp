/*
 * Parses <simpleAction> of a causal connector into a flat record of codes, counts and a few texts.
 * The role is required and resolved first, because the event type and the action type are derived
 * from it when their attributes are absent. The name lookups answer 0 for a word they do not know,
 * which fails the element. The element has no child rules, so clearing frees just the record.
 */
#include "NclParser/Ginga_ParserElements.h"

#include <limits.h>

namespace {
enum { A_ROLE, A_EVENT_TYPE, A_ACTION_TYPE, A_DELAY, A_VALUE, A_REPEAT, A_REPEAT_DELAY, A_MIN, A_MAX, A_QUALIFIER, A_COUNT };
const char* const kAttrs[] = {"role", "eventType", "actionType", "delay", "value",
                              "repeat", "repeatDelay", "min", "max", "qualifier"};
const GingaElementRule kRule = {"simpleAction", GingaParser_ClearSimpleAction, nullptr, 0, 1, 0, 0,
                                "<simpleAction> XML_READER_TYPE_ELEMENT Error\n",
                                "<simpleAction> XML_READER_TYPE_END_ELEMENT Error\n"};
const int kSet = 7;
const int kStart = 2;

// Releases the attributes as well, so it may be used only while they are still held; a null
// message fails without a trace line here.
int Fail(GingaElementSyntax** out, GingaAttrs* a, const char* message) {
    GingaAttrs_Release(a);
    if (message) GINGA_PARSER_TRACE("%s", message);
    return GingaParser_FailElement(out, GingaParser_ClearSimpleAction, GINGA_PARSER_STRUCTURE);
}
}  // namespace

int GingaParser_ParseSimpleAction(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    // Delay, value and repeatDelay are kept as text, so their bits 3, 4 and 6 make up the mask;
    // the remaining attributes become numbers.
    auto* r = GingaParser_BeginRecord<GingaSimpleActionSyntax>(
        parser, out, parent, QE_GINGA_ELEMENT_SIMPLE_ACTION, kAttrs, A_COUNT,
        (1u << A_DELAY) | (1u << A_VALUE) | (1u << A_REPEAT_DELAY), &a, &cur, &rc);
    if (!r) return rc;
    // These stand unless an attribute below replaces them: no repeat, and exactly one bind as both
    // minimum and maximum.
    r->repeat = 0;
    r->min = 1;
    r->max = 1;
    r->qualifier = 1;
    r->delay = GingaAttrs_Copy(&a, A_DELAY, &cur);
    r->value = GingaAttrs_Copy(&a, A_VALUE, &cur);
    r->repeatDelay = GingaAttrs_Copy(&a, A_REPEAT_DELAY, &cur);
    if (!a.text[A_ROLE]) return Fail(out, &a, "<simpleAction> must have role attribute\n");
    r->role = GingaProto_ActionRole(a.text[A_ROLE]);
    if (r->role == 0) return Fail(out, &a, nullptr);
    if (a.text[A_EVENT_TYPE]) {
        r->eventType = GingaProto_EventType(a.text[A_EVENT_TYPE]);
        if (r->eventType == 0) return Fail(out, &a, nullptr);
    } else {
        // With neither type given, role code 7 yields event type 3 and action type 2, while a role
        // code of 4 yields event type 1 and action type 4.
        r->eventType = r->role == kSet ? 3 : 1;
    }
    if (a.text[A_ACTION_TYPE]) {
        r->actionType = GingaProto_ActionName(a.text[A_ACTION_TYPE]);
        if (r->actionType == 0) return Fail(out, &a, nullptr);
    } else {
        r->actionType = r->role == kSet ? kStart : r->role;
    }
    if (a.text[A_REPEAT]) r->repeat = GINGA_OS->OS_Atoi(a.text[A_REPEAT]);
    if (a.text[A_MIN]) r->min = GINGA_OS->OS_Atoi(a.text[A_MIN]);
    // Only max understands "unbounded"; it becomes INT_MAX, so that code comparing counts needs no
    // special case.
    if (a.text[A_MAX])
        r->max = GINGA_OS->OS_StrCmp(a.text[A_MAX], "unbounded") == 0 ? INT_MAX : GINGA_OS->OS_Atoi(a.text[A_MAX]);
    if (a.text[A_QUALIFIER]) {
        r->qualifier = GingaProto_ActionOperator(a.text[A_QUALIFIER]);
        if (r->qualifier == 0) return Fail(out, &a, nullptr);
    }
    GingaAttrs_Release(&a);
    return GingaParser_RunElement(nullptr, parser, out, &kRule);
}

void GingaParser_ClearSimpleAction(void* record) { GINGA_OS->OS_Free(record); }
