#pragma once
// The player object: owns the parser, id map, linker, environment defaults and event queue of
// one document, and moves it from text to a running presentation.
#include <stddef.h>
#include <stdint.h>

#include "EventHandler/GingaEventHandler.h"
#include "NclCore/Ginga_Runtime.h"

// Player callbacks (slot 3 hears the orientation the document defines).
typedef void (*GingaPlayerCallback)(int value);
struct GingaCallbackTable {
    GingaPlayerCallback slot[4];
};

struct GingaUI;
struct GingaFormatter;
struct GingaNavi;

struct GingaBase {
    GingaParser* parser;
    Ginga_HashMap* idMap;
    GingaLinker* linker;
    void* initInfo;              // driver tables of the host, the graphic table first
    GingaUI* ui;
    GingaFormatter* formatter;
    const GingaCallbackTable* callbacks;
    GingaEnvVar* envVar;
    GingaNavi* navi;
    GingaEventHandler* eventHandler;
    char* documentDir;
    uint8_t firstDraw;
    int32_t screenOrientation;   // 0 not defined, 1 portrait, 2 landscape, as the host set it
};

GingaBase* GingaBase_Create(int drawingBatches);
int GingaBase_Init(GingaBase* base);
int GingaBase_Terminate(GingaBase* base);
int GingaBase_StartParseDocument(GingaBase* base, const char* buffer, uint32_t size, const char* dir, size_t dirLength);
int GingaBase_StartPlayer(GingaBase* base);
int GingaBase_SetCallback(GingaBase* base, const GingaCallbackTable* callbacks);
int GingaBase_SetGraphicDriver(GingaBase* base, void* initInfo);
int GingaBase_ResizeCanvasNotification(void);
int GingaBase_GetScreenOrientation(const GingaBase* base);
GingaEventHandler* GingaBase_GetEventHandler(GingaBase* player);
// <importNCL> runs its document in a player object of this module (no drawing, no input).
void GingaBase_UseDefaultImportPlayers(void);
