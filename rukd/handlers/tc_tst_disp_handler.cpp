// TST_DISP: display list and selection, blanking, backlight, patterns, text, image files, the
// packetised screen dump, and the panel's TE line, connections and registers.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../drivers/tc_cmn_drv.h"
#include "../drivers/tc_disp_drv.h"
#include "../engine/tc_dispatch.h"
#include "../engine/tc_handlers.h"
#include "../engine/tc_log.h"
#include "../engine/tc_settings.h"

namespace {

// Top left pixel of the next character cell. The text action starts there and stores where it
// stopped, action 17 sets it, and action 1 returns it to 0,0. Reads and writes happen under
// gCursorLock.
struct Cursor {
    uint16_t x = 0, y = 0;
} gCursor;
pthread_mutex_t gCursorLock = PTHREAD_MUTEX_INITIALIZER;

// One 32-bit word per glyph, in the order of the numbers that glyphIndex returns. drawText reads a
// word from the top bit down as six rows of five pixels, so 30 bits are used and the lowest two
// are not looked at. The table and glyphIndex must change together: an index above 48 would read
// past the end.
const uint32_t kFont[49] = {
    0x23B71FC4, 0xF47D18F8, 0x746108B8, 0xF46318F8, 0xFC3F087C, 0xFC3F0840, 0x746178B8, 0x8C7F18C4, 0xF908427C,
    0x084318B8, 0x8CB9C944, 0x8421087C, 0x8EF758C4, 0x8E6B59C4, 0x746318B8, 0xF463E840, 0x7463570C, 0xF47D4944,
    0x745828B8, 0xF9084210, 0x8C6318B8, 0x8C54A210, 0x8C6AE528, 0x8A884544, 0x8A944210, 0xF888447C, 0x0394A700,
    0x746318B8, 0x2328427C, 0x7444C87C, 0xF042E0F8, 0x8C63F084, 0xFC21E0F8, 0x7421E8B8, 0xF8444210, 0x7462E8B8,
    0x7462F0B8, 0x01000200, 0x01000220, 0x00000200, 0x00000220, 0x10884420, 0x21084010, 0x52800000, 0x0000007C,
    0x00000000, 0x0000E000, 0x74444010, 0x003E0F80};

// Colours are 0xRRGGBB, the order in which fill_rect splits them. The colour number of the request
// indexes this table directly, so drawText has to refuse numbers above 7 first.
const uint32_t kTextColours[8] = {0xFFFFFF, 0xFFFF00, 0xFF8040, 0xFF0000, 0x804000, 0x00FF00, 0x0000FF, 0x000000};
// One colour for each horizontal band of pattern 8, from top to bottom.
const uint32_t kBands[16] = {0x000000, 0x804000, 0xFF0000, 0xFF8040, 0xFFFF00, 0x00FF00, 0x0000FF, 0x800080,
                             0xFFFFFF, 0x808080, 0xFF0080, 0x808040, 0xFFFF80, 0x0080FF, 0x008000, 0x80FFFF};
// Colours of pattern 14, left block before right block, in four rows from the top.
const uint32_t kBlocks[8] = {0x0000FF, 0xFFFFFF, 0xFFFF00, 0xFF0000, 0x000000, 0x00FFFF, 0xFF0080, 0x008000};

// Maps a character to its place in kFont. Small letters share the glyphs of the capitals, digits
// start at 27, so '7' gives 34, and a character without a glyph of its own gives 26. The result is
// therefore a valid index for any input.
int glyphIndex(uint16_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '0' && c <= '9') return 27 + (c - '0');
    switch (c) {
        case ':': return 37;
        case ';': return 38;
        case '.': return 39;
        case ',': return 40;
        case '/': return 41;
        case '!': return 42;
        case '"': return 43;
        case '_': return 44;
        case ' ': return 45;
        case '-': return 46;
        case '?': return 47;
        case '=': return 48;
        default: return 26;
    }
}

// Pixels take three bytes each, red first, in rows of w * 3 bytes without padding. Whoever fills
// in px allocates and frees it; the struct does neither.
struct Bitmap {
    uint32_t w, h;
    uint8_t* px;
};

}  // namespace

// Paints the part of the rectangle that lies inside the bitmap. The far edges are computed before
// the start is clamped, so x = -2 with w = 5 paints columns 0 to 2, not 0 to 4. A zero or negative
// size puts the end at or before the start and no pixel is written; pattern 4 depends on that on a
// panel one or two pixels wide. Signed 64-bit parameters let such sizes arrive without wrapping.
static void TC_TST_DISP_fill_rect(Bitmap* bm, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t rgb) {
    int64_t xe = x + w, ye = y + h;
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (xe > bm->w) xe = bm->w;
    if (ye > bm->h) ye = bm->h;
    for (int64_t yy = y; yy < ye; ++yy) {
        // The offset is computed in size_t, since 16-bit dimensions multiplied by each other and
        // by 3 can exceed 32 bits.
        uint8_t* p = bm->px + (static_cast<size_t>(yy) * bm->w + static_cast<size_t>(x)) * 3;
        for (int64_t xx = x; xx < xe; ++xx, p += 3) {
            p[0] = static_cast<uint8_t>(rgb >> 16);
            p[1] = static_cast<uint8_t>(rgb >> 8);
            p[2] = static_cast<uint8_t>(rgb);
        }
    }
}

// A pixel is white when the parity of x + y agrees with the flag. With evenWhite set, (0, 0) is
// white and (1, 0) black; with 0 the two swap, so patterns 2 and 3 are exact inverses.
static void TC_TST_DISP_fill_checkerboard(Bitmap* bm, int evenWhite) {
    for (uint32_t y = 0; y < bm->h; ++y)
        for (uint32_t x = 0; x < bm->w; ++x) {
            bool white = ((x + y) % 2 == 0) == (evenWhite != 0);
            memset(bm->px + (static_cast<size_t>(y) * bm->w + x) * 3, white ? 0xFF : 0x00, 3);
        }
}

// The region is given by its first and last pixel, hence the - 1: a cell 12 wide and 14 high at
// (24, 0) covers (24, 0) to (35, 13). Width and height must not be 0, or the last pixel would come
// before the first; both callers rule that out.
static int TC_TST_DISP_show_bitmap(const Bitmap* bm, uint16_t x, uint16_t y, int* status) {
    return TC_CMN_DRV_DISP_write_bitmap_region(x, y, static_cast<uint16_t>(x + bm->w - 1),
                                               static_cast<uint16_t>(y + bm->h - 1), bm->px, status);
}

// A driver failure is still answered with the result success; the fail flag and a data byte of 1
// carry the bad news. Any nonzero r or status becomes 1, so the exact values appear only in the
// log.
static void TC_TST_DISP_set_display_state(int on, TC_RSP_BUILDER_T* b) {
    int status = 0;
    int r = on ? TC_CMN_DRV_DISP_enable(&status) : TC_CMN_DRV_DISP_disable(&status);
    if (on)
        TC_LOG_INFO("DISP: TC_CMN_DRV_DISP_enable ret value= %d and status = %d", r, status);
    else
        TC_LOG_INFO("DISP: TC_CMN_DRV_DISP_disable ret value= %d and status = %d", r, status);
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    if (r || status) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
    TC_RSP_BUILDER_put_u8(b, (r || status) ? 1 : 0);
}

// Shows one full-screen test picture: get the panel size, paint a bitmap of that size in memory,
// write it to the display, then update the screen. Number 5 has its own refusal and numbers above
// 14 are invalid, so the switch below has a case for each value that reaches it.
static void pattern(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b) {
    uint8_t pat = TC_CMD_REQ_get_u8(req);
    if (pat == 5) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "pattern not supported: %d", pat);
        return;
    }
    if (pat > 14) {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter: %d", pat);
        return;
    }
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    uint16_t size[2] = {0, 0};
    int status = 0;
    int r = TC_CMN_DRV_DISP_get_current_display_conf(size, &status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                        "Driver Return: %d", r);
        return;
    }
    Bitmap bm{size[0], size[1], nullptr};
    // Computed in size_t for the same reason as in fill_rect. A panel of 1920 by 1080 needs
    // 6,220,800 bytes.
    size_t bytes = static_cast<size_t>(bm.w) * bm.h * 3;
    // Zeroed, so rows and columns a division leaves out stay black.
    bm.px = static_cast<uint8_t*>(calloc(bytes ? bytes : 1, 1));
    if (!bm.px || bytes == 0) {
        TC_LOG_ERROR("ERROR: DISP bitmap memory allocate failed, size: %d", static_cast<int>(bytes));
        free(bm.px);
        return;
    }
    TC_LOG_INFO("display panel %d x %d", bm.w, bm.h);
    switch (pat) {
        // Black needs no painting, because calloc delivered zeros.
        case 0:
        case 10: break;
        case 1:
        case 9: TC_TST_DISP_fill_rect(&bm, 0, 0, bm.w, bm.h, 0xFFFFFF); break;
        case 2: TC_TST_DISP_fill_checkerboard(&bm, 1); break;
        case 3: TC_TST_DISP_fill_checkerboard(&bm, 0); break;
        case 4:
            // White everywhere, then black inset by one pixel on each side, which leaves a white
            // frame one pixel thick.
            TC_TST_DISP_fill_rect(&bm, 0, 0, bm.w, bm.h, 0xFFFFFF);
            TC_TST_DISP_fill_rect(&bm, 1, 1, static_cast<int64_t>(bm.w) - 2, static_cast<int64_t>(bm.h) - 2, 0);
            break;
        case 6:
            // Starts at row 1, so the odd rows turn white and the even ones stay black. Pattern 7
            // does the same with columns.
            for (uint32_t y = 1; y < bm.h; y += 2) TC_TST_DISP_fill_rect(&bm, 0, y, bm.w, 1, 0xFFFFFF);
            break;
        case 7:
            for (uint32_t x = 1; x < bm.w; x += 2) TC_TST_DISP_fill_rect(&bm, x, 0, 1, bm.h, 0xFFFFFF);
            break;
        case 8:
            // The band height is an integer division: on a panel 100 rows high each band gets 6
            // rows, the sixteen cover 96, and the last 4 rows stay black.
            for (uint32_t i = 0; i < 16; ++i)
                TC_TST_DISP_fill_rect(&bm, 0, i * (bm.h / 16), bm.w, bm.h / 16, kBands[i]);
            break;
        case 11: TC_TST_DISP_fill_rect(&bm, 0, 0, bm.w, bm.h, 0xFF0000); break;
        case 12: TC_TST_DISP_fill_rect(&bm, 0, 0, bm.w, bm.h, 0x00FF00); break;
        case 13: TC_TST_DISP_fill_rect(&bm, 0, 0, bm.w, bm.h, 0x0000FF); break;
        case 14:
            // i % 2 picks the column and i / 2 the row. On a panel of 320 by 240, i = 5 starts at
            // (160, 120) and is 160 wide and 60 high.
            for (uint32_t i = 0; i < 8; ++i)
                TC_TST_DISP_fill_rect(&bm, (i % 2) * (bm.w / 2), (i / 2) * (bm.h / 4), bm.w / 2, bm.h / 4,
                                      kBlocks[i]);
            break;
    }
    r = TC_TST_DISP_show_bitmap(&bm, 0, 0, &status);
    // The update runs only after a successful write and reuses r and status, so one check covers
    // both calls. The bitmap is freed before that check, which keeps the error route from leaking
    // it.
    if (!r && !status) r = TC_CMN_DRV_DISP_update_screen(&status);
    free(bm.px);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_FAILED, TC_CMN_DRV_DISP_get_error_string,
                                        "Driver API failed with error code: %d and status %d", r, status);
        return;
    }
    TC_RSP_BUILDER_alloc_data(b, 1);
    TC_RSP_BUILDER_put_u8(b, 0);
}

// Answer of the text action: 0, or 2 size, 3 does not fit, 4 colour; -1 when the builder holds
// an error.
static int drawText(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint16_t w, uint16_t h) {
    // Works in three stages: the payload becomes a list of 16-bit units, a dry run checks that all
    // of it fits, and only then are characters drawn. The caller has already checked that these
    // four parameter bytes exist; what follows them is the text.
    uint8_t size = TC_CMD_REQ_get_u8(req), fg = TC_CMD_REQ_get_u8(req), bg = TC_CMD_REQ_get_u8(req);
    uint8_t type = TC_CMD_REQ_get_u8(req);
    uint32_t n = TC_CMD_REQ_get_remaining(req);
    const uint8_t* p = TC_CMD_REQ_get_cursor_ptr(req);
    std::vector<uint16_t> units;
    if (type == 0) {
        // Four bytes are the least, one 16-bit character and the 16-bit terminator. This has to
        // come before p[n - 2] is read, which for a shorter payload could lie in front of the
        // text.
        if (n <= 3) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Text data string not correct length (%d) for type (%d)",
                                     n, type);
            return -1;
        }
        if (n % 2) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Unicode string has odd number of bytes (%d)", n);
            return -1;
        }
        if (p[n - 2] || p[n - 1]) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Unicode string is not NULL terminated");
            return -1;
        }
        // High byte first: 00 41 becomes 0x0041. The terminator is stored as well and ends both
        // loops over units.
        for (uint32_t i = 0; i < n; i += 2) units.push_back(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
    } else if (type == 1) {
        if (n <= 1) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Text data string not correct length (%d) for type (%d)",
                                     n, type);
            return -1;
        }
        if (p[n - 1]) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "ASCII string is not NULL terminated");
            return -1;
        }
        for (uint32_t i = 0; i < n; ++i) units.push_back(p[i]);
    } else if (type == 2) {
        if (n < 1) {
            TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Text data string not correct length (%d) for type (%d)",
                                     n, type);
            return -1;
        }
        // Each byte is shown as two hex digits, high half first: 0x3F becomes 3 and F. A zero byte
        // is data here and prints as 00, so the terminator is appended after the loop instead of
        // being expected in the payload.
        const char* hex = "0123456789ABCDEF";
        for (uint32_t i = 0; i < n; ++i) {
            units.push_back(static_cast<uint16_t>(hex[p[i] >> 4]));
            units.push_back(static_cast<uint16_t>(hex[p[i] & 15]));
        }
        units.push_back(0);
    } else {
        TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Selected invalid text type, type = %d", type);
        return -1;
    }
    // Largest scale at which one cell of 6 by 7 still fits the panel. A panel of 128 by 64 gives
    // 21 and 9, so 9 is the limit. The bound also guarantees that a character moved to the start
    // of a line fits the width. A panel smaller than one cell gives 0, and every size is refused.
    uint32_t maxSize = w / 6 < h / 7 ? w / 6 : h / 7;
    if (size < 1 || size > maxSize) {
        TC_LOG_ERROR("ERROR: Invalid size used, size = %d", size);
        return 2;
    }
    // Checked after the size, so a request that is wrong in both is answered with 2.
    if (fg > 7 || bg > 7) {
        TC_LOG_ERROR("ERROR: Invalid color used, fcolor = %d, bcolor = %d", fg, bg);
        return 4;
    }
    uint32_t cw = 6u * size, ch = 7u * size;
    // Held from the dry run until the new position is stored. If another request could move the
    // cursor in between, the outcome of the dry run would no longer hold for the drawing.
    pthread_mutex_lock(&gCursorLock);
    uint32_t x = gCursor.x, y = gCursor.y;
    bool fits = true;
    for (uint16_t u : units) {
        if (u == 0) break;
        // Unit 10 starts a new line and draws nothing. Whether that line still fits is decided
        // when the next drawn character arrives.
        if (u == 10) {
            x = 0;
            y += ch;
            continue;
        }
        // Must come before w - x, which is unsigned and would wrap to a huge value for an x beyond
        // the width.
        if (x > w) {
            TC_LOG_ERROR("ERROR: Error with cursor setting, x_axis = %d, x_pos = %d", w, x);
            fits = false;
            break;
        }
        // Wraps when the rest of the line is narrower than a cell. With w = 128 and size 2 a cell
        // is 12 wide: ten characters from x = 0 reach 120, 8 pixels remain, and the eleventh goes
        // to x = 0, 14 rows lower.
        if (w - x < cw) {
            x = 0;
            y += ch;
        }
        if (y > h) {
            TC_LOG_ERROR("ERROR: Error with cursor setting, y_axis = %d, y_pos = %d", h, y);
            fits = false;
            break;
        }
        // A y equal to h passes the test above and is caught here, since no rows remain.
        if (h - y < ch) {
            TC_LOG_ERROR("ERROR: Error with cursor setting, y_axis = %d, y_pos = %d, yscale = %d", h, y, ch);
            fits = false;
            break;
        }
        x += cw;
    }
    // Nothing has been drawn and gCursor is untouched, so a shorter text or a smaller size can be
    // tried from the same place.
    if (!fits) {
        pthread_mutex_unlock(&gCursorLock);
        TC_LOG_ERROR("ERROR: String does not fit in the %dx%d display", w, h);
        return 3;
    }
    // One cell buffer serves all characters of the string; at size 2 it has 12 * 14 * 3 = 504
    // bytes.
    Bitmap cell{cw, ch, static_cast<uint8_t*>(malloc(static_cast<size_t>(cw) * ch * 3))};
    if (!cell.px) {
        pthread_mutex_unlock(&gCursorLock);
        TC_RSP_BUILDER_set_error(b, TC_RES_MEMORY_PROBLEM, "ERROR: DISP bitmap memory allocate failed, size: %d",
                                 static_cast<int>(cw * ch * 3));
        return -1;
    }
    // Second pass from the same start. It has to repeat the newline and wrap steps of the dry run
    // exactly; the limit tests are left out because the dry run has already proved them for these
    // positions.
    x = gCursor.x;
    y = gCursor.y;
    int rc = 0;
    for (uint16_t u : units) {
        if (u == 0) break;
        if (u == 10) {
            x = 0;
            y += ch;
            continue;
        }
        if (w - x < cw) {
            x = 0;
            y += ch;
        }
        int gi = glyphIndex(u);
        TC_LOG_INFO("Character index look up, ch_ind = %d, arr_ind = %d", u, gi);
        // Repainting the whole cell removes the previous glyph. Glyphs fill five of the six
        // columns and six of the seven rows, so a strip in the background colour separates
        // neighbours.
        TC_TST_DISP_fill_rect(&cell, 0, 0, cw, ch, kTextColours[bg]);
        // Each set bit becomes a square with sides of size pixels. Bit 7 is column 2 of row 1,
        // which at size 2 is painted at (4, 2).
        for (int bit = 0; bit < 30; ++bit)
            if (kFont[gi] & (0x80000000u >> bit))
                TC_TST_DISP_fill_rect(&cell, (bit % 5) * size, (bit / 5) * size, size, size, kTextColours[fg]);
        TC_LOG_INFO("Displaying character bitmap @ (%d, %d)", x, y);
        int status = 0;
        int r = TC_TST_DISP_show_bitmap(&cell, static_cast<uint16_t>(x), static_cast<uint16_t>(y), &status);
        if (r || status) {
            TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                            "Failed to display character bitmap @ (%d, %d). drv_ret = %d, drv_status = %d",
                                            x, y, r, status);
            // Leaves through the loop instead of returning, so the buffer is still freed, the
            // cursor stored and the mutex released. The cursor then points at the character that
            // failed, because x was not advanced past it.
            rc = -1;
            break;
        }
        x += cw;
    }
    free(cell.px);
    gCursor.x = static_cast<uint16_t>(x);
    gCursor.y = static_cast<uint16_t>(y);
    pthread_mutex_unlock(&gCursorLock);
    if (rc) return rc;
    int status = 0;
    // One update for the whole string, after the lock is released. The cursor has already moved,
    // and a failure here does not bring it back.
    int r = TC_CMN_DRV_DISP_update_screen(&status);
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                        "Failed to display on screen. drv_ret = %d, drv_status = %d", r, status);
        return -1;
    }
    return 0;
}

// Sends a dump in pieces: a first response with the packet count, then packets made of an index,
// counted from 0, and a part of the data. The last packet is only prepared here and goes out with
// the common send of handler_main, which must therefore follow this call. maxPacket must not be 0,
// because p is derived from it and used as a divisor.
static void TC_TST_DISP_send_screen_dump(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t type, uint32_t maxPacket,
                                  uint32_t xy0, uint32_t xy1, uint8_t format) {
    uint32_t total = 0;
    int status = 0;
    // Called without a buffer to learn the size through total, then again with a buffer of that
    // size. Status 3 with a zero return is answered as an invalid parameter, since the format came
    // from the request.
    int r = TC_CMN_DRV_DISP_screen_dump(type, xy0, xy1, format, &total, nullptr, &status);
    if (!r && status == 3) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_INVALID_PARAM, TC_CMN_DRV_DISP_get_error_string,
                                        "Unsupported bitmap encoding format: %d.", format);
        return;
    }
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                        "Could not determined required buffer size.");
        return;
    }
    uint8_t* dump = static_cast<uint8_t*>(malloc(total));
    if (!dump) {
        TC_RSP_BUILDER_set_error(b, TC_RES_MEMORY_PROBLEM, "Memory allocation problem.");
        return;
    }
    r = TC_CMN_DRV_DISP_screen_dump(type, xy0, xy1, format, &total, dump, &status);
    if (r || status) {
        free(dump);
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                        "General problem getting screen dump (bitmap or logical).");
        return;
    }
    // Rounds up: 1000 bytes at 300 per packet give (1000 + 299) / 300 = 4 packets, of 300, 300,
    // 300 and 100 bytes. p counts dump bytes only, and limiting it to total avoids reserving more
    // than the dump can fill.
    uint32_t p = maxPacket < total ? maxPacket : total;
    uint32_t packets = (total + p - 1) / p;
    // The extra 4 bytes are the index in front of the data. The sum is formed in 64 bits, so a p
    // near the 32-bit limit cannot wrap and pass the comparison.
    if (static_cast<uint64_t>(p) + 4 > TC_SETTINGS_max_payload()) {
        free(dump);
        TC_RSP_BUILDER_set_error(b, TC_RES_MEMORY_PROBLEM, "Response builder memory allocation problem.");
        return;
    }
    // Reserved once for the largest packet; the loop clears the data and fills the same builder
    // again. The error check comes before the first send, so no packet count is announced for
    // packets that could not be built.
    TC_RSP_BUILDER_alloc_data(b, p + 4);
    if (TC_RSP_BUILDER_has_error(b)) {
        free(dump);
        return;
    }
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
    TC_RSP_BUILDER_put_u32(b, packets);
    TC_RSP_BUILDER_send(b, req);
    TC_LOG_INFO("Sent initial response of 0x%x packets", packets);
    uint32_t off = 0;
    for (uint32_t i = 0; i < packets; ++i) {
        // Only the last piece can be shorter. With 1000 bytes in pieces of 300, off is 900 at
        // index 3, 100 bytes remain and p drops to 100; without this, put_bytes would be told to
        // read past the end of dump.
        if (total - off < p) {
            p = total - off;
            TC_LOG_INFO("Truncating packet size for packet %d to: %d", i, p);
        }
        TC_RSP_BUILDER_clear_data(b);
        TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
        TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_UNSOL);
        TC_RSP_BUILDER_put_u32(b, i);
        TC_RSP_BUILDER_put_bytes(b, dump + off, p);
        off += p;
        // The last packet is the command's final response.
        if (i + 1 < packets) {
            TC_LOG_INFO("Sending unsolicited response %d / %d (%d bytes)", i, packets, p);
            TC_RSP_BUILDER_send(b, req);
        }
    }
    free(dump);
}

// Actions 20-25: TE line, connections, PWM line, module id, panel registers.
static void TC_TST_DISP_panel_action(TC_CMD_REQ_T* req, TC_RSP_BUILDER_T* b, uint8_t action) {
    // status starts at 1, so a driver call that returns 0 without writing it still counts as a
    // failure. Branches that break reach the shared check at the end, which answers with a bare
    // success or a driver error; branches with data to send build their answer and return.
    int status = 1, r = 0;
    switch (action) {
        case 20: {
            // The length includes the action byte that handler_main has already read, so 2 means
            // one parameter.
            if (!TC_CMD_REQ_check_length(req, 2, b)) return;
            uint8_t enable = TC_CMD_REQ_get_u8(req);
            if (enable > 1) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid setup TE action %d ", enable);
                return;
            }
            r = TC_CMN_DRV_DISP_setup_te(enable, &status);
            break;
        }
        case 21: {
            uint16_t count = 0;
            r = DISP_read_te_count(&count, &status);
            if (r || status) break;
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            TC_RSP_BUILDER_alloc_data(b, 2);
            TC_RSP_BUILDER_put_u16(b, count);
            return;
        }
        case 22: {
            if (!TC_CMD_REQ_check_length(req, 2, b)) return;
            uint8_t type = TC_CMD_REQ_get_u8(req);
            if (type > 2) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid connection type %d ", type);
                return;
            }
            r = TC_CMN_DRV_DISP_verify_connection(type, &status);
            break;
        }
        case 23: {
            if (!TC_CMD_REQ_check_length(req, 2, b)) return;
            uint8_t a = TC_CMD_REQ_get_u8(req);
            TC_LOG_INFO("Config display util action: %d", a);
            if (a != 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid disp util config action %d", a);
                return;
            }
            r = TC_CMN_DRV_DISP_config_pwm_line(a, &status);
            break;
        }
        case 24: {
            if (!TC_CMD_REQ_check_min_length(req, 2, b)) return;
            TC_LOG_INFO("Action: Get display module ID");
            uint8_t type = TC_CMD_REQ_get_u8(req);
            TC_LOG_INFO("Get module action %d", type);
            if (type > 2) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action: %d", type);
                return;
            }
            uint8_t id = 0;
            r = TC_CMN_DRV_DISP_get_module_id(type, &id, &status);
            if (r || status) break;
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            TC_RSP_BUILDER_alloc_data(b, 1);
            TC_RSP_BUILDER_put_u8(b, id);
            return;
        }
        case 25: {
            if (!TC_CMD_REQ_check_min_length(req, 5, b)) return;
            uint8_t write = TC_CMD_REQ_get_u8(req), hs = TC_CMD_REQ_get_u8(req);
            uint8_t reg = TC_CMD_REQ_get_u8(req), count = TC_CMD_REQ_get_u8(req);
            // A write carries its data in the request: with count 3 that is the action, four
            // parameters and three bytes, 8 in all. A read needs just the first 5.
            if (write == 1 && !TC_CMD_REQ_check_min_length(req, 5u + count, b)) return;
            if (write > 1 || hs > 1 || count == 0) {
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid action: %d or mode %d or num bytes %d",
                                         write, hs, count);
                return;
            }
            // Zeroed: bytes the tool prints no value for read back as 0.
            uint8_t data[256] = {};
            // count comes from one byte, so it is at most 255 and fits the buffer; 0 was refused
            // above.
            if (write) TC_CMD_REQ_get_bytes(req, data, count);
            r = TC_CMN_DRV_DISP_access_panel_register(write, hs, reg, count, data, &status);
            if (r || status) break;
            TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
            // A read is answered with the count and then the bytes, so a count of 3 gives 4 bytes.
            // A write gets the result alone.
            if (!write) {
                TC_RSP_BUILDER_alloc_data(b, 1u + count);
                TC_RSP_BUILDER_put_u8(b, count);
                TC_RSP_BUILDER_put_bytes(b, data, count);
            }
            return;
        }
        default: return;
    }
    if (r || status) {
        TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                        "Driver returned err = %d, status = %d", r, status);
        return;
    }
    TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
}

// Reads the action byte, runs its branch and sends what the branch left in the builder. Branches
// leave by break, so the send and the free at the end run for each of them; a return inside a
// branch would drop the answer and leak the builder. If the builder cannot be created, no answer
// is sent.
void TC_TST_DISP_handler_main(TC_CMD_REQ_T* req) {
    TC_RSP_BUILDER_T* b = TC_RSP_BUILDER_new();
    if (!b) return;
    if (TC_CMD_REQ_check_min_length(req, 1, b)) {
        uint8_t action = TC_CMD_REQ_get_u8(req);
        int status = 0, r;
        switch (action) {
            case 0: {
                uint8_t count = 0;
                r = TC_CMN_DRV_DISP_get_number_of_displays(&count);
                // Zero displays counts as a failure, so the vector below holds at least one
                // record.
                if (r || count == 0) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                                    "TC_CMN_DRV_DISP_get_number_of_displays failed %d number of displays",
                                                    count);
                    break;
                }
                TC_LOG_INFO("number_displays = %d, rsp_len = %d", count, count * 24);
                std::vector<TC_DISP_RECORD_T> recs(count);
                r = TC_CMN_DRV_DISP_get_displays_conf(count, recs.data(), &status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                                    "TC_CMN_DRV_DISP_get_number_of_displays failed %d status", status);
                    break;
                }
                TC_RSP_BUILDER_alloc_data(b, count * TC_DISP_RECORD_SIZE);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                // Fields are written one by one, nine bytes for each display: five single bytes
                // and two 16-bit values. Sending the struct as it lies in memory could include
                // padding.
                for (const TC_DISP_RECORD_T& d : recs) {
                    TC_RSP_BUILDER_put_u8(b, d.id);
                    TC_RSP_BUILDER_put_u8(b, d.state);
                    TC_RSP_BUILDER_put_u8(b, d.bpp);
                    TC_RSP_BUILDER_put_u16(b, d.width);
                    TC_RSP_BUILDER_put_u16(b, d.height);
                    TC_RSP_BUILDER_put_u8(b, d.grayscale);
                    TC_RSP_BUILDER_put_u8(b, d.reserved);
                }
                break;
            }
            case 1: {
                if (!TC_CMD_REQ_check_min_length(req, 2, b)) break;
                uint8_t id = TC_CMD_REQ_get_u8(req);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                r = TC_CMN_DRV_DISP_select_display(id, &status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                                    "Driver error: %d and status = %d", r, status);
                    break;
                }
                // A position from the old display may lie outside the new one, so text starts
                // again at 0,0. A failed selection leaves the cursor alone.
                pthread_mutex_lock(&gCursorLock);
                gCursor = Cursor();
                pthread_mutex_unlock(&gCursorLock);
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_put_u8(b, 0);
                break;
            }
            case 2:
                if (TC_CMD_REQ_check_min_length(req, 2, b)) pattern(req, b);
                break;
            case 9: {
                if (!TC_CMD_REQ_check_min_length(req, 2, b)) break;
                uint8_t on = TC_CMD_REQ_get_u8(req);
                // Only the value 1 switches the backlight on; any other value takes the disable
                // call.
                r = on == 1 ? TC_CMN_DRV_DISP_enable_backlight(&status) : TC_CMN_DRV_DISP_disable_backlight(&status);
                TC_LOG_INFO("DISP: TC_CMN_DRV_DISP_enable/disable ret value= %d and status = %d", r, status);
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                if (r || status) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
                TC_RSP_BUILDER_put_u8(b, (r || status) ? 1 : 0);
                break;
            }
            case 11: TC_TST_DISP_set_display_state(0, b); break;
            case 12: TC_TST_DISP_set_display_state(1, b); break;
            case 15: {
                uint32_t n = TC_CMD_REQ_get_remaining(req);
                // The name consists of 16-bit units, so an odd byte count cannot be a whole name.
                if (n == 0 || n % 2) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_LENGTH, "Invalid filename length of %d", n);
                    break;
                }
                uint16_t* name = TC_CMD_REQ_get_wfilename_append_nul(req, b);
                if (!name) break;
                TC_LOG_INFO("Processed image file length is : %d", TC_UTIL_UNICODE_strlen(name));
                r = TC_CMN_DRV_DISP_display_image_file(name, &status);
                // Released before the result is looked at, which covers both exits below.
                free(name);
                // A nonzero r becomes a driver error. With r = 0, a nonzero status is answered as
                // success with the fail flag, and the status itself goes into the data byte.
                if (r) {
                    TC_LOG_ERROR(" Fail to decode %d", r);
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                                    "Failed to decode the file");
                    break;
                }
                TC_RSP_BUILDER_alloc_data(b, 1);
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                if (status) {
                    char drop[TC_RSP_ERROR_MAX];
                    // The driver's error text is fetched and discarded, because this answer
                    // carries just the status byte.
                    TC_CMN_DRV_DISP_get_error_string(sizeof drop, drop);
                    TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
                }
                TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(status));
                break;
            }
            case 16: {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                uint16_t size[2] = {0, 0};
                r = TC_CMN_DRV_DISP_get_current_display_conf(size, &status);
                if (r || status) {
                    TC_RSP_BUILDER_set_driver_error(b, TC_RES_DRIVER_FAILURE, TC_CMN_DRV_DISP_get_error_string,
                                                    "Failed to get display configuration. drv_ret = %d, cfg_status = %d",
                                                    r, status);
                    break;
                }
                TC_RSP_BUILDER_alloc_data(b, 1);
                // Five bytes are the action, size, two colours and text type. drawText reads the
                // last four without checking again.
                if (!TC_CMD_REQ_check_min_length(req, 5, b)) break;
                int a = drawText(req, b, size[0], size[1]);
                // A negative value means drawText has already put an error in the builder, so no
                // data byte is added. Codes 2 to 4 go out as data with the fail flag.
                if (a < 0) break;
                if (a) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
                TC_RSP_BUILDER_put_u8(b, static_cast<uint8_t>(a));
                break;
            }
            case 17: {
                TC_RSP_BUILDER_set_result(b, TC_RES_SUCCESS);
                if (!TC_CMD_REQ_check_length(req, 5, b)) break;
                uint16_t x = TC_CMD_REQ_get_u16(req), y = TC_CMD_REQ_get_u16(req);
                uint16_t size[2] = {0, 0};
                uint8_t a = 0;
                // The position is checked against the current display: at 320 by 240, (319, 239)
                // is accepted and (320, 0) is answered with 2. Answers 1 and 2 leave the cursor
                // where it was. An accepted position can still be too close to the edge for a
                // character; drawText decides that.
                r = TC_CMN_DRV_DISP_get_current_display_conf(size, &status);
                if (r || status) {
                    char drop[TC_RSP_ERROR_MAX];
                    TC_CMN_DRV_DISP_get_error_string(sizeof drop, drop);
                    TC_LOG_ERROR("Failed to get display configuration, drv_ret = %d, cfg_status = %d", r, status);
                    a = 1;
                } else if (x >= size[0] || y >= size[1]) {
                    TC_LOG_ERROR("Failed to set coords to (%d, %d), max coords are (%d, %d)", x, y, size[0], size[1]);
                    a = 2;
                } else {
                    TC_LOG_INFO("Set coords to (%d, %d)", x, y);
                    pthread_mutex_lock(&gCursorLock);
                    gCursor.x = x;
                    gCursor.y = y;
                    pthread_mutex_unlock(&gCursorLock);
                }
                TC_RSP_BUILDER_alloc_data(b, 1);
                if (a) TC_RSP_BUILDER_set_flags(b, TC_RSP_FLAG_FAIL);
                TC_RSP_BUILDER_put_u8(b, a);
                break;
            }
            case 19: {
                if (!TC_CMD_REQ_check_min_remaining(req, 5, b)) break;
                uint8_t type = TC_CMD_REQ_get_u8(req);
                uint32_t maxPacket = TC_CMD_REQ_get_u32(req);
                uint32_t xy0 = 0, xy1 = 0;
                uint8_t format = 0;
                // Type 0 dumps a region and needs nine more bytes, four 16-bit coordinates and the
                // format. Type 1 takes none of them and passes zeros on.
                if (type == 0) {
                    if (!TC_CMD_REQ_check_min_remaining(req, 9, b)) break;
                    uint16_t x0 = TC_CMD_REQ_get_u16(req), y0 = TC_CMD_REQ_get_u16(req);
                    uint16_t x1 = TC_CMD_REQ_get_u16(req), y1 = TC_CMD_REQ_get_u16(req);
                    format = TC_CMD_REQ_get_u8(req);
                    // x goes into the low half and y into the high half: (10, 20) becomes
                    // 0x0014000A.
                    xy0 = x0 | static_cast<uint32_t>(y0) << 16;
                    xy1 = x1 | static_cast<uint32_t>(y1) << 16;
                } else if (type != 1) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Unsupported screen dump action: %d.", type);
                    break;
                }
                // Every packet carries at least one byte of the dump.
                if (maxPacket == 0) {
                    TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid maximum packet size: %u", maxPacket);
                    break;
                }
                TC_TST_DISP_send_screen_dump(req, b, type, maxPacket, xy0, xy1, format);
                break;
            }
            case 20:
            case 21:
            case 22:
            case 23:
            case 24:
            case 25: TC_TST_DISP_panel_action(req, b, action); break;
            default:
                TC_RSP_BUILDER_set_error(b, TC_RES_INVALID_PARAM, "Invalid parameter: %d", action);
        }
    }
    TC_RSP_BUILDER_send(b, req);
    TC_RSP_BUILDER_free(b);
}
