#pragma once
// The glue layer: the process's one player, its init record, the run-event thread on which all
// NCL processing runs after Start, and the player callbacks reaching the Java hook object.
#include <stdint.h>

#include "NclCore/Ginga_Base.h"
#include "Porting/GingaDriverTables.h"

extern GingaBase* g_pGingaBase;
extern GingaInitInfo* g_pInitInfo;
extern const GingaCallbackTable g_WendrelCallback;

// Run-event thread states.
enum { GINGA_RUN_STOPPED = 0, GINGA_RUN_RUNNING = 1, GINGA_RUN_STOP_REQUESTED = 2 };
int32_t GINGARUNEventThread_State(void);

int TansyGinga_Init(intptr_t driverHandle);
int TansyGinga_Terminate(void);
int TansyGinga_SetScreenSizeSize(int width, int height);
int TansyGinga_ParseDocument(const char* path);
int TansyGinga_Start(void);
int TansyGinga_SetScreenOrientation(int orientation);
int TansyGinga_InputKeyEvent(int keyEventType, int keyCode);
int TansyGinga_InputMouseEvent(int pointerEventType, int x, int y);
void TansyGinga_LuaPlayer_tcpEventRsp(const tcpEvent* event);
void GINGARUNEventThread_Init(void);
void GINGARUNEventThread_Term(void);

void GingaAllComponentStop_Callback(int value);
void GingaDefinedOrientation_Callback(int definedOrientation);
