/*
 * Keeps a fixed table of name and value pairs through which the binds of a link supply values for
 * the names a connector declares. A set is built from one record or from a list, then values are
 * entered, read and cleared by name, and the holder releases it with GingaBindParam_Terminate.
 * Names and values are borrowed pointers into the syntax records, so those records have to outlive
 * the set. Entering a value does not add a name: one that was absent at creation is reported to
 * the linker as not found.
 */
#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// The zeroing matters: pairs that are not filled later keep a null name, which Find uses to skip
// them.
GingaBindParam* NewSet(void) {
    GingaBindParam* s = (GingaBindParam*)GINGA_OS->OS_Malloc(sizeof(GingaBindParam) + 1);
    if (s) GINGA_OS->OS_Memset(s, 0, sizeof(GingaBindParam) + 1);
    return s;
}

// A bind parameter brings name and value; a connector parameter brings only its name, and the
// value stays null until GingaBindParam_SetValue. Another record type leaves the pair empty and
// returns false.
bool Fill(GingaBindParam* s, int i, GingaElementSyntax* r) {
    if (r->elementType == QE_GINGA_ELEMENT_BIND_PARAM) {
        s->pair[i].name = ((GingaBindParamSyntax*)r)->name;
        s->pair[i].value = ((GingaBindParamSyntax*)r)->value;
        return true;
    }
    if (r->elementType == QE_GINGA_ELEMENT_CONNECTOR_PARAM) {
        s->pair[i].name = ((GingaConnectorParamSyntax*)r)->name;
        return true;
    }
    return false;
}

// Returns the first pair with that name, or -1. With duplicate names the later pairs cannot be
// reached by name.
int Find(GingaBindParam* s, const char* name) {
    for (int i = 0; i < s->count && i < GINGA_BIND_PARAM_MAX; i++)
        if (s->pair[i].name && GINGA_OS->OS_StrCmp(s->pair[i].name, name) == 0) return i;
    return -1;
}

}  // namespace

GingaBindParam* GingaBindParam_CreateAsSingle(GingaLinker* linker, GingaElementSyntax* record) {
    if (!linker) {
        GINGA_TRACE(GINGA_CORE, "GingaBindParam_CreateAsSingle / parameter _linker is NULL / Error\n");
        return nullptr;
    }
    // The comma expression reports the error to the linker first and then yields the null that is
    // returned.
    if (!record || (record->elementType != QE_GINGA_ELEMENT_BIND_PARAM &&
                    record->elementType != QE_GINGA_ELEMENT_CONNECTOR_PARAM))
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    GingaBindParam* s = NewSet();
    if (!s) {
        GINGA_TRACE(GINGA_CORE, "GingaBindParam_CreateAsSingle / bindParam malloc fail / Error\n");
        return nullptr;
    }
    s->count = 1;
    Fill(s, 0, record);
    return s;
}

GingaBindParam* GingaBindParam_CreateAsList(GingaLinker* linker, Ginga_LinearList* list) {
    if (!linker) {
        GINGA_TRACE(GINGA_CORE, "GingaBindParam_CreateAsList / parameter _linker is NULL / Error\n");
        return nullptr;
    }
    if (!list) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    int n = list->getSize(list);
    // The set holds ten pairs: more parameters are refused, not written past its end.
    if (n > GINGA_BIND_PARAM_MAX) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_BROKEN_DATA), nullptr;
    GingaBindParam* s = NewSet();
    if (!s) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC), nullptr;
    // The count is the list size even if a null element ends the loop early; the pairs after it
    // stay empty and are skipped in searches. An empty list gives a valid set with count 0.
    s->count = n;
    for (int i = 0; i < n; i++) {
        GingaElementSyntax* r = GingaSlot_At(list, GINGA_SLOT_LIST, i);
        if (!r) break;
        Fill(s, i, r);
    }
    return s;
}

int GingaBindParam_SetValue(GingaLinker* linker, GingaBindParam* set, const char* name, const char* value) {
    if (!linker) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_SetValue / parameter _linker is NULL / Error\n"), 0;
    if (!set) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_SetValue / parameter _bindParam is NULL / Error\n"), 0;
    if (!name) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_SetValue / parameter name is NULL / Error\n"), 0;
    int i = Find(set, name);
    if (i < 0) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_VALUE_IS_NOT_FOUND), 0;
    // Only the pointer is stored, so the text has to stay alive as long as the set is read.
    set->pair[i].value = value;
    return 1;
}

// Null can mean a bad argument, an unknown name or a known name without a value; only the unknown
// name raises a linker error.
const char* GingaBindParam_GetValue(GingaLinker* linker, GingaBindParam* set, const char* name) {
    if (!linker) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_GetValue / parameter _linker is NULL / Error\n"), nullptr;
    if (!set) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_GetValue / parameter _bindParam is NULL / Error\n"), nullptr;
    if (!name) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_GetValue / parameter _name is NULL / Error\n"), nullptr;
    int i = Find(set, name);
    if (i < 0) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_VALUE_IS_NOT_FOUND), nullptr;
    return set->pair[i].value;
}

int GingaBindParam_ClearValue(GingaLinker* linker, GingaBindParam* set, const char* name) {
    if (!linker) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_ClearValue / parameter _linker is NULL / Error\n"), 0;
    if (!set) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_ClearValue / parameter _bindParam is NULL / Error\n"), 0;
    if (!name) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_ClearValue / parameter name is NULL / Error\n"), 0;
    int i = Find(set, name);
    if (i < 0) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_VALUE_IS_NOT_FOUND), 0;
    set->pair[i].value = nullptr;
    return 1;
}

int GingaBindParam_ClearAllValue(GingaLinker*, GingaBindParam* set) {
    if (!set) return GINGA_TRACE(GINGA_CORE, "GingaBindParam_ClearAllValue / parameter _bindParam is NULL / Error\n"), 0;
    // Runs over the full capacity, not just count, and keeps the names, so the same set can serve
    // the next bind.
    for (int i = 0; i < GINGA_BIND_PARAM_MAX; i++) set->pair[i].value = nullptr;
    return 1;
}

// Frees the table alone; the texts it points to belong to the syntax records.
void GingaBindParam_Terminate(GingaBindParam* set) { GINGA_OS->OS_Free(set); }

// A set of the bind's own parameters, for builders called without one.
GingaBindParam* GingaBindParam_OfBind(GingaLinker* linker, GingaBindSyntax* bind) {
    // Null here means that the bind has no parameters, not that something failed. A set returned
    // below belongs to the caller.
    if (!bind || bind->bindParamMode == GINGA_SLOT_EMPTY) return nullptr;
    if (bind->bindParamMode == GINGA_SLOT_ONE)
        return GingaBindParam_CreateAsSingle(linker, (GingaElementSyntax*)bind->bindParam);
    return GingaBindParam_CreateAsList(linker, (Ginga_LinearList*)bind->bindParam);
}

// Enters the bind's parameter values into the set; 0 when a parameter record is missing.
int GingaBindParam_EnterBind(GingaLinker* linker, GingaBindParam* set, GingaBindSyntax* bind, const char* who) {
    for (int i = 0, n = GingaSlot_Count(bind->bindParam, bind->bindParamMode); i < n; i++) {
        auto* p = (GingaBindParamSyntax*)GingaSlot_At(bind->bindParam, bind->bindParamMode, i);
        if (!p) {
            GINGA_TRACE(GINGA_CORE, "%s / param is NULL / Error\n", who);
            return 0;
        }
        // A name missing from the set raises a linker error but does not stop the loop, so the
        // remaining parameters are still entered.
        GingaBindParam_SetValue(linker, set, p->name, p->value);
    }
    return 1;
}
