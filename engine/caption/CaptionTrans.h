#pragma once
// The caption transcoder the media framework loads at run time: one caption frame record
// (region, DRCS patterns, statement body) interpreted into cells and reported through a callback,
// cell by cell. Static cells: one caller at a time (the media framework's caption thread).
#include <stdint.h>

#define CAPTION_MAX_CELLS 100
#define CAPTION_CELL_TEXT_SIZE 256
#define CAPTION_MAX_GLYPH_CODES 15

// The head of the caption frame record: N pattern headers, their pattern bytes in header order
// and the statement body follow. Host byte order, unaligned.
typedef struct __attribute__((packed)) CaptionFrameData {
    uint32_t region;  // 0 Japan, any other value Brazil
    uint8_t patternCount;
} CaptionFrameData;

typedef struct __attribute__((packed)) CaptionPatternHeader {
    uint32_t link;     // non-zero in every header but the last
    uint32_t pointer;  // no meaning in the record
    uint16_t patternLength;
    uint16_t characterCode;
    uint8_t width;
    uint8_t height;
} CaptionPatternHeader;

#define CAPTION_RECORD_HEADER_SIZE sizeof(CaptionFrameData)
#define CAPTION_PATTERN_HEADER_SIZE sizeof(CaptionPatternHeader)
static_assert(sizeof(CaptionFrameData) == 5, "record head");
static_assert(sizeof(CaptionPatternHeader) == 14, "pattern header");
#define CAPTION_BRAZIL_TEXT_CELLS 3

enum SubTitleCellKind {
    CELL_TEXT = 1,
    CELL_GLYPH = 2,
    CELL_CLEAR_SCREEN = 3,
    CELL_FOREGROUND_COLOR = 4,
    CELL_NEW_LINE = 5,
    CELL_SMALL_SIZE = 6,
    CELL_MIDDLE_SIZE = 7,
    CELL_NORMAL_SIZE = 8,
    CELL_FLASHING_START = 9,
    CELL_FLASHING_INVERTED = 10,
    CELL_FLASHING_STOP = 11,
    CELL_FOREGROUND_COLOR_CHARACTER = 12,
    CELL_TIME_WAIT = 13,
};

typedef struct SubTitleCell {
    uint32_t kind;
    // Colour index for CELL_FOREGROUND_COLOR; the DRCS character code for CELL_GLYPH.
    uint32_t value;
    // Shift_JIS (Japan) or Latin (Brazil) bytes, zero-terminated; for CELL_GLYPH the code's low byte.
    uint8_t text[CAPTION_CELL_TEXT_SIZE];
    uint16_t unicode[CAPTION_CELL_TEXT_SIZE];
    uint32_t time;  // milliseconds, CELL_TIME_WAIT
} SubTitleCell;

typedef void (*CaptionTransCallback)(int* words, int count, int a, int b);

// Exported only under its C++ name: the media framework looks that name up.
__attribute__((visibility("default"))) void transcodeCaption(unsigned char const* record, int length,
                                                              void (*callback)(int*, int, int, int));

// Japan: the statement read with ARIB's code-set state for captions (designations, shifts,
// default macros) from the captions' initial state. glyphCodes: zero-terminated DRCS character
// codes ((set final byte << 8) | character) of the record's patterns. Returns the cells filled,
// at most CAPTION_MAX_CELLS.
int RowData2SJISCaption(const uint8_t* statement, uint32_t length, SubTitleCell* cells, const uint16_t* glyphCodes);
int RowDataParsing_ForBrazil(const uint8_t* statement, uint32_t length, SubTitleCell* cells);
void build_caption_data(SubTitleCell* cell, uint32_t kind, uint32_t value, uint32_t time);
