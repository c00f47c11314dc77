#pragma once
// What the video path asks of the SD-Video recorder while it feeds the recording index.
#include <stdint.h>

int SdRecorder_GetState(void);      // 1 while recording
int SdRecorder_GetOperation(void);  // 0 for a plain recording
void SdRecorder_insertSECEntry(uint32_t kind, uint32_t packetIndex, uint32_t startTimeWord, uint32_t duration);
void SdRecorder_WriteInformation(void);
void SdRecorder_insertTSEInfo(uint32_t packetIndex, uint32_t a, uint32_t b, uint32_t iFrameTimeMs);
void SdRecorder_SetLastTPI(uint32_t packetIndex);
