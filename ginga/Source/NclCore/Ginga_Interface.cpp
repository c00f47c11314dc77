/*
 * Turns the port elements of a document into GingaPort records that point at a node. A component
 * naming a media element gives that element's node directly, while one naming a switch goes
 * through NodeOfSwitch, which builds the switch's media nodes and picks one by screen orientation.
 * The linker's id map must be set and the body's own media nodes built beforehand, as
 * GingaLinker_LinkData does.
 */
#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

GingaNode* NodeOfSwitch(GingaBase* player, GingaLinker* linker, GingaSwitchSyntax* sw) {
    int orientation = GingaBase_GetScreenOrientation(player);
    if (orientation == 0) {
        GINGA_TRACE(GINGA_CORE, "GingaInterface CreatePort / screenOrientation is QE_NOT_DEFINE Error\n");
        return nullptr;
    }
    if (sw->bindRuleMode == GINGA_SLOT_EMPTY || sw->mediaMode == GINGA_SLOT_EMPTY) return nullptr;
    // Comes before the rules are read, because the choice below returns the runtimeObject of a
    // media element of the document.
    GingaLinker_BuildNodes(linker, sw->media, sw->mediaMode);
    const char* wanted = orientation == 1 ? "portrait" : orientation == 2 ? "landscape" : nullptr;
    if (!wanted) return nullptr;
    for (int i = 0, n = GingaSlot_Count(sw->bindRule, sw->bindRuleMode); i < n; i++) {
        auto* br = (GingaBindRuleSyntax*)GingaSlot_At(sw->bindRule, sw->bindRuleMode, i);
        GingaElementSyntax* rule = br ? GingaLinker_Resolve(linker, br->rule) : nullptr;
        if (!rule || rule->elementType != QE_GINGA_ELEMENT_RULE) continue;
        const char* value = ((GingaRuleSyntax*)rule)->value;
        if (!value || GINGA_OS->OS_StrCmp(value, wanted) != 0) continue;
        GingaElementSyntax* c = GingaLinker_Resolve(linker, br->constituent);
        // The first rule whose value matches decides: if its constituent is missing or is no media
        // element, the result is null and later rules are not tried.
        return c && c->elementType == QE_GINGA_ELEMENT_MEDIA ? (GingaNode*)c->runtimeObject : nullptr;
    }
    return nullptr;
}

}  // namespace

// Null means a null linker, a bad argument or no memory, and makes GingaLinker_LinkData stop. A
// component that cannot be resolved still gives a port, with a null node.
GingaPort* GingaInterface_CreatePort(GingaBase* player, GingaLinker* linker, GingaPortSyntax* port) {
    if (!linker) return nullptr;
    if (!port || !port->component) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    GingaPort* p = (GingaPort*)GINGA_OS->OS_Malloc(sizeof(GingaPort) + 1);
    if (!p) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC), nullptr;
    GINGA_OS->OS_Memset(p, 0, sizeof(GingaPort) + 1);
    GingaElementSyntax* c = GingaLinker_Resolve(linker, port->component);
    if (!c) {
        GINGA_TRACE(GINGA_CORE, "GingaInterface CreatePort / _port->component( %s ) do not find in gingaLinker->idMap\n",
                    port->component);
        return p;
    }
    if (c->elementType == QE_GINGA_ELEMENT_MEDIA) p->node = (GingaNode*)c->runtimeObject;
    else if (c->elementType == QE_GINGA_ELEMENT_SWITCH) p->node = NodeOfSwitch(player, linker, (GingaSwitchSyntax*)c);
    return p;
}

// Takes void* so that it can serve as the remover of portList. The node is left alone, since
// nodeList owns it.
void GingaInterface_TerminatePort(void* port) { GINGA_OS->OS_Free(port); }
