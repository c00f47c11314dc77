/*
 * Turns attribute keywords into the small integer codes that the rest of the program compares, and
 * holds the packed colour for each colour code. Every lookup function scans one constant table
 * through Lookup, so adding a keyword means adding a table row. Null or unknown text yields the
 * fallback passed in, and no state is kept between calls.
 */
#include "NclCore/Ginga_Parser.h"
#include "Porting/GingaOSDriver.h"

namespace {

struct Entry {
    const char* text;
    int code;
};

int Lookup(const Entry* table, int n, const char* text, int none) {
    if (!text) return none;
    for (int i = 0; i < n; i++)
        if (GINGA_OS->OS_StrCmp(text, table[i].text) == 0) return table[i].code;
    return none;
}

#define LOOKUP(table, text, none) Lookup(table, (int)(sizeof(table) / sizeof(table[0])), text, none)

const Entry kConditionalRole[] = {{"onSelection", 7}, {"onBegin", 2}, {"onEnd", 3},
                                  {"onPause", 4},     {"onResume", 5}, {"onAbort", 6},
                                  {"onBeginAttribution", 8}, {"onEndAttribution", 9}};
const Entry kEventType[] = {{"presentation", 1}, {"selection", 2}, {"attribution", 3}, {"composition", 4}};
const Entry kTransition[] = {{"starts", 1}, {"stops", 2}, {"pauses", 3}, {"resumes", 4}, {"aborts", 5}};
const Entry kLogicalOperator[] = {{"or", 2}, {"and", 1}};
const Entry kActionOperator[] = {{"par", 1}, {"seq", 2}};
// Codes start at 2 here, so "start" is 2 while "starts" in kTransition is 1; the two sets of codes
// cannot be mixed.
const Entry kActionName[] = {{"start", 2}, {"stop", 3}, {"pause", 4}, {"resume", 5}, {"abort", 6}, {"set", 7}};
const Entry kColor[] = {{"white", 1}, {"black", 2},   {"silver", 3},  {"gray", 4},   {"red", 5},    {"maroon", 6},
                        {"fuchsia", 7}, {"purple", 8}, {"lime", 9},   {"green", 10}, {"yellow", 11}, {"olive", 12},
                        {"blue", 13}, {"navy", 14},   {"aqua", 15},   {"teal", 16}};
const Entry kBoolean[] = {{"true", 1}, {"false", 0}};

}  // namespace

// Indexed by the codes of kColor, so a row here and its code there must move together. "red" has
// code 5, and entry 5 is 0xFF0000FF: alpha in the top byte, red in the lowest.
const uint32_t g_gingaDefaultColor[17] = {
    0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFFC0C0C0, 0xFFC0C0C0, 0xFF0000FF, 0xFF000080, 0xFFFF00FF, 0xFF800080,
    0xFF00FF00, 0xFF008000, 0xFF00FFFF, 0xFF008080, 0xFFFF0000, 0xFF800000, 0xFFFFFF00, 0xFF808000};

int GingaProto_ConditionalRole(const char* t) { return LOOKUP(kConditionalRole, t, 0); }
int GingaProto_EventType(const char* t) { return LOOKUP(kEventType, t, 0); }
int GingaProto_Transition(const char* t) { return LOOKUP(kTransition, t, 0); }
int GingaProto_LogicalOperator(const char* t) { return LOOKUP(kLogicalOperator, t, 0); }
int GingaProto_ActionOperator(const char* t) { return LOOKUP(kActionOperator, t, 0); }
int GingaProto_ActionName(const char* t) { return LOOKUP(kActionName, t, 0); }
int GingaProto_ActionRole(const char* t) { return LOOKUP(kActionName, t, 0); }
int GingaProto_Color(const char* t) { return LOOKUP(kColor, t, 0); }
// Zero already means "false", so absent or unknown text gives -1; callers have to test for a
// negative result before using it as a truth value.
int GingaProto_Boolean(const char* t) { return LOOKUP(kBoolean, t, -1); }
