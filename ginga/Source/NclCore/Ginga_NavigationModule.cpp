/*
 * Moves focus and selection between navigation nodes in answer to keys and reports through a
 * redraw flag whether anything changed on screen. A cursor key goes from GingaNavi_KeyProcess
 * through a neighbour link to Move, which takes the focus look off one node and puts it on the
 * other; ENTER moves the selection to the focused node. The navigator only points at its nodes, so
 * terminating it leaves them alive.
 */
#include "NclCore/Ginga_UserInterface.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

void Zero(uint8_t* redraw) {
    if (redraw) *redraw = 0;
}

GingaNaviNode* Move(GingaNaviNode* from, GingaNaviNode* to, uint8_t* redraw) {
    if (!from) {
        Zero(redraw);
        return nullptr;
    }
    // With no neighbour on that side the focus stays put. Returning from, not null, keeps
    // navi->focused valid in GingaNavi_KeyProcess.
    if (!to) {
        Zero(redraw);
        return from;
    }
    // Each call gets a fresh 1 that it may clear. If only the arriving node changes, redraw goes
    // to 0 and then to 1; if only the leaving node changes, redraw keeps the value passed in, so
    // it has to come in as 1.
    uint8_t changed = 1;
    GingaNode_DeFocused(from->node, &changed);
    if (!changed) Zero(redraw);
    // The node only ever clears the flag: it stays 1 when the focus look changed.
    changed = 1;
    GingaNode_Focused(to->node, &changed);
    if (changed && redraw) *redraw = 1;
    return to;
}

}  // namespace

GingaNavi* GingaNavi_Create(void) {
    GingaNavi* n = (GingaNavi*)GINGA_OS->OS_Malloc(sizeof(GingaNavi) + 1);
    if (n) GINGA_OS->OS_Memset(n, 0, sizeof(GingaNavi) + 1);
    return n;
}

void GingaNavi_Terminate(GingaNavi* navi) {
    if (!navi) {
        GINGA_TRACE(GINGA_CORE, "GingaNavi Terminate / parameter _control is null\n");
        return;
    }
    GINGA_OS->OS_Free(navi);
}

void GingaNavi_Init(GingaNavi* navi, GingaNaviNode* selected, GingaNaviNode* focused) {
    if (!navi) {
        GINGA_TRACE(GINGA_CORE, "GingaNavi Init / parameter _control is null\n");
        return;
    }
    uint8_t redraw = 1;
    navi->focused = focused;
    if (focused) GingaNode_Focused(focused->node, &redraw);
    navi->selected = selected;
    if (selected) GingaNaviNode_Select(selected, &redraw);
}

int GingaNavi_KeyProcess(GingaNavi* navi, int key, uint8_t* redraw) {
    if (!navi) {
        Zero(redraw);
        return 0;
    }
    GingaNaviNode* moved = nullptr;
    switch (key) {
        case GINGA_KEY_CURSOR_UP: moved = GingaNaviNode_MoveUp(navi->focused, redraw); break;
        case GINGA_KEY_CURSOR_DOWN: moved = GingaNaviNode_MoveDown(navi->focused, redraw); break;
        case GINGA_KEY_CURSOR_LEFT: moved = GingaNaviNode_MoveLeft(navi->focused, redraw); break;
        case GINGA_KEY_CURSOR_RIGHT: moved = GingaNaviNode_MoveRight(navi->focused, redraw); break;
        // Deselecting first lets ENTER act again on the node already selected: its focusState goes
        // from 2 to 0 and back to 2, and the selection event is sent once more. GingaNode_Selected
        // ignores a node still in state 2.
        case GINGA_KEY_ENTER: {
            uint8_t changed = 1;
            GingaNaviNode_Deselect(navi->selected, &changed);
            if (!changed) Zero(redraw);
            changed = 1;
            GingaNaviNode_Select(navi->focused, &changed);
            if (changed && redraw) *redraw = 1;
            navi->selected = navi->focused;
            return 1;
        }
        default: Zero(redraw); return 0;
    }
    // Move returns null only when nothing was focused, so a null here means the key was not used.
    navi->focused = moved;
    if (!moved) {
        Zero(redraw);
        return 0;
    }
    return 1;
}

GingaNaviNode* GingaNaviNode_MoveLeft(GingaNaviNode* n, uint8_t* redraw) { return Move(n, n ? n->left : nullptr, redraw); }
GingaNaviNode* GingaNaviNode_MoveRight(GingaNaviNode* n, uint8_t* redraw) {
    return Move(n, n ? n->right : nullptr, redraw);
}
GingaNaviNode* GingaNaviNode_MoveUp(GingaNaviNode* n, uint8_t* redraw) { return Move(n, n ? n->up : nullptr, redraw); }
GingaNaviNode* GingaNaviNode_MoveDown(GingaNaviNode* n, uint8_t* redraw) { return Move(n, n ? n->down : nullptr, redraw); }

void GingaNaviNode_Select(GingaNaviNode* n, uint8_t* redraw) {
    if (!n) return Zero(redraw);
    GingaNode_Selected(n->node, redraw);
}

void GingaNaviNode_Deselect(GingaNaviNode* n, uint8_t* redraw) {
    if (!n) return Zero(redraw);
    GingaNode_DeSelected(n->node, redraw);
}
