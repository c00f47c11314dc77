// libFuzzer entry over the NCL parser: any bytes, parsed as a document whose imports may not
// leave an empty content root.
#include <stddef.h>
#include <stdint.h>

#include "NclCore/Ginga_Base.h"
#include "NclCore/Ginga_Parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    Ginga_HashMap* ids = GingaParser_CreateIdMap();
    GingaParser* parser = ids ? GingaParser_Create(ids) : nullptr;
    if (parser) {
        GingaParser_Init(parser);
        GingaParser_SetDocumentPath(parser, "/nonexistent-ncl-fuzz/doc.ncl");
        if (GingaParser_FeedDocument(parser, (const char*)data, (uint32_t)size) == 0)
            GingaParser_ParseDocument(nullptr, parser);
        GingaParser_Terminate(parser);
    }
    if (ids) ids->terminate(ids);
    // The same bytes through the player: parse, link, start the ports and select every node.
    GingaBase* base = GingaBase_Create(0);
    if (base && GingaBase_Init(base) == 0) {
        base->screenOrientation = (int)(size % 3);
        const char dir[] = "/nonexistent-ncl-fuzz";
        if (GingaBase_StartParseDocument(base, (const char*)data, (uint32_t)size, dir, sizeof(dir) - 1) == 0 &&
            GingaBase_StartPlayer(base) == 0) {
            Ginga_LinearList* nodes = base->linker->nodeList;
            for (int i = 0, n = nodes->getSize(nodes); i < n && i < 64; i++) {
                GingaNode* node = (GingaNode*)GingaSlot_At(nodes, GINGA_SLOT_LIST, i);
                GingaNode_SendEvent(node, GINGA_EVENT_ON_SELECTION, 0, 51);
                GingaNode_StopNode(node);
            }
        }
    }
    if (base) GingaBase_Terminate(base);
    return 0;
}
