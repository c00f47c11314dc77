// The one engine-record entry point the DSM-CC decoders call, for the clang fuzzer build that
// leaves the engine record out: a progress slot that takes the values.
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
