// rukd-fbshot: writes what the simulated panel under ROOT shows as a PNG.
//   rukd-fbshot ROOT -o FILE
// Reads ROOT/sim/fb0.mem and ROOT/sim/fb0.desc (the frame-buffer simulator's files); the panel is
// black while blanked or while ROOT/sys/class/leds/lcd-backlight/brightness reads 0.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fb_sim.h"

int main(int argc, char** argv) {
    std::string root, out;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-o") && i + 1 < argc) out = argv[++i];
        else if (root.empty()) root = argv[i];
    }
    if (root.empty() || out.empty()) {
        fprintf(stderr, "usage: rukd-fbshot ROOT -o FILE\n");
        return 2;
    }
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    if (!rukdsim::readPanel(root + "/sim/fb0.mem", root + "/sim/fb0.desc",
                            root + "/sys/class/leds/lcd-backlight/brightness", &w, &h, &rgb)) {
        fprintf(stderr, "rukd-fbshot: no frame buffer under %s\n", root.c_str());
        return 1;
    }
    FILE* f = fopen(out.c_str(), "wb");
    if (!f) {
        perror(out.c_str());
        return 1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        fclose(f);
        fprintf(stderr, "rukd-fbshot: PNG encoding failed\n");
        return 1;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, rgb.data() + static_cast<size_t>(y) * w * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (fclose(f) != 0) {
        perror(out.c_str());
        return 1;
    }
    return 0;
}
