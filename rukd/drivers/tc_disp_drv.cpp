/*
 * Draws pictures on a framebuffer display, dumps them back, and tests the panel's wiring through a
 * command line tool, sysfs files and the sensor hub. Selecting a display comes first: it opens the
 * device, checks its geometry, maps its memory and works out the pixel packing, all kept in gSel
 * for the draw, dump, blank and pan calls. The display lock guards that state. The wiring tests
 * need no selection and do not take the display lock; those that talk to the hub use the sensor
 * bus lock instead. Results mostly travel through the status out-parameter, so a return of 0 does
 * not by itself mean a pass, and failure texts go into one slot shared by the display and wiring
 * calls.
 */
#include "tc_disp_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cutils/properties.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <devio/devio.h>

#include "../engine/tc_log.h"
#include "../util/tc_util_sensor_hub.h"
#include "tc_cmn_drv.h"
#include "tc_leds_drv.h"
#include "tc_rdwr_i2c_drv.h"
#include "tc_rukdhelp.h"
#include "tc_run_program.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gDispErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
// Guards gSel. The mutex is not recursive, so pan and drawRgb, which run with it held, must not
// take it themselves.
std::mutex gDispLock;

// One display slot. A null dev marks a slot without a device: the listings skip it and a select
// refuses it.
struct Entry {
    uint32_t id;
    uint32_t type;
    const char* dev;
};
// The id of a row must equal its index, because select_display indexes the table by id while
// get_displays_conf compares the id field with the selected one.
const Entry kTable[TC_DISP_MAX_DISPLAYS] = {
    {0, 0, "/dev/graphics/fb0"}, {1, 0, nullptr}, {2, 0, nullptr}, {3, 0, nullptr}, {4, 0, nullptr}};

// The current selection. An id of 0xFF means none. The base pointer is set only while a mapping
// exists, so draws and dumps test both before they touch memory.
struct Selected {
    uint8_t id = 0xFF;
    uint32_t type = 0;
    int fd = -1;
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    uint8_t* map = nullptr;
    size_t mapLen = 0;
    // First pixel of the picture. It can lie past map, by the offset of the frame memory within
    // its page, so unmapping must use map and not this pointer.
    uint8_t* base = nullptr;
    uint32_t bpp = 0;  // bytes
    // Length of a memory row in pixels, taken from the line length. It can exceed the visible
    // width in var.xres when rows are padded.
    uint32_t width = 0;
    uint32_t height = 0;
    int msbFirst = 0;
    uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
    uint32_t rshift = 0, gshift = 0, bshift = 0, ashift = 0;
    // One-entry memory of the last colour packed by putPixel. It must be dropped whenever the
    // format changes.
    bool cacheValid = false;
    uint32_t cacheIn = 0, cacheOut = 0;
} gSel;

// Storage size of a pixel: 12 to 16 bits take 2 bytes, 32 bits take 4 and other depths count as 3.
// The result is never 0, so callers can divide a line length by it.
uint32_t bytesPerPixel(uint32_t bits) {
    if (bits >= 12 && bits <= 16) return 2;
    if (bits == 32) return 4;
    return 3;
}

// Derives a mask and a down-shift for each channel from the field lengths in gSel.var, so those
// and gSel.bpp must be filled in first. A 5-bit red gives mask 0x1F and shift 3, and a 6-bit green
// gives mask 0x3F and shift 2.
void computeFormat() {
    const fb_var_screeninfo& v = gSel.var;
    // Shifting a 32-bit value by 32 is undefined in C++, hence the separate answer for lengths of
    // 32 and up.
    auto mask = [](uint32_t len) { return len >= 32 ? 0xFFFFFFFFu : (1u << len) - 1; };
    auto shift = [](uint32_t len) { return len >= 8 ? 0u : 8 - len; };
    gSel.rmask = mask(v.red.length);
    gSel.gmask = mask(v.green.length);
    gSel.bmask = mask(v.blue.length);
    gSel.amask = mask(v.transp.length);
    gSel.rshift = shift(v.red.length);
    gSel.gshift = shift(v.green.length);
    gSel.bshift = shift(v.blue.length);
    gSel.ashift = shift(v.transp.length);
    // The cached value was packed for the previous format and would come out in wrong colours.
    gSel.cacheValid = false;
    TC_LOG_printf(TC_LOG_LEVEL_DUMP, "red length=%d, green length=%d, blue length=%d, transp length=%d", v.red.length,
                  v.green.length, v.blue.length, v.transp.length);
    TC_LOG_printf(TC_LOG_LEVEL_DUMP, "red offset=%d, green offset=%d, blue offset=%d", v.red.offset, v.green.offset,
                  v.blue.offset);
    TC_LOG_printf(TC_LOG_LEVEL_DUMP, "rmask=0x%x, gmask=0x%x, bmask=0x%x, amask=0x%x", gSel.rmask, gSel.gmask,
                  gSel.bmask, gSel.amask);
    TC_LOG_printf(TC_LOG_LEVEL_DUMP, "rshift=0x%x, gshift=0x%x, bshift=0x%x, ashift=0x%x", gSel.rshift, gSel.gshift,
                  gSel.bshift, gSel.ashift);
    TC_LOG_printf(TC_LOG_LEVEL_DUMP, "bytes per pixel = %d", gSel.bpp);
}

// Packs one R, G, B triple into the panel's format and stores it byte by byte. With 5-6-5 fields
// at offsets 11, 5 and 0, the colour FF 80 00 gives 0x1F << 11 | 0x20 << 5 = 0xFC00, stored as FC
// 00 when msbFirst is set and as 00 FC otherwise.
void putPixel(uint8_t* dst, const uint8_t* rgb) {
    uint32_t in = static_cast<uint32_t>(rgb[0]) << 16 | rgb[1] << 8 | rgb[2];
    uint32_t v;
    // Neighbouring pixels often share a colour, so a run of them is packed once and then copied
    // from the cache.
    if (gSel.cacheValid && gSel.cacheIn == in) {
        v = gSel.cacheOut;
    } else {
        const fb_var_screeninfo& s = gSel.var;
        v = ((rgb[0] >> gSel.rshift) & gSel.rmask) << s.red.offset |
            ((rgb[1] >> gSel.gshift) & gSel.gmask) << s.green.offset |
            ((rgb[2] >> gSel.bshift) & gSel.bmask) << s.blue.offset;
        // A format with an alpha field gets it filled with ones, which makes the pixel opaque; the
        // input carries no alpha of its own.
        if (s.transp.length) v |= ((0xFFu >> gSel.ashift) & gSel.amask) << s.transp.offset;
        gSel.cacheIn = in;
        gSel.cacheOut = v;
        gSel.cacheValid = true;
    }
    for (uint32_t i = 0; i < gSel.bpp; ++i) {
        uint32_t sh = gSel.msbFirst ? 8 * (gSel.bpp - 1 - i) : 8 * i;
        dst[i] = static_cast<uint8_t>(v >> sh);
    }
}

int pan() {
    // drawRgb puts row 0 at the start of the frame memory, so the visible window has to start
    // there as well.
    gSel.var.yoffset = 0;
    if (devio_ioctl(gSel.fd, FBIOPAN_DISPLAY, &gSel.var) < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Failed to pan display %d %s", gSel.id, strerror(errno));
        return 1;
    }
    return 0;
}

// Rows top-down into rgb; the caller holds the display lock.
void drawRgb(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, const uint8_t* rgb) {
    uint32_t line = gSel.fix.line_length;
    for (uint32_t y = y0; y <= y1; ++y) {
        // Rows are spaced by the line length, padding included, while the rgb source is packed
        // without gaps and simply runs on. There is no bounds check here: the callers must have
        // tested the corners, which are inclusive, against gSel.width and gSel.height.
        uint8_t* d = gSel.base + static_cast<size_t>(y) * line + static_cast<size_t>(x0) * gSel.bpp;
        for (uint32_t x = x0; x <= x1; ++x, d += gSel.bpp, rgb += 3) putPixel(d, rgb);
    }
}

// Reads byte by byte, so neither alignment nor the byte order of the processor matters. The top
// byte is widened to unsigned first, because shifting a promoted int left by 24 would reach its
// sign bit for values of 0x80 and up.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

int TC_CMN_DRV_DISP_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gDispErr);
}

// Counts a display as present when its device node opens. The selection is not used, so no lock is
// taken.
int TC_CMN_DRV_DISP_get_number_of_displays(uint8_t* count) {
    *count = 0;
    for (const Entry& e : kTable) {
        if (!e.dev) continue;
        int fd = devio_open(e.dev, O_RDWR);
        if (fd >= 0) {
            devio_close(fd);
            ++*count;
            TC_LOG_INFO("display available %s num_disps = %d", e.dev, *count);
        } else {
            TC_LOG_INFO("display not available  %s", e.dev);
        }
    }
    return 0;
}

// Fills up to count records, one for each display that opens; an absent one is passed over. A
// failed query on an opened display ends the listing with status 1, and records already written
// stay in place. The caller learns no record count from here.
int TC_CMN_DRV_DISP_get_displays_conf(uint8_t count, TC_DISP_RECORD_T* records, int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 0;
    uint8_t n = 0;
    for (const Entry& e : kTable) {
        if (n >= count) break;
        if (!e.dev) continue;
        int fd = devio_open(e.dev, O_RDWR);
        if (fd < 0) {
            TC_LOG_INFO("get_displays_conf: devname = %s not available %s", e.dev, strerror(errno));
            continue;
        }
        fb_var_screeninfo v{};
        fb_fix_screeninfo f{};
        if (devio_ioctl(fd, FBIOGET_VSCREENINFO, &v) < 0 || devio_ioctl(fd, FBIOGET_FSCREENINFO, &f) < 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Failed to get disp information %s", strerror(errno));
            devio_close(fd);
            *status = 1;
            return 0;
        }
        TC_LOG_INFO("Succeeded in gettting v_screeninfo");
        TC_DISP_RECORD_T& r = records[n++];
        uint32_t bpp = bytesPerPixel(v.bits_per_pixel);
        r.id = static_cast<uint8_t>(e.id);
        // 2 marks the selected display, 1 one that is merely available.
        r.state = gSel.id == e.id ? 2 : 1;
        r.bpp = static_cast<uint8_t>(v.bits_per_pixel);
        // The width comes from the row length in memory and not from xres: a line of 2176 bytes at
        // 16 bits reports 1088, even when 1080 pixels are visible.
        r.width = static_cast<uint16_t>(f.line_length / bpp);
        r.height = static_cast<uint16_t>(v.yres);
        r.grayscale = v.grayscale ? 1 : 0xFF;
        r.reserved = 0xFF;
        TC_LOG_INFO("DISPLAY INFO DUMP");
        TC_LOG_INFO("display info size %d:", static_cast<int>(sizeof r));
        devio_close(fd);
        TC_LOG_INFO("close fb_fd = %d, devname = %s", fd, e.dev);
    }
    return 0;
}

// Replaces the selection in a fixed order: unmap the old memory, close the old device, open the
// new one, query it, check its geometry, map it and compute the pixel format. A bad id or an empty
// slot leaves the old selection as it was. A failure from the open onward leaves no display
// selected, not the old one.
int TC_CMN_DRV_DISP_select_display(uint8_t id, int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 1;
    if (id >= TC_DISP_MAX_DISPLAYS) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "invalid device id: %d", id);
        TC_LOG_INFO("Current device id  = %d", gSel.id);
        return 0;
    }
    const Entry& e = kTable[id];
    if (!e.dev) {
        TC_LOG_INFO("Current device id  = %d", gSel.id);
        return 0;
    }
    if (gSel.type == 0 && id != 4) {
        if (!gSel.map) TC_LOG_INFO("Framebuffer memory already NULL");
        // A failed unmap returns before a field has changed, so the old selection stays in force.
        if (gSel.map && munmap(gSel.map, gSel.mapLen) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to mummap framebuffer memory %s", strerror(errno));
            return 0;
        }
        // Cleared before the new device is tried, so that if a later step fails, the null base
        // keeps draws and dumps away from the memory just unmapped.
        gSel.map = nullptr;
        gSel.base = nullptr;
        gSel.id = 0xFF;
    }
    if (gSel.fd >= 0) devio_close(gSel.fd);
    gSel.fd = devio_open(e.dev, O_RDWR);
    if (gSel.fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to open device %s, error %s", e.dev, strerror(errno));
        gSel.id = 0xFF;
        TC_LOG_INFO("Current device id  = %d", gSel.id);
        return 0;
    }
    bool ok = true;
    if (e.type == 0 && id != 4) {
        fb_var_screeninfo& v = gSel.var;
        fb_fix_screeninfo& f = gSel.fix;
        if (devio_ioctl(gSel.fd, FBIOGET_VSCREENINFO, &v) < 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to get VSCREENINFO %s", strerror(errno));
            ok = false;
        }
        if (ok) {
            TC_LOG_INFO("init fb: get var disp  xres=0x%04x,yres=0x%04x", v.xres, v.yres);
            TC_LOG_INFO("init fb: get var disp  xvir=0x%04x,yvir=0x%04x", v.xres_virtual, v.yres_virtual);
            TC_LOG_INFO("init fb: get var disp  xoff=0x%04x,yoff=0x%04x", v.xoffset, v.yoffset);
            TC_LOG_INFO("init fb: get var disp  bpp=0x%04x,greyscale=0x%04x", v.bits_per_pixel, v.grayscale);
            if (devio_ioctl(gSel.fd, FBIOGET_FSCREENINFO, &f) < 0) {
                TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to get FSCREENINFO %s", strerror(errno));
                ok = false;
            }
        }
        if (ok) {
            TC_LOG_INFO("init fb: get fix disp  smem_len=0x%04x,visual=0x%04x", f.smem_len, f.visual);
            gSel.bpp = bytesPerPixel(v.bits_per_pixel);
            gSel.width = f.line_length / gSel.bpp;
            gSel.height = v.yres;
            // Writes and dumps address height lines of line_length bytes: refuse what the
            // memory cannot hold.
            uint64_t need = static_cast<uint64_t>(v.yres) * f.line_length;
            // The product is taken in 64 bits and cannot wrap. A 720 by 1280 panel at 2 bytes a
            // pixel has 1440-byte lines and needs 1843200 bytes of smem_len. The xres test refuses
            // a visible row longer than its line, and drawing and dumping later rely on these
            // bounds without asking again.
            if (f.line_length == 0 || need > f.smem_len || v.xres > gSel.width) {
                TC_CMN_DRV_ERR_STR_set(&gDispErr, "invalid frame buffer geometry: %ux%u, line %u, smem_len %u",
                                       v.xres, v.yres, f.line_length, f.smem_len);
                ok = false;
            }
        }
        if (ok) {
            // A mapping starts on a page boundary, but the frame memory may not. With smem_start
            // ending in 0x200 and a length of 0x1000, 0x1200 bytes are mapped and base is map +
            // 0x200; without the added offset the last 0x200 bytes would fall outside the mapping.
            size_t off = f.smem_start & 0xFFF;
            gSel.mapLen = off + f.smem_len;
            void* m = mmap(nullptr, gSel.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, gSel.fd, 0);
            if (m == MAP_FAILED) {
                TC_CMN_DRV_ERR_STR_set(&gDispErr, "MMAP FAILED: %s ", strerror(errno));
                ok = false;
            } else {
                gSel.map = static_cast<uint8_t*>(m);
                gSel.base = gSel.map + off;
                TC_LOG_INFO("INIT FB : framebuf_mem = 0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(gSel.base)));
                computeFormat();
            }
        }
        TC_LOG_INFO("init fb: return value = %d", ok ? 0 : -1);
    }
    // The mapping is the last step that can fail, so on this path none exists and the descriptor
    // is all there is to release.
    if (!ok) {
        devio_close(gSel.fd);
        gSel.fd = -1;
        gSel.id = 0xFF;
    } else {
        *status = 0;
        gSel.id = id;
        gSel.type = e.type;
        // Slot 0 stores the high byte of a pixel first. screen_dump reads two-byte pixels by the
        // same flag, so the two must stay in step.
        gSel.msbFirst = id == 0;
    }
    TC_LOG_INFO("Current device id  = %d", gSel.id);
    return 0;
}

// Reports the visible size of the selected display, asking the device again but capping each side
// at what the selection was checked for. Without a selection the status is 1 and size is left
// untouched.
int TC_CMN_DRV_DISP_get_current_display_conf(uint16_t size[2], int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 1;
    if (gSel.id == 0xFF) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "No display has been selected");
        return 0;
    }
    if (gSel.type != 0) {
        *status = 0;
        return 0;
    }
    fb_var_screeninfo v{};
    if (devio_ioctl(gSel.fd, FBIOGET_VSCREENINFO, &v) < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Current display configuration failure = %s", strerror(errno));
        return 0;
    }
    // The mapping was checked for the selection's geometry; a later change must not widen it.
    size[0] = static_cast<uint16_t>(v.xres < gSel.var.xres ? v.xres : gSel.var.xres);
    size[1] = static_cast<uint16_t>(v.yres < gSel.height ? v.yres : gSel.height);
    TC_LOG_INFO("xres = %d, yres = %d", size[0], size[1]);
    *status = 0;
    return 0;
}

// Blanks or unblanks the selected display. With nothing selected it does nothing and reports
// status 0, so a success here does not prove that a display was switched.
static int blank(int on, int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 0;
    if (gSel.id == 0xFF || gSel.type != 0) return 0;
    if (!on) TC_LOG_INFO("disable graphics disp ");
    if (devio_ioctl(gSel.fd, FBIOBLANK, on ? FB_BLANK_UNBLANK : FB_BLANK_NORMAL) < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, on ? "Failed to enable display %d %s" : "Failed to disable display %d %s",
                               gSel.id, strerror(errno));
        *status = 1;
        return 0;
    }
    // After unblanking, the mode kept since the selection is written again with the window at row
    // 0, where drawRgb puts the picture.
    if (on) {
        gSel.var.yoffset = 0;
        if (devio_ioctl(gSel.fd, FBIOPUT_VSCREENINFO, &gSel.var) < 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Failed to enable display %d %s", gSel.id, strerror(errno));
            *status = 1;
        }
    }
    return 0;
}

int TC_CMN_DRV_DISP_enable(int* status) { return blank(1, status); }
int TC_CMN_DRV_DISP_disable(int* status) { return blank(0, status); }

// Switches the backlight through the LED driver. No selection is needed, since the type starts out
// as 0. The LED driver's return value is passed on, and status becomes 1 if either that value or
// the LED status reports a failure.
static int backlight(int on, int* status) {
    *status = 0;
    {
        // The inner block ends the lock before the LED driver is called; that call needs nothing
        // from gSel.
        std::lock_guard<std::mutex> g(gDispLock);
        if (gSel.type != 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "fb_type %d not support backlight enable/disable", gSel.type);
            return 3;
        }
    }
    int st = 0;
    int r = on ? TC_CMN_DRV_LEDS_enable_led(1, 0, 0, &st) : TC_CMN_DRV_LEDS_disable_led(1, &st);
    if (r || st) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr,
                               on ? "Failed to enable the selected display's backlight, drv_ret=%d, status=%d"
                                  : "Failed to disable the selected display's backlight, drv_ret=%d, status=%d",
                               r, st);
        *status = 1;
    }
    return r;
}

int TC_CMN_DRV_DISP_enable_backlight(int* status) { return backlight(1, status); }
int TC_CMN_DRV_DISP_disable_backlight(int* status) { return backlight(0, status); }

// Copies a packed R, G, B block into the given rectangle, both corners included. The caller must
// supply (x1 - x0 + 1) * (y1 - y0 + 1) * 3 bytes, since no length is passed to check against.
// Refused corners give return value 1 with status 0, so both have to be looked at. The display is
// not panned here; update_screen does that.
int TC_CMN_DRV_DISP_write_bitmap_region(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, const uint8_t* rgb,
                                        int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 0;
    if (gSel.id == 0xFF || !gSel.base) {
        if (gSel.type != 0) return 0;
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "display not selected");
        *status = 1;
        return 1;
    }
    if (gSel.type != 0) return 0;
    if (!(x0 <= x1 && x1 < gSel.width && y0 <= y1 && y1 < gSel.height && rgb)) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Invalid coordinates/parameters used for bitmap region");
        return 1;
    }
    drawRgb(x0, y0, x1, y1, rgb);
    return 0;
}

// Pans to the first row so that regions written before are shown. Without a selection it quietly
// reports status 0.
int TC_CMN_DRV_DISP_update_screen(int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 0;
    if (gSel.id == 0xFF || gSel.type != 0 || gSel.id == 4) return 0;
    if (pan()) *status = 1;
    return 0;
}

// Decodes a 24-bit bottom-up BMP into packed top-down R, G, B. On success the caller owns *rgb and
// must free it; on a refusal it is null and the return value is 3. Width and height are filled in
// as soon as the header has been read, even if the picture is then refused, and display_image_file
// uses them to tell a picture that is too big from a broken one.
int TC_CMN_DRV_DISP_read_bmp(const uint8_t* file, uint64_t file_len, int32_t* width, int32_t* height,
                             uint8_t** rgb) {
    *rgb = nullptr;
    *width = 0;
    *height = 0;
    // 54 bytes are the 14-byte file header and the 40-byte info header. The fixed offsets read
    // below all lie inside them.
    if (file_len < 54) {
        TC_LOG_ERROR("palette color is not supported ");
        return 3;
    }
    uint32_t fileSize = le32(file + 2), offset = le32(file + 10), infoSize = le32(file + 14);
    int32_t w = static_cast<int32_t>(le32(file + 18)), h = static_cast<int32_t>(le32(file + 22));
    uint16_t bits = static_cast<uint16_t>(file[28] | file[29] << 8);
    uint32_t imageSize = le32(file + 34);
    TC_LOG_INFO(" TYPE  = %x", file[0] | file[1] << 8);
    TC_LOG_INFO(" size  = %d", fileSize);
    TC_LOG_INFO("offset = %d", offset);
    TC_LOG_INFO(" info size = %d", infoSize);
    TC_LOG_INFO("width = %d", w);
    TC_LOG_INFO(" height = %d", h);
    TC_LOG_INFO(" bits = %d", bits);
    TC_LOG_INFO("imagesize = %d", imageSize);
    *width = w;
    *height = h;
    // Pixel data cannot begin inside the headers, so a smaller offset is raised to the first byte
    // after them.
    if (offset < 54) offset = 54;
    // The header is outside input: every size is checked against the file before use.
    if (w < 1 || h < 1 || bits != 24 || offset > file_len) return 3;
    TC_LOG_INFO(" info bits is 24 ");
    uint64_t avail = file_len - offset;
    // BMP files may leave the image size at 0, in which case it is worked out from the file size
    // field. If that is below the offset, the result is 0 and the row test below refuses the
    // picture.
    uint64_t size = imageSize ? imageSize : (fileSize >= offset ? fileSize - offset : 0);
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and are stored in 16,
    // while 4 pixels take 12 and need no padding.
    uint64_t row = (static_cast<uint64_t>(w) * 3 + 3) & ~static_cast<uint64_t>(3);
    // The first test keeps the stated size within the file, the second makes it cover all rows;
    // together they keep the copy loop inside the input. Width and height are below 2^31, so the
    // 64-bit products here and below cannot wrap, and the output buffer is no larger than the
    // pixel data in the file.
    if (size > avail || size < row * static_cast<uint64_t>(h)) return 3;
    uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3;
    uint8_t* out = static_cast<uint8_t*>(malloc(px));
    if (!out) {
        TC_LOG_ERROR("ERROR MALLOC");
        return 3;
    }
    const uint8_t* data = file + offset;
    for (int32_t y = 0; y < h; ++y) {
        // The file stores the bottom row first: for a height of 3, output row 0 is read from file
        // row 2.
        const uint8_t* s = data + static_cast<uint64_t>(h - 1 - y) * row;
        uint8_t* d = out + static_cast<uint64_t>(y) * w * 3;
        for (int32_t x = 0; x < w; ++x, s += 3, d += 3) {
            // BMP stores blue, green, red; the drawing code expects red first.
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    *rgb = out;
    return 0;
}

// Reads a BMP from the given path and draws it at the top left of the selected display, then pans
// to it. A path that cannot be converted returns 2; otherwise the return is 0 and status tells the
// outcome: 1 for a path that cannot be examined or no selection, 3 for a file that cannot be read
// or decoded, 4 for a picture larger than the display.
int TC_CMN_DRV_DISP_display_image_file(const uint16_t* path, int* status) {
    char* name = TC_UTIL_UNICODE_to_utf8(path);
    if (!name) return 2;
    *status = 0;
    TC_LOG_INFO("file to display = %s", name);
    struct stat st;
    if (devio_stat(name, &st) != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "file pathway failed %s", strerror(errno));
        *status = 1;
        free(name);
        return 0;
    }
    TC_LOG_INFO("TST DISP INPUT FILE = %s,status =%d", name, *status);
    // Held from here to the end, so the panel size that limits the read is still that of the
    // display the picture is drawn on.
    std::lock_guard<std::mutex> g(gDispLock);
    std::vector<uint8_t> file;
    bool readOk = false;
    // The station names the file: only a regular file is read (a pipe or device node could block
    // or never end), and no more of it than a picture of this panel can use: the headers with
    // room for a colour table, then every padded row of the panel.
    uint64_t row = (static_cast<uint64_t>(gSel.width) * 3 + 3) & ~static_cast<uint64_t>(3);
    // For a display 720 wide and 1280 high a row is 2160 bytes, and the limit is 65590 + 2160 *
    // 1280 = 2830390 bytes. Before a first selection both sides are 0, which leaves just the
    // header allowance.
    uint64_t most = 54 + 65536 + row * gSel.height;
    // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before the type test
    // below could turn it down. That test uses the open descriptor, so it judges the very file
    // that is read.
    int fd = devio_open(name, O_RDONLY | O_NONBLOCK);
    free(name);
    struct stat fst;
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "file open failed %s", strerror(errno));
    } else if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Image read failed %s", "not a regular file");
        devio_close(fd);
    } else {
        uint8_t buf[65536];
        ssize_t n = 0;
        readOk = true;
        // Ends at the limit, at the end of the file or on an error; n keeps the last result, so a
        // negative value afterwards means that the read failed. A file cut off at the limit still
        // goes to the decoder, whose size checks decide whether enough of it is there.
        while (file.size() < most) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, most - file.size()));
            n = devio_read(fd, buf, want);
            if (n <= 0) break;
            file.insert(file.end(), buf, buf + n);
        }
        if (n < 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Image read failed %s", strerror(errno));
            readOk = false;
        }
        devio_close(fd);
    }
    int32_t w = 0, h = 0;
    uint8_t* rgb = nullptr;
    int r = readOk ? TC_CMN_DRV_DISP_read_bmp(file.data(), file.size(), &w, &h, &rgb) : 3;
    TC_LOG_INFO("height is  = %d", h);
    TC_LOG_INFO("width is  = %d", w);
    TC_LOG_INFO(" xres = %d, yres = %d", gSel.var.xres, gSel.var.yres);
    if (gSel.id == 0xFF || !gSel.base) {
        free(rgb);
        if (gSel.type != 0) return 0;
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "display not selected");
        *status = 1;
        return 0;
    }
    // Tested before the decode result, because a picture that is too big may also have been cut
    // off by the read limit and failed to decode; it should be reported as too big. A file that
    // was not read has a size of 0 by 0 and falls through to the decode failure.
    if (w > static_cast<int32_t>(gSel.width) || h > static_cast<int32_t>(gSel.height)) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "image resolution bigger than display resolution");
        *status = 4;
    } else if (r != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "image decode failed");
        *status = 3;
    } else {
        TC_LOG_INFO("TEST INPUT FILE DISP X*Y = %d", w * h);
        // The corners are inclusive, hence the minus 1. A successful decode guarantees a width and
        // height of at least 1, so neither value can wrap.
        drawRgb(0, 0, static_cast<uint32_t>(w - 1), static_cast<uint32_t>(h - 1), rgb);
        if (gSel.id != 4) pan();
    }
    free(rgb);
    return 0;
}

// Copies a rectangle of the screen out as packed R, G, B. It is meant to be called twice: first
// with a null buffer, which puts the byte count into *size, then with a buffer and that same
// count. Status is 1 for no selection, an unsupported type or bad corners, 2 for a wrong size and
// 3 for an unknown format.
int TC_CMN_DRV_DISP_screen_dump(uint8_t dump_type, uint32_t xy0, uint32_t xy1, uint8_t format, uint32_t* size,
                                uint8_t* buffer, int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 1;
    if (gSel.id == 0xFF || !gSel.base) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "display not selected");
        return 0;
    }
    if (dump_type != 0 || gSel.type != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "dump_type %d or fb_type %d not supported", dump_type, gSel.type);
        return 0;
    }
    // Each corner packs x into the low and y into the high 16 bits: 0x04FF02CF is x 719, y 1279.
    uint32_t x0 = xy0 & 0xFFFF, y0 = xy0 >> 16, x1 = xy1 & 0xFFFF, y1 = xy1 >> 16;
    fb_var_screeninfo v{};
    // If the device cannot be asked, the geometry stored at selection is used.
    if (devio_ioctl(gSel.fd, FBIOGET_VSCREENINFO, &v) < 0) v = gSel.var;
    // Bounded by the checked selection geometry as well, so the read stays inside the mapping.
    uint32_t xres = v.xres < gSel.width ? v.xres : gSel.width;
    uint32_t yres = v.yres < gSel.height ? v.yres : gSel.height;
    if (!(x0 <= x1 && x1 < xres && y0 <= y1 && y1 < yres)) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Invalid coordinates used for bitmap capture");
        return 0;
    }
    if (format != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "unsupported screen dump format");
        *status = 3;
        return 0;
    }
    // Three bytes per pixel whatever the panel's own depth: a full 720 by 1280 dump is 2764800
    // bytes.
    uint32_t need = (x1 - x0 + 1) * (y1 - y0 + 1) * 3;
    TC_LOG_INFO("RUKD: display dump buf size = %d", need);
    if (!buffer) {
        *size = need;
        *status = 0;
        return 0;
    }
    // The size must match exactly, so a larger buffer is refused too. The rectangle has to be the
    // same in both calls.
    if (*size != need) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "response buffer too small for data");
        *status = 2;
        return 0;
    }
    const fb_var_screeninfo& s = gSel.var;
    uint8_t* d = buffer;
    for (uint32_t y = y0; y <= y1; ++y) {
        const uint8_t* p = gSel.base + static_cast<size_t>(y) * gSel.fix.line_length + static_cast<size_t>(x0) * gSel.bpp;
        for (uint32_t x = x0; x <= x1; ++x, p += gSel.bpp, d += 3) {
            if (gSel.bpp == 2) {
                // Read in the byte order the writes used, so a picture dumps back as drawn.
                uint32_t val = gSel.msbFirst ? (p[0] << 8 | p[1]) : (p[0] | p[1] << 8);
                // Takes one channel out of the pixel and moves it to the top of a byte, leaving
                // the low bits 0. A full 5-bit red of 0x1F becomes 0xF8 and a full 6-bit green of
                // 0x3F becomes 0xFC, so white drawn as FF FF FF dumps as F8 FC F8.
                auto ch = [&](const fb_bitfield& f) {
                    uint32_t len = f.length > 8 ? 8 : f.length;
                    return static_cast<uint8_t>(((val >> f.offset) & (0xFFu >> (8 - len))) << (8 - len));
                };
                d[0] = ch(s.red);
                d[1] = ch(s.green);
                d[2] = ch(s.blue);
            } else {
                d[0] = p[0];
                d[1] = p[1];
                d[2] = p[2];
            }
        }
    }
    *status = 0;
    return 0;
}

namespace {

const char kTeEnableFile[] = "/sys/devices/virtual/graphics/fb0/te_enable";
const char kTeCountFile[] = "/sys/devices/virtual/graphics/fb0/frame_counter";
// Kept as text because it is pasted into a sysfs path and handed to rukdhelp as a string.
const char kTeApGpio[] = "926";
const size_t kToolOutputMax = 64 * 1024;
const int kToolTimeoutMs = 8000;

// The words a shell would have split the command into: the display-tool commands are built from
// fixed words and numbers, so nothing is quoted.
std::vector<std::string> commandWords(const char* command) {
    std::vector<std::string> w;
    for (const char* p = command; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        const char* q = p;
        while (*q && *q != ' ' && *q != '\t' && *q != '\n') ++q;
        // Runs of blanks produce no empty words. The panel register commands depend on this: %2X
        // pads a one-digit register with a space, and the written bytes end in one.
        if (q > p) w.emplace_back(p, q);
        p = q;
    }
    return w;
}

// Runs the command's program (absolute path, under the device root) with its words as arguments,
// its output split into lines. 0 when it ran; -1 with errno when it could not be started.
int runCommand(const char* command, std::vector<std::string>* lines) {
    lines->clear();
    std::vector<std::string> w = commandWords(command);
    // Testing for an empty list first keeps w[0] from being read when there is none. errno is set
    // by hand because the callers put it into their messages.
    if (w.empty() || w[0][0] != '/') {
        errno = EINVAL;
        return -1;
    }
    if (devio_access(w[0].c_str(), X_OK) != 0) return -1;
    // These pointers refer to the strings in w, which must therefore stay alive and unchanged
    // until the program has run. The path itself is passed separately, and the null ends the list.
    std::vector<const char*> args;
    for (size_t i = 1; i < w.size(); ++i) args.push_back(w[i].c_str());
    args.push_back(nullptr);
    // The tool prints a few lines; a hung one must not hold the command past its time-out.
    std::vector<char> out(kToolOutputMax);
    int st = 0;
    // The tool's exit status in st is not examined; callers judge a run by the text it printed.
    if (TC_CMN_DRV_run_program_output(w[0].c_str(), args.data(), out.data(), out.size(), kToolTimeoutMs, &st) != 0)
        return -1;
    // A last line without a newline is kept, and a closing newline adds no empty entry: "a\nb\n"
    // gives a and b. Callers that look at lines.back() count on getting the tool's last line this
    // way.
    for (const char* p = out.data(); *p;) {
        const char* nl = strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
        lines->emplace_back(p, n);
        p += n + (nl ? 1 : 0);
    }
    return 0;
}

bool hasErrorWord(const std::string& line) { return strcasestr(line.c_str(), "error") != nullptr; }

// A transfer with nothing to read back. Nonzero means success, the opposite of the state checks in
// this file, which return 0.
int hubWrite(const uint8_t* data, uint16_t n) { return TC_UTIL_SENSOR_HUB_i2c_xfer(n, data, 0, nullptr, &gDispErr); }

void resetHub(const char* log, const char* tool) {
    TC_LOG_INFO("%s", log);
    TC_CMN_DRV_run_program(tool, "normal");
}

// The halvsh hub sees the TE line on a processor GPIO that the board fixes; 0 is refused by the
// GPIO routines.
int halvshTeGpio() {
    const char* v = getenv("RUKD_HALVSH_TE_GPIO");
    if (!v || !*v) return 0;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return *end || n <= 0 || n > 4095 ? 0 : static_cast<int>(n);
}

// TE line to the hub, per hub; the caller holds the sensor-bus lock. 1 on a pass.
int teToHub(const char* hub) {
    int pass = 0;
    if (!strcmp(hub, "halvsh")) {
        if (!TC_UTIL_SENSOR_HUB_unlock_gpio_ctrl(&gDispErr)) return 0;
        int gpio = halvshTeGpio();
        if (!gpio) TC_CMN_DRV_ERR_STR_set(&gDispErr, "No TE GPIO set for halvsh (RUKD_HALVSH_TE_GPIO)");
        // Each step runs only if the one before it passed, and the order matters: the line must be
        // low while the hub is polled for 0 and high while it is polled for 1. The GPIO helpers
        // give nonzero for success and the state check gives 0, hence the mixed comparisons.
        pass = TC_UTIL_GPIO_export_set_direction(gpio, 1, &gDispErr) && TC_UTIL_GPIO_set_value(gpio, 0, &gDispErr) &&
               TC_CMN_DRV_DISP_check_hub_te_state(0, 0x7D, 17, 7, 3) == 0 &&
               TC_UTIL_GPIO_set_value(gpio, 1, &gDispErr) &&
               TC_CMN_DRV_DISP_check_hub_te_state(1, 0x7D, 17, 7, 3) == 0;
        if (pass) TC_LOG_INFO("Disp: Test TE to Hub line done on halvsh");
        resetHub("Reseting Sensor Hub halvsh ...", "/system/bin/halvsh");
    } else if (!strcmp(hub, "stm401")) {
        TC_LOG_INFO("set sensor hub stm401 to bypass mode");
        const uint8_t bypass[2] = {0x25, 0x20}, dir[3] = {0xCA, 0xFF, 0xFF};
        if (!hubWrite(bypass, 2)) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Set Sensor Hub stm401 to bypass mode failed");
            return 0;
        }
        // The hub is in bypass from here on: it is reset whatever follows.
        int st = 1;
        // setup_te returns 0 even when its write failed, so st has to be checked after each call
        // as well.
        pass = hubWrite(dir, 3) && TC_CMN_DRV_DISP_setup_te(0, &st) == 0 && st == 0 &&
               TC_CMN_DRV_DISP_check_hub_te_state(0, 0x80, 1, 5, 4) == 0 && TC_CMN_DRV_DISP_setup_te(1, &st) == 0 &&
               st == 0 && TC_CMN_DRV_DISP_check_hub_te_state(1, 0x80, 1, 5, 4) == 0;
        if (pass) TC_LOG_INFO("Disp: Test TE to Hub line done on stm401");
        resetHub("Reseting Sensor Hub stm401 ...", "/system/bin/stm401");
    } else if (!strcmp(hub, "msp430")) {
        const uint8_t unlock[2] = {0x00, TC_UTIL_SENSOR_HUB_GPIO_UNLOCK};
        if (!hubWrite(unlock, 2)) return 0;
        uint8_t block[30];
        // The register number sits in front of the 29 bytes read, so the same array can be sent
        // back as one 30-byte write.
        block[0] = 0x7F;
        if (TC_UTIL_SENSOR_HUB_i2c_xfer(1, block, 29, block + 1, &gDispErr)) {
            // The hub latches a TE pulse in bit 7 of the block's last byte; writing it back cleared re-arms it.
            block[29] &= 0x7F;
            int st = 1;
            // The block is written after TE has been switched and before the hub is polled. A
            // pulse latched earlier would otherwise still show in bit 7 and be taken for the state
            // of this phase.
            pass = TC_CMN_DRV_DISP_setup_te(0, &st) == 0 && st == 0 && hubWrite(block, 30) &&
                   TC_CMN_DRV_DISP_check_hub_te_state(0, 0x7F, 29, 7, 3) == 0 &&
                   TC_CMN_DRV_DISP_setup_te(1, &st) == 0 && st == 0 && hubWrite(block, 30) &&
                   TC_CMN_DRV_DISP_check_hub_te_state(1, 0x7F, 29, 7, 3) == 0;
            if (pass) TC_LOG_INFO("Disp: Test TE to Hub line done");
        }
        resetHub("Reseting Sensor Hub ...", "/system/bin/msp430");
    } else {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "TE to hub line test not supported on hub %s", hub);
    }
    return pass;
}

// Hub-to-display handover; 1 on a pass.
int hubToDisplay() {
    // Sent in this order before the hub is told to start; the first one that fails ends the test
    // with the bus lock not yet taken.
    static const char* const kSetup[] = {"/system/bin/disp_util -lp -sh 0xf0 0x5a 0x5a",
                                         "/system/bin/disp_util -lp -sh 0xfc 0x5a 0x5a",
                                         "/system/bin/disp_util -lp -sh 0xe5 0x00 0x00"};
    for (const char* c : kSetup)
        if (TC_CMN_DRV_DISP_run_disp_util(c) != 0) return 0;
    int handed = 0;
    // From here to the unlock there is no return: failures fall through with handed still 0, so
    // the bus lock is released on each path.
    TC_UTIL_SENSOR_BUS_LOCK();
    uint8_t bus = 0xFF;
    uint16_t addr = 0xFFFF;
    const uint8_t start[2] = {0x24, 0xD1};
    if (!TC_UTIL_SENSOR_HUB_probe(&bus, &addr)) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Probe Sensor Hub failed.");
        TC_LOG_ERROR("Sensor hub to display handover failed");
    } else if (!hubWrite(start, 2)) {
        TC_LOG_ERROR("Sensor hub to display handover failed");
    } else {
        int i;
        // 25 polls with 50 ms before each give the hub at least 1.25 seconds to reach 0xC0.
        // Another value means that it is not there yet, while a failed transfer stops the wait at
        // once.
        for (i = 0; i < 25; ++i) {
            TC_UTIL_sleep_ms(50);
            uint8_t reg = 0x24, v = 0;
            int st = 1;
            int r = TC_CMN_DRV_RDWR_I2C_write_read(bus, addr, 1, &reg, 1, &v, &st);
            if (r || st) {
                TC_CMN_DRV_ERR_STR_set(&gDispErr, "HUB->DISP handover failed, err=%d, i2c_status=%d", r, st);
                TC_LOG_ERROR("Sensor hub to display handover failed");
                break;
            }
            TC_LOG_INFO("Index %d: Read HUB->DISP handover state 0x%02x:", i, v);
            if (v == 0xC0) {
                handed = 1;
                break;
            }
            TC_LOG_INFO("Read data 0x%02x is bad, keep reading ......", v);
        }
        // i reaches 25 only when the polls ran out. After a transfer error it is lower, and the
        // more exact text set there is kept.
        if (i == 25) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Sensor hub to display handover failed");
            TC_LOG_ERROR("Sensor hub to display handover failed");
        }
    }
    TC_UTIL_SENSOR_BUS_UNLOCK();
    if (!handed) return 0;
    TC_LOG_INFO("HUB->DISP handover is sucessful");
    TC_LOG_INFO("Sensor hub to Display handover is done");
    // The hub's own report is not enough for a pass: the register is also read through the display
    // tool, and its output must hold the expected text.
    const char* check = "/system/bin/disp_util -lp -gh 0xe5 2";
    std::vector<std::string> lines;
    if (runCommand(check, &lines) != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Failed popen <%s>: errno = %d (%s)", check, errno, strerror(errno));
        TC_LOG_ERROR("HUB to DISP handover validation test failed");
        return 0;
    }
    int seen = 0;
    for (const std::string& l : lines) {
        TC_LOG_INFO("output %s", l.c_str());
        if (l.find("0xE5 = 0x0 0xDE") != std::string::npos) {
            TC_LOG_INFO("Successful validated hub to display communication");
            seen = 1;
        }
    }
    if (!seen) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "HUB to DISP handover validation test failed");
        return 0;
    }
    TC_LOG_INFO("HUB to DISP handover validation test completed");
    return 1;
}

}  // namespace

// Runs one display tool command and returns 0 if the last line it printed contains "Success",
// otherwise -1. A command that printed nothing counts as failed.
int TC_CMN_DRV_DISP_run_disp_util(const char* command) {
    std::vector<std::string> lines;
    if (!command || runCommand(command, &lines) != 0) {
        // Saved at once, since the logging calls that follow may change errno.
        int e = errno;
        TC_LOG_ERROR("ERROR: popen fails");
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to run script %s. %s(%d)", command ? command : "", strerror(e), e);
        return -1;
    }
    TC_LOG_INFO("popen success");
    for (const std::string& l : lines) TC_LOG_INFO("output %s", l.c_str());
    if (!lines.empty() && lines.back().find("Success") != std::string::npos) {
        TC_LOG_INFO("%s return success", command);
        return 0;
    }
    TC_CMN_DRV_ERR_STR_set(&gDispErr, "%s return failure: %s", command, lines.empty() ? "" : lines.back().c_str());
    return -1;
}

// Writes a single '1' or '0' to the TE enable file. The return value is 0 in each case, so the
// result has to be taken from status.
int TC_CMN_DRV_DISP_setup_te(uint8_t enable, int* status) {
    *status = 1;
    char c = enable ? '1' : '0';
    TC_LOG_INFO("write %c to TE enable file <%s>", c, kTeEnableFile);
    int fd = devio_open(kTeEnableFile, O_WRONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "DISP: open TE enable file failed = %d, errno = %d %s", fd, errno,
                               strerror(errno));
        return 0;
    }
    ssize_t n = devio_write(fd, &c, 1);
    if (n != 1) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "DISP: write TE enable file failed = %d, errno = %d %s",
                               static_cast<int>(n), errno, strerror(errno));
    } else {
        TC_LOG_INFO("successfully write %c to TE enable file", c);
        *status = 0;
    }
    devio_close(fd);
    return 0;
}

int DISP_read_te_count(uint16_t* count, int* status) {
    *status = 1;
    if (!count) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Invalid parameter passed to DISP_read_te_count");
        return 0;
    }
    int fd = devio_open(kTeCountFile, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "DISP: open TE count file <%s> failed = %d, errno = %d %s", kTeCountFile, fd,
                               errno, strerror(errno));
        return 0;
    }
    // One byte longer than the read and zeroed, so the text stays terminated for sscanf even when
    // all 16 bytes arrive.
    char text[17] = {};
    ssize_t n = devio_read(fd, text, 16);
    // Taken before the close, which may change errno.
    int e = errno;
    devio_close(fd);
    if (n <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Read TE count file failed, fd = %d, errno = %d (%s)", fd, n < 0 ? e : 0,
                               n < 0 ? strerror(e) : "empty");
        return 0;
    }
    TC_LOG_INFO("read %d char, string = %s ", static_cast<int>(n), text);
    TC_ENGINE_hex_dump(text, static_cast<uint32_t>(n));
    unsigned v = 0;
    if (sscanf(text, "%u", &v) != 1) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "No value found in TE count file");
        return 0;
    }
    *count = static_cast<uint16_t>(v);
    // The caller gets the low 16 bits of the counter, so a reading of 70000 arrives as 4464; the
    // log line shows both values.
    TC_LOG_INFO("Read TE count: read = 0x%08x, count = 0x%04x (%u)", v, *count, *count);
    *status = 0;
    return 0;
}

// Polls a hub register block until one bit of its last byte has shown the wanted state count
// times; 0 is a pass and -1 a failure. For register 0x7D, size 17 and bit 7, a last byte of 0x80
// counts as state 1. At 15 ms a round, 500 rounds take at least 7.5 seconds, and teToHub holds the
// sensor bus lock throughout.
int TC_CMN_DRV_DISP_check_hub_te_state(uint8_t state, uint8_t reg, uint16_t size, uint8_t bit, int count) {
    // A size of 0 would make the index of the last byte wrap, and a bit above 7 lies outside that
    // byte.
    if (size == 0 || bit > 7) return -1;
    std::vector<uint8_t> data(size);
    int matches = 0;
    TC_LOG_INFO("sleep 15 ms");
    for (int i = 0; i < 500; ++i) {
        TC_UTIL_sleep_ms(15);
        if (!TC_UTIL_SENSOR_HUB_i2c_xfer(1, &reg, size, data.data(), &gDispErr)) {
            TC_LOG_ERROR("ERROR: Disp: failed to read from hub for TE state 0x%02x in loop = %d", state, i);
            return -1;
        }
        uint8_t last = data[size - 1];
        TC_LOG_INFO("Index %d: Read state 0x%02x", i, last);
        if (((last >> bit) & 1) == state) {
            TC_LOG_INFO("expected state met");
            // Matches add up over the whole run and a differing read does not reset them, so they
            // need not follow one another.
            if (++matches >= count) {
                TC_LOG_INFO("Disp: Check TE INT state 0x%02x seccessful in loop %d", state, i);
                return 0;
            }
        }
    }
    TC_CMN_DRV_ERR_STR_set(&gDispErr, "Disp: Failed to check TE INT state 0x%02x on Sensor Hub MSP430", state);
    return -1;
}

// Samples a GPIO value file up to 301 times; 1 is a pass and 0 a failure. High has to be seen 5
// times in total, so a pulsing line qualifies, while low has to be seen 25 times in a row, because
// a single high read starts that count again.
int TC_CMN_DRV_DISP_check_gpio_state(const char* path, int state) {
    TC_LOG_INFO("Check GPIO state %d from file <%s>", state, path);
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Open gpio file returns %d(%s)", errno, strerror(errno));
        return 0;
    }
    int run, times = 0, pass = 0;
    for (run = 0; run < 301; ++run) {
        usleep(7);
        char c = 0;
        // A sysfs value is produced afresh when read from the start, so each sample rewinds first;
        // reading on would just meet the end of the file.
        if (devio_lseek(fd, 0, SEEK_SET) < 0 || devio_read(fd, &c, 1) != 1) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Read error!  errno = %d (%s)", errno, strerror(errno));
            TC_LOG_ERROR("Failed at run %d for GPIO state %d after %d times", run, state, times);
            devio_close(fd);
            return 0;
        }
        if (c - '0' == state) {
            ++times;
        } else if (state == 0) {
            times = 0;
        }
        if ((state == 1 && times >= 5) || (state == 0 && times >= 25)) {
            TC_LOG_INFO("Run %d: reach GPIO state %d for %d times", run, state, times);
            pass = 1;
            break;
        }
    }
    devio_close(fd);
    if (!pass) {
        // run is 301 here, since the loop ended without reaching its count.
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Failed at run %d for GPIO state %d after %d times", run, state, times);
    }
    return pass;
}

int disp_verify_te_line_to_ap(void) {
    char path[64];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%s/value", kTeApGpio);
    if (devio_access(path, F_OK) != 0) {
        uint8_t answer = 0xFF;
        // rukdhelp is asked to export the pin. Its answer is not examined; whether the value file
        // now exists decides.
        TC_UTIL_RUKDHELP_generic(19, kTeApGpio, nullptr, &answer, &gDispErr);
        usleep(5);
        if (devio_access(path, F_OK) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Export GPIO failed, error =  %d(%s)", errno, strerror(errno));
            return 0;
        }
        TC_LOG_INFO("Export GPIO successful");
    } else {
        TC_LOG_INFO("Export GPIO already done");
    }
    // The line must show high after the first command and settle low after the second. The chain
    // stops at the first failure, so the second command is sent only if the line was seen high.
    int pass = TC_CMN_DRV_DISP_run_disp_util("/system/bin/disp_util -sh 0x35 0x01") == 0 &&
               TC_CMN_DRV_DISP_check_gpio_state(path, 1) &&
               TC_CMN_DRV_DISP_run_disp_util("/system/bin/disp_util -sh 0x34") == 0 &&
               TC_CMN_DRV_DISP_check_gpio_state(path, 0);
    if (pass) TC_LOG_INFO("disp_verify_te_line_to_ap successful");
    else TC_LOG_ERROR("disp_verify_te_line_to_ap failed.");
    return pass;
}

// Runs the wiring test chosen by type: 0 for TE to the hub, 1 for hub to display, 2 for TE to the
// processor. Another type leaves status at 1 without an error text.
int TC_CMN_DRV_DISP_verify_connection(uint8_t type, int* status) {
    *status = 1;
    if (type == 0) {
        char hub[TC_UTIL_SENSOR_HUB_NAME_LEN];
        int known = TC_UTIL_SENSOR_HUB_get_name(hub);
        TC_LOG_INFO("hub name = %s", hub);
        if (!known) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "No sensor hub found");
            return 0;
        }
        int pass;
        // teToHub expects its caller to hold the bus lock, whereas hubToDisplay takes it itself
        // and must be entered without it.
        TC_UTIL_SENSOR_BUS_LOCK();
        pass = teToHub(hub);
        TC_UTIL_SENSOR_BUS_UNLOCK();
        if (pass) *status = 0;
    } else if (type == 1) {
        if (hubToDisplay()) *status = 0;
    } else if (type == 2) {
        if (disp_verify_te_line_to_ap()) *status = 0;
    }
    return 0;
}

// Sends one panel command on the boards that support it. An action other than 0 ends with status 1
// and no error text; so does nothing else here, as the later failures each set one.
int TC_CMN_DRV_DISP_config_pwm_line(uint8_t action, int* status) {
    *status = 1;
    if (action != 0) return 0;
    char device[PROPERTY_VALUE_MAX] = {}, revision[PROPERTY_VALUE_MAX] = {};
    if (property_get("ro.hw.device", device, "") <= 0 || property_get("ro.hw.revision", revision, "") <= 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Failed to get product/version prop");
        return 0;
    }
    TC_LOG_INFO("device = %s, revision = %s", device, revision);
    // Revisions are compared as text, so "p2" and "p3" qualify and "p1" does not. The other device
    // has no revision limit.
    bool supported = (!strcmp(device, "kasimom") && strcmp(revision, "p2") >= 0) || !strcmp(device, "vireda");
    if (!supported) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Config pwm line testing is not supported on %s %s", device, revision);
        return 0;
    }
    if (TC_CMN_DRV_DISP_run_disp_util("/system/bin/disp_util -lp -sh 51 00") == 0) {
        TC_LOG_INFO("Config pwm line successfully");
        *status = 0;
    }
    return 0;
}

// Reads one of three id registers, chosen by type 0 to 2, and takes the value from the last line
// the tool printed. *id is written only on success.
int TC_CMN_DRV_DISP_get_module_id(uint8_t type, uint8_t* id, int* status) {
    static const char* const kCommands[] = {"/system/bin/disp_util -hs -gh 0xDA 1",
                                            "/system/bin/disp_util -hs -gh 0xDB 1",
                                            "/system/bin/disp_util -hs -gh 0xDC 1"};
    *status = 1;
    if (type > 2 || !id) return 0;
    const char* cmd = kCommands[type];
    std::vector<std::string> lines;
    if (runCommand(cmd, &lines) != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to run script %s(%d)", cmd, errno);
        return 0;
    }
    for (const std::string& l : lines) TC_LOG_INFO("output %s", l.c_str());
    std::string last = lines.empty() ? "" : lines.back();
    size_t eq = last.rfind('=');
    // The search for 0x starts at the last equals sign, so the register number printed before it
    // cannot be mistaken for the value. From a line such as "0xDA = 0x5A", base 0 makes strtoul
    // skip the blank and read 0x5A, which is 90.
    if (hasErrorWord(last) || eq == std::string::npos || last.find("0x", eq) == std::string::npos) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to get register value: %s", last.c_str());
        return 0;
    }
    *id = static_cast<uint8_t>(strtoul(last.c_str() + eq + 1, nullptr, 0));
    *status = 0;
    return 0;
}

// Writes count bytes to a panel register, or reads them into buffer, through the display tool. A
// write is judged by the tool's success line, a read by whether some line held a value. A null
// buffer or a count of 0 gives status 1 without an error text.
int TC_CMN_DRV_DISP_access_panel_register(uint8_t write, uint8_t high_speed, uint8_t reg, uint8_t count,
                                          uint8_t* buffer, int* status) {
    *status = 1;
    if (!buffer || count == 0) return 0;
    const char* speed = high_speed ? "hs" : "lp";
    char head[96];
    if (write) {
        // No length cap: every data byte reaches the tool.
        snprintf(head, sizeof head, "/system/bin/disp_util -%s -%s %2X ", speed, "sh", reg);
        // The fixed head array holds just the start of the command. The string grows with the
        // data, so 255 bytes fit as well as one.
        std::string cmd = head;
        for (uint8_t i = 0; i < count; ++i) {
            char b[8];
            // Data goes out in hex without a prefix, so 0x0A becomes "a". The count in the read
            // command below is decimal.
            snprintf(b, sizeof b, "%x ", buffer[i]);
            cmd += b;
        }
        TC_LOG_INFO("cmd = %s", cmd.c_str());
        if (TC_CMN_DRV_DISP_run_disp_util(cmd.c_str()) == 0) {
            TC_LOG_INFO("disp_util set success");
            *status = 0;
        }
        return 0;
    }
    snprintf(head, sizeof head, "/system/bin/disp_util -%s -%s %2X %d", speed, "gh", reg, count);
    TC_LOG_INFO("cmd: %s", head);
    std::vector<std::string> lines;
    if (runCommand(head, &lines) != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "Failed to run command, %s(%d)", strerror(errno), errno);
        return 0;
    }
    int seen = 0;
    for (const std::string& l : lines) {
        TC_LOG_INFO("output %s", l.c_str());
        size_t eq = l.rfind('=');
        // Progress and error lines carry no register value and are passed over, so one of them
        // does not spoil a good line elsewhere in the output.
        if (hasErrorWord(l) || eq == std::string::npos) continue;
        size_t hex = l.find("0x", eq);
        // A line without a value read nothing.
        if (hex == std::string::npos) continue;
        std::string value = l.substr(hex);
        TC_LOG_INFO("Start processing value: %s", value.c_str());
        // Starts again for each line, so if several lines hold values, the later ones overwrite
        // the earlier. For count 2, "0xE5 = 0x0 0xDE" stores 00 and DE.
        uint8_t stored = 0;
        for (const std::string& t : commandWords(value.c_str())) {
            // Keeps surplus values from running past the caller's buffer. With fewer values than
            // count, the remaining bytes keep what they held before.
            if (stored >= count) break;
            buffer[stored++] = static_cast<uint8_t>(strtoul(t.c_str(), nullptr, 16));
        }
        TC_ENGINE_hex_dump(buffer, count);
        seen = 1;
    }
    if (seen) *status = 0;
    else TC_CMN_DRV_ERR_STR_set(&gDispErr, "No register value in the output of %s", head);
    return 0;
}
