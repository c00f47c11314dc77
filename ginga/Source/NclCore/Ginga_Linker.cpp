/*
 * Turns a parsed NCL document into runtime objects: regions, nodes and ports in lists the linker
 * owns, and event processors handed to their nodes. GingaLinker_Create makes the collections,
 * GingaLinker_Init empties them and takes the id map of the next document, and
 * GingaLinker_LinkData then walks the syntax tree, regions first and links last. References
 * between elements go through GingaLinker_Resolve, which needs that map. Media sources are cached
 * by key in an owning map with a hash index beside it, and the two must change together.
 */
#include "NclCore/Ginga_Linker.h"

#include <string.h>

#include "Porting/GingaOSDriver.h"

// Indexed by the error code, so the order must follow the enum exactly. An entry left out would
// shift the later texts and leave a null pointer at the end.
const char* const GingaLinkerErrorText[QE_GINGA_LINKER_ERR_COUNT] = {
    "QE_GINGA_LINKER_ERR_NONE",
    "QE_GINGA_LINKER_ERR_NOT_IMPLE",
    "QE_GINGA_LINKER_ERR_UNKNOWN",
    "QE_GINGA_LINKER_ERR_MEM_ALLOC",
    "QE_GINGA_LINKER_ERR_NO_MEDIA",
    "QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST",
    "QE_GINGA_LINKER_ERR_NODE_EXIST",
    "QE_GINGA_LINKER_ERR_TYPE_MISS",
    "QE_GINGA_LINKER_ERR_ARGUMENT",
    "QE_GINGA_LINKER_ERR_BROKEN_DATA",
    "QE_GINGA_LINKER_ERR_NO_ENTRY",
    "QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_MISS",
    "QE_GINGA_LINKER_ERR_CAUSALCONNECTOR_SYNTAX",
    "QE_GINGA_LINKER_ERR_EMPTY_LINK",
    "QE_GINGA_LINKER_ERR_BIND_MISSMATCH",
    "QE_GINGA_LINKER_ERR_TOO_MANY_BINDS",
    "QE_GINGA_LINKER_ERR_VALUE_IS_NOT_FOUND",
    "QE_GINGA_LINKER_ERR_ACTION_IS_NOT_FOUND",
    "QE_GINGA_LINKER_ERR_UNKOWN_ROLE_TYPE",
};

void GingaNode_GetElementwithParsingAlias(Ginga_HashMap* idMap, const char* reference, size_t referenceLength,
                                          GingaElementSyntax** out) {
    // On a null map or reference *out is not written, so a caller has to give it a start value, as
    // GingaLinker_Resolve does.
    if (!idMap || !reference || !out) return;
    *out = nullptr;
    // The reference is cut at its first "#" and looked up in a 128-byte buffer; a longer one
    // names nothing rather than something it was cut down to.
    char key[128] = {0};
    // At most 127 characters pass, which leaves the last byte of the zeroed buffer as the
    // terminator strchr and strlen rely on.
    if (referenceLength >= sizeof(key)) return;
    memcpy(key, reference, referenceLength);
    // For "alias#id" the zero lands at index 5, so the key is "alias" with n = 5.
    char* hash = strchr(key, '#');
    if (hash) *hash = 0;
    size_t n = strlen(key);
    // A reference that starts with "#", such as "#id", is cut to nothing and finds no element.
    if (n == 0) return;
    *out = (GingaElementSyntax*)idMap->find(idMap, key, n);
}

// ---- The linker object and its passes ----

#include "NclCore/Ginga_Parser.h"
#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Shared by the owning maps and their hash indexes, so that both judge two keys equal by the same
// rule.
int KeyCompare(const void* stored, const void* key, size_t n) { return GINGA_OS->OS_Memcmp(stored, key, n); }

// Removes the entries one by one and keeps the list object itself, so it can be filled again for
// the next document. A null list is skipped.
void EmptyList(Ginga_LinearList* l) {
    while (l && l->getSize(l) > 0) l->removeFirst(l);
}

void EmptyMap(Ginga_LinearListMap* m) {
    while (m && m->getSize(m) > 0) m->removeFirst(m);
}

// Gives null for another kind of element and for an import whose document has no parser, so that
// the caller can pass over it.
GingaNclSyntax* ImportedRoot(GingaElementSyntax* importBase) {
    if (!importBase || importBase->elementType != QE_GINGA_ELEMENT_IMPORT_BASE) return nullptr;
    GingaParser* p = ((GingaImportBaseSyntax*)importBase)->importedParser;
    return p ? p->ncl : nullptr;
}

}  // namespace

GingaElementSyntax* GingaLinker_Resolve(GingaLinker* linker, const char* reference) {
    if (!linker || !reference) return nullptr;
    GingaElementSyntax* out = nullptr;
    GingaNode_GetElementwithParsingAlias(linker->idMap, reference, GINGA_OS->OS_StrLen(reference), &out);
    return out;
}

GingaLinker* GingaLinker_Create(void) {
    GingaLinker* l = (GingaLinker*)GINGA_OS->OS_Malloc(sizeof(GingaLinker) + 1);
    if (!l) return nullptr;
    GINGA_OS->OS_Memset(l, 0, sizeof(GingaLinker) + 1);
    // The function given to each list or map is its remover: these collections own what is put
    // into them, whereas the two indexes below get none and only borrow.
    l->nodeList = Ginga_LinearList_CreateList(GingaNode_TerminateNode);
    l->portList = Ginga_LinearList_CreateList(GingaInterface_TerminatePort);
    l->media = Ginga_LinearListMap_Create(GingaMediaSrc_TerminateMedia, KeyCompare);
    l->naviNode = Ginga_LinearListMap_Create(GingaNaviNode_FreeNode, KeyCompare);
    l->regionList = Ginga_LinearList_CreateList(GingaRegion_Terminate);
    // A lookup per media must not walk every source cached before it.
    l->mediaIndex = Ginga_HashMap_Create(8, nullptr, Ginga_HashFunction, KeyCompare);
    // Every descriptor looks up to five focus indexes: the same, for the navigation nodes.
    l->naviIndex = Ginga_HashMap_Create(8, nullptr, Ginga_HashFunction, KeyCompare);
    // A linker without its collections cannot link anything: give up at once.
    if (!l->nodeList || !l->portList || !l->media || !l->naviNode || !l->regionList || !l->mediaIndex ||
        !l->naviIndex) {
        // Works on a half-built linker because the record was zeroed first: a collection that was
        // not made is null, and GingaLinker_Terminate skips it.
        GingaLinker_Terminate(l);
        return nullptr;
    }
    return l;
}

// Prepares the linker for another document and must run before GingaLinker_LinkData, since
// references are looked up in the idMap stored here. The map is only pointed at, never released by
// the linker, so it must stay valid while linking goes on. lastError, documentDir and contentRoot
// keep their values.
int GingaLinker_Init(GingaLinker* linker, Ginga_HashMap* idMap, void* initInfo, GingaEnvVar* envVar) {
    if (!linker) return QE_GINGA_LINKER_ERR_ARGUMENT;
    // Nodes first: their processors point at sources and navigation nodes, not the other way.
    EmptyList(linker->nodeList);
    // The index borrows pointers to the sources, so it is cleared before the map that owns them.
    // The navigation pair below follows the same order.
    if (linker->mediaIndex) linker->mediaIndex->initialize(linker->mediaIndex);
    EmptyMap(linker->media);
    if (linker->naviIndex) linker->naviIndex->initialize(linker->naviIndex);
    EmptyMap(linker->naviNode);
    // Ports point at the nodes just released and regions at the records of the document being
    // replaced: keeping them would start freed nodes at the next start.
    EmptyList(linker->portList);
    EmptyList(linker->regionList);
    linker->screenOrientationDefined = 0;
    linker->idMap = idMap;
    linker->initInfo = initInfo;
    linker->envVar = envVar;
    return 0;
}

// Keeps just the latest code, overwriting one not yet read. The range check guards the text table:
// code 8 traces QE_GINGA_LINKER_ERR_ARGUMENT, while -1 or 19 traces "?".
void GingaLinker_SetLastErr(GingaLinker* linker, int code, const char* file, int line) {
    if (!linker) return;
    linker->lastError = code;
    GingaDebugPolicy_Trace(GINGA_CORE, file, line, "Error %d - %s\n", code,
                           code >= 0 && code < QE_GINGA_LINKER_ERR_COUNT ? GingaLinkerErrorText[code] : "?");
}

// Reading resets the code to 0, so a second call in a row reports no error. A null linker gives
// QE_GINGA_LINKER_ERR_ARGUMENT.
int GingaLinker_GetLastErr(GingaLinker* linker) {
    if (!linker) return QE_GINGA_LINKER_ERR_ARGUMENT;
    int code = linker->lastError;
    linker->lastError = 0;
    return code;
}

void GingaLinker_Terminate(GingaLinker* linker) {
    if (!linker) return;
    // Nodes hold processors that point into sources: nodes go first.
    if (linker->nodeList) linker->nodeList->terminate(linker->nodeList);
    // Each index goes before the map it borrows from, so that it never holds pointers to released
    // records.
    if (linker->mediaIndex) linker->mediaIndex->terminate(linker->mediaIndex);
    if (linker->media) linker->media->destroy(linker->media);
    if (linker->regionList) linker->regionList->terminate(linker->regionList);
    if (linker->naviIndex) linker->naviIndex->terminate(linker->naviIndex);
    if (linker->naviNode) linker->naviNode->destroy(linker->naviNode);
    if (linker->portList) linker->portList->terminate(linker->portList);
    GINGA_OS->OS_Free(linker);
}

// Returns the cached source for the key or creates and caches one. On a hit src and attribute are
// not looked at, so the key alone must identify the source. The linker owns the result and callers
// sharing a key share one record, which they must not release.
GingaMediaSrc* GingaLinker_MediaFor(GingaLinker* linker, const char* key, const char* src, int srcLength,
                                    const char* attribute) {
    if (!linker || !linker->media || !key || !src) return nullptr;
    size_t keyLength = GINGA_OS->OS_StrLen(key);
    GingaMediaSrc* m = GingaLinker_FindMedia(linker, key, keyLength);
    if (m) return m;
    m = GingaMediaSrc_CreateFromFile(src, srcLength, 0, linker->documentDir, linker->documentDirLength,
                                     linker->contentRoot, attribute);
    // Until the map accepts it the source has no owner, so a failed insertion has to release it
    // here.
    if (m && !linker->media->addItem(linker->media, key, keyLength, m)) {
        GingaMediaSrc_TerminateMedia(m);
        return nullptr;
    }
    // A source in the map but not in the index would be missed by GingaLinker_FindMedia and
    // created again at the next call, so it is taken back out of the map.
    if (m && linker->mediaIndex && !linker->mediaIndex->addItem(linker->mediaIndex, key, keyLength, m)) {
        linker->media->removeElement(linker->media, m);
        return nullptr;
    }
    return m;
}

GingaMediaSrc* GingaLinker_FindMedia(GingaLinker* linker, const char* key, size_t keyLength) {
    if (!linker || !key) return nullptr;
    // When there is an index its answer is final, and a miss does not fall back to walking the
    // map.
    if (linker->mediaIndex) return (GingaMediaSrc*)linker->mediaIndex->find(linker->mediaIndex, key, keyLength);
    return linker->media ? (GingaMediaSrc*)linker->media->find(linker->media, key, keyLength) : nullptr;
}

// Adds the top-level regions of one base to regionList. A region that cannot be created or stored
// is left out and the others still go in, with 0 returned all the same.
int GingaLinker_RegionBase(GingaLinker* linker, GingaRegionBaseSyntax* regionBase) {
    if (!linker || !linker->regionList || !regionBase) return QE_GINGA_LINKER_ERR_ARGUMENT;
    if (regionBase->regionMode == GINGA_SLOT_ONE && !regionBase->region) return QE_GINGA_LINKER_ERR_ARGUMENT;
    for (int i = 0, n = GingaSlot_Count(regionBase->region, regionBase->regionMode); i < n; i++) {
        GingaRegion* r = GingaRegion_CreateRegion(
            linker, (GingaRegionSyntax*)GingaSlot_At(regionBase->region, regionBase->regionMode, i), nullptr);
        if (r && !linker->regionList->add(linker->regionList, r)) GingaRegion_Terminate(r);
    }
    return 0;
}

// Creates a node for each media element of a slot and appends it to nodeList, for the body as well
// as for a switch chosen by a port. It stops at the first failure, and nodes added before that
// stay in the list.
int GingaLinker_BuildNodes(GingaLinker* linker, void* media, int32_t mode) {
    if (mode == GINGA_SLOT_EMPTY) return QE_GINGA_LINKER_ERR_NO_MEDIA;
    if (mode != GINGA_SLOT_ONE && mode != GINGA_SLOT_LIST) return QE_GINGA_LINKER_ERR_BROKEN_DATA;
    if (!linker || !linker->nodeList || !media) return QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST;
    for (int i = 0, n = GingaSlot_Count(media, mode); i < n; i++) {
        GingaElementSyntax* m = GingaSlot_At(media, mode, i);
        if (!m) {
            GINGA_TRACE(GINGA_CORE, "BuildNodes / media is NULL / Error\n");
            return QE_GINGA_LINKER_ERR_BROKEN_DATA;
        }
        GingaNode* node = GingaNode_CreateNode(linker, (GingaMediaSyntax*)m);
        if (!node) {
            GINGA_TRACE(GINGA_CORE, "BuildNodes / node is NULL / Error\n");
            return QE_GINGA_LINKER_ERR_BROKEN_DATA;
        }
        if (!linker->nodeList->add(linker->nodeList, node)) {
            GingaNode_TerminateNode(node);
            return QE_GINGA_LINKER_ERR_MEM_ALLOC;
        }
    }
    return 0;
}

int GingaLinker_LinkData(GingaBase* player, GingaLinker* linker, GingaNclSyntax* ncl) {
    if (!linker || !ncl || !ncl->head) return QE_GINGA_LINKER_ERR_ARGUMENT;
    GingaHeadSyntax* head = ncl->head;
    // Regions, then the documents imported into the region bases.
    if (head->regionBaseMode == GINGA_SLOT_ONE && !head->regionBase) return QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST;
    int bases = GingaSlot_Count(head->regionBase, head->regionBaseMode);
    for (int i = 0; i < bases; i++)
        GingaLinker_RegionBase(linker, (GingaRegionBaseSyntax*)GingaSlot_At(head->regionBase, head->regionBaseMode, i));
    // A second pass, so that the document's own regions stand in regionList before the imported
    // ones.
    for (int i = 0; i < bases; i++) {
        auto* rb = (GingaRegionBaseSyntax*)GingaSlot_At(head->regionBase, head->regionBaseMode, i);
        for (int j = 0, n = GingaSlot_Count(rb->importBase, rb->importBaseMode); j < n; j++) {
            GingaNclSyntax* imported = ImportedRoot(GingaSlot_At(rb->importBase, rb->importBaseMode, j));
            // The result is dropped on purpose of the regions: an imported document without a body
            // ends in QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST, but only after its regions were added.
            if (imported) GingaLinker_LinkData(player, linker, imported);
        }
    }
    GingaBodySyntax* body = ncl->body;
    if (!body) return QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST;
    // Media nodes come before ports, which read them through runtimeObject. An empty media slot
    // gives QE_GINGA_LINKER_ERR_NO_MEDIA and ends linking here.
    int rc = GingaLinker_BuildNodes(linker, body->media, body->mediaMode);
    if (rc != 0) return rc;
    for (int i = 0, n = GingaSlot_Count(body->context, body->contextMode); i < n; i++) {
        auto* ctx = (GingaContextSyntax*)GingaSlot_At(body->context, body->contextMode, i);
        if (!ctx) {
            GINGA_TRACE(GINGA_CORE, "GingaLinker_LinkData / context is NULL / Error\n");
            return QE_GINGA_LINKER_ERR_BROKEN_DATA;
        }
        GingaNode* node = GingaNode_CreateNode_ForContext(linker, ctx);
        // A context whose node cannot be created or stored is skipped, unlike a media element,
        // where the same failure ends the linking.
        if (node && !linker->nodeList->add(linker->nodeList, node)) GingaNode_TerminateNode(node);
    }
    if (body->portMode == GINGA_SLOT_EMPTY) return QE_GINGA_LINKER_ERR_NO_ENTRY;
    for (int i = 0, n = GingaSlot_Count(body->port, body->portMode); i < n; i++) {
        auto* p = (GingaPortSyntax*)GingaSlot_At(body->port, body->portMode, i);
        if (!p) return QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST;
        // For a switch this call also appends nodes to nodeList, behind those of the body's media
        // and contexts.
        GingaPort* port = GingaInterface_CreatePort(player, linker, p);
        if (!port) return QE_GINGA_LINKER_ERR_BROKEN_DATA;
        if (!linker->portList->add(linker->portList, port)) {
            GingaInterface_TerminatePort(port);
            return QE_GINGA_LINKER_ERR_MEM_ALLOC;
        }
    }
    for (int i = 0, n = GingaSlot_Count(body->link, body->linkMode); i < n; i++) {
        auto* l = (GingaLinkSyntax*)GingaSlot_At(body->link, body->linkMode, i);
        if (!l) return QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST;
        GingaEventProcessor* proc = GingaEventProcessor_Create(linker, l);
        if (!proc) continue;
        // On success the processor belongs to its node's list, which is why links wait until the
        // nodes exist. Without a node or a list to take it, it is destroyed below and linking
        // stops, while a link that gave no processor was just passed over.
        if (proc->node && proc->node->eventProcessorList &&
            proc->node->eventProcessorList->add(proc->node->eventProcessorList, proc))
            continue;
        GingaEventProcessor_Destroy(proc);
        return QE_GINGA_LINKER_ERR_NODE_NOT_EXSIST;
    }
    return 0;
}
