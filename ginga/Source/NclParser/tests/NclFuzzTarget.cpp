// libFuzzer entry over the NCL parser: any bytes, parsed as a document whose imports may not
// leave an empty content root.
#include <stddef.h>
#include <stdint.h>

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
    return 0;
}
