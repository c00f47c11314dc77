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
// The application's root for the documents parsed from now on (null: each document's own
// directory): no media, import or script path of the document may leave it, and the document
// must lie inside it. For an application from the air it is the directory of its carousel
// download. 0, or -1 when the root is no directory (the previous root is then dropped).
int TansyGinga_SetContentRoot(const char* root);
int TansyGinga_Start(void);
int TansyGinga_SetScreenOrientation(int orientation);
int TansyGinga_InputKeyEvent(int keyEventType, int keyCode);
int TansyGinga_InputMouseEvent(int pointerEventType, int x, int y);
void TansyGinga_LuaPlayer_tcpEventRsp(const tcpEvent* event);
void GINGARUNEventThread_Init(void);
void GINGARUNEventThread_Term(void);

void GingaAllComponentStop_Callback(int value);
void GingaDefinedOrientation_Callback(int definedOrientation);
