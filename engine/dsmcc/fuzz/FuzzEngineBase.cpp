// The engine-record entry points the DSM-CC code calls, for the clang fuzzer build that leaves
// the engine record out: a progress slot that takes the values, region Brazil on channel 15, no
// demultiplexer (filters are opened on none).
#include "base/TansyBase.h"

namespace {
void Progress(uint32_t) {}
InteractiveInterface g_interface = {};
}  // namespace

InteractiveInterface* TansyBase_GetInteractiveInterface(void)
{
    g_interface.Progress = Progress;
    return &g_interface;
}

uint32_t TansyBase_GetCurrentChannel(void)
{
    return 15;
}

uint8_t TansyBase_GetRegion(void)
{
    return 1;
}

struct Mpeg2System* TansyBase_GetMpeg2SystemManager(void)
{
    return nullptr;
}
