// rukd-fbshot: writes what the simulated panel under ROOT shows as a PNG (kUsage).
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fb_sim.h"

static const char kUsage[] =
    "usage: rukd-fbshot ROOT -o FILE\n"
    "Writes what the simulated panel under the device root ROOT shows as a PNG: the frame buffer of\n"
    "rukd-sim --root ROOT --fb (ROOT/sim/fb0.mem as ROOT/sim/fb0.desc describes it), black while\n"
    "blanked or while ROOT/sys/class/leds/lcd-backlight/brightness reads 0.\n";

// libpng reports errors by a longjmp back here. The jump's path uses only png and info, which live
// in memory (their addresses are taken), so no stale register copy is read; the file and the C++
// objects stay in the caller, out of the jump's way.
static bool writePng(FILE* f, uint32_t w, uint32_t h, const uint8_t* rgb) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, rgb + static_cast<size_t>(y) * w * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

int main(int argc, char** argv) {
    std::string root, out;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (!strcmp(argv[i], "-o") && i + 1 < argc) {
            out = argv[++i];
        } else if (argv[i][0] == '-' || !root.empty()) {
            fprintf(stderr, "rukd-fbshot: unexpected argument %s\n%s", argv[i], kUsage);
            return 2;
        } else {
            root = argv[i];
        }
    }
    if (root.empty() || out.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    struct stat st;
    bool exists = stat(root.c_str(), &st) == 0;
    if (!exists || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "rukd-fbshot: %s: %s (the device root rukd-sim --fb serves)\n", root.c_str(),
                exists ? "not a directory" : strerror(errno));
        return 1;
    }
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    std::string why;
    if (!rukdsim::readPanel(root + "/sim/fb0.mem", root + "/sim/fb0.desc",
                            root + "/sys/class/leds/lcd-backlight/brightness", &w, &h, &rgb, &why)) {
        fprintf(stderr, "rukd-fbshot: %s\n", why.c_str());
        return 1;
    }
    FILE* f = fopen(out.c_str(), "wb");
    if (!f) {
        perror(out.c_str());
        return 1;
    }
    if (!writePng(f, w, h, rgb.data())) {
        fclose(f);
        fprintf(stderr, "rukd-fbshot: PNG encoding failed\n");
        return 1;
    }
    if (fclose(f) != 0) {
        perror(out.c_str());
        return 1;
    }
    return 0;
}
