#pragma once
// Derives the kanji set and the Shift_JIS to Unicode pairs from glibc iconv, so the committed
// tables can be written by gen_caption_tables and checked again by a test.
#include <stdint.h>

#include <string>
#include <vector>

namespace captiontables {

struct Pair {
    uint16_t code;
    uint16_t unicode;
};

// Shift_JIS code of JIS X 0208 (row, cell), rows 1-99 and cells 1-94 by the standard arithmetic.
uint16_t JisToSjis(int row, int cell);

// 95 rows x 96 cells, index row * 96 + cell. Empty when iconv lacks "SJIS".
std::vector<uint16_t> DeriveKanjiSet(std::string* error);

// Sorted by code. Empty when iconv lacks "SJIS" or "CP932".
std::vector<Pair> DeriveSjisToUnicode(std::string* error);

}  // namespace captiontables
