#pragma once
// The formatter: decides what is drawn when. It keeps the regions whose content changed and
// runs the full redraw (every region in z-order inside one drawing batch) and the stop pass.
#include <stdint.h>

#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_GraphicDriver.h"

struct GingaUI;

struct GingaFormatter {
    GingaGraphicDriver* graphicDriver;
    const GingaCallbackTable* callbacks;
    Ginga_LinearList* regions;         // top-level regions, owned by the linker
    Ginga_LinearList* changedRegions;  // no remover, no region twice
    GingaBase* player;
    uint8_t initialised;
    uint8_t drawingBatch;              // 1: redraws bracketed by start/end drawing, broadcast video placed
};

GingaFormatter* GingaFormatter_Create(GingaBase* player, int drawingBatch);
void GingaFormatter_Terminate(GingaFormatter* formatter);
void GingaFormatter_Init(GingaFormatter* formatter, GingaGraphicDriver* graphicDriver,
                         const GingaCallbackTable* callbacks, Ginga_LinearList* regions);
void GingaFormatter_Redraw(GingaBase* player, GingaFormatter* formatter, GingaUI* ui);
void GingaFormatter_Resize(GingaFormatter* formatter, int width, int ignored);
void GingaFormatter_SetScreenOrientation(GingaFormatter* formatter);
int GingaFormatter_GetScreenWidth(const GingaFormatter* formatter);
int GingaFormatter_GetScreenHeight(const GingaFormatter* formatter);
int GingaFormatter_GetScreenOrientation(const GingaFormatter* formatter);
void GingaFormatter_StateChnagedRegion(GingaFormatter* formatter, GingaRegion* region);
void GingaFormatter_PrepareDrawing(GingaFormatter* formatter);
void GingaFormatter_FinalizeDrawing_ForOnlyStop(GingaFormatter* formatter);
void GingaFormatter_FinalizeDrawing(GingaBase* player, GingaFormatter* formatter);
void GingaFormatter_RedrawRequest(GingaFormatter* formatter);
