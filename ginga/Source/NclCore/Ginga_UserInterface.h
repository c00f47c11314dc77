#pragma once
// User interface and key navigation: key, pointer and script input become NCL events on the
// nodes; the occurring and paused lists follow the nodes' state reports; the cursor keys move
// the focus along the neighbours the descriptors declare and ENTER selects.
#include <stdint.h>

#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Formatter.h"

enum { GINGA_KEY_PRESS = 0, GINGA_KEY_RELEASE = 1 };
enum { GINGA_POINTER_PRESS = 0, GINGA_POINTER_RELEASE = 1, GINGA_POINTER_MOVE = 2 };
enum { GINGA_KEY_CURSOR_DOWN = 42, GINGA_KEY_CURSOR_LEFT = 43, GINGA_KEY_CURSOR_RIGHT = 44, GINGA_KEY_CURSOR_UP = 45,
       GINGA_KEY_ENTER = 50 };
// The focus re-pick looks at no more navigation nodes than this.
enum { GINGA_FOCUS_CANDIDATES = 64 };

struct GingaNavi {
    GingaNaviNode* focused;
    GingaNaviNode* selected;
};

struct GingaUI {
    Ginga_LinearList* nodeList;        // the linker's, not owned
    Ginga_LinearList* activeNodeList;  // occurring nodes, owned, no remover
    Ginga_LinearList* pausedNodeList;  // paused nodes, owned, no remover
    GingaNavi* navi;
    GingaFormatter* formatter;
};

GingaUI* GingaUI_CreateUI(void);
void GingaUI_InitUI(GingaUI* ui, Ginga_LinearList* nodeList, GingaNavi* navi, GingaFormatter* formatter);
void GingaUI_StartUI(GingaUI* ui, Ginga_LinearList* portList);
void GingaUI_NodeStateUpdate(GingaNode* node, void* ui, int newState);
void GingaUI_KeyInput(GingaBase* player, GingaUI* ui, int kind, int key);
void GingaUI_MouseInput(GingaBase* player, GingaUI* ui, int kind, int x, int y);
int GingaUI_EventFromLua(GingaBase* player, const char* type, const char* action, const char* label,
                         const char* name);
void GingaUI_ExitEventInput(GingaUI* ui);
void GingaUI_LuaExitEventInput(GingaUI* ui);
void GingaUI_Terminate(GingaUI* ui);

GingaNavi* GingaNavi_Create(void);
void GingaNavi_Terminate(GingaNavi* navi);
void GingaNavi_Init(GingaNavi* navi, GingaNaviNode* selected, GingaNaviNode* focused);
int GingaNavi_KeyProcess(GingaNavi* navi, int key, uint8_t* redraw);

GingaNaviNode* GingaNaviNode_MoveLeft(GingaNaviNode* navi, uint8_t* redraw);
GingaNaviNode* GingaNaviNode_MoveRight(GingaNaviNode* navi, uint8_t* redraw);
GingaNaviNode* GingaNaviNode_MoveUp(GingaNaviNode* navi, uint8_t* redraw);
GingaNaviNode* GingaNaviNode_MoveDown(GingaNaviNode* navi, uint8_t* redraw);
void GingaNaviNode_Select(GingaNaviNode* navi, uint8_t* redraw);
void GingaNaviNode_Deselect(GingaNaviNode* navi, uint8_t* redraw);
