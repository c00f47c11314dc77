// TST_DISP's BMP display against an independent encoder: netpbm's ppmtobmp writes the files,
// the handler shows them on the frame-buffer simulator, and the panel (decoded by the simulator's
// own format description) is compared pixel for pixel with the source PPM at 32, 24 and 16 bpp.
// Truncated and mutated headers answer 3 or 4 and leave the panel as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>

#include "fb_sim.h"
#include "handler_test_util.h"

namespace {

const char* const kDir = "/data/local/k7q";

bool haveNetpbm() { return system("command -v ppmtobmp > /dev/null 2>&1") == 0; }

struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

Picture noise(uint32_t w, uint32_t h, uint32_t seed) {
    Picture p;
    p.w = w;
    p.h = h;
    p.rgb.resize(static_cast<size_t>(w) * h * 3);
    std::mt19937 rng(seed);
    for (uint8_t& v : p.rgb) v = static_cast<uint8_t>(rng());
    return p;
}

// What a panel of this depth shows for a colour: 16 bpp keeps 5, 6 and 5 bits.
uint32_t onPanel(uint32_t bpp, const uint8_t* c) {
    uint32_t r = c[0], g = c[1], b = c[2];
    if (bpp == 16) r &= 0xF8, g &= 0xFC, b &= 0xF8;
    return r << 16 | g << 8 | b;
}

uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

std::string put32(std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string put16(std::string s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
    return s;
}

std::vector<uint8_t> nameRequest(const std::string& n) {
    std::vector<uint8_t> v{15};
    for (char c : n) {
        v.push_back(0);
        v.push_back(static_cast<uint8_t>(c));
    }
    return v;
}

class DispBmpTest : public HandlerTest {
protected:
    std::shared_ptr<rukdsim::FbSim> fb;
    std::string mem, desc;
    uint32_t bpp = 32;

    void SetUp() override {
        HandlerTest::SetUp();
        if (!haveNetpbm()) GTEST_SKIP() << "ppmtobmp (Debian netpbm) is not installed: scripts/deps";
        mkdirs(kDir);
    }
    void serve(uint32_t w, uint32_t h, uint32_t depth) {
        stop();
        mkdirs("/sim");
        mkdirs("/dev/graphics");
        rukdsim::FbProfile p;
        p.xres = w;
        p.yres = h;
        p.bpp = depth;
        p.padBytes = 12;
        bpp = depth;
        mem = root + "/sim/fb0.mem";
        desc = root + "/sim/fb0.desc";
        fb = std::make_shared<rukdsim::FbSim>(mem, desc, p);
        ASSERT_EQ(0, devio::serveRemote("/dev/graphics/fb0", fb));
        auto r = disp({1, 0});
        ASSERT_EQ(6, r.result) << text(r.data);
    }
    void stop() {
        if (fb) devio::stopRemote("/dev/graphics/fb0");
        fb.reset();
    }
    void TearDown() override {
        stop();
        HandlerTest::TearDown();
    }
    rukdstation::Frame disp(const std::vector<uint8_t>& p) { return run(TC_TST_DISP_handler_main, 0x0037, p); }
    // The BMP ppmtobmp makes of the picture, under the default directory as NAME.
    std::string encode(const Picture& pic, const std::string& name, const char* options = "-bpp=24") {
        std::string ppm = root + "/" + name + ".ppm", bmp = root + kDir + "/" + name;
        {
            std::ofstream o(ppm, std::ios::binary);
            o << "P6\n" << pic.w << ' ' << pic.h << "\n255\n";
            o.write(reinterpret_cast<const char*>(pic.rgb.data()), static_cast<std::streamsize>(pic.rgb.size()));
        }
        std::string cmd = std::string("ppmtobmp ") + options + " '" + ppm + "' > '" + bmp + "' 2> /dev/null";
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return readFile(std::string(kDir) + "/" + name);
    }
    // The answer's status byte, 0xEE when the command did not answer result 6 with one byte.
    uint8_t show(const std::string& name) {
        auto r = disp(nameRequest(name));
        if (r.result != 6 || r.data.size() != 1) return 0xEE;
        EXPECT_EQ(r.data[0] != 0, (r.flags & 0x04) != 0);
        return r.data[0];
    }
    std::vector<uint8_t> panel(uint32_t* w) {
        uint32_t pw = 0, ph = 0;
        std::vector<uint8_t> rgb;
        EXPECT_TRUE(rukdsim::readPanel(mem, desc, "", &pw, &ph, &rgb));
        *w = pw;
        return rgb;
    }
    static uint32_t px(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t x, uint32_t y) {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    }
    // Every pixel: the picture at the top-left corner, the all-green pattern around it.
    void expectShown(const Picture& pic) {
        uint32_t w;
        auto got = panel(&w);
        const uint8_t green[3] = {0, 0xFF, 0};
        int wrong = 0;
        for (uint32_t y = 0; y < fb->var().yres; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                bool in = x < pic.w && y < pic.h;
                uint32_t want = onPanel(bpp, in ? &pic.rgb[(static_cast<size_t>(y) * pic.w + x) * 3] : green);
                if (px(got, w, x, y) != want && ++wrong <= 5)
                    ADD_FAILURE() << pic.w << "x" << pic.h << " at " << bpp << " bpp, pixel (" << x << ", " << y
                                  << "): 0x" << std::hex << px(got, w, x, y) << " != 0x" << want;
            }
        EXPECT_EQ(0, wrong) << pic.w << "x" << pic.h << " at " << bpp << " bpp";
    }
};

TEST_F(DispBmpTest, PpmtobmpFilesPixelForPixelAtEachDepth) {
    // Widths of every remainder mod 4 (rows padded by 3, 2, 1 and 0 bytes), down to one pixel
    // and up to the whole panel.
    const uint32_t sizes[][2] = {{1, 1}, {2, 3}, {3, 2}, {5, 3}, {7, 7}, {13, 5}, {16, 9}, {31, 17}, {40, 24}};
    uint32_t seed = 1;
    for (uint32_t depth : {32u, 24u, 16u}) {
        serve(40, 24, depth);
        for (const auto& s : sizes) {
            ASSERT_EQ(6, disp({2, 12}).result);
            Picture pic = noise(s[0], s[1], seed++);
            std::string file = encode(pic, "p.bmp");
            // Bottom-up rows of 4-byte multiples after the 54-byte headers.
            ASSERT_EQ(54u + ((s[0] * 3 + 3) & ~3u) * s[1], file.size());
            int pans = fb->pans();
            EXPECT_EQ(0, show("p.bmp")) << s[0] << "x" << s[1];
            EXPECT_EQ(pans + 1, fb->pans());
            expectShown(pic);
        }
    }
}

TEST_F(DispBmpTest, PictureLargerThanThePanel) {
    serve(40, 24, 32);
    // The panel's width is its line length in pixels (43 here); one more, or a line more, is 4.
    uint32_t lineWidth = fb->fix().line_length / 4;
    ASSERT_EQ(6, disp({2, 12}).result);
    encode(noise(lineWidth + 1, 3, 7), "wide.bmp");
    EXPECT_EQ(4, show("wide.bmp"));
    encode(noise(5, 25, 8), "tall.bmp");
    EXPECT_EQ(4, show("tall.bmp"));
    expectShown(Picture{});
    // A palette file (ppmtobmp's choice for few colours) is not 24 bpp: 3.
    Picture flat = noise(6, 4, 9);
    for (size_t i = 0; i < flat.rgb.size(); ++i) flat.rgb[i] = i % 3 ? 0 : 0xFF;
    std::string pal = encode(flat, "pal.bmp", "");
    ASSERT_NE(24u, static_cast<uint8_t>(pal[28]));
    EXPECT_EQ(3, show("pal.bmp"));
    expectShown(Picture{});
}

TEST_F(DispBmpTest, TruncatedFilesAnswerThree) {
    serve(20, 12, 32);
    ASSERT_EQ(6, disp({2, 12}).result);
    std::string good = encode(noise(7, 5, 11), "good.bmp");
    for (size_t n = 0; n < good.size(); ++n) {
        writeFile(std::string(kDir) + "/cut.bmp", good.substr(0, n));
        ASSERT_EQ(3, show("cut.bmp")) << n << " of " << good.size() << " bytes";
    }
    expectShown(Picture{});
}

TEST_F(DispBmpTest, MutatedHeaders) {
    serve(20, 12, 24);
    ASSERT_EQ(6, disp({2, 12}).result);
    Picture pic = noise(7, 5, 12);
    const std::string good = encode(pic, "good.bmp");
    const uint32_t row = 24, data = static_cast<uint32_t>(good.size()) - 54;
    ASSERT_EQ(0u, le32(good, 34));  // ppmtobmp leaves the image size 0: file size - offset
    struct Case {
        const char* what;
        std::string file;
        uint8_t status;
    } cases[] = {
        {"width 0", put32(good, 18, 0), 3},
        {"width -1", put32(good, 18, 0xFFFFFFFF), 3},
        {"width beyond the panel (24 pixels a line)", put32(good, 18, 25), 4},
        {"width 2^31 - 1", put32(good, 18, 0x7FFFFFFF), 4},
        {"width 9, rows too short", put32(good, 18, 9), 3},
        {"height 0", put32(good, 22, 0), 3},
        {"height -5 (top-down)", put32(good, 22, static_cast<uint32_t>(-5)), 3},
        {"height beyond the panel", put32(good, 22, 13), 4},
        {"height 6, data for 5", put32(good, 22, 6), 3},
        {"width and height 2^16 (product past 32 bits)", put32(put32(good, 18, 0x10000), 22, 0x10000), 4},
        {"32 bpp", put16(good, 28, 32), 3},
        {"8 bpp", put16(good, 28, 8), 3},
        {"0 bpp", put16(good, 28, 0), 3},
        {"offset past the end", put32(good, 10, static_cast<uint32_t>(good.size()) + 1), 3},
        {"offset at the end", put32(good, 10, static_cast<uint32_t>(good.size())), 3},
        {"offset one byte late", put32(good, 10, 55), 3},
        {"offset 2^32 - 1", put32(good, 10, 0xFFFFFFFF), 3},
        {"image size past the end", put32(good, 34, data + 1), 3},
        {"image size 2^32 - 1", put32(good, 34, 0xFFFFFFFF), 3},
        {"image size one short of the padded rows", put32(good, 34, row * 5 - 1), 3},
        {"image size of unpadded rows", put32(good, 34, 7 * 3 * 5), 3},
        {"file size short, image size 0", put32(good, 2, 100), 3},
        {"file size huge, image size 0", put32(good, 2, 0xFFFFFFFF), 3},
        {"file size below the offset", put32(good, 2, 10), 3},
        // What the reader does not rely on: the picture shows as it is.
        {"image size exact", put32(good, 34, data), 0},
        {"offset below 54 (data at 54)", put32(good, 10, 0), 0},
        {"info size and reserved words", put32(put32(good, 14, 0xFFFFFFFF), 6, 0xFFFFFFFF), 0},
    };
    for (const Case& c : cases) {
        writeFile(std::string(kDir) + "/m.bmp", c.file);
        EXPECT_EQ(c.status, show("m.bmp")) << c.what;
        if (c.status == 0) {
            expectShown(pic);
            ASSERT_EQ(6, disp({2, 12}).result);
        } else {
            expectShown(Picture{});
        }
    }
    // Every header byte set to each of a few values: an answer, never a crash, and a decoded
    // picture only when it still is the picture's.
    const uint8_t values[] = {0x00, 0x01, 0x36, 0x7F, 0x80, 0xFE, 0xFF};
    for (size_t at = 0; at < 54; ++at)
        for (uint8_t v : values) {
            std::string f = good;
            f[at] = static_cast<char>(v);
            writeFile(std::string(kDir) + "/m.bmp", f);
            uint8_t st = show("m.bmp");
            ASSERT_TRUE(st == 0 || st == 3 || st == 4) << "byte " << at << " = " << int(v) << ": " << int(st);
            if (st == 0) {
                int32_t fw = static_cast<int32_t>(le32(f, 18)), fh = static_cast<int32_t>(le32(f, 22));
                EXPECT_TRUE(fw >= 1 && fw <= 20 && fh >= 1 && fh <= 12) << at;
                if (fw == 7 && fh == 5 && le32(f, 10) <= 54) expectShown(pic);
                ASSERT_EQ(6, disp({2, 12}).result);
            }
        }
}

TEST_F(DispBmpTest, FilesThatAreNotPicturesOfThisPanel) {
    serve(20, 12, 32);
    ASSERT_EQ(6, disp({2, 12}).result);
    Picture pic = noise(7, 5, 13);
    std::string good = encode(pic, "good.bmp");
    // A named pipe nobody writes into and an endless device: answered at once with 3, the
    // daemon neither blocks on the open nor reads without end.
    ASSERT_EQ(0, mkfifo((root + kDir + "/pipe.bmp").c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/zero", (root + kDir + "/zero.bmp").c_str()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(3, show("pipe.bmp"));
    EXPECT_EQ(3, show("zero.bmp"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    expectShown(Picture{});
    // A picture followed by gigabytes (a sparse file): shown, reading only what it needs.
    std::string big = root + kDir + "/big.bmp";
    {
        std::ofstream(big, std::ios::binary) << good;
    }
    ASSERT_EQ(0, truncate(big.c_str(), 6LL << 30));
    EXPECT_EQ(0, show("big.bmp"));
    expectShown(pic);
    unlink(big.c_str());
}

}  // namespace
