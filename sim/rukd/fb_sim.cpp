/*
 * Plays a frame-buffer panel out of two host files, one holding raw pixels and one holding text
 * that says how to read them. The constructor fixes the geometry and creates both; after that a
 * caller's drawing goes straight into the pixel file through its own mapping and never passes
 * through the class. Accepted pan, mode and blank requests change the state under mLock and
 * rewrite the text. The decoder at the end shares no memory with the class and relies on the two
 * files alone, so it can run in another process.
 */
#include "fb_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace rukdsim {

// Only the low 12 bits of pageOffset are kept, so the first pixel lies inside the first 4096 bytes
// of the file. With the default profile a line is 480 * 4 + 64 = 1984 bytes, smem_len is 1984 *
// 320 = 634880, and the file is 832 (0x340) bytes longer, 635712.
FbSim::FbSim(const std::string& backing, const std::string& description, const FbProfile& p)
    : mBacking(backing), mDescription(description), mPageOffset(p.pageOffset & 0xFFF) {
    uint32_t bytes = p.bpp == 16 ? 2 : p.bpp == 24 ? 3 : 4;
    mVar.xres = mVar.xres_virtual = p.xres;
    mVar.yres = mVar.yres_virtual = p.yres;
    mVar.bits_per_pixel = p.bpp;
    if (p.bpp == 16) {
        // Each triple is bit offset, length and msb_right. Offsets refer to the value readPanel()
        // builds with the first memory byte on top, so red is the upper five bits of the first
        // byte.
        mVar.red = {11, 5, 0};
        mVar.green = {5, 6, 0};
        mVar.blue = {0, 5, 0};
    } else if (p.bpp == 24) {
        mVar.red = {16, 8, 0};
        mVar.green = {8, 8, 0};
        mVar.blue = {0, 8, 0};
    } else {
        // Memory bytes R, G, B, A with the most significant byte first.
        mVar.red = {24, 8, 0};
        mVar.green = {16, 8, 0};
        mVar.blue = {8, 8, 0};
        mVar.transp = {0, 8, 0};
    }
    strncpy(mFix.id, "rukdsim fb", sizeof mFix.id - 1);
    mFix.line_length = p.xres * bytes + p.padBytes;
    mFix.smem_len = mFix.line_length * p.yres;
    // The low 12 bits repeat the offset used in the backing file, so a caller that adds smem_start
    // & 0xFFF to its mapping lands on the first pixel.
    mFix.smem_start = 0x3F000000ul + mPageOffset;
    mFix.type = FB_TYPE_PACKED_PIXELS;
    mFix.visual = FB_VISUAL_TRUECOLOR;
    // O_TRUNC drops the pixels of an earlier run; growing the empty file again then fills it with
    // zeros.
    int fd = ::open(mBacking.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (ftruncate(fd, static_cast<off_t>(mPageOffset) + mFix.smem_len) != 0) {
        }
        ::close(fd);
    }
    saveDescription();
}

// Takes no lock itself: ioctl() calls it with mLock held, and std::mutex cannot be locked twice by
// one thread.
void FbSim::saveDescription() {
    std::ostringstream o;
    o << "xres " << mVar.xres << "\nyres " << mVar.yres << "\nbpp " << mVar.bits_per_pixel << "\nline "
      << mFix.line_length << "\noffset " << mPageOffset << "\nyoffset " << mVar.yoffset << "\nblank " << mBlanked
      << "\nred " << mVar.red.offset << ' ' << mVar.red.length << "\ngreen " << mVar.green.offset << ' '
      << mVar.green.length << "\nblue " << mVar.blue.offset << ' ' << mVar.blue.length << "\norder msb\n";
    std::string tmp = mDescription + ".tmp";
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename puts it in place, and a reader meets either the old description or the new one.
    std::ofstream(tmp) << o.str();
    rename(tmp.c_str(), mDescription.c_str());
}

int FbSim::open(int flags) {
    std::lock_guard<std::mutex> g(mLock);
    // Refusing the mapping: a read-only descriptor, on which a shared writable mmap fails.
    int mode = mFault == MMAP_REFUSED ? O_RDONLY : O_RDWR;
    (void)flags;
    // Failure is reported as a negative errno value here, whereas ioctl() returns -1 and sets
    // errno.
    int fd = ::open(mBacking.c_str(), mode | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

std::vector<devio::SimDevice::ArgSize> FbSim::argSizes() const {
    // The classic frame-buffer request numbers do not encode size or direction, so both are
    // spelled out. FBIOBLANK has size 0 because its argument is a plain number, not a pointer.
    return {{FBIOGET_VSCREENINFO, sizeof(fb_var_screeninfo), _IOC_READ},
            {FBIOPUT_VSCREENINFO, sizeof(fb_var_screeninfo), _IOC_READ | _IOC_WRITE},
            {FBIOGET_FSCREENINFO, sizeof(fb_fix_screeninfo), _IOC_READ},
            {FBIOPAN_DISPLAY, sizeof(fb_var_screeninfo), _IOC_READ | _IOC_WRITE},
            {FBIOBLANK, 0, 0}};
}

int FbSim::ioctl(int fd, unsigned long request, void* arg) {
    (void)fd;
    std::lock_guard<std::mutex> g(mLock);
    if (mFault == IOCTL_ERROR) {
        errno = EIO;
        return -1;
    }
    switch (request) {
        case FBIOGET_VSCREENINFO: memcpy(arg, &mVar, sizeof mVar); return 0;
        case FBIOGET_FSCREENINFO: {
            fb_fix_screeninfo f = mFix;
            // Halves only the reported copy, 317440 instead of 634880 by default; mFix and the
            // backing file keep their full size.
            if (mFault == SMALL_SMEM) f.smem_len = mFix.line_length * (mVar.yres / 2);
            memcpy(arg, &f, sizeof f);
            return 0;
        }
        case FBIOPUT_VSCREENINFO:
        case FBIOPAN_DISPLAY: {
            fb_var_screeninfo v;
            memcpy(&v, arg, sizeof v);
            // The virtual size equals the visible one, so there is no room to pan: a yoffset of 1
            // gives 321 against 320 and is refused.
            if (v.yoffset + mVar.yres > mVar.yres_virtual || v.xoffset + mVar.xres > mVar.xres_virtual) {
                errno = EINVAL;
                return -1;
            }
            mVar.xoffset = v.xoffset;
            mVar.yoffset = v.yoffset;
            if (request == FBIOPAN_DISPLAY) ++mPans;
            saveDescription();
            // Only the two offsets were taken over, so the caller gets back the state really in
            // force, with geometry and format unchanged.
            memcpy(arg, &mVar, sizeof mVar);
            return 0;
        }
        case FBIOBLANK: {
            // The pointer argument carries the level itself. FB_BLANK_UNBLANK (0) lights the
            // panel; levels 1 to 4 all count as blanked.
            unsigned long level = reinterpret_cast<unsigned long>(arg);
            if (level > FB_BLANK_POWERDOWN) {
                errno = EINVAL;
                return -1;
            }
            mBlanked = level != FB_BLANK_UNBLANK;
            saveDescription();
            return 0;
        }
        default: errno = ENOTTY; return -1;
    }
}

void FbSim::setFault(Fault f) {
    std::lock_guard<std::mutex> g(mLock);
    mFault = f;
}

fb_var_screeninfo FbSim::var() {
    std::lock_guard<std::mutex> g(mLock);
    return mVar;
}

fb_fix_screeninfo FbSim::fix() {
    std::lock_guard<std::mutex> g(mLock);
    return mFix;
}

int FbSim::pans() {
    std::lock_guard<std::mutex> g(mLock);
    return mPans;
}

bool readPanel(const std::string& backing, const std::string& description, const std::string& backlight,
               uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgb, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    struct stat st;
    bool found = stat(description.c_str(), &st) == 0;
    // Checked before opening, since opening a FIFO for reading would wait for a writer.
    if (!found || !S_ISREG(st.st_mode))
        return fail("cannot read the panel description " + description + ": " +
                    (found ? "not a regular file" : strerror(errno)) + " (is rukd-sim --fb running on this root?)");
    std::ifstream d(description);
    if (!d) return fail("cannot read " + description);
    uint32_t xres = 0, yres = 0, bpp = 0, line = 0, offset = 0, yoffset = 0, blank = 0;
    uint32_t ro = 0, rl = 0, go = 0, gl = 0, bo = 0, bl = 0;
    std::string k;
    // Keys may come in any order. One not listed, such as "order", has its value skipped, and a
    // missing one stays 0 for the range check to judge.
    while (d >> k) {
        if (k == "xres") d >> xres;
        else if (k == "yres") d >> yres;
        else if (k == "bpp") d >> bpp;
        else if (k == "line") d >> line;
        else if (k == "offset") d >> offset;
        else if (k == "yoffset") d >> yoffset;
        else if (k == "blank") d >> blank;
        else if (k == "red") d >> ro >> rl;
        else if (k == "green") d >> go >> gl;
        else if (k == "blue") d >> bo >> bl;
        else d >> k;
    }
    uint32_t bytes = bpp == 16 ? 2 : bpp == 24 ? 3 : 4;
    // Lengths of at most 16 keep the 1u << len in ch() within 32 bits.
    bool channels = ro + rl <= bpp && go + gl <= bpp && bo + bl <= bpp && rl <= 16 && gl <= 16 && bl <= 16;
    if (!xres || !yres || xres > 4096 || yres > 4096 || (bpp != 16 && bpp != 24 && bpp != 32) ||
        line < xres * bytes || line > 65536 || yoffset > 8192 || !channels)
        return fail(description + " describes no panel (geometry, pixel format or line length out of range)");
    if (stat(backing.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("no frame-buffer memory " + backing);
    std::ifstream f(backing, std::ios::binary);
    if (!f) return fail("cannot read " + backing);
    std::vector<uint8_t> mem((std::istreambuf_iterator<char>(f)), {});
    *width = xres;
    *height = yres;
    rgb->assign(static_cast<size_t>(xres) * yres * 3, 0);
    bool dark = blank != 0;
    if (!backlight.empty()) {
        std::ifstream b(backlight);
        long level = -1;
        // Extraction must be tested first, because failing on text that is no number stores 0 in
        // level, which would look like a backlight turned off.
        if (b >> level && level == 0) dark = true;
    }
    if (dark) return true;
    auto ch = [](uint32_t v, uint32_t off, uint32_t len) {
        if (len == 0) return uint8_t(0);
        uint32_t c = (v >> off) & ((1u << len) - 1);
        // Scales a channel to 8 bits by shifting, without filling the low bits: full 5-bit red,
        // 31, becomes 31 << 3 = 248.
        return static_cast<uint8_t>(len >= 8 ? c >> (len - 8) : (c << (8 - len)) );
    };
    for (uint32_t y = 0; y < yres; ++y)
        for (uint32_t x = 0; x < xres; ++x) {
            // By default pixel x = 2, y = 1 starts at 832 + 1984 + 8 = 2824.
            size_t at = offset + static_cast<size_t>(y + yoffset) * line + static_cast<size_t>(x) * bytes;
            if (at + bytes > mem.size()) return fail(backing + " is shorter than the panel it should hold");
            uint32_t v = 0;
            // Bytes 11 22 33 FF (hex) become 0x112233FF, from which red at offset 24 yields 0x11.
            for (uint32_t i = 0; i < bytes; ++i) v = v << 8 | mem[at + i];
            uint8_t* o = rgb->data() + (static_cast<size_t>(y) * xres + x) * 3;
            o[0] = ch(v, ro, rl);
            o[1] = ch(v, go, gl);
            o[2] = ch(v, bo, bl);
        }
    return true;
}

}  // namespace rukdsim
