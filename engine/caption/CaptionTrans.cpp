/*
 * Turns one caption frame record into a series of callback calls. transcodeCaption checks and
 * splits the record, has its statement body interpreted into the shared SubTitle cells, then walks
 * those cells and reports them in order. JapanStatement follows designations and shifts and
 * gathers Shift_JIS text, while the other region uses a simpler single-byte loop. Both write
 * through CellWriter, which holds text back in a run, so a control that makes a cell must first
 * flush or discard that run to keep the cells in stream order.
 */
#include "caption/CaptionTrans.h"

#include <stdlib.h>
#include <string.h>

#include <log/log.h>

#include "caption/AribText.h"
#include "caption/CaptionTables.h"

#define TRANS_LOG(...)                                                                     \
    do {                                                                                   \
        if (TransLogOn()) __android_log_print(ANDROID_LOG_DEBUG, "CaptionTrans", __VA_ARGS__); \
    } while (0)

namespace {

// Reused by every call and not cleared in between, so entries at or beyond the returned count
// still hold cells of earlier statements and must not be read.
SubTitleCell SubTitle[CAPTION_MAX_CELLS];

// The debug lines cost their formatting only when the log writes them.
bool TransLogOn() { return __android_log_is_loggable(ANDROID_LOG_DEBUG, "CaptionTrans", ANDROID_LOG_VERBOSE) != 0; }

// Aligned copy of a packed record header. bytes points into the caller's record, so it is valid
// only during the transcodeCaption call and is not freed.
struct PatternHeader {
    uint32_t link;
    uint16_t length;
    uint16_t code;
    uint8_t width;
    uint8_t height;
    const uint8_t* bytes;
};

// Gathers cells and the pending text run; a run that fills its cell is stored and a new one begun.
// Each cell is built in place: only the cells a statement uses are written.
struct CellWriter {
    SubTitleCell* cells;
    int count = 0;
    // Holds at most 255 bytes, which leaves room for the terminating zero when flush copies it
    // into a cell's text.
    uint8_t run[CAPTION_CELL_TEXT_SIZE];
    uint32_t runLength = 0;

    explicit CellWriter(SubTitleCell* c) : cells(c) {}
    bool full() const { return count >= CAPTION_MAX_CELLS; }
    // Does not store the pending run itself; callers flush or discard first. When the cells are
    // used up the request is dropped silently.
    void add(uint32_t kind, uint32_t value = 0, uint32_t time = 0)
    {
        if (full()) return;
        build_caption_data(&cells[count++], kind, value, time);
    }
    // The run is emptied even when no cell is free, so its text is lost then rather than carried
    // over. An empty run makes no cell.
    void flush()
    {
        if (runLength == 0) return;
        if (!full()) {
            SubTitleCell* cell = &cells[count++];
            build_caption_data(cell, CELL_TEXT, 0, 0);
            memcpy(cell->text, run, runLength);
            cell->text[runLength] = 0;
        }
        runLength = 0;
    }
    void discard() { runLength = 0; }
    // Flushes before copying, never in the middle of b, so a two-byte code is not split over two
    // cells. With 254 bytes pending, a two-byte push would reach 256, so the 254 are stored first.
    // n must itself stay within 255.
    void push(const uint8_t* b, uint32_t n)
    {
        if (runLength + n > CAPTION_CELL_TEXT_SIZE - 1) flush();
        memcpy(run + runLength, b, n);
        runLength += n;
    }
    // High byte first, the byte order of Shift_JIS text, whatever the host order.
    void pushCode(uint16_t code)
    {
        uint8_t b[2] = {(uint8_t)(code >> 8), (uint8_t)code};
        push(b, 2);
    }
};

// Two rows share one lead byte: odd rows take the lower trail bytes, even rows the upper ones. Row
// 1 cell 1 gives 0x8140 and row 2 cell 1 gives 0x819F. In odd rows cell 63 gives trail 0x7E and
// cell 64 gives 0x80, since 0x7F is no trail byte. From row 63 the lead jumps from 0x9F to 0xE0.
// Rows and cells count from 1.
uint16_t JisRowCellToSjis(uint32_t row, uint32_t cell)
{
    uint32_t lead = ((row - 1) >> 1) + (row <= 62 ? 0x81 : 0xC1);
    uint32_t trail = (row & 1) ? cell + 0x3F + (cell >= 64 ? 1 : 0) : cell + 0x9E;
    return (uint16_t)(lead << 8 | trail);
}

// A null list counts as empty. Zero ends the list, so a code of 0 is never found.
bool InList(const uint16_t* codes, uint16_t code)
{
    for (; codes && *codes; ++codes) {
        if (*codes == code) return true;
    }
    return false;
}

// What a graphic set element G0-G3 holds.
enum CodeSet : uint8_t {
    SET_KANJI,                // kanji, JIS compatible kanji plane 1, additional symbols
    SET_TWO_BYTE_OTHER,       // JIS compatible kanji plane 2, 2-byte DRCS, unknown: no text, no glyph
    SET_ALPHANUMERIC,         // also the proportional form
    SET_HIRAGANA,             // also the proportional form
    SET_KATAKANA,             // also the proportional form
    SET_JIS_X0201_KATAKANA,   // half-width katakana
    SET_ONE_BYTE_OTHER,       // mosaic and unknown sets: no text
    SET_DRCS,                 // a 1-byte DRCS: its characters are the record's glyphs
    SET_MACRO,
};

struct GraphicSet {
    CodeSet set;
    uint8_t finalByte;  // the DRCS set's final byte, the high byte of its character codes
};

// The default macros 0x60-0x6F of the macro set: designations of G0-G3, then LS0 and LS2R.
struct DefaultMacro {
    uint8_t length;
    uint8_t bytes[19];
};
// Designates the macro set to G3 again, so that later macro calls still work, then selects G0 for
// GL and G2 for GR.
#define CAPTION_MACRO_TAIL 0x1B, 0x2B, 0x20, 0x70, 0x0F, 0x1B, 0x7D
// Indexed by the macro character minus 0x60. The first entry sets G0 to kanji, G1 to alphanumeric
// and G2 to hiragana in three bytes each, and the seven tail bytes make its length 16.
const DefaultMacro kDefaultMacros[16] = {
    {16, {0x1B, 0x24, 0x39, 0x1B, 0x29, 0x4A, 0x1B, 0x2A, 0x30, CAPTION_MACRO_TAIL}},
    {16, {0x1B, 0x24, 0x39, 0x1B, 0x29, 0x31, 0x1B, 0x2A, 0x30, CAPTION_MACRO_TAIL}},
    {17, {0x1B, 0x24, 0x39, 0x1B, 0x29, 0x20, 0x40, 0x1B, 0x2A, 0x30, CAPTION_MACRO_TAIL}},
    {16, {0x1B, 0x28, 0x32, 0x1B, 0x29, 0x34, 0x1B, 0x2A, 0x35, CAPTION_MACRO_TAIL}},
    {16, {0x1B, 0x28, 0x32, 0x1B, 0x29, 0x33, 0x1B, 0x2A, 0x35, CAPTION_MACRO_TAIL}},
    {17, {0x1B, 0x28, 0x32, 0x1B, 0x29, 0x20, 0x40, 0x1B, 0x2A, 0x35, CAPTION_MACRO_TAIL}},
    {19, {0x1B, 0x28, 0x20, 0x41, 0x1B, 0x29, 0x20, 0x42, 0x1B, 0x2A, 0x20, 0x43, CAPTION_MACRO_TAIL}},
    {19, {0x1B, 0x28, 0x20, 0x44, 0x1B, 0x29, 0x20, 0x45, 0x1B, 0x2A, 0x20, 0x46, CAPTION_MACRO_TAIL}},
    {19, {0x1B, 0x28, 0x20, 0x47, 0x1B, 0x29, 0x20, 0x48, 0x1B, 0x2A, 0x20, 0x49, CAPTION_MACRO_TAIL}},
    {19, {0x1B, 0x28, 0x20, 0x4A, 0x1B, 0x29, 0x20, 0x4B, 0x1B, 0x2A, 0x20, 0x4C, CAPTION_MACRO_TAIL}},
    {19, {0x1B, 0x28, 0x20, 0x4D, 0x1B, 0x29, 0x20, 0x4E, 0x1B, 0x2A, 0x20, 0x4F, CAPTION_MACRO_TAIL}},
    {17, {0x1B, 0x24, 0x39, 0x1B, 0x29, 0x20, 0x42, 0x1B, 0x2A, 0x30, CAPTION_MACRO_TAIL}},
    {17, {0x1B, 0x24, 0x39, 0x1B, 0x29, 0x20, 0x43, 0x1B, 0x2A, 0x30, CAPTION_MACRO_TAIL}},
    {17, {0x1B, 0x24, 0x39, 0x1B, 0x29, 0x20, 0x44, 0x1B, 0x2A, 0x30, CAPTION_MACRO_TAIL}},
    {16, {0x1B, 0x28, 0x31, 0x1B, 0x29, 0x30, 0x1B, 0x2A, 0x4A, CAPTION_MACRO_TAIL}},
    {16, {0x1B, 0x28, 0x4A, 0x1B, 0x29, 0x32, 0x1B, 0x2A, 0x20, 0x41, CAPTION_MACRO_TAIL}},
};
#undef CAPTION_MACRO_TAIL

// A Japan caption statement read with the code-set state of ARIB captions: designations, locking
// and single shifts, default macros. Each statement starts from the captions' initial state:
// G0 kanji, G1 alphanumeric, G2 hiragana, G3 the macro set, GL = G0. Until the statement invokes a
// set into GR, GR bytes are read as kanji pairs (as G2's glyphs while G2 holds a DRCS set).
class JapanStatement {
public:
    JapanStatement(SubTitleCell* cells, const uint16_t* glyphCodes) : w(cells), glyphs(glyphCodes) {}

    void read(const uint8_t* s, uint32_t length, bool inMacro);
    // Needed after the outermost read: text that ends the statement is still in the run and has no
    // cell until this flush.
    int finish()
    {
        w.flush();
        return w.count;
    }

private:
    CellWriter w;
    // Borrowed, zero-terminated list. With null, no DRCS character produces a glyph cell.
    const uint16_t* glyphs;
    GraphicSet g[4] = {{SET_KANJI, 0}, {SET_ALPHANUMERIC, 0}, {SET_HIRAGANA, 0}, {SET_MACRO, 0}};
    // Index into g of the set that bytes 0x21-0x7E are read with.
    int gl = 0;
    int gr = -1;          // -1: no set invoked into GR yet
    int singleShift = -1;  // 2 or 3 while SS2 or SS3 waits for its GL character

    void escape(const uint8_t* e, uint32_t n);
    uint32_t character(const GraphicSet& set, const uint8_t* p, uint32_t remaining, bool inMacro);
    uint32_t grBeforeInvocation(const uint8_t* p, uint32_t remaining);
    void glyph(uint8_t finalByte, uint8_t b)
    {
        // The top bit is masked off so that GL and GR bytes name the same glyph: final byte 0x41
        // with 0x21 or 0xA1 both give 0x4121.
        uint16_t code = (uint16_t)(finalByte << 8 | (b & 0x7F));
        // Tested before the flush, so a character without a pattern vanishes without splitting the
        // text around it.
        if (!InList(glyphs, code)) return;
        w.flush();
        // The flush may have taken the last cell. add would then store nothing, and the two lines
        // after it would overwrite the text cell just written.
        if (w.full()) return;
        w.add(CELL_GLYPH, code);
        w.cells[w.count - 1].text[0] = b;
        w.cells[w.count - 1].text[1] = 0;
    }
};

// ESC sequences: locking shifts into GL and GR, and designations
// ESC I F, ESC I SP F (1-byte sets and DRCS), ESC $ F, ESC $ I F, ESC $ I SP F (2-byte sets and DRCS).
void JapanStatement::escape(const uint8_t* e, uint32_t n)
{
    // ESC with one byte is a locking shift: it holds until another shift replaces it, and unknown
    // ones change nothing.
    if (n == 2) {
        switch (e[1]) {
        case 0x6E: gl = 2; break;  // LS2
        case 0x6F: gl = 3; break;  // LS3
        case 0x7E: gr = 1; break;  // LS1R
        case 0x7D: gr = 2; break;  // LS2R
        case 0x7C: gr = 3; break;  // LS3R
        default: break;
        }
        return;
    }
    uint8_t finalByte = e[n - 1];
    if (n < 3 || finalByte < 0x30 || finalByte > 0x7E) return;  // cut off by the end of the statement
    const uint8_t* im = e + 1;
    // The bytes between ESC and the final byte. ESC 0x28 0x20 0x41 has n = 4, so count is 2 and im
    // covers 0x28 and 0x20.
    uint32_t count = n - 2;
    bool twoByte = im[0] == 0x24;
    if (twoByte) {
        ++im;
        --count;
    }
    // G0 is the default because the short form ESC $ F names no element. Otherwise 0x28-0x2B
    // select G0-G3, so 0x2A gives 2.
    int element = 0;
    if (count > 0 && im[0] >= 0x28 && im[0] <= 0x2B) {
        element = im[0] - 0x28;
        ++im;
        --count;
    } else if (!twoByte) {
        return;
    }
    bool drcs = count == 1 && im[0] == 0x20;
    // Once $ and the element byte are taken off, only a single 0x20 may remain. Any other leftover
    // makes the sequence ignored and keeps the old designation.
    if (count > (drcs ? 1u : 0u)) return;
    GraphicSet set{SET_ONE_BYTE_OTHER, 0};
    if (twoByte) {
        // A 2-byte DRCS still gets a two-byte kind, so its characters are consumed in pairs
        // although they yield no text.
        set.set = !drcs && (finalByte == 0x42 || finalByte == 0x39 || finalByte == 0x3B) ? SET_KANJI : SET_TWO_BYTE_OTHER;
    } else if (drcs) {
        if (finalByte == 0x70) {
            set.set = SET_MACRO;
        } else if (finalByte >= 0x40 && finalByte <= 0x4F) {
            set = {SET_DRCS, finalByte};
        }
    } else {
        switch (finalByte) {
        case 0x4A:
        case 0x36: set.set = SET_ALPHANUMERIC; break;
        case 0x30:
        case 0x37: set.set = SET_HIRAGANA; break;
        case 0x31:
        case 0x38: set.set = SET_KATAKANA; break;
        case 0x49: set.set = SET_JIS_X0201_KATAKANA; break;
        default: break;
        }
    }
    // Unknown sets are stored as well. Keeping the old one would turn the characters that follow
    // into wrong text.
    g[element] = set;
}

// One character of set at p (a GL or GR byte); returns the bytes it takes.
uint32_t JapanStatement::character(const GraphicSet& set, const uint8_t* p, uint32_t remaining, bool inMacro)
{
    // read passes only 0x21-0x7E and 0xA1-0xFE, so c is 0x21-0x7E and the table indexes c - 0x20
    // run from 1 to 94.
    uint8_t c = p[0] & 0x7F;
    switch (set.set) {
    case SET_KANJI:
    case SET_TWO_BYTE_OTHER: {
        // The second byte comes from the same half of the code table.
        int q = remaining > 1 ? p[1] : -1;
        bool pair = q >= 0 && (q & 0x80) == (p[0] & 0x80) && (q & 0x7F) >= 0x21 && (q & 0x7F) <= 0x7E;
        // Kanji rows are 96 entries wide: the pair 0x30 0x21 reads index 16 * 96 + 1 = 1537. A
        // byte without a valid partner yields one substitute character and is consumed alone, so
        // the next byte is interpreted afresh.
        if (set.set == SET_KANJI) w.pushCode(pair ? KanjiCharacterSet[(c - 0x20) * 96 + ((q & 0x7F) - 0x20)]
                                                  : CAPTION_UNDEFINED_SJIS);
        return pair ? 2 : 1;
    }
    case SET_ALPHANUMERIC: w.pushCode(AlphanumericCharacterSet[c - 0x20]); break;
    case SET_HIRAGANA: w.pushCode(HiraganaCharacterSet[c - 0x20]); break;
    case SET_KATAKANA: w.pushCode(KatakanaCharacterSet[c - 0x20]); break;
    case SET_JIS_X0201_KATAKANA:
        // The katakana codes land on 0xA1-0xDF, for example 0x31 becomes 0xB1. Characters above
        // 0x5F are consumed without text.
        if (c <= 0x5F) {
            uint8_t half = (uint8_t)(c + 0x80);  // the single-byte Shift_JIS code
            w.push(&half, 1);
        }
        break;
    case SET_DRCS: glyph(set.finalByte, p[0]); break;
    // The macro runs on this same object, so its designations and shifts stay in force afterwards.
    // set refers to an entry of g that the macro may overwrite, so it must not be consulted after
    // the call.
    case SET_MACRO:
        // Default macros hold no macro call; one called from a macro would be a loop.
        if (!inMacro && c >= 0x60 && c <= 0x6F) read(kDefaultMacros[c - 0x60].bytes, kDefaultMacros[c - 0x60].length, true);
        break;
    case SET_ONE_BYTE_OTHER: break;
    }
    return 1;
}

// A GR byte while no set has been invoked into GR.
uint32_t JapanStatement::grBeforeInvocation(const uint8_t* p, uint32_t remaining)
{
    // Here each byte is one glyph, so the pair logic below must not see it.
    if (g[2].set == SET_DRCS) {
        glyph(g[2].finalByte, p[0]);
        return 1;
    }
    uint8_t b1 = p[0];
    int q = remaining > 1 ? p[1] : -1;
    // This pair is read as if it were 0xA2 0xF6, that is row 2 cell 86, which comes out as 0x81F4.
    if (b1 == 0xFD && q == 0xFA) {
        b1 = 0xA2;
        q = 0xF6;
    }
    if (q >= 0xA1 && q <= 0xFE) {
        uint32_t row = b1 - 0xA0, cell = (uint32_t)q - 0xA0;
        // Rows up to 8 are calculated and higher ones come from the table, with the same layout as
        // in character(): 0xB0 0xA1 is row 16 cell 1, again index 1537.
        w.pushCode(row <= 8 ? JisRowCellToSjis(row, cell) : KanjiCharacterSet[row * 96 + cell]);
        return 2;
    }
    w.pushCode(CAPTION_UNDEFINED_SJIS);
    return 1;
}

void JapanStatement::read(const uint8_t* s, uint32_t length, bool inMacro)
{
    uint32_t i = 0;
    // Reading stops once all cells are used, even with bytes left; a macro that fills the last
    // cell also ends the outer loop. Every branch has to advance i, or the loop would not end.
    while (i < length && !w.full()) {
        uint8_t b = s[i];
        if (b >= 0x21 && b <= 0x7E) {
            int element = singleShift >= 0 ? singleShift : gl;
            // Cleared before the character is read, so the shift covers one character only and a
            // macro called through it starts with none pending. GR bytes leave a waiting shift
            // untouched.
            singleShift = -1;
            i += character(g[element], s + i, length - i, inMacro);
            continue;
        }
        if (b >= 0xA1 && b <= 0xFE) {
            i += gr >= 0 ? character(g[gr], s + i, length - i, inMacro) : grBeforeInvocation(s + i, length - i);
            continue;
        }
        if (b < 0x20) {
            switch (b) {
            case 0x0C:
                // Discarded, not flushed: pending text would be wiped by the clear at once. Cells
                // already stored stay.
                w.discard();
                w.add(CELL_CLEAR_SCREEN);
                ++i;
                break;
            case 0x0D:
                // Stores the text first, so that "AB" followed by 0x0D gives a text cell and then
                // a new-line cell.
                w.flush();
                w.add(CELL_NEW_LINE);
                ++i;
                break;
            case 0x0E:
                // Shifts do not flush: the run already holds converted codes, so one text cell can
                // span several code sets.
                gl = 1;
                ++i;
                break;
            case 0x0F:
                gl = 0;
                ++i;
                break;
            case 0x19:
                singleShift = 2;
                ++i;
                break;
            case 0x1D:
                singleShift = 3;
                ++i;
                break;
            case 0x1B: {
                // The length bounds what escape may look at and also moves past the sequence,
                // whether or not it was understood.
                uint32_t n = Arib_ControlLength(s + i, length - i);
                escape(s + i, n);
                i += n;
                break;
            }
            default:
                // Skips the control together with its parameters, which would otherwise be read as
                // characters.
                i += Arib_ControlLength(s + i, length - i);
                break;
            }
            continue;
        }
        // From here b can only be 0x20, 0x7F, 0x80-0xA0 or 0xFF; the tests above took the rest.
        // The b <= 0x87 and b <= 0x8A tests below rely on that and on their order.
        if (b == 0x20) {
            w.push(&b, 1);
            ++i;
        } else if (b == 0x7F) {
            w.flush();
            w.add(CELL_FOREGROUND_COLOR_CHARACTER);
            ++i;
        } else if (b == 0xA0 || b == 0xFF) {
            ++i;
        } else if (b <= 0x87) {
            w.flush();
            w.add(CELL_FOREGROUND_COLOR, caption_color[b - 0x80]);
            ++i;
        } else if (b <= 0x8A) {
            w.flush();
            w.add(b == 0x88 ? CELL_SMALL_SIZE : b == 0x89 ? CELL_MIDDLE_SIZE : CELL_NORMAL_SIZE);
            ++i;
        } else if (b == 0x8B) {
            // Makes no cell of its own, but text before and after it lands in separate cells.
            w.flush();
            i += Arib_ControlLength(s + i, length - i);
        } else if (b == 0x91) {
            w.flush();
            // The parameter may be missing at the end of the statement. Values other than these
            // three add no cell.
            if (i + 1 < length) {
                uint8_t p = s[i + 1];
                if (p == 0x40) w.add(CELL_FLASHING_START);
                if (p == 0x47) w.add(CELL_FLASHING_INVERTED);
                if (p == 0x4F) w.add(CELL_FLASHING_STOP);
            }
            i += Arib_ControlLength(s + i, length - i);
        } else if (b == 0x9D) {
            uint32_t n = Arib_ControlLength(s + i, length - i);
            // Requiring all three bytes keeps s[i + 2] in range. The low six bits count units of
            // 100 ms: 0x9D 0x20 0x45 waits 5 * 100 = 500 ms. Other forms are skipped.
            if (n == 3 && s[i + 1] == 0x20) {
                w.flush();
                w.add(CELL_TIME_WAIT, 0, (uint32_t)(s[i + 2] & 0x3F) * 100);
            }
            i += n;
        } else {
            i += Arib_ControlLength(s + i, length - i);
        }
    }
}

}  // namespace

// Terminates both strings instead of clearing them, so the bytes behind the terminators may be
// left over from an earlier statement.
void build_caption_data(SubTitleCell* cell, uint32_t kind, uint32_t value, uint32_t time)
{
    cell->kind = kind;
    cell->value = value;
    cell->time = time;
    cell->text[0] = 0;
    cell->unicode[0] = 0;
}

// cells needs room for CAPTION_MAX_CELLS entries. A null statement returns 0.
int RowData2SJISCaption(const uint8_t* s, uint32_t length, SubTitleCell* cells, const uint16_t* glyphCodes)
{
    JapanStatement statement(cells, glyphCodes);
    if (s) statement.read(s, length, false);
    return statement.finish();
}

int RowDataParsing_ForBrazil(const uint8_t* s, uint32_t length, SubTitleCell* cells)
{
    CellWriter w(cells);
    uint32_t i = 0;
    while (s && i < length && !w.full()) {
        uint8_t b = s[i];
        // Code-set shifts and escapes have no place in this form. Returning 0 rejects the whole
        // statement, including cells already filled, so the caller reports none of it.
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
            // Bytes are kept as they came; transcodeCaption converts them to Unicode later.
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
    // length is compared as a signed number, so a negative one is refused before the conversion to
    // unsigned.
    if (record == nullptr || callback == nullptr || length < (int)CAPTION_RECORD_HEADER_SIZE) return;
    const uint32_t total = (uint32_t)length;
    CaptionFrameData head;
    // Copied out because the record may start at any address.
    memcpy(&head, record, sizeof head);
    const uint32_t region = head.region;
    const uint32_t n = head.patternCount;
    const uint32_t headersEnd = CAPTION_RECORD_HEADER_SIZE + CAPTION_PATTERN_HEADER_SIZE * n;
    if (total < headersEnd) return;
    // patternCount is one byte, so 255 entries suffice for any record.
    PatternHeader headers[255];
    uint32_t patternBytes = 0;
    // words later holds either a cell's text or one pattern's bytes, so it is sized for the larger
    // of the two.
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
    // Together with the earlier size check, this keeps the subtraction for statementLength from
    // wrapping below zero.
    if (total < headersEnd + patternBytes) return;
    const uint8_t* bytes = record + headersEnd;
    // The list runs from the first header to the first one whose link word is 0.
    for (uint32_t k = 0; k < n; ++k) {
        // All n headers advance the position, even those after the end of the list, because the
        // statement body starts behind every pattern.
        headers[k].bytes = bytes;
        bytes += headers[k].length;
    }
    // Without a zero link all n headers count; with no headers it stays 0.
    uint32_t linked = 0;
    for (uint32_t k = 0; k < n; ++k) {
        linked = k + 1;
        if (headers[k].link == 0) break;
    }
    // The extra zeroed entry terminates the list even when all 15 codes are used. Characters of
    // patterns beyond the fifteenth find no code and are dropped.
    uint16_t glyphCodes[CAPTION_MAX_GLYPH_CODES + 1] = {0};
    for (uint32_t k = 0, g = 0; k < linked && g < CAPTION_MAX_GLYPH_CODES; ++k) glyphCodes[g++] = headers[k].code;
    const uint8_t* statement = record + headersEnd + patternBytes;
    const uint32_t statementLength = total - headersEnd - patternBytes;

    // One buffer serves all callbacks and is freed at the end, so a callback must copy words it
    // wants to keep.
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
                    // The first linked pattern with the code wins; later duplicates are not
                    // reported. Each pattern byte goes out as one int, with the width and height
                    // in place of the zeros a text call has.
                    if (headers[k].code != cell->value) continue;
                    for (uint32_t b = 0; b < headers[k].length; ++b) words[b] = headers[k].bytes[b];
                    callback(words, headers[k].length, headers[k].width, headers[k].height);
                    break;
                }
                break;
            // From here on null words mark an event: the third argument is its number and the
            // fourth its value, such as 4 with 1, 2 or 3 for the sizes.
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
        // Marks the end of the statement, and is sent even when it produced no cells.
        callback(nullptr, 0, 0, 0);
    } else {
        int count = RowDataParsing_ForBrazil(statement, statementLength, SubTitle);
        int reported = 0;
        for (int c = 0; c < count && reported < CAPTION_BRAZIL_TEXT_CELLS; ++c) {
            SubTitleCell* cell = &SubTitle[c];
            // Only text is reported for this region; other cells merely separate the runs. "A",
            // 0x0D, "B" gives two calls numbered 0 and 1, and no end event follows.
            if (cell->kind != CELL_TEXT) continue;
            int units = RowData2Unicode_ForBrazil(cell->text, cell->unicode);
            for (int u = 0; u < units; ++u) words[u] = cell->unicode[u];
            callback(words, units, reported, 0);
            ++reported;
        }
    }
    free(words);
}
