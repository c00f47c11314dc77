#include "caption/CaptionTrans.h"

#include <stdlib.h>
#include <string.h>

#include <log/log.h>

#include "caption/AribText.h"
#include "caption/CaptionTables.h"

#define TRANS_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "CaptionTrans", __VA_ARGS__)

namespace {

SubTitleCell SubTitle[CAPTION_MAX_CELLS];
SubTitleCell cd;

struct PatternHeader {
    uint32_t link;
    uint16_t length;
    uint16_t code;
    uint8_t width;
    uint8_t height;
    const uint8_t* bytes;
};

// Gathers cells and the pending text run; a run that fills its cell is stored and a new one begun.
struct CellWriter {
    SubTitleCell* cells;
    int count = 0;
    uint8_t run[CAPTION_CELL_TEXT_SIZE];
    uint32_t runLength = 0;

    explicit CellWriter(SubTitleCell* c) : cells(c) {}
    bool full() const { return count >= CAPTION_MAX_CELLS; }
    void add(uint32_t kind, uint32_t value = 0, uint32_t time = 0)
    {
        if (full()) return;
        build_caption_data(&cd, kind, value, time);
        cells[count++] = cd;
    }
    void flush()
    {
        if (runLength == 0) return;
        if (!full()) {
            build_caption_data(&cd, CELL_TEXT, 0, 0);
            memcpy(cd.text, run, runLength);
            cd.text[runLength] = 0;
            cells[count++] = cd;
        }
        runLength = 0;
    }
    void discard() { runLength = 0; }
    void push(const uint8_t* b, uint32_t n)
    {
        if (runLength + n > CAPTION_CELL_TEXT_SIZE - 1) flush();
        memcpy(run + runLength, b, n);
        runLength += n;
    }
    void pushCode(uint16_t code)
    {
        uint8_t b[2] = {(uint8_t)(code >> 8), (uint8_t)code};
        push(b, 2);
    }
};

uint16_t JisRowCellToSjis(uint32_t row, uint32_t cell)
{
    uint32_t lead = ((row - 1) >> 1) + (row <= 62 ? 0x81 : 0xC1);
    uint32_t trail = (row & 1) ? cell + 0x3F + (cell >= 64 ? 1 : 0) : cell + 0x9E;
    return (uint16_t)(lead << 8 | trail);
}

bool InList(const uint16_t* codes, uint16_t code)
{
    for (; codes && *codes; ++codes) {
        if (*codes == code) return true;
    }
    return false;
}

}  // namespace

void build_caption_data(SubTitleCell* cell, uint32_t kind, uint32_t value, uint32_t time)
{
    cell->kind = kind;
    cell->value = value;
    cell->time = time;
    cell->text[0] = 0;
    cell->unicode[0] = 0;
}

int RowData2SJISCaption(const uint8_t* s, uint32_t length, SubTitleCell* cells, const uint16_t* glyphCodes)
{
    CellWriter w(cells);
    // Designations are not obeyed except 1-byte DRCS ones: drcs[n] is the final byte of the DRCS
    // set in Gn, or 0 while Gn holds its fixed set. GR is followed only to find DRCS bytes.
    uint8_t drcs[4] = {0, 0, 0, 0};
    int gl = 0;
    int gr = 2;
    uint32_t i = 0;
    while (s && i < length && !w.full()) {
        uint8_t b = s[i];
        uint8_t drcsSet = (b >= 0x21 && b <= 0x7E) ? drcs[gl] : (b >= 0xA1 && b <= 0xFE) ? drcs[gr] : 0;
        if (drcsSet) {
            uint16_t code = (uint16_t)(drcsSet << 8 | (b & 0x7F));
            if (InList(glyphCodes, code)) {
                w.flush();
                w.add(CELL_GLYPH, code);
                cells[w.count - 1].text[0] = b;
                cells[w.count - 1].text[1] = 0;
            }
            ++i;
            continue;
        }
        if (b < 0x20) {
            switch (b) {
            case 0x0C:
                w.discard();
                w.add(CELL_CLEAR_SCREEN);
                ++i;
                break;
            case 0x0D:
                w.flush();
                w.add(CELL_NEW_LINE);
                ++i;
                break;
            case 0x0E:
                gl = 1;
                ++i;
                break;
            case 0x0F:
                gl = 0;
                ++i;
                break;
            case 0x1B: {
                uint32_t n = Arib_ControlLength(s + i, length - i);
                const uint8_t* e = s + i;
                if (n == 2) {
                    switch (e[1]) {
                    case 0x6E: gl = 2; break;
                    case 0x6F: gl = 3; break;
                    case 0x7E: gr = 1; break;
                    case 0x7D: gr = 2; break;
                    case 0x7C: gr = 3; break;
                    default: break;
                    }
                } else if (n >= 3 && e[1] >= 0x28 && e[1] <= 0x2B) {
                    // ESC I F: a 1-byte set into G(I - 0x28); ESC I SP F: the DRCS set F.
                    bool oneByteDrcs = n == 4 && e[2] == 0x20 && e[3] >= 0x40 && e[3] <= 0x4F;
                    drcs[e[1] - 0x28] = oneByteDrcs ? e[3] : 0;
                } else if (n >= 3 && e[1] == 0x24) {
                    // ESC $ F into G0, ESC $ I F and ESC $ I SP F into G(I - 0x28): 2-byte sets.
                    int g = (n >= 4 && e[2] >= 0x28 && e[2] <= 0x2B) ? e[2] - 0x28 : 0;
                    drcs[g] = 0;
                }
                i += n;
                break;
            }
            default:
                // SS2 and SS3 take their byte: it addresses the macro set or a redesignated set, neither
                // of which is obeyed, so it gives no character.
                i += Arib_ControlLength(s + i, length - i);
                break;
            }
            continue;
        }
        if (b == 0x20) {
            w.push(&b, 1);
            ++i;
        } else if (b == 0x7F) {
            w.flush();
            w.add(CELL_FOREGROUND_COLOR_CHARACTER);
            ++i;
        } else if (b == 0xA0 || b == 0xFF) {
            ++i;
        } else if (b >= 0x80 && b <= 0x87) {
            w.flush();
            w.add(CELL_FOREGROUND_COLOR, caption_color[b - 0x80]);
            ++i;
        } else if (b >= 0x88 && b <= 0x8A) {
            w.flush();
            w.add(b == 0x88 ? CELL_SMALL_SIZE : b == 0x89 ? CELL_MIDDLE_SIZE : CELL_NORMAL_SIZE);
            ++i;
        } else if (b == 0x8B) {
            w.flush();
            i += Arib_ControlLength(s + i, length - i);
        } else if (b == 0x91) {
            w.flush();
            if (i + 1 < length) {
                uint8_t p = s[i + 1];
                if (p == 0x40) w.add(CELL_FLASHING_START);
                if (p == 0x47) w.add(CELL_FLASHING_INVERTED);
                if (p == 0x4F) w.add(CELL_FLASHING_STOP);
            }
            i += Arib_ControlLength(s + i, length - i);
        } else if (b == 0x9D) {
            uint32_t n = Arib_ControlLength(s + i, length - i);
            if (n == 3 && s[i + 1] == 0x20) {
                w.flush();
                w.add(CELL_TIME_WAIT, 0, (uint32_t)(s[i + 2] & 0x3F) * 100);
            }
            i += n;
        } else if (b >= 0x8C && b <= 0x9F) {
            i += Arib_ControlLength(s + i, length - i);
        } else if (b >= 0xA1) {
            uint8_t b1 = b;
            int p = i + 1 < length ? s[i + 1] : -1;
            if (b1 == 0xFD && p == 0xFA) {
                b1 = 0xA2;
                p = 0xF6;
            }
            if (p >= 0xA1 && p <= 0xFE) {
                uint32_t row = b1 - 0xA0, cell = (uint32_t)p - 0xA0;
                w.pushCode(row <= 8 ? JisRowCellToSjis(row, cell) : KanjiCharacterSet[row * 96 + cell]);
                i += 2;
            } else {
                w.pushCode(CAPTION_UNDEFINED_SJIS);
                ++i;
            }
        } else if (gl == 0) {
            int p = i + 1 < length ? s[i + 1] : -1;
            if (p >= 0x21 && p <= 0x7E) {
                w.pushCode(KanjiCharacterSet[(b - 0x20) * 96 + (p - 0x20)]);
                i += 2;
            } else {
                w.pushCode(CAPTION_UNDEFINED_SJIS);
                ++i;
            }
        } else {
            const uint16_t* set = gl == 1 ? AlphanumericCharacterSet : gl == 2 ? HiraganaCharacterSet
                                                                               : KatakanaCharacterSet;
            w.pushCode(set[b - 0x20]);
            ++i;
        }
    }
    w.flush();
    return w.count;
}

int RowDataParsing_ForBrazil(const uint8_t* s, uint32_t length, SubTitleCell* cells)
{
    CellWriter w(cells);
    uint32_t i = 0;
    while (s && i < length && !w.full()) {
        uint8_t b = s[i];
        if (b == 0x0E || b == 0x0F || b == 0x19 || b == 0x1B) return 0;
        if (b < 0x20) {
            if (b == 0x0C) {
                w.discard();
                w.add(CELL_CLEAR_SCREEN);
                ++i;
            } else if (b == 0x0D) {
                w.flush();
                w.add(CELL_NEW_LINE);
                ++i;
            } else {
                i += Arib_ControlLength(s + i, length - i);
            }
        } else if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE)) {
            w.push(&b, 1);
            ++i;
        } else if (b == 0x7F || b == 0xA0 || b == 0xFF) {
            ++i;
        } else if (b <= 0x87) {
            w.flush();
            w.add(CELL_FOREGROUND_COLOR, caption_color[b - 0x80]);
            ++i;
        } else if ((b >= 0x8C && b <= 0x8F) || b == 0x96 || b == 0x9C || b == 0x9E || b == 0x9F) {
            return 0;  // unassigned C1 codes
        } else {
            i += Arib_ControlLength(s + i, length - i);
        }
    }
    w.flush();
    return w.count;
}

void transcodeCaption(unsigned char const* record, int length, void (*callback)(int*, int, int, int))
{
    memset(SubTitle, 0, sizeof SubTitle);
    if (record == nullptr || callback == nullptr || length < (int)CAPTION_RECORD_HEADER_SIZE) return;
    const uint32_t total = (uint32_t)length;
    CaptionFrameData head;
    memcpy(&head, record, sizeof head);
    const uint32_t region = head.region;
    const uint32_t n = head.patternCount;
    const uint32_t headersEnd = CAPTION_RECORD_HEADER_SIZE + CAPTION_PATTERN_HEADER_SIZE * n;
    if (total < headersEnd) return;
    PatternHeader headers[255];
    uint32_t patternBytes = 0;
    uint32_t longest = CAPTION_CELL_TEXT_SIZE;
    for (uint32_t k = 0; k < n; ++k) {
        CaptionPatternHeader h;
        memcpy(&h, record + CAPTION_RECORD_HEADER_SIZE + CAPTION_PATTERN_HEADER_SIZE * k, sizeof h);
        headers[k].link = h.link;
        headers[k].length = h.patternLength;
        headers[k].code = h.characterCode;
        headers[k].width = h.width;
        headers[k].height = h.height;
        patternBytes += headers[k].length;
        if (headers[k].length > longest) longest = headers[k].length;
    }
    if (total < headersEnd + patternBytes) return;
    const uint8_t* bytes = record + headersEnd;
    // The list runs from the first header to the first one whose link word is 0.
    for (uint32_t k = 0; k < n; ++k) {
        headers[k].bytes = bytes;
        bytes += headers[k].length;
    }
    uint32_t linked = 0;
    for (uint32_t k = 0; k < n; ++k) {
        linked = k + 1;
        if (headers[k].link == 0) break;
    }
    uint16_t glyphCodes[CAPTION_MAX_GLYPH_CODES + 1] = {0};
    for (uint32_t k = 0, g = 0; k < linked && g < CAPTION_MAX_GLYPH_CODES; ++k) glyphCodes[g++] = headers[k].code;
    const uint8_t* statement = record + headersEnd + patternBytes;
    const uint32_t statementLength = total - headersEnd - patternBytes;

    int* words = static_cast<int*>(malloc(sizeof(int) * longest));
    if (words == nullptr) return;
    TRANS_LOG("data new length = %d, sizeof(int+unsigned char) = %d, patternDataLength = %d, captionDataLength = %d, \n",
              length, (int)CAPTION_RECORD_HEADER_SIZE, (int)(CAPTION_PATTERN_HEADER_SIZE * n), (int)statementLength);
    if (region == 0) {
        int count = RowData2SJISCaption(statement, statementLength, SubTitle, glyphCodes);
        TRANS_LOG("========== Japan Caption Start ========== nFrameCounter = %d\n", count);
        for (int c = 0; c < count; ++c) {
            SubTitleCell* cell = &SubTitle[c];
            switch (cell->kind) {
            case CELL_TEXT: {
                int units = SJIS2Unicode(cell->text, cell->unicode);
                for (int u = 0; u < units; ++u) words[u] = cell->unicode[u];
                callback(words, units, 0, 0);
                break;
            }
            case CELL_GLYPH:
                for (uint32_t k = 0; k < linked; ++k) {
                    if (headers[k].code != cell->value) continue;
                    for (uint32_t b = 0; b < headers[k].length; ++b) words[b] = headers[k].bytes[b];
                    callback(words, headers[k].length, headers[k].width, headers[k].height);
                    break;
                }
                break;
            case CELL_CLEAR_SCREEN:
                TRANS_LOG("Clear screen\n");
                callback(nullptr, 0, 1, 0);
                break;
            case CELL_FOREGROUND_COLOR:
                TRANS_LOG("Foreground Color : %d\n", (int)cell->value);
                callback(nullptr, 0, 2, (int)cell->value);
                break;
            case CELL_NEW_LINE:
                TRANS_LOG("New Line\n");
                callback(nullptr, 0, 3, 0);
                break;
            case CELL_SMALL_SIZE:
                TRANS_LOG("Character Small Size\n");
                callback(nullptr, 0, 4, 1);
                break;
            case CELL_MIDDLE_SIZE:
                TRANS_LOG("Character Middle Size\n");
                callback(nullptr, 0, 4, 2);
                break;
            case CELL_NORMAL_SIZE:
                TRANS_LOG("Character Normal Size\n");
                callback(nullptr, 0, 4, 3);
                break;
            case CELL_FLASHING_START:
                TRANS_LOG("STD_FLC_START\n");
                callback(nullptr, 0, 5, 1);
                break;
            case CELL_FLASHING_INVERTED:
                TRANS_LOG("STD_FLC_INVERT\n");
                callback(nullptr, 0, 5, 2);
                break;
            case CELL_FLASHING_STOP:
                TRANS_LOG("STD_FLC_STOP\n");
                callback(nullptr, 0, 5, 3);
                break;
            case CELL_FOREGROUND_COLOR_CHARACTER:
                TRANS_LOG("STD_FOREGROUNDCOLOR_CHARACTER\n");
                callback(nullptr, 0, 6, 0);
                break;
            case CELL_TIME_WAIT:
                TRANS_LOG("STD_TIME\n");
                callback(nullptr, 0, 100, (int)cell->time);
                break;
            default:
                break;
            }
        }
        TRANS_LOG("---------- Japan Caption End ----------\n");
        callback(nullptr, 0, 0, 0);
    } else {
        int count = RowDataParsing_ForBrazil(statement, statementLength, SubTitle);
        int reported = 0;
        for (int c = 0; c < count && reported < CAPTION_BRAZIL_TEXT_CELLS; ++c) {
            SubTitleCell* cell = &SubTitle[c];
            if (cell->kind != CELL_TEXT) continue;
            int units = RowData2Unicode_ForBrazil(cell->text, cell->unicode);
            for (int u = 0; u < units; ++u) words[u] = cell->unicode[u];
            callback(words, units, reported, 0);
            ++reported;
        }
    }
    free(words);
}
