/*
 * Converts broadcast text in ARIB 8-bit coding to UTF-16 by table lookup. Japanese text takes two
 * passes: RowData2SJIS follows the codes that switch character sets and fills a bounded Shift_JIS
 * buffer, then SJIS2Unicode reads that buffer to its terminator and looks up each code.
 * Arib_ControlLength measures control sequences so that the first pass can step over them whole.
 * Latin text takes a single pass from byte to unit, after a bounded, terminated copy when the
 * source comes with a length.
 */
#include "caption/AribText.h"

#include <string.h>

#include "caption/CaptionTables.h"

uint32_t Arib_ControlLength(const uint8_t* p, uint32_t remaining)
{
    // Zero comes back only for no bytes at all. Otherwise the result is at least 1, so a loop that
    // adds it always moves on.
    if (remaining == 0) return 0;
    uint32_t n = 1;
    switch (p[0]) {
    case 0x1B:  // ESC, intermediates 0x20-0x2F, one final byte
        while (n < remaining && p[n] >= 0x20 && p[n] <= 0x2F) ++n;
        // The final byte counts only if it is there. 1B 24 3B gives 3, as 0x24 is an intermediate
        // and 0x3B ends the scan; 1B 24 2A 3B gives 4.
        if (n < remaining) ++n;
        return n;
    case 0x16:  // PAPF
    case 0x19:  // SS2
    case 0x1D:  // SS3
    case 0x8B:  // SZX
    case 0x91:  // FLC
    case 0x93:  // POL
    case 0x94:  // WMM
    case 0x97:  // HLC
    case 0x98:  // RPC
        n = 2;
        break;
    case 0x1C:  // APS
    case 0x9D:  // TIME
        n = 3;
        break;
    case 0x90:  // COL
    case 0x92:  // CDC
        // A first parameter of 0x20 means one more follows: 90 20 44 takes 3 bytes, 90 51 takes 2.
        n = remaining > 1 && p[1] == 0x20 ? 3 : 2;
        break;
    case 0x95:  // MACRO: a definition runs to MACRO 0x4F and is not obeyed
        if (remaining > 1 && (p[1] == 0x40 || p[1] == 0x41)) {
            for (n = 2; n + 1 < remaining; ++n) {
                // The closing pair is part of the length: 95 40 61 95 4F gives 5. Without a
                // closing pair the rest of the data is taken.
                if (p[n] == 0x95 && p[n + 1] == 0x4F) return n + 2;
            }
            return remaining;
        }
        n = 2;
        break;
    case 0x9B:  // CSI: parameters and intermediates up to the final byte
        while (n < remaining && (p[n] < 0x40 || p[n] > 0x7E)) ++n;
        if (n < remaining) ++n;
        return n;
    default:
        break;
    }
    // A sequence cut off by the end of the data is shortened to what is left, which keeps the
    // caller's index within its length.
    return n < remaining ? n : remaining;
}

namespace {

enum TextSet { SET_KANJI, SET_ALNUM, SET_HIRAGANA, SET_KATAKANA };

const TextSet kFixedSets[4] = {SET_KANJI, SET_ALNUM, SET_HIRAGANA, SET_KATAKANA};

// b must lie in 0x20 to 0x7F because the tables start at 0x20; the caller moves right-half bytes
// down first.
uint16_t OneByteSet(TextSet set, uint8_t b)
{
    switch (set) {
    case SET_ALNUM: return AlphanumericCharacterSet[b - 0x20];
    case SET_HIRAGANA: return HiraganaCharacterSet[b - 0x20];
    case SET_KATAKANA: return KatakanaCharacterSet[b - 0x20];
    default: return CAPTION_UNDEFINED_SJIS;
    }
}

}  // namespace

int RowData2SJIS(const uint8_t* src, uint32_t length, uint8_t* out, uint32_t outSize, uint32_t* outLength)
{
    if (outLength) *outLength = 0;
    if (out == nullptr || outSize == 0) return 0;
    uint32_t o = 0;
    // One byte is held back for the terminator, so the write after the loop stays in bounds even
    // when the text fills the buffer.
    const uint32_t room = outSize - 1;
    TextSet gl = kFixedSets[0];
    TextSet gr = kFixedSets[2];
    // ESC $ * ; was seen and no kanji-set character has been converted since.
    bool additionalSymbols = false;
    uint32_t i = 0;
    while (src && i < length) {
        uint8_t b = src[i];
        if (b == 0x0F) {
            gl = kFixedSets[0];
            ++i;
        } else if (b == 0x0E) {
            gl = kFixedSets[1];
            ++i;
        } else if (b == 0x1B) {
            uint32_t n = Arib_ControlLength(src + i, length - i);
            const uint8_t* e = src + i;
            if (n == 2) {
                switch (e[1]) {
                case 0x6E: gl = kFixedSets[2]; break;
                case 0x6F: gl = kFixedSets[3]; break;
                case 0x7E: gr = kFixedSets[1]; break;
                case 0x7C: gr = kFixedSets[3]; break;
                // After ESC $ * ; this code brings back the kanji set on the right half instead of
                // hiragana, until a kanji pair has been converted.
                case 0x7D: gr = additionalSymbols ? SET_KANJI : kFixedSets[2]; break;
                default: break;
                }
            } else if (n == 3 && e[1] == 0x24 && (e[2] == 0x3B || e[2] == 0x39)) {
                gl = kFixedSets[0];
            } else if (n == 4 && e[1] == 0x24 && e[2] == 0x2A && e[3] == 0x3B) {
                gr = SET_KANJI;
                additionalSymbols = true;
            }
            // Unrecognised sequences are skipped at full length too, or their later bytes would
            // come out as characters.
            i += n;
        } else if (b < 0x20 || (b >= 0x80 && b <= 0x9F)) {
            // Controls go whole with their parameters, which are not text.
            i += Arib_ControlLength(src + i, length - i);
        } else if (b == 0x20) {
            if (o + 1 > room) break;
            out[o++] = 0x20;
            ++i;
        } else if (b == 0x7F || b == 0xA0 || b == 0xFF) {
            ++i;
        } else {
            bool fromGr = b >= 0xA1;
            TextSet set = fromGr ? gr : gl;
            uint8_t base = fromGr ? 0xA0 : 0x20;
            uint16_t code;
            uint32_t used = 1;
            if (set == SET_KANJI) {
                // Both bytes of a pair must come from the same half. If not, only the first is
                // consumed and the next is read afresh, perhaps as a control.
                bool second = i + 1 < length && src[i + 1] >= base + 1 && src[i + 1] <= base + 0x5E;
                if (second) {
                    // The table has 96 cells per row, counted from row 0: bytes 24 22 give 4 * 96
                    // + 2 = 386.
                    code = KanjiCharacterSet[(b - base) * 96 + (src[i + 1] - base)];
                    used = 2;
                    additionalSymbols = false;
                } else {
                    code = CAPTION_UNDEFINED_SJIS;
                }
            } else {
                code = OneByteSet(set, (uint8_t)(b - base + 0x20));
            }
            if (o + 2 > room) break;
            out[o++] = (uint8_t)(code >> 8);
            out[o++] = (uint8_t)code;
            i += used;
        }
    }
    out[o] = 0;
    if (outLength) *outLength = o;
    return 1;
}

uint16_t UnicodeLookupTable(uint16_t code)
{
    // The codes are unique and sorted, so a binary search finds what a scan from the start would.
    uint32_t lo = 0, hi = SJIS_TO_UNICODE_COUNT;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint16_t c = SJISToUnicode[mid].code;
        if (c == code) return SJISToUnicode[mid].unicode;
        if (c < code) {
            // mid has been compared already, so leaving it out shrinks the range each turn and an
            // absent code ends the loop.
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return 0x0020;
}

int SJIS2Unicode(const uint8_t* sjis, uint16_t* out)
{
    if (out == nullptr) return 0;
    int n = 0;
    const uint8_t* p = sjis;
    while (p && *p >= 0x20) {
        uint8_t b = *p;
        if (b <= 0x7F) {
            out[n++] = b;
            ++p;
        } else if (b >= 0xA1 && b <= 0xDF) {
            // Half-width katakana are single bytes in Shift_JIS and are looked up without a lead
            // byte.
            out[n++] = UnicodeLookupTable(b);
            ++p;
        } else {
            if (p[1] == 0) break;  // a lead byte cut off by the end
            out[n++] = UnicodeLookupTable((uint16_t)(b << 8 | p[1]));
            p += 2;
        }
    }
    out[n] = 0;
    return n;
}

int Row2Unicode(const uint8_t* src, uint32_t length, uint16_t* out)
{
    if (out == nullptr) return 0;
    // Local: Java threads and the engine thread convert at the same time.
    uint8_t sjis[ROW2UNICODE_SJIS_SIZE];
    memset(sjis, 0, sizeof sjis);
    uint32_t n = 0;
    RowData2SJIS(src, length, sjis, sizeof sjis, &n);
    return SJIS2Unicode(sjis, out);
}

int RowData2Unicode_ForBrazil(const uint8_t* src, uint16_t* out)
{
    if (out == nullptr) return 0;
    int n = 0;
    const uint8_t* p = src;
    while (p && *p != 0) {
        uint8_t b = *p;
        if (b == 0x01) {
            uint8_t c = p[1];
            // A prefix right before the terminator ends the text, since a step of two would pass
            // the terminator.
            if (c == 0) break;
            // Indexes past the table and empty entries give nothing.
            if (c < 128 && specialCharactersCodeMapTable[c] != 0) out[n++] = specialCharactersCodeMapTable[c];
            p += 2;
            continue;
        }
        if (b >= 0x20 && b <= 0x7F) {
            out[n++] = b;
        } else if (b >= 0xA1 && b <= 0xFE) {
            out[n++] = latinCharactersCodeMapTable[b];
        }
        ++p;
    }
    out[n] = 0;
    return n;
}

int Row2Unicode_ForBrazil_EPG(const uint8_t* src, uint32_t length, uint16_t* out)
{
    if (out == nullptr) return 0;
    uint8_t text[BRAZIL_EPG_TEXT_SIZE + 1];
    memset(text, 0, sizeof text);
    // The buffer is one byte longer than the most that is copied, so a zero remains to end a
    // source of full length.
    uint32_t n = length < BRAZIL_EPG_TEXT_SIZE ? length : BRAZIL_EPG_TEXT_SIZE;
    if (src && n) memcpy(text, src, n);
    return RowData2Unicode_ForBrazil(text, out);
}
