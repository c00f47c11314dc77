#pragma once
// Runtime objects the linker builds from the parsed records: regions, nodes with their state
// machines, ports, event processors with their conditions and actions, parameter sets and
// navigation nodes.
#include <stddef.h>
#include <stdint.h>

#include "NclCore/Ginga_EnvVar.h"
#include "NclCore/Ginga_Linker.h"
#include "NclCore/Ginga_MediaSource.h"
#include "NclCore/Ginga_Parser.h"
#include "Util/Ginga_Containers.h"

struct GingaBase;
struct GingaNode;

// ---- Linker ----

struct GingaLinker {
    Ginga_LinearList* nodeList;       // GingaNode, remover GingaNode_TerminateNode
    Ginga_LinearList* portList;       // GingaPort, remover GingaInterface_TerminatePort
    Ginga_LinearListMap* media;       // key text -> GingaMediaSrc
    Ginga_LinearListMap* naviNode;    // focus-index text -> GingaNaviNode
    int32_t lastError;
    Ginga_HashMap* idMap;
    void* initInfo;
    Ginga_LinearList* regionList;     // top-level GingaRegion
    GingaEnvVar* envVar;
    char* documentDir;
    int32_t documentDirLength;
    int32_t screenOrientationDefined;
    const char* contentRoot;          // media paths may not leave it (documentDir when null)
    Ginga_HashMap* mediaIndex;        // the same keys and sources as media, found by hash
    Ginga_HashMap* naviIndex;         // the same keys and navigation nodes as naviNode, by hash
};

GingaLinker* GingaLinker_Create(void);
int GingaLinker_Init(GingaLinker* linker, Ginga_HashMap* idMap, void* initInfo, GingaEnvVar* envVar);
int GingaLinker_LinkData(GingaBase* player, GingaLinker* linker, GingaNclSyntax* ncl);
int GingaLinker_RegionBase(GingaLinker* linker, GingaRegionBaseSyntax* regionBase);
int GingaLinker_BuildNodes(GingaLinker* linker, void* media, int32_t mode);
void GingaLinker_SetLastErr(GingaLinker* linker, int code, const char* file, int line);
int GingaLinker_GetLastErr(GingaLinker* linker);
void GingaLinker_Terminate(GingaLinker* linker);
#define GINGA_LINKER_ERR(linker, code) GingaLinker_SetLastErr((linker), (code), __FILE__, __LINE__)
// Looks a text up in the media map (exact key) and creates the source when it is not there;
// attribute names where the text came from in a refusal's trace.
GingaMediaSrc* GingaLinker_MediaFor(GingaLinker* linker, const char* key, const char* src, int srcLength,
                                    const char* attribute = "src");
// The source cached under a key, or null.
GingaMediaSrc* GingaLinker_FindMedia(GingaLinker* linker, const char* key, size_t keyLength);

// ---- Regions ----

// One geometry block per orientation (0 none, 1 portrait, 2 landscape): x, y, width, height,
// z-index, then the left, top, right, bottom, width, height numbers, then the units of height,
// left, right, top, bottom and width (0 absent, 1 percent, 2 pixels).
enum { GINGA_LAYOUT_WORDS = 17 };
enum { GINGA_Z_LEVELS = 256 };
struct GingaFormatter;

struct GingaRegion {
    GingaMediaSrc* media;
    GingaRegion* parent;
    Ginga_LinearList* children;
    GingaRegionSyntax* element;
    GingaFormatter* formatter;
    struct GingaGraphicDriver* graphicDriver;
    int32_t layout[3][GINGA_LAYOUT_WORDS];
    uint8_t shown;
    int32_t x, y, width, height, zIndex;
    int32_t borderWidth, borderColor;
    uint8_t changed;
    uint8_t luaRunning;
    int32_t pendingStop;
    GingaBase* nestedPlayer;
    uint8_t firstInBatch, lastInBatch;
};

GingaRegion* GingaRegion_CreateRegion(GingaLinker* linker, GingaRegionSyntax* element, GingaRegion* parent);
void GingaRegion_Terminate(void* region);
int GingaRegion_SetMediaSource(GingaRegion* region, GingaMediaSrc* media, uint8_t* changed);
int GingaRegion_ClearMediaSource(GingaRegion* region, GingaMediaSrc* media);
int GingaRegion_PauseMedia(GingaRegion* region, GingaMediaSrc* media);
void GingaRegion_SetBorder(GingaRegion* region, int color, int width, uint8_t* changed);
void GingaRegion_ClearBorder(GingaRegion* region, uint8_t* changed);
void GingaRegion_CalcRegion(GingaRegion* region, int32_t parentX, int32_t parentY, int32_t parentWidth,
                            int32_t parentHeight, int32_t screenWidth, int32_t screenHeight, int orientation);
void GingaRegion_RecalcRegion(GingaRegion* region, GingaRegion* parent);
void GingaRegion_RegistFormatter(GingaRegion* region, GingaFormatter* formatter);
void GingaRegion_DrawBorder(GingaRegion* region);
void GingaRegion_ClearRegion(GingaRegion* region);
void GingaRegion_DrawRegion(GingaBase* player, GingaRegion* region, int withChildren, int withClearing);
// The z level a region is drawn at: its z-index held to 0-255.
int GingaRegion_ZLevel(int32_t zIndex);

// ---- State machine ----

enum { GINGA_STATE_OCCURRING = 0, GINGA_STATE_SLEEPING = 1, GINGA_STATE_PAUSED = 2, GINGA_STATE_NONE = 3 };
enum { GINGA_TRANSITION_START = 0, GINGA_TRANSITION_STOP = 1, GINGA_TRANSITION_PAUSE = 2,
       GINGA_TRANSITION_RESUME = 3, GINGA_TRANSITION_ABORT = 4, GINGA_TRANSITION_COUNT = 5 };
enum { GINGA_EVENT_ON_BEGIN = 2, GINGA_EVENT_ON_END = 3, GINGA_EVENT_ON_PAUSE = 4, GINGA_EVENT_ON_RESUME = 5,
       GINGA_EVENT_ON_ABORT = 6, GINGA_EVENT_ON_SELECTION = 7 };

struct GingaState {
    GingaState* next[GINGA_TRANSITION_COUNT];
    const char* name;
    int32_t event[GINGA_TRANSITION_COUNT];
    int32_t id;
    uint8_t allowed[GINGA_TRANSITION_COUNT];
};

struct GingaStateMachine {
    GingaState* current;
    GingaState* occuringState;
    GingaState* sleepingState;
    GingaState* pausedState;
    GingaNode* owner;
    GingaState states[3];  // the records the three pointers name
    int8_t dispatching;    // transition whose event is being sent, -1 none
    uint8_t pendingStart;  // a start asked for while the node was ending
    uint8_t underWay;      // transitions (one bit each) whose event or actions still run
};

GingaStateMachine* GingaStateMachine_Create(void);
void GingaStateMachine_Init(GingaStateMachine* machine, GingaNode* owner);
// Runs a transition with everything its links start, in the order nested calls would run them
// (each nested transition completes before the one that caused it changes state), on a work
// list rather than the C stack: a chain of links of any length takes no stack, and a transition
// asked for again while it is still under way on its node (a cycle of links) is not run twice.
void GingaStateMachine_DoTransition(GingaStateMachine* machine, int transition, int silent);
int GingaStateMachine_GetCurrentState(const GingaStateMachine* machine);

// ---- Nodes ----

typedef void (*GingaNodeReporter)(GingaNode* node, void* context, int newState);

struct GingaNode {
    GingaStateMachine stateMachine;
    GingaMediaSrc* mediaSrc;
    GingaMediaSrc* focusMediaSrc;
    GingaMediaSrc* selMediaSrc;
    Ginga_LinearList* eventProcessorList;
    GingaRegion* region;
    const char* id;
    void* reporterContext;
    int32_t focusBorderWidth;
    GingaNodeReporter reporter;
    int32_t focusState;  // 0 none, 1 focused, 2 selected
    int32_t focusBorderColor;
    int32_t selBorderColor;
};

GingaNode* GingaNode_CreateNode(GingaLinker* linker, GingaMediaSyntax* media);
GingaNode* GingaNode_CreateNode_ForContext(GingaLinker* linker, GingaContextSyntax* context);
int GingaNode_LinkDescriptor(GingaLinker* linker, GingaNode* node, GingaDescriptorSyntax* descriptor);
int GingaNode_LinkDescriptorSwitch(GingaLinker* linker, GingaNode* node, GingaDescriptorSwitchSyntax* sw);
int GingaNode_CreateDescriptorParam(GingaNode* node, GingaDescriptorParamSyntax* param);
int GingaNode_CreateDescriptorParam_Sub(char** slot0, char** slot1, char** slot2, const char* value, size_t valueLength);
void GingaNode_TerminateNode(void* node);
void GignaNode_SetReporter(GingaNode* node, GingaNodeReporter reporter, void* context);
int GingaNode_GetState(const GingaNode* node);
void GingaNode_StartNode(GingaNode* node, int reserved, int silent);
void GingaNode_StopNode(GingaNode* node);
void GingaNode_PuaseNode(GingaNode* node);
void GingaNode_ResumeNode(GingaNode* node);
void GingaNode_AbortNode(GingaNode* node);
int GingaNode_SendEvent(GingaNode* node, int event, int reserved, int key);
int GingaNode_SendEvent_ToCheckInAdvance(GingaNode* node, int event, int reserved, int key);
void GingaNode_StateChanged(GingaNode* node, int oldState, int newState);
void GingaNode_Focused(GingaNode* node, uint8_t* redraw);
void GingaNode_DeFocused(GingaNode* node, uint8_t* redraw);
void GingaNode_Selected(GingaNode* node, uint8_t* redraw);
void GingaNode_SelectedWithoutSendEvent(GingaNode* node, uint8_t* redraw);
void GingaNode_DeSelected(GingaNode* node, uint8_t* redraw);
GingaMediaSrc* GingaNode_CurrentSource(const GingaNode* node);

// ---- Navigation nodes (the navigation itself comes with the user interface) ----

struct GingaNaviNode {
    const char* focusIndex;
    GingaNode* node;
    GingaNaviNode *left, *right, *up, *down;
};

GingaNaviNode* GingaNaviNode_NewNode(const char* focusIndex);
void GingaNaviNode_SetNode(GingaNaviNode* navi, GingaNaviNode* left, GingaNaviNode* right, GingaNaviNode* up,
                           GingaNaviNode* down, GingaNode* node);
void GingaNaviNode_FreeNode(void* navi);

// ---- Ports ----

struct GingaPort {
    GingaNode* node;
};

// orientation: 1 portrait, 2 landscape, 0 not defined (the graphic driver's value).
GingaPort* GingaInterface_CreatePort(GingaBase* player, GingaLinker* linker, GingaPortSyntax* port);
void GingaInterface_TerminatePort(void* port);

// ---- Parameter sets ----

enum { GINGA_BIND_PARAM_MAX = 10 };

struct GingaBindParam {
    int32_t count;
    struct {
        const char* name;
        const char* value;
    } pair[GINGA_BIND_PARAM_MAX];
};

GingaBindParam* GingaBindParam_CreateAsSingle(GingaLinker* linker, GingaElementSyntax* record);
GingaBindParam* GingaBindParam_CreateAsList(GingaLinker* linker, Ginga_LinearList* list);
int GingaBindParam_SetValue(GingaLinker* linker, GingaBindParam* set, const char* name, const char* value);
const char* GingaBindParam_GetValue(GingaLinker* linker, GingaBindParam* set, const char* name);
int GingaBindParam_ClearValue(GingaLinker* linker, GingaBindParam* set, const char* name);
int GingaBindParam_ClearAllValue(GingaLinker* linker, GingaBindParam* set);
void GingaBindParam_Terminate(GingaBindParam* set);

// ---- Conditions ----

struct GingaCondition {
    int32_t kind;  // 1 simple
    const char* keyName;
    int32_t role;
    char* interface;
};

GingaCondition* GingaCondition_CreateCondition(GingaLinker* linker, GingaElementSyntax* record, GingaBindSyntax* bind,
                                               GingaBindParam* set);
GingaCondition* GingaCondition_CreateSimpleCondition(GingaLinker* linker, GingaSimpleConditionSyntax* record,
                                                     GingaBindSyntax* bind, GingaBindParam* set);
int GingaCondition_TestCondition(GingaCondition* condition, int event, int reserved, int key);
int GingaCondition_TestSimpleCondtion(GingaCondition* condition, int event, int reserved, int key);
void GingaCondition_TerminateCondition(GingaCondition* condition);

// Key names of codes 1 to 63; null outside.
const char* GingaKey_GetName(int code);

// ---- Actions ----

enum { GINGA_ACTION_SIMPLE = 0, GINGA_ACTION_COMPOUND = 1, GINGA_ACTION_SIMPLE_GROUP = 2 };

struct GingaActionBase {
    GingaActionBase* parent;
    int32_t kind;
    uint8_t bound;
};

struct GingaSimpleAction {
    GingaActionBase base;
    const char* resolvedValue;
    const char* value;
    GingaNode* target;
    int32_t actionCode;
};

struct GingaCompoundAction {
    GingaActionBase base;
    Ginga_LinearList* actionList;
};

struct GingaSimpleGroupAction {
    GingaActionBase base;
    Ginga_LinearList* actionList;
    int32_t qualifier;
    int32_t max;
    int32_t actionCode;
    const char* value;
};

typedef GingaActionBase GingaAction;

GingaAction* GingaAction_CreateAction(GingaLinker* linker, GingaElementSyntax* record, GingaBindSyntax* bind,
                                      GingaBindParam* set);
GingaAction* GingaAction_CreateSimpleAction(GingaLinker* linker, GingaSimpleActionSyntax* record,
                                            GingaBindSyntax* bind, GingaBindParam* set, GingaAction* parent);
GingaAction* GingaAction_CreateCompoundAction(GingaLinker* linker, GingaCompoundActionSyntax* record,
                                              GingaBindSyntax* bind, GingaBindParam* set, GingaAction* parent);
int GingaAction_AddAction(GingaLinker* linker, GingaAction* action, GingaBindSyntax* bind, GingaBindParam* set);
GingaAction* GingaAction_FindSubAction(GingaLinker* linker, GingaAction* action, int actionCode);
void GingaAction_SetBindingParent(GingaAction* action);
int GingaAction_DoAction(GingaAction* action);
int GingaAction_DoSimpleAction(GingaSimpleAction* action);
int GingaAction_DoCompoundAction(GingaAction* action);
void GingaAction_TerminateAction(void* action);
void GingaAction_TerminateSimpleAction(void* action);
void GingaAction_TerminateCompoundAction(void* action);
void GingaAction_TerminateSimpleAction_TypeSimple(void* action);
void GingaAction_TerminateSimpleAction_TypeSimpleCompound(void* action);
void GingaAction_Destroy(void);

// ---- Event processors ----

struct GingaEventProcessor {
    GingaAction* action;
    GingaCondition* condition;
    GingaNode* node;
};

GingaEventProcessor* GingaEventProcessor_Create(GingaLinker* linker, GingaLinkSyntax* link);
void GingaEventProcessor_Destroy(void* processor);
int GingaEventProcessor_Process(GingaEventProcessor* processor, int event, int reserved, int key);
int GingaEventProcessor_Process_ToCheckInAdvance(GingaEventProcessor* processor, int event, int reserved, int key);
GingaSimpleConditionSyntax* GingaEventProcessor_FindSimpleCondition(GingaLinker* linker,
                                                                    GingaCausalConnectorSyntax* connector, int role);

// Resolves a reference of the document (Ginga_Linker.h's rule) through the linker's id map.
GingaElementSyntax* GingaLinker_Resolve(GingaLinker* linker, const char* reference);
