// The recorder as seen while no SD-Video recorder is linked in: never recording. Weak, so
// the recording module's definitions take their place when it is present.
#include "mediadata/SdRecorder.h"

__attribute__((weak)) int SdRecorder_GetState(void) { return 0; }
__attribute__((weak)) int SdRecorder_GetOperation(void) { return 0; }
__attribute__((weak)) void SdRecorder_insertSECEntry(uint32_t, uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void SdRecorder_WriteInformation(void) {}
__attribute__((weak)) void SdRecorder_insertTSEInfo(uint32_t, uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void SdRecorder_SetLastTPI(uint32_t) {}
