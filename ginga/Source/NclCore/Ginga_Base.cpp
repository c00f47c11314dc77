/*
 * Assembles a document player from its components and takes it from parsing through linking to the
 * start of playback. The expected order is create, set driver table and callbacks, init, parse,
 * start, terminate, because init and start hand the stored pointers on to the components. The
 * player owns its components and the copy of the document directory, which parser and linker
 * share. Imported documents get players of their own, built by the same functions through a table
 * of operations registered with the parser.
 */
#include "NclCore/Ginga_Base.h"

#include <string.h>

#include <string>

#include "NclCore/Ginga_Formatter.h"
#include "NclCore/Ginga_UserInterface.h"
#include "NclParser/Ginga_ParserElements.h"
#include "Porting/GingaDebugPolicy.h"
#include "Util/GingaPath.h"

namespace {
int IdCompare(const void* stored, const void* key, size_t n) { return GINGA_OS->OS_Memcmp(stored, key, n); }

// Releases whatever the player holds, each component once; safe on a half-built player.
void Release(GingaBase* b) {
    if (b->idMap) b->idMap->terminate(b->idMap);
    GingaParser_Terminate(b->parser);
    GingaLinker_Terminate(b->linker);
    if (b->ui) GingaUI_Terminate(b->ui);
    if (b->formatter) GingaFormatter_Terminate(b->formatter);
    if (b->envVar) GingaEnvVar_Terminate(b->envVar);
    if (b->navi) GingaNavi_Terminate(b->navi);
    // Terminating the handler does not free its block here; the player allocated that block
    // itself, so it is freed separately.
    if (b->eventHandler) {
        GingaEventHandler_Terminate(b->eventHandler);
        GINGA_OS->OS_Free(b->eventHandler);
    }
    // The linker holds this same pointer, so the string is released only after the linker is gone.
    GINGA_OS->OS_Free(b->documentDir);
    GINGA_OS->OS_Free(b);
}
// Players of <importNCL> documents, until the player entry provides its own operations: they
// share the importing player's driver tables, callbacks and orientation.
GingaBase* ImportCreate(GingaBase* importing) {
    GingaBase* b = GingaBase_Create(0);
    if (!b) return nullptr;
    // These fields are copied before GingaBase_Init, which passes initInfo to the linker.
    b->initInfo = importing->initInfo;
    b->callbacks = importing->callbacks;
    b->screenOrientation = importing->screenOrientation;
    if (GingaBase_Init(b) != 0) {
        GingaBase_Terminate(b);
        return nullptr;
    }
    // The imported document lives under the importing one's content root.
    if (importing->parser && importing->parser->contentRoot)
        GingaParser_SetContentRoot(b->parser, importing->parser->contentRoot);
    else if (importing->documentDir)
        GingaParser_SetContentRoot(b->parser, importing->documentDir);
    return b;
}

// Returns -1 if the file cannot be opened, -2 if it cannot be read in full, -3 if its directory
// cannot be derived, and otherwise the result of the parse. The path comes with a length, so it is
// copied into a string to get a terminator.
int ImportParse(GingaBase* b, const char* path, int pathLength) {
    std::string p(path, (size_t)pathLength);
    GingaFile* f = GINGA_OS->OS_FileOpen(p.c_str(), GINGA_FILE_READ, GINGA_CORE);
    if (!f) return -1;
    long size = GINGA_OS->OS_FileSize(f);
    // An empty file, a failed size query or a size of INT32_MAX and above leaves the buffer null,
    // which ends in -2 after the file is closed.
    char* buffer = size > 0 && size < INT32_MAX ? (char*)GINGA_OS->OS_Malloc((size_t)size) : nullptr;
    size_t got = buffer ? GINGA_OS->OS_FileRead(f, buffer, (size_t)size) : 0;
    GINGA_OS->OS_FileClose(f);
    if (!buffer || got != (size_t)size) {
        GINGA_OS->OS_Free(buffer);
        return -2;
    }
    char dir[4096];
    GingaParser_SetDocumentPath(b->parser, p.c_str());
    int rc = GingaPath_DirName(p.c_str(), dir, sizeof(dir)) == 0
                 ? GingaBase_StartParseDocument(b, buffer, (uint32_t)size, dir, strlen(dir))
                 : -3;
    GINGA_OS->OS_Free(buffer);
    return rc;
}

int ImportStart(GingaBase* b) { return GingaBase_StartPlayer(b); }
// Stopping reports success without touching the player; its components are released in
// ImportTerminate.
int ImportStop(GingaBase*) { return 0; }
int ImportTerminate(GingaBase* b) { return GingaBase_Terminate(b); }

// The entries are matched by position, so their order has to follow the fields of the struct.
const GingaImportNclPlayerOps kImportOps = {ImportCreate, ImportParse, ImportStart, ImportStop, ImportTerminate};
}  // namespace

// The table has static storage, so the parser can keep the pointer for the life of the program.
void GingaBase_UseDefaultImportPlayers(void) { GingaParser_SetImportNclPlayerOps(&kImportOps); }

GingaBase* GingaBase_Create(int drawingBatches) {
    GingaBase* b = (GingaBase*)GINGA_OS->OS_Malloc(sizeof(GingaBase));
    if (!b) {
        GINGA_TRACE(GINGA_CORE, "Memory allocation fail - base\n");
        return nullptr;
    }
    // Zeroing matters for the chain below and for Release, since both take a null member to mean
    // that the component was not created.
    GINGA_OS->OS_Memset(b, 0, sizeof(*b));
    b->idMap = Ginga_HashMap_Create(8, nullptr, GingaBase_HashFunction, IdCompare);
    // Each step runs only if the one before it succeeded. Any failure therefore leaves the event
    // handler null, and the single check at the end covers the whole chain.
    if (b->idMap) b->parser = GingaParser_Create(b->idMap);
    if (b->parser) b->linker = GingaLinker_Create();
    if (b->linker) b->ui = GingaUI_CreateUI();
    if (b->ui) b->formatter = GingaFormatter_Create(b, drawingBatches);
    if (b->formatter) b->envVar = GingaEnvVar_Create();
    if (b->envVar) b->navi = GingaNavi_Create();
    if (b->navi) {
        b->eventHandler = (GingaEventHandler*)GINGA_OS->OS_Malloc(sizeof(GingaEventHandler));
        if (b->eventHandler) {
            GINGA_OS->OS_Memset(b->eventHandler, 0, sizeof(GingaEventHandler));
            if (!GingaEventHandler_Initialize(b->eventHandler)) {
                GINGA_OS->OS_Free(b->eventHandler);
                // Clearing the pointer keeps Release from terminating a handler that never
                // initialized, and sends control into the failure branch below.
                b->eventHandler = nullptr;
            }
        }
    }
    if (!b->eventHandler) {
        Release(b);
        return nullptr;
    }
    return b;
}

int GingaBase_Init(GingaBase* b) {
    if (!b || !b->idMap) {
        GINGA_TRACE(GINGA_CORE, "_base is null\n");
        return -1;
    }
    b->idMap->initialize(b->idMap);
    GingaParser_Init(b->parser);
    // The linker receives initInfo as it stands now, so the driver table has to be set before this
    // call.
    GingaLinker_Init(b->linker, b->idMap, b->initInfo, b->envVar);
    return 0;
}

int GingaBase_Terminate(GingaBase* b) {
    if (!b || !b->idMap) {
        GINGA_TRACE(GINGA_CORE, "_base is null\n");
        return -1;
    }
    Release(b);
    return 0;
}

// Takes the complete document in one buffer, along with the directory it came from. Returns 0
// after a successful parse and -1 on any failure.
int GingaBase_StartParseDocument(GingaBase* b, const char* buffer, uint32_t size, const char* dir, size_t dirLength) {
    if (!b || !buffer || !size || !dir || !dirLength) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_StartParseDocument / Input parameter / Error\n");
        return -1;
    }
    if (!b->parser || !b->linker) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_StartParseDocument / _base->parser or _base->linker is NULL / Error\n");
        return -1;
    }
    // The directory is given by length and may lack a terminator: a length of 3 allocates 4 bytes
    // and writes the zero at index 3.
    char* d = (char*)GINGA_OS->OS_Malloc(dirLength + 1);
    if (!d) return -1;
    GINGA_OS->OS_Memcpy(d, dir, dirLength);
    d[dirLength] = 0;
    // The old copy is dropped only once the new one exists, so a failed allocation keeps the
    // previous directory. Linker and parser are then pointed at the new string, since theirs
    // referred to the freed one.
    GINGA_OS->OS_Free(b->documentDir);
    b->documentDir = d;
    b->linker->documentDir = d;
    b->linker->documentDirLength = (int32_t)dirLength;
    // The parser resolves imports against the same directory and root.
    GingaParser_SetDocumentDir(b->parser, d);
    // The root is taken from the parser at this moment, so it has to be set there before parsing
    // starts.
    b->linker->contentRoot = b->parser->contentRoot;
    if (GingaParser_FeedDocument(b->parser, buffer, size, 1) != 0) return -1;
    if (GingaParser_ParseDocument(b, b->parser) != 0) return -1;
    // The orientation is known only after a successful parse, and reporting it is optional: a
    // missing table or an empty slot skips the call.
    if (b->callbacks && b->callbacks->slot[3]) b->callbacks->slot[3](b->parser->definedOrientation);
    return 0;
}

int GingaBase_StartPlayer(GingaBase* b) {
    if (!b) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_StartPlayer / _base is NULL / Error\n");
        return -1;
    }
    if (!b->parser || !b->linker) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_StartPlayer / _base->parser or _base->linker is NULL / Error\n");
        return -1;
    }
    // Linking comes first because the navigation, node, region and port lists used below are read
    // from the linker. A failure here returns -2, distinct from the -1 for a missing component.
    if (GingaLinker_LinkData(b, b->linker, b->parser->ncl) != 0) return -2;
    GingaLinker* l = b->linker;
    // A document without navigation nodes passes null as the first node.
    GingaNavi_Init(b->navi, nullptr, l->naviNode ? (GingaNaviNode*)l->naviNode->getFirst(l->naviNode) : nullptr);
    GingaUI_InitUI(b->ui, l->nodeList, b->navi, b->formatter);
    // The init record begins with the graphic driver table.
    GingaGraphicDriver* graphic = (GingaGraphicDriver*)b->initInfo;
    GingaFormatter_Init(b->formatter, graphic, b->callbacks, l->regionList);
    // The entry ports start silently: no onBegin for the first nodes.
    GingaUI_StartUI(b->ui, l->portList);
    return 0;
}

// Stores the pointer without copying the table, so the table must outlive its use by the player.
// The formatter receives it in GingaBase_StartPlayer, so it should be set before that.
int GingaBase_SetCallback(GingaBase* b, const GingaCallbackTable* callbacks) {
    if (!b) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_SetCallback / parameter _base is NULL / Error\n");
        return -1;
    }
    b->callbacks = callbacks;
    return 0;
}

// The record is borrowed, not copied. It is read twice, by GingaBase_Init for the linker and by
// GingaBase_StartPlayer for the formatter.
int GingaBase_SetGraphicDriver(GingaBase* b, void* initInfo) {
    if (!b) {
        GINGA_TRACE(GINGA_CORE, "GingaBase_SetGraphicDriver / parameter _base is NULL / Error\n");
        return -1;
    }
    b->initInfo = initInfo;
    return 0;
}

int GingaBase_ResizeCanvasNotification(void) { return -1; }

// Null yields 0, the same value a newly created player has.
int GingaBase_GetScreenOrientation(const GingaBase* b) { return b ? b->screenOrientation : 0; }

// The handler stays owned by the player, so the returned pointer is valid only until
// GingaBase_Terminate.
GingaEventHandler* GingaBase_GetEventHandler(GingaBase* player) { return player ? player->eventHandler : nullptr; }
