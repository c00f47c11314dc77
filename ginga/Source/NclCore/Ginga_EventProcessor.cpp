/*
 * Builds the runtime form of a link, a condition with the node it watches and an action, and runs
 * it when an event arrives. Creation resolves the connector, makes one parameter set from its
 * declared parameters and walks the binds, whose roles decide whether they supply the condition or
 * part of the action. Processing tests the condition and performs the action only if it holds. The
 * processor owns its condition and action, while the node is only referenced.
 */
#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Null when the connector declares no parameters or the set cannot be made; the condition builder
// then makes a set from the bind itself.
GingaBindParam* ParamsOf(GingaLinker* linker, GingaCausalConnectorSyntax* c) {
    if (c->connectorParamMode == GINGA_SLOT_ONE)
        return GingaBindParam_CreateAsSingle(linker, (GingaElementSyntax*)c->connectorParam);
    if (c->connectorParamMode == GINGA_SLOT_LIST)
        return GingaBindParam_CreateAsList(linker, (Ginga_LinearList*)c->connectorParam);
    return nullptr;
}

// Common exit for errors after the allocation. It accepts a half-built processor because unfilled
// members are still null.
GingaEventProcessor* Fail(GingaEventProcessor* p, GingaBindParam* set) {
    GingaEventProcessor_Destroy(p);
    GingaBindParam_Terminate(set);
    return nullptr;
}

// A null on either side counts as different, even if both are null; how case is treated is up to
// OS_StrCmp.
bool EqualIgnoringCase(const char* a, const char* b) { return a && b && GINGA_OS->OS_StrCmp(a, b) == 0; }

}  // namespace

// Gives the connector's simple condition if its role matches. A missing condition and a different
// role are both reported as a connector syntax error.
GingaSimpleConditionSyntax* GingaEventProcessor_FindSimpleCondition(GingaLinker* linker,
                                                                    GingaCausalConnectorSyntax* connector, int role) {
    if (!linker || !connector) return nullptr;
    if (connector->simpleCondition && connector->simpleCondition->role == role) return connector->simpleCondition;
    GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_SYNTAX);
    return nullptr;
}

GingaEventProcessor* GingaEventProcessor_Create(GingaLinker* linker, GingaLinkSyntax* link) {
    if (!link || !linker) return nullptr;
    if (!link->xconnector) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_BROKEN_DATA), nullptr;
    GingaElementSyntax* cr = GingaLinker_Resolve(linker, link->xconnector);
    if (!cr) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_MISS), nullptr;
    // "alias#id" names a connector of an imported base: look the id up in that document.
    if (cr->elementType == QE_GINGA_ELEMENT_IMPORT_BASE) {
        const char* hash = GINGA_OS->OS_Strchr(link->xconnector, '#');
        GingaElementSyntax* inner = nullptr;
        // For "base#c1" the search is for "c1" in the id map of the import record. Without a "#"
        // nothing is found and the connector is reported missing.
        if (hash) GingaNode_GetElementwithParsingAlias(cr->idMap, hash + 1, GINGA_OS->OS_StrLen(hash + 1), &inner);
        cr = inner;
        if (!cr) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_MISS), nullptr;
    }
    // Checked after the import step, since the id found there may name another kind of element.
    if (cr->elementType != QE_GINGA_ELEMENT_CAUSAL_CONNECTOR)
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_BROKEN_DATA), nullptr;
    auto* connector = (GingaCausalConnectorSyntax*)cr;
    GingaElementSyntax* actionRecord = connector->simpleAction ? (GingaElementSyntax*)connector->simpleAction
                                                               : (GingaElementSyntax*)connector->compoundAction;
    // Exactly one action is required: a connector with neither, or with both a simple and a
    // compound one, is refused.
    if (!actionRecord || (connector->simpleAction && connector->compoundAction))
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_SYNTAX), nullptr;
    // May be null. The condition cannot be built then, which is fatal only for a link with a
    // single bind.
    GingaElementSyntax* conditionRecord = (GingaElementSyntax*)connector->simpleCondition;
    auto* p = (GingaEventProcessor*)GINGA_OS->OS_Malloc(sizeof(GingaEventProcessor) + 1);
    if (!p) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC), nullptr;
    GINGA_OS->OS_Memset(p, 0, sizeof(GingaEventProcessor) + 1);
    GingaBindParam* set = ParamsOf(linker, connector);
    int binds = GingaSlot_Count(link->bind, link->bindMode);
    if (binds == 0) {
        GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_EMPTY_LINK);
        return Fail(p, set);
    }
    const char* conditionComponent = nullptr;
    int conditionRole = 0;
    for (int i = 0; i < binds; i++) {
        auto* bind = (GingaBindSyntax*)GingaSlot_At(link->bind, link->bindMode, i);
        if (!bind) {
            GINGA_TRACE(GINGA_CORE, "GingaEventProcessor_Create / bind is NULL / Error\n");
            return Fail(p, set);
        }
        // A bind without a role gets 0 for both and ends in the unknown role branch.
        int condRole = bind->role ? GingaProto_ConditionalRole(bind->role) : 0;
        int actRole = bind->role ? GingaProto_ActionRole(bind->role) : 0;
        if (condRole) {
            if (!bind->component) {
                GINGA_TRACE(GINGA_CORE, "GingaEventProcessor_Create / bind->component is NULL / Error\n");
                return Fail(p, set);
            }
            GingaElementSyntax* c = GingaLinker_Resolve(linker, bind->component);
            if (!c) {
                GINGA_LINKER_ERR(linker, binds == 1 ? QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST : QE_GINGA_LINKER_ERR_UNKOWN_ROLE_TYPE);
                return Fail(p, set);
            }
            // The watched node must already have its runtime object, so nodes have to be built
            // before the links that refer to them.
            if (!c->runtimeObject) {
                GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST);
                return Fail(p, set);
            }
            p->node = (GingaNode*)c->runtimeObject;
            conditionComponent = bind->component;
            // Remembered for the self-action check below, which therefore knows only condition
            // binds that come earlier in the link.
            conditionRole = condRole;
            // A later condition bind replaces an earlier one, whose condition is released first.
            // If the new one cannot be built in a link with several binds, the processor stays
            // without a condition and does not fire.
            GingaCondition_TerminateCondition(p->condition);
            p->condition = GingaCondition_CreateCondition(linker, conditionRecord, bind, set);
            if (!p->condition && binds == 1) return Fail(p, set);
        } else if (!actRole) {
            GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_UNKOWN_ROLE_TYPE);
            return Fail(p, set);
        } else if (binds > 1 && bind->component && conditionComponent &&
                   EqualIgnoringCase(bind->component, conditionComponent) && conditionRole >= 2 &&
                   conditionRole <= 6 && conditionRole == actRole) {
            // onBegin A starting A (and the like) would act on A's own transition: skipped.
        } else if (!p->action) {
            // The first action bind creates the action and later ones are added to it. After a
            // failure in a link with several binds the pointer stays null, so the next action bind
            // tries again.
            p->action = GingaAction_CreateAction(linker, actionRecord, bind, set);
            if (!p->action) {
                if (binds == 1) return Fail(p, set);
                GINGA_TRACE(GINGA_CORE, "GingaEventProcessor_Create / eventProcessor->action is NULL / Error, but ignore it\n");
            }
        } else {
            GingaAction_AddAction(linker, p->action, bind, set);
        }
        // Values belong to one bind: if the first sets a parameter and the second omits it, the
        // second must find it unset. The names stay for reuse.
        if (set) GingaBindParam_ClearAllValue(linker, set);
    }
    GingaBindParam_Terminate(set);
    return p;
}

void GingaEventProcessor_Destroy(void* processor) {
    auto* p = (GingaEventProcessor*)processor;
    if (!p) return;
    GingaCondition_TerminateCondition(p->condition);
    if (p->action) GingaAction_TerminateAction(p->action);
    GINGA_OS->OS_Free(p);
}

int GingaEventProcessor_Process(GingaEventProcessor* p, int event, int reserved, int key) {
    if (!p) {
        GINGA_TRACE(GINGA_CORE, "GingaEventProcessor_Process / parameter _processor is NULL / Error\n");
        return 0;
    }
    // A 0 from here means that the condition did not hold; otherwise the result is that of the
    // action.
    if (!GingaCondition_TestCondition(p->condition, event, reserved, key)) return 0;
    GINGA_TRACE(GINGA_CORE, "Link condition holds [Node : %s] [Event : %d] [Key : %d]\n",
                p->node && p->node->id ? p->node->id : "", event, key);
    return GingaAction_DoAction(p->action);
}

int GingaEventProcessor_Process_ToCheckInAdvance(GingaEventProcessor* p, int event, int reserved, int key) {
    if (!p) {
        GINGA_TRACE(GINGA_CORE, "GingaEventProcessor_Process_CheckInAdvance / parameter _processor is NULL / Error\n");
        return 0;
    }
    // The same test as in GingaEventProcessor_Process but without performing the action, so a
    // caller can ask whether the link would fire.
    return GingaCondition_TestCondition(p->condition, event, reserved, key);
}
