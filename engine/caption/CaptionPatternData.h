#pragma once
// One DRCS pattern of a caption statement, as a list node handed to the caption-frame slot.
#include <stdint.h>

typedef struct _QZCaptionPatternData {
    struct _QZCaptionPatternData* next;
    uint8_t* patternData;
    uint16_t patternLength;
    uint16_t characterCode;
    uint8_t width;
    uint8_t height;
} _QZCaptionPatternData;
