/*
 * Turns player operations into calls on the base object, its parser and its event queue, checking
 * for null and reducing results to small codes. A player is created from a driver record,
 * initialised, given a document and started. Input calls only queue an event; the matching process
 * calls deliver it later, on the thread that drains the queue. The same operations are handed to
 * the parser, so an imported document gets a player of its own through them. Drawing and input
 * delivery are compiled in only when the presentation headers are found.
 */
#include "Interface/Tansy_Wendrel.h"

#include "EventHandler/GingaEventHandler.h"
#include "NclParser/Ginga_ParserElements.h"
#include "Porting/GingaDebugPolicy.h"

// The presentation (formatter, user interface) is its own module; until it is part of the
// library the player draws nothing and takes no input, as a player without them must.
#if __has_include("NclCore/Ginga_Formatter.h") && __has_include("NclCore/Ginga_UserInterface.h")
#include "NclCore/Ginga_Formatter.h"
#include "NclCore/Ginga_UserInterface.h"
#define WENDREL_HAS_PRESENTATION 1
#else
#define WENDREL_HAS_PRESENTATION 0
#endif

#define API_TRACE(...) GINGA_TRACE(GINGA_CORE, __VA_ARGS__)

namespace {

// A null player gives a null driver, so callers that test the result have checked the player too.
GingaGraphicDriver* Graphic(GingaBase* b) { return b ? GingaInitInfo_Graphic(b->initInfo) : nullptr; }

// ---- Players of <importNCL> documents ----

thread_local int t_importDepth = 0;

// Returns an initialised player that the caller must end through the table's terminate operation.
// If init or the callbacks fail, the half-built player is terminated here and null is returned.
GingaBase* ImportCreate(GingaBase* importing) {
    if (!importing) return nullptr;
    GingaBase* b = GingaBase_Create(1);
    if (!b) return nullptr;
    // Both players draw and read input through the same tables and report through one table.
    GingaBase_SetGraphicDriver(b, importing->initInfo);
    b->screenOrientation = importing->screenOrientation;
    if (Tansy_WendrelInit(b) != 0 || Tansy_WendrelSetCallback(b, importing->callbacks) != 0) {
        Tansy_WendrelTerminate(b);
        return nullptr;
    }
    // The imported document lives under the importing one's content root.
    const char* root = importing->parser && importing->parser->contentRoot ? importing->parser->contentRoot
                                                                            : importing->documentDir;
    if (root) GingaParser_SetContentRoot(b->parser, root);
    return b;
}

// The depth counts calls of this function nested on the current thread; the outermost document is
// parsed directly and is not counted. With a bound of 8, a chain of nine documents parses and the
// tenth is refused.
int ImportParse(GingaBase* b, const char* path, int pathLength) {
    if (t_importDepth >= WENDREL_MAX_IMPORT_DEPTH) {
        API_TRACE("<importNCL> import depth over %d - %s Error\n", WENDREL_MAX_IMPORT_DEPTH, path);
        return -1;
    }
    // Parsing can meet further imports that come back here, so the count is raised around the call
    // and lowered whatever the result.
    t_importDepth++;
    int rc = Tansy_WendrelParseDocument(b, path, pathLength);
    t_importDepth--;
    return rc;
}

const GingaImportNclPlayerOps kImportOps = {ImportCreate, ImportParse, Tansy_WendrelStart, Tansy_WendrelStop,
                                            Tansy_WendrelTerminate};

}  // namespace

GingaBase* Tansy_WendrelCreate(GingaInitInfo* info) {
    if (!info) return nullptr;
    // The driver setters name no player: the tables serve the whole process, including the code
    // here that allocates through GINGA_OS.
    TansyBase_GingaSetOSDriver(&info->os);
    TansyBase_GingaSetCanvasDriver(&info->canvas);
    TansyBase_GingaSetEventDriver(&info->event);
    GingaParser_SetImportNclPlayerOps(&kImportOps);
    GingaBase* b = GingaBase_Create(1);
    if (!b) return nullptr;
    // The player refers to the caller's record instead of a copy, so info must outlive it.
    // Imported players are given the same record.
    GingaBase_SetGraphicDriver(b, info);
    return b;
}

int Tansy_WendrelSetCallback(GingaBase* b, const GingaCallbackTable* callbacks) {
    if (!b) return -1;
    return GingaBase_SetCallback(b, callbacks) == 0 ? 0 : -1;
}

int Tansy_WendrelInit(GingaBase* b) {
    if (!b) return -1;
    return GingaBase_Init(b) == 0 ? 0 : -1;
}

int Tansy_WendrelTerminate(GingaBase* b) {
    if (!b) return -1;
    return GingaBase_Terminate(b) == 0 ? 0 : -1;
}

// Returns -1 for bad arguments, a file that does not open or a failed parse, -2 when a buffer
// cannot be had and -3 on a short read. The path needs no terminator, since length bounds it.
int Tansy_WendrelParseDocument(GingaBase* b, const char* path, int length) {
    if (!b || !path || length <= 0) return -1;
    GingaOSDriver* os = GINGA_OS;
    char* dir = (char*)os->OS_Malloc((size_t)length + 1);
    if (!dir) return -2;
    os->OS_Memset(dir, 0, (size_t)length + 1);
    os->OS_Memcpy(dir, path, (size_t)length);
    // dir now also serves as the zero-terminated path until it is cut to the directory.
    size_t dirLength = 0;
    // For "/a/b.ncl", length 8, the scan stops at index 2 and the directory is "/a". Index 0 is
    // not examined, so "/b.ncl" gives a directory length of 0, as does a path without a separator.
    for (int i = length - 1; i >= 1; i--)
        if (dir[i] == '/' || dir[i] == '\\') {
            dirLength = (size_t)i;
            break;
        }
    GingaFile* f = os->OS_FileOpen(dir, GINGA_FILE_READ, GINGA_CORE);
    if (!f) {
        GINGA_REFUSE(GINGA_CORE, "File open failed - %s\n", dir);
        os->OS_Free(dir);
        return -1;
    }
    long size = os->OS_FileSize(f);
    char* buffer = size >= 0 && size < (long)UINT32_MAX ? (char*)os->OS_Malloc((size_t)size + 1) : nullptr;
    if (!buffer) {
        API_TRACE("Memory allocation failed\n");
        os->OS_FileClose(f);
        os->OS_Free(dir);
        return -2;
    }
    // The extra byte stays zero, so the text handed to the parser is terminated.
    os->OS_Memset(buffer, 0, (size_t)size + 1);
    size_t got = os->OS_FileRead(f, buffer, (size_t)size);
    if (got < (size_t)size) {
        API_TRACE("File read failed(%d try, %d read)\n", (int)size, (int)got);
        os->OS_FileClose(f);
        os->OS_Free(buffer);
        os->OS_Free(dir);
        return -3;
    }
    // The parser names the file so that imports resolve against it and cycles are seen.
    GingaParser_SetDocumentPath(b->parser, dir);
    // Opening the file and SetDocumentPath need the full path, so the cut has to come after both.
    if (dirLength) dir[dirLength] = 0;
    int rc = GingaBase_StartParseDocument(b, buffer, (uint32_t)size, dir, dirLength);
    os->OS_FileClose(f);
    os->OS_Free(dir);
    os->OS_Free(buffer);
    return rc == 0 ? 0 : -1;
}

int Tansy_WendrelStart(GingaBase* b) {
    if (!b) return -1;
    int rc = GingaBase_StartPlayer(b);
    if (rc == 0) return 0;
    // Only -2 is passed on as a distinct failure; other nonzero results become -1.
    return rc == -2 ? -2 : -1;
}

int Tansy_WendrelStop(GingaBase* b) {
    if (!b) return -1;
#if WENDREL_HAS_PRESENTATION
    // Without a user interface there is no event input to leave, so stopping fails.
    if (!b->ui) return -1;
    GingaUI_ExitEventInput((GingaUI*)b->ui);
    return 0;
#else
    return b->ui ? 0 : -1;
#endif
}

int Tansy_WendrelKeyInput(GingaBase* b, int type, int code, int limit) {
    if (!b) return -1;
    // Refuses only when more than limit events wait: with a limit of 5 a sixth event is still
    // accepted and the seventh is not. Key and pointer events share this count, and a limit of 0
    // turns the check off.
    if (limit != 0 && GingaEventHandler_TheNumberOfEvent(b->eventHandler) > limit) {
        API_TRACE("WendrelKeyInput / Key Event is over _limit( %d ) Error !!!!!\n", limit);
        return -1;
    }
    return KeyEvent_Add(b, type & 0xFF, code & 0xFF) ? 0 : -1;
}

// Called by the queued key event during a drain. The queue ignores the result, so -1 without a
// presentation does not stop later events.
int Tansy_WendrelKeyInput_Process(GingaBase* b, int type, int code) {
    if (!b) return -1;
#if WENDREL_HAS_PRESENTATION
    GingaUI_KeyInput(b, (GingaUI*)b->ui, type, code);
    return 0;
#else
    (void)type;
    (void)code;
    return -1;
#endif
}

int Tansy_WendrelMouseInput(GingaBase* b, int type, int x, int y, int rotation, int limit) {
    if (!b) return -1;
    if (limit != 0 && GingaEventHandler_TheNumberOfEvent(b->eventHandler) > limit) {
        API_TRACE("WendrelMouseInput / Mouse Event is over _limit( %d ) Error !!!!!\n", limit);
        return -1;
    }
    return MouseEvent_Add(b, type & 0xFF, x, y, rotation & 0xFF) ? 0 : -1;
}

void Tansy_WendrelRemapPointer(int rotation, int w, int h, int* x, int* y) {
    // Both inputs are copied first, because x is overwritten before y is computed from the old
    // values.
    int px = *x, py = *y;
    switch (rotation) {
        // On a 320 x 240 screen the point (10, 20) becomes (300, 10) here, (310, 220) for rotation
        // 2 and (20, 230) for rotation 3.
        case 1: *x = w - py; *y = px; break;
        case 2: *x = w - px; *y = h - py; break;
        case 3: *x = py; *y = h - px; break;
        default: break;
    }
}

int Tansy_WendrelMouseInput_Process(GingaBase* b, int type, int x, int y, int rotation) {
    GingaGraphicDriver* g = Graphic(b);
    if (!g) return -1;
    // Uses the screen size at delivery, not at queueing, so a resize in between affects events
    // already waiting.
    Tansy_WendrelRemapPointer(rotation, (int)g->screenWidth, (int)g->screenHeight, &x, &y);
#if WENDREL_HAS_PRESENTATION
    GingaUI_MouseInput(b, (GingaUI*)b->ui, type, x, y);
    return 0;
#else
    (void)type;
    return -1;
#endif
}

int Tansy_WendrelRedraw(GingaBase* b) {
    if (!b || !b->formatter) return -1;
#if WENDREL_HAS_PRESENTATION
    GingaFormatter_Redraw(b, (GingaFormatter*)b->formatter, (GingaUI*)b->ui);
    return 0;
#else
    return -1;
#endif
}

int Tansy_WendrelSetScreenSize(GingaBase* b, int width, int height) {
    GingaGraphicDriver* g = Graphic(b);
    if (!g) return -1;
    // Written into the shared init record, so players of imported documents see the new size as
    // well.
    g->screenWidth = width;
    g->screenHeight = height;
#if WENDREL_HAS_PRESENTATION
    if (b->formatter) GingaFormatter_Resize((GingaFormatter*)b->formatter, width, height);
#endif
    return 0;
}

int Tansy_WendrelSetScreenOrientation(GingaBase* b, int orientation) {
    GingaGraphicDriver* g = Graphic(b);
    if (!g) return -1;
    // Valid orientations are 0, 1 and 2; others leave both stored values as they were.
    if (orientation < 0 || orientation >= 3) {
        API_TRACE("Tansy_WendrelSetScreenOrientation / _screenOrientation parameter Error !!!!!\n");
        return -1;
    }
    g->screenOrientation = orientation;
    b->screenOrientation = orientation;
    // A document that defines no orientation only causes a trace; the new value stays in force.
    if (b->linker && b->linker->screenOrientationDefined == 0)
        API_TRACE("There do not define screenOrientation in NCL file\n");
#if WENDREL_HAS_PRESENTATION
    if (b->formatter) GingaFormatter_SetScreenOrientation((GingaFormatter*)b->formatter);
#endif
    return 0;
}

int Tansy_LuaPlayerTerminate(void) {
    // The script player's result is dropped, so callers get 0 in every case.
    LuaPlayer_terminate();
    return 0;
}

int Tansy_LuaTcpRsp(const tcpEvent* event) {
    luaPlayer_tcpEventRsp(event);
    return 0;
}

void Tansy_GingaSwitchOnModuleTrace(int module, int on) { GingaDebugPolicy_SwitchOnModuleTrace(module, on); }
void Tansy_GingaSwitchOnTrace(int on) { GingaDebugPolicy_SwitchOnTrace(on); }

void Tansy_GingaRunEvent(GingaBase* b) {
    if (!b) {
        API_TRACE("Tansy GingaRunEvent / _ginga is NULL Error !!!!!\n");
        return;
    }
    // Returns once the queue is empty, so it must be called again for events that arrive later.
    GingaEventHandler_Run(b->eventHandler);
}

void Tansy_GingaRunEventTerminate(GingaBase* b) {
    if (!b) {
        API_TRACE("Tansy GingaRunEventTerminate / _ginga is NULL Error !!!!!\n");
        return;
    }
    // Only sets the flag: the thread inside Run notices it after its current event and discards
    // the rest.
    GingaEventHandler_SetForceStop(b->eventHandler);
}
