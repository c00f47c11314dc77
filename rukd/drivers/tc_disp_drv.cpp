#include "tc_disp_drv.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <devio/devio.h>

#include "../engine/tc_log.h"
#include "tc_cmn_drv.h"
#include "tc_leds_drv.h"

namespace {

TC_CMN_DRV_ERR_STR_SLOT gDispErr = TC_CMN_DRV_ERR_STR_SLOT_INIT;
std::mutex gDispLock;

struct Entry {
    uint32_t id;
    uint32_t type;
    const char* dev;
};
const Entry kTable[TC_DISP_MAX_DISPLAYS] = {
    {0, 0, "/dev/graphics/fb0"}, {1, 0, nullptr}, {2, 0, nullptr}, {3, 0, nullptr}, {4, 0, nullptr}};

struct Selected {
    uint8_t id = 0xFF;
    uint32_t type = 0;
    int fd = -1;
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    uint8_t* map = nullptr;
    size_t mapLen = 0;
    uint8_t* base = nullptr;
    uint32_t bpp = 0;  // bytes
    uint32_t width = 0;
    uint32_t height = 0;
    int msbFirst = 0;
    uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
    uint32_t rshift = 0, gshift = 0, bshift = 0, ashift = 0;
    bool cacheValid = false;
    uint32_t cacheIn = 0, cacheOut = 0;
} gSel;

uint32_t bytesPerPixel(uint32_t bits) {
    if (bits >= 12 && bits <= 16) return 2;
    if (bits == 32) return 4;
    return 3;
}

void computeFormat() {
    const fb_var_screeninfo& v = gSel.var;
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

void putPixel(uint8_t* dst, const uint8_t* rgb) {
    uint32_t in = static_cast<uint32_t>(rgb[0]) << 16 | rgb[1] << 8 | rgb[2];
    uint32_t v;
    if (gSel.cacheValid && gSel.cacheIn == in) {
        v = gSel.cacheOut;
    } else {
        const fb_var_screeninfo& s = gSel.var;
        v = ((rgb[0] >> gSel.rshift) & gSel.rmask) << s.red.offset |
            ((rgb[1] >> gSel.gshift) & gSel.gmask) << s.green.offset |
            ((rgb[2] >> gSel.bshift) & gSel.bmask) << s.blue.offset;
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
        uint8_t* d = gSel.base + static_cast<size_t>(y) * line + static_cast<size_t>(x0) * gSel.bpp;
        for (uint32_t x = x0; x <= x1; ++x, d += gSel.bpp, rgb += 3) putPixel(d, rgb);
    }
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

int TC_CMN_DRV_DISP_get_error_string(uint32_t max_len, char* dst) {
    return TC_CMN_DRV_ERR_STR_get(max_len, dst, &gDispErr);
}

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
        r.state = gSel.id == e.id ? 2 : 1;
        r.bpp = static_cast<uint8_t>(v.bits_per_pixel);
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
        if (gSel.map && munmap(gSel.map, gSel.mapLen) != 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "failed to mummap framebuffer memory %s", strerror(errno));
            return 0;
        }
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
            if (f.line_length == 0 || need > f.smem_len || v.xres > gSel.width) {
                TC_CMN_DRV_ERR_STR_set(&gDispErr, "invalid frame buffer geometry: %ux%u, line %u, smem_len %u",
                                       v.xres, v.yres, f.line_length, f.smem_len);
                ok = false;
            }
        }
        if (ok) {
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
    if (!ok) {
        devio_close(gSel.fd);
        gSel.fd = -1;
        gSel.id = 0xFF;
    } else {
        *status = 0;
        gSel.id = id;
        gSel.type = e.type;
        gSel.msbFirst = id == 0;
    }
    TC_LOG_INFO("Current device id  = %d", gSel.id);
    return 0;
}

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

static int backlight(int on, int* status) {
    *status = 0;
    {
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

int TC_CMN_DRV_DISP_update_screen(int* status) {
    std::lock_guard<std::mutex> g(gDispLock);
    *status = 0;
    if (gSel.id == 0xFF || gSel.type != 0 || gSel.id == 4) return 0;
    if (pan()) *status = 1;
    return 0;
}

int TC_CMN_DRV_DISP_read_bmp(const uint8_t* file, uint64_t file_len, int32_t* width, int32_t* height,
                             uint8_t** rgb) {
    *rgb = nullptr;
    *width = 0;
    *height = 0;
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
    if (offset < 54) offset = 54;
    // The header is outside input: every size is checked against the file before use.
    if (w < 1 || h < 1 || bits != 24 || offset > file_len) return 3;
    TC_LOG_INFO(" info bits is 24 ");
    uint64_t avail = file_len - offset;
    uint64_t size = imageSize ? imageSize : (fileSize >= offset ? fileSize - offset : 0);
    uint64_t row = (static_cast<uint64_t>(w) * 3 + 3) & ~static_cast<uint64_t>(3);
    if (size > avail || size < row * static_cast<uint64_t>(h)) return 3;
    uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3;
    uint8_t* out = static_cast<uint8_t*>(malloc(px));
    if (!out) {
        TC_LOG_ERROR("ERROR MALLOC");
        return 3;
    }
    const uint8_t* data = file + offset;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + static_cast<uint64_t>(h - 1 - y) * row;
        uint8_t* d = out + static_cast<uint64_t>(y) * w * 3;
        for (int32_t x = 0; x < w; ++x, s += 3, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    *rgb = out;
    return 0;
}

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
    std::vector<uint8_t> file;
    bool readOk = false;
    int fd = devio_open(name, O_RDONLY);
    free(name);
    if (fd < 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "file open failed %s", strerror(errno));
    } else {
        uint8_t buf[65536];
        ssize_t n;
        readOk = true;
        while ((n = devio_read(fd, buf, sizeof buf)) > 0) file.insert(file.end(), buf, buf + n);
        if (n < 0) {
            TC_CMN_DRV_ERR_STR_set(&gDispErr, "Image read failed %s", strerror(errno));
            readOk = false;
        }
        devio_close(fd);
    }
    int32_t w = 0, h = 0;
    uint8_t* rgb = nullptr;
    int r = readOk ? TC_CMN_DRV_DISP_read_bmp(file.data(), file.size(), &w, &h, &rgb) : 3;
    std::lock_guard<std::mutex> g(gDispLock);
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
    if (w > static_cast<int32_t>(gSel.width) || h > static_cast<int32_t>(gSel.height)) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "image resolution bigger than display resolution");
        *status = 4;
    } else if (r != 0) {
        TC_CMN_DRV_ERR_STR_set(&gDispErr, "image decode failed");
        *status = 3;
    } else {
        TC_LOG_INFO("TEST INPUT FILE DISP X*Y = %d", w * h);
        drawRgb(0, 0, static_cast<uint32_t>(w - 1), static_cast<uint32_t>(h - 1), rgb);
        if (gSel.id != 4) pan();
    }
    free(rgb);
    return 0;
}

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
    uint32_t x0 = xy0 & 0xFFFF, y0 = xy0 >> 16, x1 = xy1 & 0xFFFF, y1 = xy1 >> 16;
    fb_var_screeninfo v{};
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
    uint32_t need = (x1 - x0 + 1) * (y1 - y0 + 1) * 3;
    TC_LOG_INFO("RUKD: display dump buf size = %d", need);
    if (!buffer) {
        *size = need;
        *status = 0;
        return 0;
    }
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
