#pragma once
// A graphic driver table that records its calls as text lines, e.g.
// "GD_DrawImage_Png(b1.png,6,4,96,48,first=1,last=0,z=1,opt=1)". Player handles it hands out
// are "h1", "h2", ... in order of creation. One recorder per process.
#include <string>
#include <vector>

#include "NclCore/Ginga_GraphicDriver.h"

// The table with every slot set; as a player's init record it stands for one that holds only
// the graphic part (nothing else of the record is read while no scripts run).
GingaGraphicDriver* GingaGraphicRecorder_Table(void);
void GingaGraphicRecorder_SetScreen(int width, int height, int orientation);
// A canvas driver table recording into the same list ("CanvasPG_DrawRect(h1,1,0,0,10,10)"); its
// surfaces are handles of the same numbering. measureText answers 8 pixels a byte by 16; an
// image surface is 64 x 48.
GingaCanvasDriver* GingaGraphicRecorder_CanvasTable(void);
// Paths starting with prefix are recorded without it.
void GingaGraphicRecorder_SetPathPrefix(const std::string& prefix);
// The calls since the last take, which are then forgotten.
std::vector<std::string> GingaGraphicRecorder_Take(void);
// Forgets the calls and restarts handle numbering.
void GingaGraphicRecorder_Reset(void);
