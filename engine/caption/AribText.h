#pragma once
// ARIB 8-bit coded text to UTF-16: Japan through Shift_JIS and the fixed sets (G0 kanji, G1
// alphanumeric, G2 hiragana, G3 katakana), Brazil through the Latin and special tables. Safe
// on any thread: no state is kept between calls.
#include <stdint.h>

// Row2Unicode's Shift_JIS buffer: two bytes for each of 256 source bytes and a terminator.
#define ROW2UNICODE_SJIS_SIZE 514
// Units Row2Unicode may write, terminator included.
#define ROW2UNICODE_MAX_UNITS ROW2UNICODE_SJIS_SIZE
#define BRAZIL_EPG_TEXT_SIZE 256

// Japan table text: returns the units written before the terminating 0. Source beyond what the
// Shift_JIS buffer holds is left out at a character boundary.
int Row2Unicode(const uint8_t* src, uint32_t length, uint16_t* out);
// At most outSize - 1 bytes and a 0; *outLength takes the bytes written. 1, or 0 without buffers.
int RowData2SJIS(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t outSize, uint32_t* outLength);
// Until a byte below 0x20; out holds strlen(sjis) + 1 units. Returns the units before the 0.
int SJIS2Unicode(const uint8_t* sjis, uint16_t* out);
// Zero-terminated Latin text; out holds strlen(src) + 1 units. Returns the units before the 0.
int RowData2Unicode_ForBrazil(const uint8_t* src, uint16_t* out);
// At most BRAZIL_EPG_TEXT_SIZE source bytes; out holds BRAZIL_EPG_TEXT_SIZE + 1 units.
int Row2Unicode_ForBrazil_EPG(const uint8_t* src, uint32_t length, uint16_t* out);
// Unicode of one Shift_JIS code; U+0020 when the table has no pair for it.
uint16_t UnicodeLookupTable(uint16_t code);

// Bytes taken by the control (C0, C1, ESC sequence or CSI) that starts at p, its parameters
// included, never more than remaining; 1 for a byte that is not a control.
uint32_t Arib_ControlLength(const uint8_t* p, uint32_t remaining);
