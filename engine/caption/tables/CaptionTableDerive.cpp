/*
 * Rebuilds two lookup tables by asking iconv about Shift_JIS codes: a row-by-cell grid of codes
 * and a sorted list of code to Unicode pairs. Both walk the 94 x 94 grid, turn a position into a
 * code with JisToSjis and treat a 0 from Converter as no mapping. Fixed rules settle rows 85 and
 * up in the grid, one hyphen and the runs of private codes. If a converter cannot be opened the
 * result is an empty vector, with the reason in error when that is not null.
 */
#include "CaptionTableDerive.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <algorithm>

namespace captiontables {
namespace {

const uint16_t kUndefined = 0x8145;  // KATAKANA MIDDLE DOT

class Converter {
public:
    explicit Converter(const char* from) : cd_(iconv_open("UCS-4BE", from)) {}
    ~Converter()
    {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != (iconv_t)-1; }
    // One input code to exactly one code point of the BMP, or 0.
    uint32_t one(const uint8_t* in, size_t n)
    {
        char* ip = (char*)in;
        size_t il = n;
        unsigned char out[16];
        char* op = (char*)out;
        size_t ol = sizeof out;
        // Returns the descriptor to its initial shift state, so a failed call cannot affect the
        // next code.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // A code that yields two code points fills eight bytes and counts as unmapped, as does one
        // that leaves input unread.
        if (iconv(cd_, &ip, &il, &op, &ol) == (size_t)-1 || il != 0 || sizeof out - ol != 4) return 0;
        uint32_t u = (uint32_t)out[0] << 24 | (uint32_t)out[1] << 16 | (uint32_t)out[2] << 8 | out[3];
        return u <= 0xFFFF ? u : 0;
    }

private:
    iconv_t cd_;
};

uint32_t OneSjis(Converter& c, uint16_t code)
{
    uint8_t b[2] = {(uint8_t)(code >> 8), (uint8_t)code};
    return c.one(b, 2);
}

bool Row13CellUnassigned(int cell)
{
    return cell == 31 || (cell >= 55 && cell <= 62) || (cell >= 80 && cell <= 82) || (cell >= 85 && cell <= 87) ||
           cell >= 90;
}

}  // namespace

uint16_t JisToSjis(int row, int cell)
{
    // Two rows share a lead byte: odd rows take trails 0x40-0x9E, even rows 0x9F-0xFC. The base
    // changes after row 62, whose lead is 0x9F, so row 63 gets 0xE0 and the single-byte katakana
    // range is left out.
    uint16_t lead = (uint16_t)(((row - 1) >> 1) + (row <= 62 ? 0x81 : 0xC1));
    uint16_t trail;
    if (row & 1) {
        // Trail 0x7F is skipped: cell 63 gives 0x7E and cell 64 gives 0x80.
        trail = (uint16_t)(cell + 0x3F + (cell >= 64 ? 1 : 0));
    } else {
        trail = (uint16_t)(cell + 0x9E);
    }
    return (uint16_t)(lead << 8 | trail);
}

std::vector<uint16_t> DeriveKanjiSet(std::string* error)
{
    Converter sjis("SJIS");
    if (!sjis.ok()) {
        if (error) *error = std::string("iconv SJIS: ") + strerror(errno);
        return {};
    }
    // Row 0 and cells 0 and 95 are not written below and keep the filler, so row * 96 + cell needs
    // no offset.
    std::vector<uint16_t> set(95 * 96, kUndefined);
    for (int row = 1; row <= 94; ++row) {
        for (int cell = 1; cell <= 94; ++cell) {
            uint16_t v = kUndefined;
            if (row == 13) {
                // NEC row 13 is not in JIS X 0208: the listed gaps aside, it keeps its codes.
                v = Row13CellUnassigned(cell) ? kUndefined : JisToSjis(row, cell);
            } else if (row >= 85 && row <= 89) {
                // (85, 1) is stored as the code of (95, 1), 0xF040.
                v = JisToSjis(row + 10, cell);
            } else if (row >= 90) {
                v = JisToSjis(row, cell);
            } else if (OneSjis(sjis, JisToSjis(row, cell)) != 0) {
                v = JisToSjis(row, cell);
            }
            set[row * 96 + cell] = v;
        }
    }
    return set;
}

std::vector<Pair> DeriveSjisToUnicode(std::string* error)
{
    Converter sjis("SJIS");
    Converter cp932("CP932");
    if (!sjis.ok() || !cp932.ok()) {
        if (error) *error = std::string("iconv SJIS/CP932: ") + strerror(errno);
        return {};
    }
    std::vector<Pair> pairs;
    for (int b = 0x20; b <= 0x7F; ++b) {
        uint8_t c = (uint8_t)b;
        uint32_t u = sjis.one(&c, 1);
        pairs.push_back({(uint16_t)b, (uint16_t)(u ? u : b)});
    }
    for (int b = 0xA1; b <= 0xDF; ++b) {
        uint8_t c = (uint8_t)b;
        pairs.push_back({(uint16_t)b, (uint16_t)sjis.one(&c, 1)});
    }
    for (int row = 1; row <= 94; ++row) {
        for (int cell = 1; cell <= 94; ++cell) {
            uint16_t code = JisToSjis(row, cell);
            uint32_t u = row == 13 ? OneSjis(cp932, code) : OneSjis(sjis, code);
            if (u == 0) continue;
            // JIS maps FULLWIDTH HYPHEN-MINUS here; iconv's SJIS gives MINUS SIGN.
            if (code == 0x817C) u = 0xFF0D;
            pairs.push_back({code, (uint16_t)u});
        }
    }
    // User-defined and additional-symbol codes: only these anchors are fixed, and no linear rule
    // fits them, so each numbers onward consecutively over the valid trail bytes.
    static const Pair anchors[] = {{0xEB40, 0xE080}, {0xED9F, 0xE0C9}, {0xEE40, 0xE1A7},
                                   {0xEFFC, 0xE3A6}, {0xF040, 0xE080}};
    const uint16_t end = 0xF0FC;
    for (size_t a = 0; a < sizeof anchors / sizeof anchors[0]; ++a) {
        // A run ends before the next anchor's code; the last one includes 0xF0FC.
        uint16_t stop = a + 1 < sizeof anchors / sizeof anchors[0] ? anchors[a + 1].code : (uint16_t)(end + 1);
        uint16_t u = anchors[a].unicode;
        for (uint32_t code = anchors[a].code; code < stop; ++code) {
            uint8_t trail = (uint8_t)code;
            if (trail < 0x40 || trail == 0x7F || trail > 0xFC) continue;
            // u advances only for codes that are kept: 0xEB7E gets 0xE0BE and 0xEB80 gets 0xE0BF.
            pairs.push_back({(uint16_t)code, u++});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.code < y.code; });
    return pairs;
}

}  // namespace captiontables
