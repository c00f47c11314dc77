/*
 * Turns one simpleCondition tag into a GingaSimpleConditionSyntax record. The attributes are read
 * first, defaults stand in for those left out, and the role decides transition and eventType
 * unless the document states them. A missing role or an unknown word goes through Fail, which
 * releases the attributes and hands the record to the clear function; otherwise the attributes are
 * released and RunElement takes over with kRule.
 */
#include "NclParser/Ginga_ParserElements.h"

namespace {
// The order must match kAttrs, because these values index a.text and form the mask bits passed to
// BeginRecord.
enum { A_ROLE, A_DELAY, A_EVENT_TYPE, A_TRANSITION, A_MIN, A_MAX, A_QUALIFIER, A_KEY, A_COUNT };
const char* const kAttrs[] = {"role", "delay", "eventType", "transition", "min", "max", "qualifier", "key"};
const GingaElementRule kRule = {"simpleCondition", GingaParser_ClearSimpleCondition, nullptr, 0, 1, 0, 0,
                                "<simpleCondition> XML_READER_TYPE_ELEMENT Error\n",
                                "<simpleCondition> XML_READER_TYPE_END_ELEMENT Error\n"};

// Supplies the transition when the attribute is missing. onAbort, for instance, is role 6 and
// gives 5, the same code that the word aborts gives.
int TransitionOfRole(int role) {
    switch (role) {
        case 2: case 7: case 8: return 1;  // onBegin, onSelection, onBeginAttribution: starts
        case 3: case 9: return 2;          // onEnd, onEndAttribution: stops
        case 4: return 3;
        case 5: return 4;
        case 6: return 5;
        default: return 0;
    }
}

int EventTypeOfRole(int role) {
    if (role == 7) return 2;               // selection
    if (role == 8 || role == 9) return 3;  // attribution
    return 1;                              // presentation
}

int Fail(GingaElementSyntax** out, GingaAttrs* a, const char* message) {
    GingaAttrs_Release(a);
    GINGA_PARSER_TRACE("%s", message);
    return GingaParser_FailElement(out, GingaParser_ClearSimpleCondition, GINGA_PARSER_STRUCTURE);
}
}  // namespace

int GingaParser_ParseSimpleCondition(GingaParser* parser, GingaElementSyntax** out, GingaElementSyntax* parent) {
    GINGA_CHECK_PARSE_ARGS(parser, out);
    GingaAttrs a;
    char* cur;
    int rc;
    // The mask bits name the two attributes that are copied below; the others are read straight
    // from a while it is held.
    auto* r = GingaParser_BeginRecord<GingaSimpleConditionSyntax>(
        parser, out, parent, QE_GINGA_ELEMENT_SIMPLE_CONDITION, kAttrs, A_COUNT, (1u << A_DELAY) | (1u << A_KEY), &a,
        &cur, &rc, "Memory Allocation Faile\n");
    if (!r) return rc;
    r->min = 1;
    r->max = 1;
    // An unstated qualifier gets the code that the word or has.
    r->qualifier = 2;
    r->delay = GingaAttrs_Copy(&a, A_DELAY, &cur);
    r->key = GingaAttrs_Copy(&a, A_KEY, &cur);
    GingaParser_EnterId(parser, r->key, r);
    if (a.text[A_MIN]) r->min = GINGA_OS->OS_Atoi(a.text[A_MIN]);
    if (a.text[A_MAX]) r->max = GINGA_OS->OS_Atoi(a.text[A_MAX]);
    if (!a.text[A_ROLE]) return Fail(out, &a, "<simpleCondition> role Error\n");
    r->role = GingaProto_ConditionalRole(a.text[A_ROLE]);
    if (r->role == 0) return Fail(out, &a, "role value in simpleCondition is wrong\n");
    if (a.text[A_QUALIFIER]) {
        r->qualifier = GingaProto_LogicalOperator(a.text[A_QUALIFIER]);
        if (r->qualifier == 0) return Fail(out, &a, "qualifier value in simpleCondition is wrong Error\n");
    }
    if (a.text[A_TRANSITION]) {
        r->transition = GingaProto_Transition(a.text[A_TRANSITION]);
        if (r->transition == 0) return Fail(out, &a, "transition value in simpleCondition is wrong Error\n");
    } else {
        // Relies on the role having been checked above: onSelection, role 7, yields transition 1
        // here and eventType 2 below.
        r->transition = TransitionOfRole(r->role);
    }
    if (a.text[A_EVENT_TYPE]) {
        r->eventType = GingaProto_EventType(a.text[A_EVENT_TYPE]);
        if (r->eventType == 0) return Fail(out, &a, "eventType value in simpleCondition is wrong Error\n");
    } else {
        r->eventType = EventTypeOfRole(r->role);
    }
    GingaAttrs_Release(&a);
    return GingaParser_RunElement(nullptr, parser, out, &kRule);
}

// One free is enough, since delay and key are laid out through cur instead of being allocated
// apart.
void GingaParser_ClearSimpleCondition(void* record) { GINGA_OS->OS_Free(record); }
