/*
 * Turns a connector's condition record and one bind into a runtime condition, and tests that
 * condition against incoming events. Creation settles the bind's parameters first, because the key
 * of a selection condition may be a reference to one of them. Testing compares the event code and,
 * for a selection, the name of the pressed key with the stored name. Numeric key codes become
 * names through tables that are ready after static initialisation.
 */
#include <string.h>

#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

GingaBindParam* GingaBindParam_OfBind(GingaLinker* linker, GingaBindSyntax* bind);
int GingaBindParam_EnterBind(GingaLinker* linker, GingaBindParam* set, GingaBindSyntax* bind, const char* who);

namespace {
// The order is fixed by GingaKey_GetName, which reads entry code - 39: code 39 is MENU, 51 is RED
// and 63 is PAUSE.
const char* const kNamedKeys[] = {"MENU",        "INFO",         "GUIDE",      "CURSOR_DOWN", "CURSOR_LEFT",
                                  "CURSOR_RIGHT", "CURSOR_UP",    "CHANNEL_DOWN", "CHANNEL_UP", "VOLUME_DOWN",
                                  "VOLUME_UP",   "ENTER",        "RED",        "GREEN",       "YELLOW",
                                  "BLUE",        "BACK",         "EXIT",       "POWER",       "REWIND",
                                  "STOP",        "EJECT",        "PLAY",       "RECORD",      "PAUSE"};
char g_letterNames[37][2];
struct Init {
    Init() {
        for (int i = 1; i <= 36; i++) {
            // Codes 1 to 10 give the digits 0 to 9 and 11 to 36 the letters A to Z, so code 5 is
            // "4" and code 12 is "B". Entry 0 is not filled.
            g_letterNames[i][0] = i <= 10 ? (char)('0' + i - 1) : (char)('A' + i - 11);
            g_letterNames[i][1] = 0;
        }
    }
} g_init;
}  // namespace

// The names live in static storage and must not be freed. A code outside 1 to 63 gives null.
const char* GingaKey_GetName(int code) {
    if (code >= 1 && code <= 36) return g_letterNames[code];
    if (code == 37) return "*";
    if (code == 38) return "#";
    if (code >= 39 && code <= 63) return kNamedKeys[code - 39];
    return nullptr;
}

GingaCondition* GingaCondition_CreateCondition(GingaLinker* linker, GingaElementSyntax* record, GingaBindSyntax* bind,
                                               GingaBindParam* set) {
    if (!record || !linker || !bind) return nullptr;
    // Set only when the caller passes no set, and released before returning; a set passed in stays
    // with the caller.
    GingaBindParam* own = nullptr;
    if (set) {
        if (!GingaBindParam_EnterBind(linker, set, bind, "GingaCondition_CreateCondition")) return nullptr;
    } else {
        own = GingaBindParam_OfBind(linker, bind);
    }
    GingaCondition* c = nullptr;
    if (record->elementType == QE_GINGA_ELEMENT_SIMPLE_CONDITION) {
        c = GingaCondition_CreateSimpleCondition(linker, (GingaSimpleConditionSyntax*)record, bind, set ? set : own);
    } else {
        GINGA_TRACE(GINGA_CORE, "GingaCondition_CreateCondition / _condition->elementType is not QE_GINGA_ELEMENT_SIMPLE_CONDITION\n");
        GINGA_TRACE(GINGA_CORE, "You must make this routine to process\n");
    }
    GingaBindParam_Terminate(own);
    return c;
}

GingaCondition* GingaCondition_CreateSimpleCondition(GingaLinker* linker, GingaSimpleConditionSyntax* record,
                                                     GingaBindSyntax* bind, GingaBindParam* set) {
    if (!linker || !record || !bind) {
        GINGA_TRACE(GINGA_CORE, "GingaCondition_CreateSimpleCondition / input parameter / Error\n");
        return nullptr;
    }
    // The role text of the bind has to translate to the same code as the record's role, otherwise
    // the bind belongs to a different condition.
    if (!bind->role || record->role != GingaProto_ConditionalRole(bind->role))
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_BIND_MISSMATCH), nullptr;
    GingaCondition* c = (GingaCondition*)GINGA_OS->OS_Malloc(sizeof(GingaCondition) + 1);
    if (!c) {
        GINGA_TRACE(GINGA_CORE, "GingaCondition_CreateSimpleCondition / simpleCondition malloc fail / Error\n");
        return nullptr;
    }
    GINGA_OS->OS_Memset(c, 0, sizeof(GingaCondition) + 1);
    c->kind = 1;
    c->role = record->role;
    // A key of the form "$name" is looked up without the dollar sign. A literal key is reported as
    // broken data, yet the condition is still created, without a key name. The name found points
    // at record text rather than into the set, so it outlives the set.
    if (set && record->key) {
        if (record->key[0] == '$') c->keyName = GingaBindParam_GetValue(linker, set, record->key + 1);
        else GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_BROKEN_DATA);
    } else if (record->key && record->key[0] != '$') {
        GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_BROKEN_DATA);
    }
    if (bind->interface) {
        size_t n = GINGA_OS->OS_StrLen(bind->interface);
        // The condition owns this copy, terminator included, and GingaCondition_TerminateCondition
        // frees it.
        c->interface = (char*)GINGA_OS->OS_Malloc(n + 1);
        if (c->interface) GINGA_OS->OS_Memcpy(c->interface, bind->interface, n + 1);
    }
    return c;
}

int GingaCondition_TestSimpleCondtion(GingaCondition* c, int event, int, int key) {
    if (!c) {
        GINGA_TRACE(GINGA_CORE, "GingaCondition_TestSimpleCondtion / parameter _condition is NULL / Error\n");
        return 0;
    }
    // For events other than selection the role alone decides. For a selection, key 0 matches
    // whatever key is stored, and another key matches only by name: code 51 passes if the stored
    // name is "RED".
    if (c->role != event) return 0;
    if (c->role != GINGA_EVENT_ON_SELECTION) return 1;
    if (key == 0) return 1;
    if (!c->keyName) return 0;
    const char* name = GingaKey_GetName(key);
    if (!name) {
        GINGA_TRACE(GINGA_CORE, "GingaCondition TestSimpleCondtion / Unknown key( %d ) / Error !!!!!\n", key);
        return 0;
    }
    return GINGA_OS->OS_StrCmp(name, c->keyName) == 0 ? 1 : 0;
}

int GingaCondition_TestCondition(GingaCondition* c, int event, int reserved, int key) {
    if (!c) {
        GINGA_TRACE(GINGA_CORE, "GingaCondition_TestCondition / parameter _condition is NULL / Error\n");
        return 0;
    }
    // Kind 1, the simple condition, is the one kind created here; another kind does not hold.
    return c->kind == 1 ? GingaCondition_TestSimpleCondtion(c, event, reserved, key) : 0;
}

void GingaCondition_TerminateCondition(GingaCondition* c) {
    // The key name is not freed below because it is borrowed from the record.
    if (!c) return;
    GINGA_OS->OS_Free(c->interface);
    GINGA_OS->OS_Free(c);
}
