/*
 * Holds the replaceable service table; the pointer is not owned, so an installed table must
 * outlive its use.
 */
#include <atomic>

#include "datalink/TunerClient.h"

namespace {
std::atomic<const TunerServiceCalls*> g_installed{nullptr};
}

const TunerServiceCalls* TunerClient_Get(void) {
    const TunerServiceCalls* calls = g_installed.load();
    return calls ? calls : TunerClient_BinderCalls();
}

void TunerClient_Install(const TunerServiceCalls* calls) { g_installed = calls; }
