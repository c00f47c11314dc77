/*
 * Draws the regions of a player in z order and tracks the regions whose state has changed.
 * GingaFormatter_Init has to supply the driver, callbacks and regions first; a full redraw and an
 * orientation change do nothing before that. Partial drawing clears the change list with
 * GingaFormatter_PrepareDrawing, collects regions through GingaFormatter_StateChnagedRegion and
 * works them off in one of the finalize functions. The formatter owns only that list, not the
 * regions, driver or callbacks.
 */
#include "NclCore/Ginga_Formatter.h"

#include <algorithm>
#include <vector>

#include "NclCore/Ginga_LuaInterface.h"
#include "NclCore/Ginga_UserInterface.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Both driver hooks are optional; a missing one is simply not called.
void Bracket(GingaGraphicDriver* g, bool start) {
    void* handle = (void*)g->driverHandle;
    if (start && g->GD_StartDrawing) g->GD_StartDrawing(handle);
    if (!start && g->GD_EndDrawing) g->GD_EndDrawing(handle);
}

// Accepts only a condition on the node as a whole: one with an interface is excluded even if its
// role is onBegin.
bool IsOnBeginWithoutInterface(GingaEventProcessor* p) {
    GingaCondition* c = p ? p->condition : nullptr;
    return c && c->kind == 1 && !c->interface && GingaCondition_TestCondition(c, GINGA_EVENT_ON_BEGIN, 0, 0);
}

// The first region drawn that has an occurring node bound to it gives that node its onBegin,
// once per player. Returns false when the node list holds a null entry.
bool FirstDraw(GingaBase* player, GingaUI* ui, GingaRegion* region) {
    // True means that drawing may go on, also when there is nothing to do.
    if (!player || !ui || player->firstDraw) return true;
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(ui->activeNodeList)) {
        if (!node) return false;
        if (node->region != region || player->firstDraw) continue;
        // Set before the event goes out, so a redraw caused by the event does not send it again.
        // It is set even if no processor waits for onBegin.
        player->firstDraw = 1;
        bool send = false;
        // One matching processor is enough; the event is sent once to the node however many match.
        for (GingaEventProcessor* p : Ginga_LinearList_Snapshot<GingaEventProcessor>(node->eventProcessorList))
            if (IsOnBeginWithoutInterface(p)) send = true;
        if (send) GingaNode_SendEvent(node, GINGA_EVENT_ON_BEGIN, 0, 0);
    }
    return true;
}

// First-in-batch and last-in-batch for the regions of the occurring nodes.
bool BatchBounds(GingaFormatter* f, GingaUI* ui) {
    GingaRegion* lowest = nullptr;
    GingaRegion* highest = nullptr;
    for (GingaNode* node : Ginga_LinearList_Snapshot<GingaNode>(ui ? ui->activeNodeList : nullptr)) {
        if (!node) return false;
        if (GingaNode_GetState(node) != GINGA_STATE_OCCURRING) continue;
        GingaRegion* r = node->region;
        // A node without a region has nothing to draw; it does not hold up the others.
        if (!r) continue;
        // Both marks are cleared before the filter below, so a region that no longer qualifies
        // loses marks from an earlier redraw.
        r->firstInBatch = r->lastInBatch = 0;
        if (!r->media || r->media->type == QE_MEDIA_SBTVD_TS) continue;
        // Among equal z indexes the first node keeps the lowest place and the last takes the
        // highest: for 2, 5, 5 they are the first and third. The lowest is sought only in batch
        // mode, and one region can be both.
        if (f->drawingBatch && (!lowest || r->zIndex < lowest->zIndex)) lowest = r;
        if (!highest || r->zIndex >= highest->zIndex) highest = r;
    }
    if (lowest) lowest->firstInBatch = 1;
    if (highest) highest->lastInBatch = 1;
    return true;
}

void StopPass(GingaBase* player, GingaFormatter* f, bool draw) {
    // Returning before the driver is called avoids an empty start and end pair.
    if (!f->changedRegions || f->changedRegions->isEmpty(f->changedRegions) || !f->graphicDriver) return;
    Bracket(f->graphicDriver, true);
    // The list is checked anew on each round, so a region added while another is handled is worked
    // off in the same pass.
    while (!f->changedRegions->isEmpty(f->changedRegions)) {
        GingaRegion* r = (GingaRegion*)f->changedRegions->getFirst(f->changedRegions);
        f->changedRegions->removeFirst(f->changedRegions);
        if (!r) continue;
        // The pending stop holds the media type to be stopped. It is reset before the exit call,
        // so the stop is not issued twice.
        if (r->pendingStop == QE_MEDIA_LUA) {
            r->pendingStop = 0;
            r->luaRunning = 0;
            ThrowLuaExitEvent();
        } else if (r->pendingStop == QE_MEDIA_NCL) {
            r->pendingStop = 0;
            if (r->nestedPlayer) GingaUI_ExitEventInput(r->nestedPlayer->ui);
        }
        if (!draw) continue;
        // A region that still has media is redrawn; one without is cleared from the screen.
        if (r->media) GingaRegion_DrawRegion(player, r, 1, 0);
        else GingaRegion_ClearRegion(r);
    }
    Bracket(f->graphicDriver, false);
}

}  // namespace

GingaFormatter* GingaFormatter_Create(GingaBase* player, int drawingBatch) {
    GingaFormatter* f = (GingaFormatter*)GINGA_OS->OS_Malloc(sizeof(GingaFormatter));
    if (!f) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_Create / formatter malloc fail / Error\n");
        return nullptr;
    }
    GINGA_OS->OS_Memset(f, 0, sizeof(*f));
    f->player = player;
    // Reduced to 0 or 1 because the redraw compares it with 1.
    f->drawingBatch = (uint8_t)(drawingBatch ? 1 : 0);
    f->changedRegions = Ginga_LinearList_CreateList(nullptr);
    if (!f->changedRegions) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_Create / formatter malloc fail / Error\n");
        // The formatter is unusable without its change list, so the half-built object is released.
        GINGA_OS->OS_Free(f);
        return nullptr;
    }
    return f;
}

void GingaFormatter_Terminate(GingaFormatter* f) {
    if (!f) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter Terminate / parameter _formatter is null\n");
        return;
    }
    if (f->changedRegions) f->changedRegions->terminate(f->changedRegions);
    GINGA_OS->OS_Free(f);
}

void GingaFormatter_Init(GingaFormatter* f, GingaGraphicDriver* g, const GingaCallbackTable* callbacks,
                         Ginga_LinearList* regions) {
    if (!f) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter Init / parameter _formatter is null\n");
        return;
    }
    // Without regions the formatter stays uninitialised. A null driver is accepted here and
    // checked again where it is used.
    if (!regions) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter Init / parameter _regions is null\n");
        return;
    }
    f->graphicDriver = g;
    f->callbacks = callbacks;
    f->regions = regions;
    // Each region is linked back to this formatter before it is marked ready.
    for (GingaRegion* r : Ginga_LinearList_Snapshot<GingaRegion>(regions))
        if (r) GingaRegion_RegistFormatter(r, f);
    f->initialised = 1;
}

void GingaFormatter_Redraw(GingaBase* player, GingaFormatter* f, GingaUI* ui) {
    if (!f || !f->initialised || !f->regions || !f->graphicDriver) return;
    GingaGraphicDriver* g = f->graphicDriver;
    // Whatever ends the redraw early, a batch begun here is always closed.
    if (f->drawingBatch == 1) Bracket(g, true);
    std::vector<GingaRegion*> regions;
    for (GingaRegion* r : Ginga_LinearList_Snapshot<GingaRegion>(f->regions)) {
        // A null entry ends the collection, so regions after it are not drawn in this pass.
        if (!r) break;
        // A region with a nested player is moved to the top level, and the new z index stays in
        // the region.
        if (r->nestedPlayer) r->zIndex = GINGA_Z_LEVELS - 1;
        regions.push_back(r);
    }
    // z levels 0-255 upwards; equal levels in list order.
    std::stable_sort(regions.begin(), regions.end(), [](const GingaRegion* a, const GingaRegion* b) {
        return GingaRegion_ZLevel(a->zIndex) < GingaRegion_ZLevel(b->zIndex);
    });
    // A false result skips the drawing but still reaches the closing bracket below.
    if (BatchBounds(f, ui)) {
        for (GingaRegion* r : regions) {
            GingaRegion_DrawRegion(player, r, 1, 0);
            // Comes after the draw, so the first onBegin is sent once its region has been drawn.
            if (!FirstDraw(player, ui, r)) break;
        }
    }
    if (f->drawingBatch == 1) Bracket(g, false);
}

void GingaFormatter_Resize(GingaFormatter* f, int, int) {
    if (!f || !f->regions) return;
    // The two size arguments are not used; each region recalculates itself.
    for (GingaRegion* r : Ginga_LinearList_Snapshot<GingaRegion>(f->regions))
        if (r) GingaRegion_RecalcRegion(r, nullptr);
}

void GingaFormatter_SetScreenOrientation(GingaFormatter* f) {
    if (!f || !f->initialised || !f->regions) return;
    int o = GingaFormatter_GetScreenOrientation(f);
    if (o < 0 || o > 2) return;
    auto apply = [o](GingaRegion* r) {
        // Orientation is the layout index: 0 not defined, 1 portrait, 2 landscape. Only the first
        // five words are needed, in the order StoreLayout writes them.
        const int32_t* b = r->layout[o];
        r->x = b[0], r->y = b[1], r->width = b[2], r->height = b[3], r->zIndex = b[4];
    };
    for (GingaRegion* r : Ginga_LinearList_Snapshot<GingaRegion>(f->regions)) {
        // Hidden regions are passed over, such as the landscape region whose geometry a descriptor
        // switch has handed to the portrait one.
        if (!r || !r->shown || !r->element) continue;
        apply(r);
        if (!r->children) continue;
        // Children are updated one level deep and without the checks made for their parent.
        for (GingaRegion* c : Ginga_LinearList_Snapshot<GingaRegion>(r->children))
            if (c) apply(c);
    }
}

int GingaFormatter_GetScreenWidth(const GingaFormatter* f) {
    // Without a driver the size is -1, whereas the orientation getter gives 0, its value for not
    // defined.
    return f && f->graphicDriver ? (int)f->graphicDriver->screenWidth : -1;
}

int GingaFormatter_GetScreenHeight(const GingaFormatter* f) {
    return f && f->graphicDriver ? (int)f->graphicDriver->screenHeight : -1;
}

int GingaFormatter_GetScreenOrientation(const GingaFormatter* f) {
    return f && f->graphicDriver ? (int)f->graphicDriver->screenOrientation : 0;
}

void GingaFormatter_StateChnagedRegion(GingaFormatter* f, GingaRegion* region) {
    if (!f) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_StateChnagedRegion / parameter _formatter is NULL / Error\n");
        return;
    }
    if (!region) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_StateChnagedRegion / parameter _region is NULL / Error\n");
        return;
    }
    if (!f->changedRegions) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_StateChnagedRegion / redrawRegionList is NULL / Error\n");
        return;
    }
    // A region is entered once however often it changes, so repeated changes do not draw it again
    // in the pass.
    if (!f->changedRegions->find(f->changedRegions, region)) f->changedRegions->add(f->changedRegions, region);
}

// Drops entries left from earlier changes; the regions themselves are not touched. Calling it
// after changes were reported would lose them.
void GingaFormatter_PrepareDrawing(GingaFormatter* f) {
    if (!f) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_PrepareDrawing / parameter _formatter is NULL / Error\n");
        return;
    }
    if (!f->changedRegions) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_PrepareDrawing / redrawRegionList is NULL / Error\n");
        return;
    }
    while (!f->changedRegions->isEmpty(f->changedRegions)) f->changedRegions->removeFirst(f->changedRegions);
}

namespace {
bool CheckFinalize(GingaFormatter* f) {
    if (!f) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_FinalizeDrawing / parameter _formatter is NULL / Error\n");
        return false;
    }
    if (!f->changedRegions) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_FinalizeDrawing / redrawRegionList is NULL / Error\n");
        return false;
    }
    return true;
}
}  // namespace

// Carries out the pending stops and empties the list without drawing or clearing the regions.
void GingaFormatter_FinalizeDrawing_ForOnlyStop(GingaFormatter* f) {
    if (CheckFinalize(f)) StopPass(f->player, f, false);
}

void GingaFormatter_FinalizeDrawing(GingaBase* player, GingaFormatter* f) {
    if (CheckFinalize(f)) StopPass(player, f, true);
}

void GingaFormatter_RedrawRequest(GingaFormatter* f) {
    if (!f) {
        GINGA_TRACE(GINGA_CORE, "GingaFormatter_RedrawRequest / parameter _formatter is NULL / Error\n");
        return;
    }
    // Only asks the host for a redraw through callback slot 2; nothing is drawn here, and without
    // that callback the request has no effect.
    if (f->callbacks && f->callbacks->slot[2]) f->callbacks->slot[2](0);
}
