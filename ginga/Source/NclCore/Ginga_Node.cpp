/*
 * Builds the runtime nodes of media and context elements and carries their state, focus look and
 * events. Creation ties a node to its syntax record, gets its source from the linker and, for a
 * media, applies the descriptor: region, focus sources, borders, navigation links and finally
 * parameters. Later the state machine is driven by start, stop, pause, resume and abort, and
 * GingaNode_StateChanged turns a new state into region drawing. The shared focusState (0 plain, 1
 * focused, 2 selected) picks border and source there and in the focus methods. Sources and regions
 * are only pointed at; freeing a node leaves them.
 */
#include <limits.h>
#include <string.h>

#include <vector>

#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Undoes NewNode when a creation fails. The record has to let go of the node, otherwise it would
// point at a freed block and GingaNode_CreateNode would refuse the media from then on because
// runtimeObject is set.
void Fail(GingaElementSyntax* record, GingaNode* node) {
    if (record) record->runtimeObject = nullptr;
    if (node && node->eventProcessorList) node->eventProcessorList->terminate(node->eventProcessorList);
    GINGA_OS->OS_Free(node);
}

GingaNode* NewNode(GingaLinker* linker, GingaElementSyntax* record) {
    GingaNode* node = (GingaNode*)GINGA_OS->OS_Malloc(sizeof(GingaNode) + 1);
    if (!node) {
        GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_MEM_ALLOC);
        return nullptr;
    }
    GINGA_OS->OS_Memset(node, 0, sizeof(GingaNode) + 1);
    node->id = record->id;
    // From here on the record refers to the node, so a creator that fails later has to leave
    // through Fail.
    record->runtimeObject = node;
    return node;
}

// Finds the navigation node of an index text or makes an empty one. A descriptor may name a
// neighbour whose own descriptor is not linked yet: moveRight "2" makes node "2" with no media
// node in it, and the later descriptor with focusIndex "2" finds the same entry and fills it in.
GingaNaviNode* NaviFor(GingaLinker* linker, const char* text) {
    if (!text) return nullptr;
    size_t n = GINGA_OS->OS_StrLen(text);
    Ginga_HashMap* index = linker->naviIndex;
    GingaNaviNode* navi = (GingaNaviNode*)(index ? index->find(index, text, n)
                                                 : linker->naviNode->find(linker->naviNode, text, n));
    if (navi) return navi;
    navi = GingaNaviNode_NewNode(text);
    if (navi && !linker->naviNode->addItem(linker->naviNode, text, n, navi)) {
        GingaNaviNode_FreeNode(navi);
        return nullptr;
    }
    // The list keeps the order (the first focus, the re-pick); the index only finds.
    if (navi && index && !index->addItem(index, text, n, navi)) {
        // An entry missing from the index would not be found next time and a second one would be
        // made for the same text, so it leaves the list again.
        linker->naviNode->removeElement(linker->naviNode, navi);
        return nullptr;
    }
    return navi;
}

}  // namespace

// Focus sources, borders and navigation of a descriptor (steps shared with descriptor switches).
int GingaNode_ApplyDescriptorFocus(GingaLinker* linker, GingaNode* node, GingaDescriptorSyntax* d, bool traced) {
    if (!linker->media) {
        if (traced) GINGA_TRACE(GINGA_CORE, "GingaNode_LinkDescriptor / _linker->media is NULL / Error\n");
        return 0;
    }
    // Without focusSrc the node keeps the source it got at creation. The text itself is the cache
    // key here, whereas a media's main source is cached under its id.
    if (d->focusSrc) node->focusMediaSrc = GingaLinker_MediaFor(linker, d->focusSrc, d->focusSrc, d->focusSrcLength, "focusSrc");
    if (d->focusSelSrc)
        node->selMediaSrc =
            GingaLinker_MediaFor(linker, d->focusSelSrc, d->focusSelSrc, d->focusSelSrcLength, "focusSelSrc");
    node->focusBorderColor = d->focusBorderColor ? d->focusBorderColor : GingaDefaultVar_GetFocusBorderColor(linker->envVar);
    node->selBorderColor = d->selBorderColor ? d->selBorderColor : GingaDefaultVar_GetSelBorderColor(linker->envVar);
    // One width serves both looks: the selection border is also drawn with focusBorderWidth, only
    // its colour differs.
    node->focusBorderWidth = d->focusBorderWidth ? GINGA_OS->OS_Atoi(d->focusBorderWidth)
                                                 : GingaDefaultVar_GetFocusBorderWidth(linker->envVar);
    if (!linker->naviNode) {
        if (traced) GINGA_TRACE(GINGA_CORE, "GingaNode_LinkDescriptor / _linker->naviNode is NULL / Error\n");
        return 0;
    }
    // The neighbours are looked up, and made if needed, even when the descriptor has no
    // focusIndex; then no links are set. If two descriptors share a focusIndex, the one applied
    // last wins, because the node and all four links are overwritten.
    GingaNaviNode* self = NaviFor(linker, d->focusIndex);
    GingaNaviNode* left = NaviFor(linker, d->moveLeft);
    GingaNaviNode* right = NaviFor(linker, d->moveRight);
    GingaNaviNode* up = NaviFor(linker, d->moveUp);
    GingaNaviNode* down = NaviFor(linker, d->moveDown);
    if (self) GingaNaviNode_SetNode(self, left, right, up, down, node);
    return 1;
}

GingaNode* GingaNode_CreateNode(GingaLinker* linker, GingaMediaSyntax* media) {
    if (!linker) {
        GINGA_TRACE(GINGA_CORE, "GingaNode CreateNode / _linker is NULL\n");
        return nullptr;
    }
    if (!media) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    // A media has at most one node; a second creation is refused instead of replacing the first.
    if (media->runtimeObject) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_NODE_EXIST), nullptr;
    if (media->elementType != QE_GINGA_ELEMENT_MEDIA) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_TYPE_MISS), nullptr;
    GingaNode* node = NewNode(linker, (GingaElementSyntax*)media);
    if (!node) return nullptr;
    if (media->src) {
        if (!linker->media) {
            GINGA_TRACE(GINGA_CORE, "GingaNode CreateNode / _linker->media is NULL\n");
            Fail((GingaElementSyntax*)media, node);
            return nullptr;
        }
        // Cached under the id (a media without one under its src): the linker owns every source.
        GingaMediaSrc* src = GingaLinker_MediaFor(linker, media->id ? media->id : media->src, media->src, media->srcLength);
        // All three looks start on one source, so focusing or selecting a media without focusSrc
        // or focusSelSrc changes the border but not the content.
        node->mediaSrc = node->focusMediaSrc = node->selMediaSrc = src;
    }
    node->eventProcessorList = Ginga_LinearList_CreateList(GingaEventProcessor_Destroy);
    if (!node->eventProcessorList) {
        Fail((GingaElementSyntax*)media, node);
        return nullptr;
    }
    GingaStateMachine_Init(&node->stateMachine, node);
    node->focusState = 0;
    // A descriptor that is missing, of another type or only partly linked does not fail the
    // creation: the result of linking is not looked at and the node is still returned.
    if (media->descriptor) {
        GingaElementSyntax* d = GingaLinker_Resolve(linker, media->descriptor);
        if (!d)
            GINGA_TRACE(GINGA_CORE, "CreateNode / _media->descriptor( %s ) do not find in _linker->idMap\n", media->descriptor);
        else if (d->elementType == QE_GINGA_ELEMENT_DESCRIPTOR)
            GingaNode_LinkDescriptor(linker, node, (GingaDescriptorSyntax*)d);
        else if (d->elementType == QE_GINGA_ELEMENT_DESCRIPTOR_SWITCH)
            GingaNode_LinkDescriptorSwitch(linker, node, (GingaDescriptorSwitchSyntax*)d);
        else
            GINGA_TRACE(GINGA_CORE, "CreateNode / dscrSyntax->elementType( %d ) do not find matched case\n", d->elementType);
    }
    return node;
}

GingaNode* GingaNode_CreateNode_ForContext(GingaLinker* linker, GingaContextSyntax* context) {
    if (!linker) {
        GINGA_TRACE(GINGA_CORE, "GingaNode_CreateNode_ForContext / _linker is NULL\n");
        return nullptr;
    }
    if (!context) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), nullptr;
    if (context->elementType != QE_GINGA_ELEMENT_CONTEXT)
        return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_TYPE_MISS), nullptr;
    // A context without refer gets no node, and this is not recorded as a linker error.
    if (!context->refer) return nullptr;
    GingaNode* node = NewNode(linker, (GingaElementSyntax*)context);
    if (!node) return nullptr;
    if (!linker->media) {
        GINGA_TRACE(GINGA_CORE, "GingaNode_CreateNode_ForContext / _linker->media is NULL\n");
        Fail((GingaElementSyntax*)context, node);
        return nullptr;
    }
    GingaElementSyntax* referred = nullptr;
    // The cache is asked first because a media that already has a node keeps its source there
    // under its id, which is the text refer names; the context then shares that source. Only a
    // miss resolves the referred record and goes by its src or documentURI.
    GingaMediaSrc* src = GingaLinker_FindMedia(linker, context->refer, GINGA_OS->OS_StrLen(context->refer));
    if (!src) {
        referred = GingaLinker_Resolve(linker, context->refer);
        // The referred record's second text: a media's "src", an importNCL's "documentURI".
        const char* text = nullptr;
        if (referred && referred->elementType == QE_GINGA_ELEMENT_MEDIA) text = ((GingaMediaSyntax*)referred)->src;
        else if (referred && referred->elementType == QE_GINGA_ELEMENT_IMPORT_NCL)
            text = ((GingaImportNclSyntax*)referred)->documentURI;
        if (!text) {
            Fail((GingaElementSyntax*)context, node);
            return nullptr;
        }
        src = GingaLinker_MediaFor(linker, text, text, (int)GINGA_OS->OS_StrLen(text),
                                   referred->elementType == QE_GINGA_ELEMENT_MEDIA ? "src" : "documentURI");
    }
    node->mediaSrc = node->focusMediaSrc = node->selMediaSrc = src;
    GingaStateMachine_Init(&node->stateMachine, node);
    // No descriptor is applied to a context, so it gets a region of its own, shown from the start.
    // Once add succeeds the region belongs to regionList; until then a failure has to free it
    // here.
    GingaRegion* region = (GingaRegion*)GINGA_OS->OS_Malloc(sizeof(GingaRegion));
    if (!region) {
        Fail((GingaElementSyntax*)context, node);
        return nullptr;
    }
    GINGA_OS->OS_Memset(region, 0, sizeof(*region));
    region->shown = 1;
    if (referred && referred->elementType == QE_GINGA_ELEMENT_IMPORT_NCL)
        region->nestedPlayer = ((GingaImportNclSyntax*)referred)->importedPlayer;
    if (!linker->regionList || !linker->regionList->add(linker->regionList, region)) {
        GINGA_OS->OS_Free(region);
        Fail((GingaElementSyntax*)context, node);
        return nullptr;
    }
    node->region = region;
    return node;
}

int GingaNode_LinkDescriptor(GingaLinker* linker, GingaNode* node, GingaDescriptorSyntax* d) {
    if (!linker) return 0;
    if (!node || !d) return GINGA_LINKER_ERR(linker, QE_GINGA_LINKER_ERR_ARGUMENT), 0;
    if (d->region) {
        // The region's runtime object has to exist before the node is linked. Otherwise the node
        // keeps the region it had, which is null right after creation, and linking goes on with
        // the focus settings.
        GingaElementSyntax* r = GingaLinker_Resolve(linker, d->region);
        if (!r)
            GINGA_TRACE(GINGA_CORE, "GingaNode LinkDescriptor / _dscr->region( %s ) do not find in _linker->idMap\n", d->region);
        else if (r->elementType == QE_GINGA_ELEMENT_REGION && r->runtimeObject) {
            node->region = (GingaRegion*)r->runtimeObject;
            node->region->shown = 1;
        }
    }
    // This has to come before the parameters: it may replace focusMediaSrc and selMediaSrc, and
    // the loop below writes the parameters into whatever sources the node has by then.
    if (!GingaNode_ApplyDescriptorFocus(linker, node, d, true)) return 0;
    for (int i = 0, n = GingaSlot_Count(d->descriptorParam, d->descriptorParamMode); i < n; i++) {
        auto* p = (GingaDescriptorParamSyntax*)GingaSlot_At(d->descriptorParam, d->descriptorParamMode, i);
        if (!p) return 0;
        GingaNode_CreateDescriptorParam(node, p);
    }
    return 1;
}

int GingaNode_CreateDescriptorParam(GingaNode* node, GingaDescriptorParamSyntax* param) {
    if (!node || !param) {
        GINGA_TRACE(GINGA_CORE, "GingaNode_CreateDescriptorParam / input parameter is NULL / Error\n");
        return 0;
    }
    // The slot number is the same in each source's parameter table, so one lookup by name serves
    // the plain, focused and selected source.
    int slot = GingaNode_DescriptorParamSlot(param->name);
    if (slot < 0) {
        GINGA_TRACE(GINGA_CORE, "GingaNode_CreateDescriptorParam / _descriptorParam->name( %s ) is unknown / Error\n",
                    param->name ? param->name : "(null)");
        return 0;
    }
    // A look without a source passes a null slot, which the copying step skips.
    GingaNode_CreateDescriptorParam_Sub(node->mediaSrc ? &node->mediaSrc->descriptorParam[slot] : nullptr,
                                        node->focusMediaSrc ? &node->focusMediaSrc->descriptorParam[slot] : nullptr,
                                        node->selMediaSrc ? &node->selMediaSrc->descriptorParam[slot] : nullptr,
                                        param->value, GINGA_OS->OS_StrLen(param->value));
    return 1;
}

int GingaNode_CreateDescriptorParam_Sub(char** slot0, char** slot1, char** slot2, const char* value, size_t valueLength) {
    if (!value || valueLength == 0) {
        GINGA_TRACE(GINGA_CORE, "GingaNode_CreateDescriptorParam_Sub / input parameter is NULL / Error\n");
        return 0;
    }
    // Each distinct slot gets its own copy, since every source frees its own texts. A node with
    // one source for all looks passes three equal pointers and only the first is written; with
    // just focusSelSrc set, slot1 equals slot0 and is skipped while slot2 gets a second copy.
    char** slots[3] = {slot0, slot1, slot2};
    for (int i = 0; i < 3; i++) {
        if (!slots[i] || (i > 0 && slots[i] == slots[0]) || (i > 1 && slots[i] == slots[1])) continue;
        char* copy = (char*)GINGA_OS->OS_Malloc(valueLength + 1);
        if (!copy) continue;
        GINGA_OS->OS_Memcpy(copy, value, valueLength);
        copy[valueLength] = 0;
        // The old text is freed only once the new copy exists, so a failed allocation leaves the
        // previous value in place. A source shared by several nodes ends up with the value linked
        // last.
        GINGA_OS->OS_Free(*slots[i]);
        *slots[i] = copy;
    }
    return 1;
}

// Frees the node and its event processors only. The syntax record is not told, so its
// runtimeObject must not be used afterwards.
void GingaNode_TerminateNode(void* node) {
    GingaNode* n = (GingaNode*)node;
    if (!n) return;
    if (n->eventProcessorList) n->eventProcessorList->terminate(n->eventProcessorList);
    GINGA_OS->OS_Free(n);
}

void GignaNode_SetReporter(GingaNode* node, GingaNodeReporter reporter, void* context) {
    if (!node) return;
    // The context pointer is stored as it is and handed back on each report, so it has to stay
    // valid as long as the reporter is set.
    node->reporter = reporter;
    node->reporterContext = context;
}

int GingaNode_GetState(const GingaNode* node) {
    return node ? GingaStateMachine_GetCurrentState(&node->stateMachine) : GINGA_STATE_NONE;
}

// Only starting can be silent; the other four requests pass 0. The unnamed second argument has no
// effect.
void GingaNode_StartNode(GingaNode* node, int, int silent) {
    if (node) GingaStateMachine_DoTransition(&node->stateMachine, GINGA_TRANSITION_START, silent);
}
void GingaNode_StopNode(GingaNode* node) {
    if (node) GingaStateMachine_DoTransition(&node->stateMachine, GINGA_TRANSITION_STOP, 0);
}
void GingaNode_PuaseNode(GingaNode* node) {
    if (node) GingaStateMachine_DoTransition(&node->stateMachine, GINGA_TRANSITION_PAUSE, 0);
}
void GingaNode_ResumeNode(GingaNode* node) {
    if (node) GingaStateMachine_DoTransition(&node->stateMachine, GINGA_TRANSITION_RESUME, 0);
}
void GingaNode_AbortNode(GingaNode* node) {
    if (node) GingaStateMachine_DoTransition(&node->stateMachine, GINGA_TRANSITION_ABORT, 0);
}

namespace {
// The processors as they are when the event is sent: what an action does to the list does not
// disturb the walk.
bool Snapshot(GingaNode* node, std::vector<GingaEventProcessor*>* out) {
    // False means that the node has no processor list at all; an empty list gives true and an
    // empty walk.
    if (!node || !node->eventProcessorList) return false;
    *out = Ginga_LinearList_Snapshot<GingaEventProcessor>(node->eventProcessorList);
    return true;
}
}  // namespace

// The walk does not stop at the first processor that acts: all of them see the event, and the
// result is 1 if at least one acted. A null entry ends the walk with 0.
int GingaNode_SendEvent(GingaNode* node, int event, int reserved, int key) {
    std::vector<GingaEventProcessor*> procs;
    if (!Snapshot(node, &procs)) return 0;
    int acted = 0;
    for (GingaEventProcessor* p : procs) {
        if (!p) return 0;
        if (GingaEventProcessor_Process(p, event, reserved, key)) acted = 1;
    }
    return acted;
}

// Walks the processors just as GingaNode_SendEvent does but asks each the advance check instead of
// processing the event, so 1 means that at least one check held.
int GingaNode_SendEvent_ToCheckInAdvance(GingaNode* node, int event, int reserved, int key) {
    std::vector<GingaEventProcessor*> procs;
    if (!Snapshot(node, &procs)) return 0;
    int holds = 0;
    for (GingaEventProcessor* p : procs) {
        if (!p) return 0;
        if (GingaEventProcessor_Process_ToCheckInAdvance(p, event, reserved, key)) holds = 1;
    }
    return holds;
}

// Has to agree with the look set by the focus methods, since GingaNode_StateChanged uses it to
// show, pause and clear the source: state 1 gives the focus source, 2 the selection source,
// anything else the plain one.
GingaMediaSrc* GingaNode_CurrentSource(const GingaNode* node) {
    if (!node) return nullptr;
    return node->focusState == 1 ? node->focusMediaSrc : node->focusState == 2 ? node->selMediaSrc : node->mediaSrc;
}

void GingaNode_StateChanged(GingaNode* node, int, int newState) {
    if (!node) return;
    // The reporter runs before the region is touched, so it sees the new state while the picture
    // is still the old one.
    if (node->reporter) node->reporter(node, node->reporterContext, newState);
    uint8_t redraw = 1;
    // focusState is left alone when the node goes to sleep. A node that was focused therefore gets
    // its focus border and focus source back when it occurs again.
    if (newState == GINGA_STATE_SLEEPING) {
        GingaRegion_ClearBorder(node->region, &redraw);
        GingaRegion_ClearMediaSource(node->region, GingaNode_CurrentSource(node));
    } else if (newState == GINGA_STATE_OCCURRING) {
        if (node->focusState == 1) GingaRegion_SetBorder(node->region, node->focusBorderColor, node->focusBorderWidth, &redraw);
        else if (node->focusState == 2) GingaRegion_SetBorder(node->region, node->selBorderColor, node->focusBorderWidth, &redraw);
        else GingaRegion_ClearBorder(node->region, &redraw);
        GingaRegion_SetMediaSource(node->region, GingaNode_CurrentSource(node), &redraw);
    } else if (newState == GINGA_STATE_PAUSED) {
        GingaRegion_PauseMedia(node->region, GingaNode_CurrentSource(node));
    }
}

namespace {
// Border then source on an occurring node; r reports whether anything is to be redrawn.
void ShowFocus(GingaNode* node, bool border, int color, GingaMediaSrc* src, uint8_t* r) {
    // A node that is not occurring has nothing on screen, so nothing is drawn. The callers still
    // set focusState, and GingaNode_StateChanged draws the matching look once the node occurs.
    if (GingaNode_GetState(node) != GINGA_STATE_OCCURRING) {
        if (r) *r = 0;
        return;
    }
    uint8_t flag = 1;
    if (border) GingaRegion_SetBorder(node->region, color, node->focusBorderWidth, &flag);
    else GingaRegion_ClearBorder(node->region, &flag);
    // Border and source report separately, and either change is enough for a redraw. Border
    // unchanged and source changed: r becomes 0, then 1. Border changed and source unchanged: r is
    // not written, so the 1 passed in by the caller stands.
    bool cleared = flag == 0;
    flag = 1;
    GingaRegion_SetMediaSource(node->region, src, &flag);
    if (!r) return;
    if (cleared) *r = 0;
    if (flag == 1) *r = 1;
}
}  // namespace

void GingaNode_Focused(GingaNode* node, uint8_t* r) {
    // A selected node keeps its selected look when the focus comes to it; state 2 is left only
    // through GingaNode_DeSelected.
    if (!node || node->focusState == 1 || node->focusState == 2) {
        if (r) *r = 0;
        return;
    }
    ShowFocus(node, true, node->focusBorderColor, node->focusMediaSrc, r);
    node->focusState = 1;
}

void GingaNode_DeFocused(GingaNode* node, uint8_t* r) {
    // Only state 1 goes back to plain. When the focus leaves a selected node, its selection border
    // and source therefore stay.
    if (!node || node->focusState != 1) {
        if (r) *r = 0;
        return;
    }
    ShowFocus(node, false, 0, node->mediaSrc, r);
    node->focusState = 0;
}

void GingaNode_SelectedWithoutSendEvent(GingaNode* node, uint8_t* r) {
    // Both a plain and a focused node can become selected; only a repeated selection is ignored.
    if (!node || node->focusState == 2) {
        if (r) *r = 0;
        return;
    }
    ShowFocus(node, true, node->selBorderColor, node->selMediaSrc, r);
    node->focusState = 2;
}

void GingaNode_Selected(GingaNode* node, uint8_t* r) {
    // This test is needed although the next call repeats it: without it, selecting a selected node
    // would send the event again.
    if (!node || node->focusState == 2) {
        if (r) *r = 0;
        return;
    }
    // The look and focusState change before the event goes out, so actions triggered by it find
    // the node already in state 2. Afterwards r stays set only if a processor acted.
    GingaNode_SelectedWithoutSendEvent(node, r);
    if (!GingaNode_SendEvent(node, GINGA_EVENT_ON_SELECTION, 0, 0) && r) *r = 0;
}

void GingaNode_DeSelected(GingaNode* node, uint8_t* r) {
    if (!node || node->focusState != 2) {
        if (r) *r = 0;
        return;
    }
    // The node goes back to plain, not to focused, even if the focus is still on it. ENTER in
    // GingaNavi_KeyProcess relies on this to select the same node again.
    ShowFocus(node, false, 0, node->mediaSrc, r);
    node->focusState = 0;
}

GingaNaviNode* GingaNaviNode_NewNode(const char* focusIndex) {
    GingaNaviNode* n = (GingaNaviNode*)GINGA_OS->OS_Malloc(sizeof(GingaNaviNode));
    if (!n) return nullptr;
    GINGA_OS->OS_Memset(n, 0, sizeof(*n));
    // Only the pointer is kept, so the index text has to outlive the navigation node. Links and
    // node stay null until GingaNaviNode_SetNode.
    n->focusIndex = focusIndex;
    return n;
}

void GingaNaviNode_SetNode(GingaNaviNode* navi, GingaNaviNode* left, GingaNaviNode* right, GingaNaviNode* up,
                           GingaNaviNode* down, GingaNode* node) {
    // A null neighbour is a valid value and means that the focus cannot move that way.
    if (!navi) return;
    navi->left = left;
    navi->right = right;
    navi->up = up;
    navi->down = down;
    navi->node = node;
}

// The index text is borrowed and is not freed with the node.
void GingaNaviNode_FreeNode(void* navi) { GINGA_OS->OS_Free(navi); }
