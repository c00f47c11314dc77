/*
 * Turns parsed action records into a tree of runtime actions, attaches bind targets to its leaves,
 * and runs the tree against nodes. A record that allows more than one bind becomes a group whose
 * list gets one simple action per bind. Creation binds the first matching leaf, and
 * GingaAction_AddAction attaches further binds to the finished tree. The bound flag links these
 * phases: binding sets it on a leaf and passes it up to the parents, and running skips branches
 * without it. Teardown follows the ownership of the lists, whose item callbacks release nested
 * actions.
 */
#include <limits.h>

#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

GingaBindParam* GingaBindParam_OfBind(GingaLinker* linker, GingaBindSyntax* bind);
int GingaBindParam_EnterBind(GingaLinker* linker, GingaBindParam* set, GingaBindSyntax* bind, const char* who);

namespace {

// Returns a pointer into the same string, so nothing is allocated or freed: "$x" yields "x", while
// "x" and null come back unchanged.
const char* Unprefixed(const char* v) { return v && v[0] == '$' ? v + 1 : v; }

// Binds a simple action to the bind's component; 0 when the component is missing or not found.
int Target(GingaLinker* linker, GingaSimpleAction* a, GingaBindSyntax* bind, GingaBindParam* set) {
    GingaElementSyntax* c = bind->component ? GingaLinker_Resolve(linker, bind->component) : nullptr;
    if (!c) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST), 0;
    // The action is touched only after the component has been resolved, so a failed call leaves
    // its flag and target as they were.
    a->base.bound = 1;
    a->target = (GingaNode*)c->runtimeObject;
    // Without a parameter set, or without a value in the record, resolvedValue stays as it was,
    // which is null for a new action.
    if (set && a->value) a->resolvedValue = GingaBindParam_GetValue(linker, set, Unprefixed(a->value));
    return 1;
}

// Zeroing leaves the new action unbound, with no target and no resolved value. The value pointer
// is borrowed from the caller, so that string must outlive the action. A failed allocation returns
// null and leaves the error report to the caller.
GingaSimpleAction* NewSimple(GingaActionBase* parent, int code, const char* value) {
    auto* a = (GingaSimpleAction*)GINGA_OS->OS_Malloc(sizeof(GingaSimpleAction) + 1);
    if (!a) return nullptr;
    GINGA_OS->OS_Memset(a, 0, sizeof(GingaSimpleAction) + 1);
    a->base.parent = parent;
    a->base.kind = GINGA_ACTION_SIMPLE;
    a->actionCode = code;
    a->value = value;
    return a;
}

// Gives the child list of the two container kinds and null for a plain simple action, which has no
// children.
Ginga_LinearList* ListOf(GingaAction* a) {
    if (a->kind == GINGA_ACTION_COMPOUND) return ((GingaCompoundAction*)a)->actionList;
    if (a->kind == GINGA_ACTION_SIMPLE_GROUP) return ((GingaSimpleGroupAction*)a)->actionList;
    return nullptr;
}

}  // namespace

GingaAction* GingaAction_CreateAction(GingaLinker* linker, GingaElementSyntax* record, GingaBindSyntax* bind,
                                      GingaBindParam* set) {
    if (!linker) return nullptr;
    if (!bind || !record) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    GingaBindParam* own = nullptr;
    if (set) {
        if (!GingaBindParam_EnterBind(linker, set, bind, "GingaAction_CreateAction")) return nullptr;
    } else {
        // With no set from the caller, a temporary one is built for this bind alone and released
        // below, whether or not creation succeeded.
        own = GingaBindParam_OfBind(linker, bind);
    }
    GingaAction* a = nullptr;
    if (record->elementType == QE_GINGA_ELEMENT_SIMPLE_ACTION)
        a = GingaAction_CreateSimpleAction(linker, (GingaSimpleActionSyntax*)record, bind, set ? set : own, nullptr);
    else if (record->elementType == QE_GINGA_ELEMENT_COMPOUND_ACTION)
        a = GingaAction_CreateCompoundAction(linker, (GingaCompoundActionSyntax*)record, bind, set ? set : own, nullptr);
    else
        GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_BROKEN_DATA);
    GingaBindParam_Terminate(own);
    return a;
}

GingaAction* GingaAction_CreateSimpleAction(GingaLinker* linker, GingaSimpleActionSyntax* record, GingaBindSyntax* bind,
                                            GingaBindParam* set, GingaAction* parent) {
    if (!linker) return nullptr;
    if (!bind || !record) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    if (record->elementType != QE_GINGA_ELEMENT_SIMPLE_ACTION)
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_TYPE_MISS), nullptr;
    GingaSimpleAction* a = NewSimple(parent, record->role, record->value);
    if (!a) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC), nullptr;
    // A bind whose role maps to another action code is no failure: the action stays unbound and a
    // later GingaAction_AddAction can fill it. Creation fails only when the role matches but the
    // component cannot be resolved.
    if (bind->role && GingaProto_ActionRole(bind->role) == a->actionCode && !Target(linker, a, bind, set)) {
        GINGA_OS->OS_Free(a);
        return nullptr;
    }
    // A maximum of 1 or less needs no group, so the simple action itself is returned. With a
    // maximum of 3, the code below wraps it in a group as the first item.
    if (record->max <= 1) return &a->base;
    auto* g = (GingaSimpleGroupAction*)GINGA_OS->OS_Malloc(sizeof(GingaSimpleGroupAction) + 1);
    if (g) GINGA_OS->OS_Memset(g, 0, sizeof(GingaSimpleGroupAction) + 1);
    if (g) g->actionList = Ginga_LinearList_CreateList(GingaAction_TerminateSimpleAction);
    // Whichever step failed, the simple action is not in a list yet, so it has to be freed
    // separately from the group.
    if (!g || !g->actionList || !g->actionList->add(g->actionList, a)) {
        if (g && g->actionList) g->actionList->terminate(g->actionList);
        GINGA_OS->OS_Free(g);
        GINGA_OS->OS_Free(a);
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC), nullptr;
    }
    g->base.parent = parent;
    // Running tests the flag at each level, so the group has to take over a binding its first item
    // already received.
    g->base.bound = a->base.bound;
    g->base.kind = GINGA_ACTION_SIMPLE_GROUP;
    g->qualifier = record->qualifier;
    g->max = record->max;
    g->actionCode = a->actionCode;
    g->value = a->value;
    // The item was created under the outer parent. Moving it below the group makes a walk up the
    // parents pass through the group, and later items copy this parent.
    a->base.parent = &g->base;
    return &g->base;
}

GingaAction* GingaAction_CreateCompoundAction(GingaLinker* linker, GingaCompoundActionSyntax* record,
                                              GingaBindSyntax* bind, GingaBindParam* set, GingaAction* parent) {
    if (!linker) return nullptr;
    if (!bind || !record) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    if (record->elementType != QE_GINGA_ELEMENT_COMPOUND_ACTION)
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_TYPE_MISS), nullptr;
    auto* c = (GingaCompoundAction*)GINGA_OS->OS_Malloc(sizeof(GingaCompoundAction) + 1);
    if (!c) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC), nullptr;
    GINGA_OS->OS_Memset(c, 0, sizeof(GingaCompoundAction) + 1);
    c->base.parent = parent;
    c->base.kind = GINGA_ACTION_COMPOUND;
    c->actionList = Ginga_LinearList_CreateList(GingaAction_TerminateAction);
    if (!c->actionList) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_CreateCompoundAction / compoundAction->actionList is NULL / Error\n");
        GINGA_OS->OS_Free(c);
        return nullptr;
    }
    // Both child slots share one loop, with nested compounds handled before simple actions. The
    // flag selects the matching constructor and the error reporting.
    struct Slot {
        void* slot;
        int32_t mode;
        bool compound;
    } slots[] = {{record->compoundAction, record->compoundActionMode, true},
                 {record->simpleAction, record->simpleActionMode, false}};
    for (const Slot& s : slots) {
        // A slot in single mode has to hold a child. The compound built so far is released
        // together with the children already added to it.
        if (s.mode == GINGA_SLOT_ONE && !s.slot) {
            GINGA_TRACE(GINGA_CORE, "GingaAction_CreateCompoundAction / subActionSyntax is NULL / Error\n");
            if (s.compound) GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_UNKNOWN);
            GingaAction_TerminateAction(&c->base);
            return nullptr;
        }
        for (int i = 0, n = GingaSlot_Count(s.slot, s.mode); i < n; i++) {
            GingaElementSyntax* r = GingaSlot_At(s.slot, s.mode, i);
            GingaAction* sub = nullptr;
            if (!r) {
                GINGA_TRACE(GINGA_CORE, "GingaAction_CreateCompoundAction / subActionSyntax is NULL / Error\n");
            } else {
                sub = s.compound ? GingaAction_CreateCompoundAction(linker, (GingaCompoundActionSyntax*)r, bind, set, &c->base)
                                 : GingaAction_CreateSimpleAction(linker, (GingaSimpleActionSyntax*)r, bind, set, &c->base);
            }
            // One failed child fails the whole compound. A child that could not be added is not
            // yet owned by the list, so it is released on its own before the parent.
            if (!sub || !c->actionList->add(c->actionList, sub)) {
                if (sub) GingaAction_TerminateAction(sub);
                GingaAction_TerminateAction(&c->base);
                return nullptr;
            }
            // One bound child is enough to mark the compound, which lets GingaAction_DoAction
            // enter it; children that are still unbound are skipped there.
            c->base.bound |= sub->bound;
        }
    }
    return &c->base;
}

// Searches depth first and returns the first match, so if two leaves share a code, only the
// earlier one is found. A group answers for its own code and is returned as a whole, never one of
// its items. Code 0 counts as an argument error.
GingaAction* GingaAction_FindSubAction(GingaLinker* linker, GingaAction* action, int actionCode) {
    if (!action || actionCode == 0) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    if (action->kind == GINGA_ACTION_SIMPLE) return ((GingaSimpleAction*)action)->actionCode == actionCode ? action : nullptr;
    if (action->kind == GINGA_ACTION_SIMPLE_GROUP)
        return ((GingaSimpleGroupAction*)action)->actionCode == actionCode ? action : nullptr;
    Ginga_LinearList* l = ListOf(action);
    for (int i = 0, n = l ? l->getSize(l) : 0; i < n; i++) {
        GingaAction* found = GingaAction_FindSubAction(linker, GingaSlot_At(l, GINGA_SLOT_LIST, i) ? (GingaAction*)GingaSlot_At(l, GINGA_SLOT_LIST, i) : nullptr, actionCode);
        if (found) return found;
    }
    return nullptr;
}

void GingaAction_SetBindingParent(GingaAction* action) {
    if (!action) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_SetBindingParent / argument _action is NULL / Error\n");
        return;
    }
    // The walk marks the given action as well as its ancestors, up to the root, because running
    // from the root stops at the first unbound level.
    for (GingaAction* a = action; a; a = a->parent) a->bound = 1;
}

// Attaches one more bind to an existing tree. The role selects the leaf: a plain simple action
// takes the new target directly, while a group fills its first item or gains another. Returns 1 on
// success and 0 otherwise.
int GingaAction_AddAction(GingaLinker* linker, GingaAction* action, GingaBindSyntax* bind, GingaBindParam* set) {
    if (!linker) return 0;
    if (!action || !bind) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), 0;
    // A bind without a role becomes code 0, which the search rejects, so it ends in the not found
    // error below.
    GingaAction* found = GingaAction_FindSubAction(linker, action, bind->role ? GingaProto_ActionRole(bind->role) : 0);
    if (!found) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ACTION_IS_NOT_FOUND), 0;
    // The set is moved to this bind only once a matching action is known, and before Target reads
    // values from it.
    if (set && !GingaBindParam_EnterBind(linker, set, bind, "GingaAction_AddAction")) return 0;
    if (found->kind == GINGA_ACTION_SIMPLE) {
        auto* a = (GingaSimpleAction*)found;
        if (!Target(linker, a, bind, set)) return 0;
        // Target has marked the leaf itself, so only the levels above it still need the flag.
        if (a->base.parent) GingaAction_SetBindingParent(a->base.parent);
        return 1;
    }
    if (found->kind != GINGA_ACTION_SIMPLE_GROUP) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_UNKNOWN), 0;
    auto* g = (GingaSimpleGroupAction*)found;
    if (!g->actionList) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_AddAction / scAction->base.actionList is NULL / Error\n");
        return 0;
    }
    // With max 3, a list of one or two items passes and a list of three is refused. The check runs
    // before the first item is inspected.
    if (g->actionList->getSize(g->actionList) >= g->max)
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_TOO_MANY_BINDS), 0;
    auto* item = (GingaSimpleAction*)g->actionList->getFirst(g->actionList);
    if (!item) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_AddAction / simpleActionSibiling is NULL / Error\n");
        return 0;
    }
    // Creation may leave the first item unbound, and that one is filled before the group grows.
    // Once it is bound, each further bind gets a new item with the same parent, code and value.
    if (item->base.bound) {
        GingaSimpleAction* more = NewSimple(item->base.parent, item->actionCode, item->value);
        if (!more || !g->actionList->add(g->actionList, more)) {
            GINGA_OS->OS_Free(more);
            return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC), 0;
        }
        item = more;
    }
    if (!Target(linker, item, bind, set)) return 0;
    GingaAction_SetBindingParent(&g->base);
    return 1;
}

// Maps the action code to one node operation. A missing target returns 0; otherwise the result is
// 1, even for codes without an operation, and says nothing about how the node reacted.
int GingaAction_DoSimpleAction(GingaSimpleAction* a) {
    if (!a || !a->target) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_DoSimpleAction / argument _action is NULL / Error\n");
        return 0;
    }
    switch (a->actionCode) {
        case 2: GingaNode_StartNode(a->target, 0, 0); break;
        case 3: GingaNode_StopNode(a->target); break;
        case 4: GingaNode_PuaseNode(a->target); break;
        case 5: GingaNode_ResumeNode(a->target); break;
        case 6: GingaNode_AbortNode(a->target); break;
        default: break;  // "set" and anything else do nothing
    }
    return 1;
}

int GingaAction_DoCompoundAction(GingaAction* action) {
    Ginga_LinearList* l = action ? ListOf(action) : nullptr;
    if (!l) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_DoCompoundAction / argument _action is NULL / Error\n");
        return 0;
    }
    // Results of the children are ignored, so an unbound or failing child does not stop its
    // siblings. The count is read once, before the first child runs.
    for (int i = 0, n = l->getSize(l); i < n; i++) GingaAction_DoAction((GingaAction*)GingaSlot_At(l, GINGA_SLOT_LIST, i));
    return 1;
}

// Gate for running at each level: an unbound action is refused here, before its kind is looked at,
// so untargeted leaves of a partly bound tree do nothing.
int GingaAction_DoAction(GingaAction* action) {
    if (!action || !action->bound) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_DoAction / argument _action is NULL / Error\n");
        return 0;
    }
    if (action->kind == GINGA_ACTION_SIMPLE) return GingaAction_DoSimpleAction((GingaSimpleAction*)action);
    return GingaAction_DoCompoundAction(action);
}

// Requires a non-null action. The list goes first because its pointer lives in the block freed
// afterwards.
void GingaAction_TerminateCompoundAction(void* action) {
    auto* c = (GingaCompoundAction*)action;
    if (c->actionList) c->actionList->terminate(c->actionList);
    GINGA_OS->OS_Free(c);
}

// Frees just the action block; the node it targets and the value string it borrowed are left
// alone.
void GingaAction_TerminateSimpleAction_TypeSimple(void* action) { GINGA_OS->OS_Free(action); }

void GingaAction_TerminateSimpleAction_TypeSimpleCompound(void* action) {
    auto* g = (GingaSimpleGroupAction*)action;
    if (g->actionList) g->actionList->terminate(g->actionList);
    GINGA_OS->OS_Free(g);
}

// Takes an untyped pointer because it also serves as the item callback of compound lists, which is
// how releasing the root reaches nested actions. Kinds other than the two containers are freed as
// a plain block.
void GingaAction_TerminateAction(void* action) {
    auto* a = (GingaAction*)action;
    if (!a) {
        GINGA_TRACE(GINGA_CORE, "GingaAction_TerminateAction / argument _actionBase is NULL / Error\n");
        return;
    }
    switch (a->kind) {
        case GINGA_ACTION_COMPOUND: GingaAction_TerminateCompoundAction(a); break;
        case GINGA_ACTION_SIMPLE_GROUP: GingaAction_TerminateSimpleAction_TypeSimpleCompound(a); break;
        default: GingaAction_TerminateSimpleAction_TypeSimple(a); break;
    }
}

void GingaAction_Destroy(void) {}

// Item callback for group lists. It ignores null and compound actions without a trace message, and
// passes the two simple kinds on to the general release.
void GingaAction_TerminateSimpleAction(void* action) {
    auto* a = (GingaAction*)action;
    if (a && (a->kind == GINGA_ACTION_SIMPLE || a->kind == GINGA_ACTION_SIMPLE_GROUP)) GingaAction_TerminateAction(a);
}
