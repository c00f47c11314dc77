#include "Tansy/TansyModuleWiring.h"

#include <string.h>

#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCDescriptors.h"

namespace {

int Mpeg2Initialize(struct Mpeg2System* s) { return Mpeg2System_Initialize(s); }
int Mpeg2Terminate(struct Mpeg2System* s) { return Mpeg2System_Terminate(s); }
void Mpeg2SetTarget(struct Mpeg2System* s, uint32_t id) { Mpeg2System_SetTargetStream(s, id); }
uint32_t Mpeg2GetTarget(struct Mpeg2System* s) { return s ? s->demux.targetStreamID : 0xFFFFFFFFu; }
int Mpeg2Process(struct Mpeg2System* s, uint8_t* data, uint32_t length, uint32_t tag, uint32_t mode) {
    return Mpeg2System_ProcessData(s, data, length, tag, mode);
}

void Mpeg2SetRegion(struct Mpeg2System* s, uint8_t region) { Mpeg2System_SetRegion(s, region); }

}  // namespace

void TansyModules_Regist(TansyModules* dst) {
    if (!dst) return;
    memset(dst, 0, sizeof(*dst));
    dst->mpeg2SystemSize = sizeof(Mpeg2System);
    dst->Mpeg2System_Initialize = Mpeg2Initialize;
    dst->Mpeg2System_Terminate = Mpeg2Terminate;
    dst->Mpeg2System_SetTargetStream = Mpeg2SetTarget;
    dst->Mpeg2System_GetTargetStream = Mpeg2GetTarget;
    dst->Mpeg2System_ProcessData = Mpeg2Process;
    dst->Mpeg2System_SetRegion = Mpeg2SetRegion;
    DSMCC_InstallPmtDescriptors();
}
