/*
 * Keeps lists of the running and paused nodes and turns keys, pointer events and Lua requests into
 * node events and redraws. GingaUI_InitUI has to come before GingaUI_StartUI: it sets
 * GingaUI_NodeStateUpdate as each node's reporter, with the ui as context, and that callback moves
 * nodes between the two lists. The input handlers then work from the active list alone. They walk
 * a snapshot of it, because an event can run links that start or stop nodes and so change the list
 * during the walk.
 */
#include "NclCore/Ginga_UserInterface.h"

#include <vector>

#include "NclCore/Ginga_LuaInterface.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Repeats until find no longer sees the node, so a duplicate entry cannot outlive a state change.
void Remove(Ginga_LinearList* list, GingaNode* node) {
    while (list->find(list, node)) list->remove(list, node);
}

// Adds a node only when it is absent, so a repeated report of the same state leaves one entry.
void Append(Ginga_LinearList* list, GingaNode* node) {
    if (!list->find(list, node)) list->add(list, node);
}

// Calls the first callback slot once nothing is left to present; a player without callbacks is
// passed over.
void AllStopped(GingaBase* player) {
    if (player && player->callbacks && player->callbacks->slot[0]) player->callbacks->slot[0](0);
}

// Asks for both list membership and the machine's own state, because the machine sets its current
// state only after GingaNode_StateChanged has returned.
bool IsOccurring(GingaUI* ui, GingaNode* node) {
    return node && ui->activeNodeList->find(ui->activeNodeList, node) &&
           GingaNode_GetState(node) == GINGA_STATE_OCCURRING;
}

// The navigation node with the lowest focus index among the occurring ones.
GingaNaviNode* PickFocus(GingaBase* player, GingaUI* ui) {
    if (!player || !player->linker || !player->linker->naviNode) return nullptr;
    Ginga_LinearListMapHeader* h = player->linker->naviNode->header;
    GingaNaviNode* best = nullptr;
    int bestIndex = 0, candidates = 0;
    for (Ginga_LinearListMapEntry* e = h->head.next; e && e != &h->tail && candidates < GINGA_FOCUS_CANDIDATES;
         e = e->next) {
        GingaNaviNode* n = (GingaNaviNode*)e->value;
        if (!n || !n->focusIndex || !IsOccurring(ui, n->node)) continue;
        // Only occurring nodes count towards the limit, so entries for sleeping nodes do not use
        // it up.
        candidates++;
        int index = GINGA_OS->OS_Atoi(n->focusIndex);
        // A best index of 0 gives way to the next candidate whatever its index: with 0, 5, 3 the
        // choice goes from 0 to 5 and then to 3. Equal non-zero indexes keep the earlier entry.
        if (!best || bestIndex == 0 || index < bestIndex) {
            best = n;
            bestIndex = index;
        }
    }
    return best;
}

// Judges by the source now set on the region, so a node without a region or source counts as not
// Lua. The node itself must not be null.
bool ShowsLua(const GingaNode* node) {
    return node->region && node->region->media && node->region->media->type == QE_MEDIA_LUA;
}

// Runs after a selection's links have acted. If they stopped the last active node there is nothing
// to draw, and only the callback is made.
void AfterSelection(GingaBase* player, GingaUI* ui) {
    if (ui->activeNodeList->isEmpty(ui->activeNodeList)) {
        AllStopped(player);
        return;
    }
    GingaFormatter_FinalizeDrawing_ForOnlyStop(ui->formatter);
    GingaFormatter_Redraw(player, ui->formatter, ui);
}

}  // namespace

GingaUI* GingaUI_CreateUI(void) {
    GingaUI* ui = (GingaUI*)GINGA_OS->OS_Malloc(sizeof(GingaUI) + 1);
    if (!ui) {
        GINGA_TRACE(GINGA_CORE, "GingaUI_CreateUI / ui malloc fail / Error\n");
        return nullptr;
    }
    // Zeroed so that GingaUI_Terminate can tell which lists exist when one of the creations below
    // fails.
    GINGA_OS->OS_Memset(ui, 0, sizeof(GingaUI) + 1);
    // Neither list gets a remover: the linker's nodeList owns the nodes, and these lists only
    // point at them.
    ui->activeNodeList = Ginga_LinearList_CreateList(nullptr);
    ui->pausedNodeList = Ginga_LinearList_CreateList(nullptr);
    if (!ui->activeNodeList || !ui->pausedNodeList) {
        GingaUI_Terminate(ui);
        return nullptr;
    }
    return ui;
}

// The node list, navigation and formatter are borrowed; GingaUI_Terminate leaves them alone.
void GingaUI_InitUI(GingaUI* ui, Ginga_LinearList* nodeList, GingaNavi* navi, GingaFormatter* formatter) {
    if (!ui || !ui->activeNodeList || !ui->pausedNodeList) {
        GINGA_TRACE(GINGA_CORE, "GingaUI InitUI / parameter _ui is null\n");
        return;
    }
    if (!nodeList) {
        GINGA_TRACE(GINGA_CORE, "GingaUI InitUI / parameter _nodeList is null\n");
        return;
    }
    ui->nodeList = nodeList;
    ui->navi = navi;
    ui->formatter = formatter;
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(nodeList)) {
        if (!node) break;
        GignaNode_SetReporter(node, GingaUI_NodeStateUpdate, ui);
        // A node that started or paused before its reporter was set has made no report here, so
        // its present state is entered by hand.
        int state = GingaNode_GetState(node);
        if (state == GINGA_STATE_OCCURRING) Append(ui->activeNodeList, node);
        else if (state == GINGA_STATE_PAUSED) Append(ui->pausedNodeList, node);
    }
}

void GingaUI_StartUI(GingaUI* ui, Ginga_LinearList* portList) {
    if (!ui) {
        GINGA_TRACE(GINGA_CORE, "GingaUI StartUI / parameter _ui is null\n");
        return;
    }
    if (!portList) {
        GINGA_TRACE(GINGA_CORE, "GingaUI StartUI / parameter _entryNodeList is null\n");
        return;
    }
    for (GingaPort* port : Ginga_LinearList_Snapshot<GingaPort>(portList)) {
        if (!port) break;
        // The last argument asks for a silent start: a silent transition changes state without
        // sending its event.
        if (port->node) GingaNode_StartNode(port->node, 0, 1);
    }
}

// Keeps a node in one list at most: occurring in the active one, paused in the paused one,
// sleeping in neither. Another state value changes nothing.
void GingaUI_NodeStateUpdate(GingaNode* node, void* context, int newState) {
    GingaUI* ui = (GingaUI*)context;
    if (!node || !ui || !ui->activeNodeList || !ui->pausedNodeList) return;
    if (newState == GINGA_STATE_OCCURRING) {
        Remove(ui->pausedNodeList, node);
        Append(ui->activeNodeList, node);
    } else if (newState == GINGA_STATE_PAUSED) {
        Append(ui->pausedNodeList, node);
        Remove(ui->activeNodeList, node);
    } else if (newState == GINGA_STATE_SLEEPING) {
        Remove(ui->pausedNodeList, node);
        Remove(ui->activeNodeList, node);
    }
}

void GingaUI_KeyInput(GingaBase* player, GingaUI* ui, int kind, int key) {
    if (!ui || !ui->activeNodeList) return;
    GingaFormatter_PrepareDrawing(ui->formatter);
    uint8_t redraw = 1;
    int navigated = 0;
    if (kind == GINGA_KEY_RELEASE) {
        GingaNavi* navi = ui->navi;
        // Links may have stopped the focused node since the last key. Focus is then chosen afresh
        // before the key is handled, and a selection left from before is undone first, so the key
        // does not act on a node that is no longer occurring.
        if (navi && (!navi->focused || !IsOccurring(ui, navi->focused->node))) {
            navi->focused = nullptr;
            if (navi->selected) {
                uint8_t ignored = 1;
                GingaNaviNode_Deselect(navi->selected, &ignored);
                navi->selected = nullptr;
            }
            navi->focused = PickFocus(player, ui);
        }
        navigated = GingaNavi_KeyProcess(navi, key, &redraw);
        // Handling the key can itself stop the last active node, which ends the work here.
        if (ui->activeNodeList->isEmpty(ui->activeNodeList)) {
            AllStopped(player);
            return;
        }
    }
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(ui->activeNodeList)) {
        if (!node || !node->region || !node->region->media) return;
        if (ShowsLua(node)) {
            // A Lua node gets presses as well as releases, but only while focused or selected.
            // Other nodes react to releases alone.
            if (node->focusState == 1 || node->focusState == 2) ThrowLuaKeyEvent(kind, key);
            continue;
        }
        if (kind != GINGA_KEY_RELEASE) continue;
        // The first node whose links take the key ends the walk, so one key triggers the selection
        // of one node at most.
        if (GingaNode_SendEvent(node, GINGA_EVENT_ON_SELECTION, 0, key) == 1) {
            AfterSelection(player, ui);
            return;
        }
    }
    // Reached when no node took the key; only a move of the focus is left to show.
    if (navigated == 1 && kind == GINGA_KEY_RELEASE && redraw == 1) GingaFormatter_Redraw(player, ui->formatter, ui);
}

void GingaUI_MouseInput(GingaBase* player, GingaUI* ui, int kind, int x, int y) {
    if (!ui || !ui->activeNodeList) return;
    GingaNode* hit = nullptr;
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(ui->activeNodeList)) {
        if (!node || !node->region) return;
        const GingaRegion* r = node->region;
        // The edges do not count: with x 10 and width 100, pointer positions 11 to 109 are inside.
        // The sum is made in 64 bits so that it cannot overflow a signed int.
        bool inside = (uint32_t)r->x < (uint32_t)x && (uint32_t)x < (uint32_t)((int64_t)r->x + r->width) &&
                      (uint32_t)r->y < (uint32_t)y && (uint32_t)y < (uint32_t)((int64_t)r->y + r->height);
        // On equal z-index the node later in the list wins.
        if (inside && (!hit || r->zIndex >= hit->region->zIndex)) hit = node;
    }
    if (!hit || !ui->formatter || !hit->region || !hit->region->media) return;
    GingaRegion* r = hit->region;
    if (r->media->type == QE_MEDIA_LUA) {
        uint32_t declaredW = r->element ? (uint32_t)r->element->width : 0;
        uint32_t declaredH = r->element ? (uint32_t)r->element->height : 0;
        // Scales the position from the drawn size to the declared one: 50 from the left edge of a
        // region drawn 200 wide and declared 400 gives 100. The divisors are not zero, as a region
        // of zero width or height has no point inside its edges and cannot be hit.
        ThrowLuaMouseEvent(kind, (int)(((uint32_t)(x - r->x) * declaredW) / (uint32_t)r->width),
                           (int)(((uint32_t)(y - r->y) * declaredH) / (uint32_t)r->height), x, y);
        return;
    }
    // When this advance check returns 0, the node gets neither a border nor an event.
    if (!GingaNode_SendEvent_ToCheckInAdvance(hit, GINGA_EVENT_ON_SELECTION, 0, 0)) return;
    uint8_t changed = 1;
    if (kind == GINGA_POINTER_PRESS) {
        GingaNode_Focused(hit, &changed);
        if (changed) GingaFormatter_Redraw(player, ui->formatter, ui);
        // No redraw follows, so what was drawn for the press stays on screen until the next one.
        GingaNode_DeFocused(hit, nullptr);
    } else if (kind == GINGA_POINTER_RELEASE) {
        // The selected look is drawn first, without the event; the event is sent below, once the
        // user can see the selection.
        GingaNode_SelectedWithoutSendEvent(hit, &changed);
        if (changed) GingaFormatter_Redraw(player, ui->formatter, ui);
        if (GingaNode_SendEvent(hit, GINGA_EVENT_ON_SELECTION, 0, 0) == 1) {
            if (ui->activeNodeList->isEmpty(ui->activeNodeList)) {
                AllStopped(player);
                return;
            }
            GingaFormatter_FinalizeDrawing_ForOnlyStop(ui->formatter);
            GingaFormatter_Redraw(player, ui->formatter, ui);
        }
        GingaNode_DeSelected(hit, nullptr);
    }
}

// Returns 0 when the request is carried out or ignored, -1 for bad arguments or a missing UI, and
// -2 to -5 for a null or incomplete entry met during the walk.
int GingaUI_EventFromLua(GingaBase* player, const char* type, const char* action, const char* label, const char*) {
    if (!player) {
        GINGA_TRACE(GINGA_CORE, "EventFromLua / Input parameter _ginga is NULL / Error !!!!!\n");
        return -1;
    }
    if (!type) {
        GINGA_TRACE(GINGA_CORE, "EventFromLua / Input parameter _type is NULL / Error !!!!!\n");
        return -1;
    }
    if (!action) {
        GINGA_TRACE(GINGA_CORE, "EventFromLua / Input parameter _action is NULL / Error !!!!!\n");
        return -1;
    }
    if (GINGA_OS->OS_StrCmp(type, "presentation") != 0) return 0;
    static const char* const kOthers[] = {"stop", "abort", "pause", "resume"};
    // Only "start" has an effect. The four other known actions are accepted and ignored, and an
    // unknown one is an error.
    if (GINGA_OS->OS_StrCmp(action, "start") != 0) {
        for (const char* a : kOthers)
            if (GINGA_OS->OS_StrCmp(action, a) == 0) return 0;
        GINGA_TRACE(GINGA_CORE, "EventFromLua / Input parameter _action( %s ) is strange / Error !!!!!\n", action);
        return -1;
    }
    GingaUI* ui = player->ui;
    if (!ui || !ui->activeNodeList) return -1;
    GingaFormatter_PrepareDrawing(ui->formatter);
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(ui->activeNodeList)) {
        if (!node) return -2;
        if (!label) {
            // The event is sent directly, not through a transition, so the node's links run while
            // its own state stays as it is. Without a label this goes to every active node.
            GingaNode_SendEvent(node, GINGA_EVENT_ON_BEGIN, 0, 0);
            continue;
        }
        if (!node->eventProcessorList) return -3;
        bool matches = false;
        for (GingaEventProcessor* p : Ginga_LinearList_Snapshot<GingaEventProcessor>(node->eventProcessorList)) {
            if (!p) return -4;
            // One condition with this interface is enough, and the event then goes to the node as
            // a whole, not just to the matching processor.
            if (p->condition && p->condition->interface && GINGA_OS->OS_StrCmp(p->condition->interface, label) == 0)
                matches = true;
        }
        if (!matches) continue;
        if (!node->region || !node->region->media) return -5;
        GingaNode_SendEvent(node, GINGA_EVENT_ON_BEGIN, 0, 0);
    }
    GingaFormatter_FinalizeDrawing_ForOnlyStop(ui->formatter);
    GingaFormatter_Redraw(player, ui->formatter, ui);
    return 0;
}

void GingaUI_ExitEventInput(GingaUI* ui) {
    if (!ui || !ui->activeNodeList) return;
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(ui->activeNodeList)) {
        if (!node || !node->region) continue;
        if (ShowsLua(node) && node->region->luaRunning) {
            // Cleared before the call, so a second pass over this region sends no second exit
            // event.
            node->region->luaRunning = 0;
            ThrowLuaExitEvent();
        }
    }
}

// Reports the end only if the active nodes are all Lua or SBTVD_TS; a node of another type keeps
// the presentation going. An empty list also counts as the end.
void GingaUI_LuaExitEventInput(GingaUI* ui) {
    if (!ui || !ui->activeNodeList) return;
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(ui->activeNodeList)) {
        if (!node || !node->region || !node->region->media) return;
        int type = node->region->media->type;
        if (type != QE_MEDIA_LUA && type != QE_MEDIA_SBTVD_TS) return;
    }
    GingaFormatter* f = ui->formatter;
    GingaBase* player = f ? f->player : nullptr;
    AllStopped(player);
}

// Also clears up a half-built ui from GingaUI_CreateUI. Nodes keep this ui as their reporter
// context, so none may change state afterwards unless it has been given another reporter.
void GingaUI_Terminate(GingaUI* ui) {
    if (!ui) {
        GINGA_TRACE(GINGA_CORE, "GingaUI Terminate / parameter _ui is null\n");
        return;
    }
    if (ui->activeNodeList) ui->activeNodeList->terminate(ui->activeNodeList);
    if (ui->pausedNodeList) ui->pausedNodeList->terminate(ui->pausedNodeList);
    GINGA_OS->OS_Free(ui);
}
