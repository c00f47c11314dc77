// TST_DISP on the frame-buffer simulator served as a remote node: pixels are checked in its
// backing file, the screenshot tool's PNG by pngcheck and libpng, BMP files come from ffmpeg.
#include <png.h>

#include <memory>

#include "drivers/tc_disp_drv.h"
#include "fb_sim.h"
#include "handler_test_util.h"

namespace {

// Fixture for requests that draw on a simulated frame buffer. serve() puts a panel of the wanted
// shape behind /dev/graphics/fb0, select() makes the handler open it, and panel() reads the
// picture back through the simulator, so what was drawn is checked without the driver's own
// reading code. Each new serve() needs a new select() before drawing.
class DispTest : public HandlerTest {
protected:
    // Null when nothing is served; stop() relies on that to be harmless when called twice or
    // before the first serve().
    std::shared_ptr<rukdsim::FbSim> fb;
    std::string mem, desc;

    void serve(uint32_t w, uint32_t h, uint32_t bpp, rukdsim::FbSim::Fault f = rukdsim::FbSim::NONE) {
        // Takes the previous panel off the path first, so one test can go through several sizes
        // and depths.
        stop();
        mkdirs("/sim");
        mkdirs("/dev/graphics");
        rukdsim::FbProfile p;
        p.xres = w;
        p.yres = h;
        p.bpp = bpp;
        // Rows are 12 bytes longer than their pixels, so code that takes the row length for width
        // times pixel size draws slanted. At 32 bpp a 40-pixel row is 172 bytes.
        p.padBytes = 12;
        mem = root + "/sim/fb0.mem";
        desc = root + "/sim/fb0.desc";
        fb = std::make_shared<rukdsim::FbSim>(mem, desc, p);
        fb->setFault(f);
        ASSERT_EQ(0, devio::serveRemote("/dev/graphics/fb0", fb));
    }
    void stop() {
        // The node is withdrawn while the simulator still exists, and only then is the fixture's
        // reference dropped.
        if (fb) devio::stopRemote("/dev/graphics/fb0");
        fb.reset();
    }
    void TearDown() override {
        stop();
        HandlerTest::TearDown();
    }
    rukdstation::Frame disp(const std::vector<uint8_t>& p) { return run(TC_TST_DISP_handler_main, 0x0037, p); }
    // An ASSERT in a helper leaves only the helper, so after a failed selection the test goes on
    // and its later checks fail too.
    void select() {
        auto r = disp({1, 0});
        ASSERT_EQ(6, r.result) << text(r.data);
    }
    // RGB of pixel (x, y) decoded by the simulator's own description.
    std::vector<uint8_t> panel(uint32_t* w = nullptr, uint32_t* h = nullptr) {
        uint32_t pw, ph;
        std::vector<uint8_t> rgb;
        EXPECT_TRUE(rukdsim::readPanel(mem, desc, "", &pw, &ph, &rgb));
        if (w) *w = pw;
        if (h) *h = ph;
        return rgb;
    }
    // Returns 0xRRGGBB. w must be the width panel() reported for this picture, as it sets the row
    // step: with w = 3, pixel (1, 1) starts at byte (1 * 3 + 1) * 3 = 12.
    static uint32_t px(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t x, uint32_t y) {
        const uint8_t* p = &rgb[(y * w + x) * 3];
        return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    }
};

TEST_F(DispTest, ListWithoutAndWithFrameBuffer) {
    auto r = disp({0});
    EXPECT_EQ(0x87, r.result);
    serve(40, 30, 32);
    r = disp({0});
    ASSERT_EQ(6, r.result) << text(r.data);
    // id 0, available, 32 bpp, width = line length / 4 = 43, height 30, no grayscale, 0xFF.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 32, 0, 43, 0, 30, 0xFF, 0xFF}), r.data);
    select();
    r = disp({0});
    // Selection changes the second byte from 1 to 2. at() throws on a short answer where an index
    // would read past its end.
    EXPECT_EQ(2, r.data.at(1));
    // No device: refused, the selection stays.
    r = disp({1, 3});
    EXPECT_EQ(0x87, r.result);
    EXPECT_NE(std::string::npos, text(r.data).find("Driver error: 0 and status = 1")) << text(r.data);
    // Drawing still works after the refused request for device 3, which proves that device 0 is
    // still selected.
    r = disp({2, 1});
    EXPECT_EQ(6, r.result);
    EXPECT_EQ(0x87, disp({1, 7}).result);
    EXPECT_EQ(0x85, disp({5}).result);
    EXPECT_EQ(0x80, disp({}).result);
}

TEST_F(DispTest, PatternsInTheBackingFile) {
    serve(3, 2, 32);
    select();
    // Pattern 2 alternates single pixels, white where x + y is even. The odd width tells it from a
    // pattern that just runs on from row to row: here (2, 0) is white and (0, 1) black.
    ASSERT_EQ(6, disp({2, 2}).result);
    uint32_t w;
    auto rgb = panel(&w);
    EXPECT_EQ(0xFFFFFFu, px(rgb, w, 0, 0));
    EXPECT_EQ(0x000000u, px(rgb, w, 1, 0));
    EXPECT_EQ(0xFFFFFFu, px(rgb, w, 2, 0));
    EXPECT_EQ(0x000000u, px(rgb, w, 0, 1));
    EXPECT_EQ(0xFFFFFFu, px(rgb, w, 1, 1));
    EXPECT_EQ(0x000000u, px(rgb, w, 2, 1));
    // 32 bpp memory is R, G, B, A in byte order.
    std::ifstream in(mem, std::ios::binary);
    std::vector<uint8_t> m((std::istreambuf_iterator<char>(in)), {});
    // A mapping starts on a page boundary but the panel's memory need not, so the first pixel lies
    // at the start address's offset within its 4096-byte page. A start ending in 0x100 would put
    // it at byte 256 of the file.
    size_t base = fb->fix().smem_start & 0xFFF;
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF}),
              std::vector<uint8_t>(m.begin() + base, m.begin() + base + 8));
    // The selectors have gaps: 5 is refused although 4 and 8 are drawn below, and 15 lies just
    // past the accepted 14.
    EXPECT_EQ(0x85, disp({2, 5}).result);
    EXPECT_EQ(0x85, disp({2, 15}).result);

    serve(10, 7, 24);
    select();
    ASSERT_EQ(6, disp({2, 4}).result);
    rgb = panel(&w);
    // Two points on the edge are white, the last being the far corner (9, 6), and two points one
    // step inside are black: a border one pixel wide. Three-byte pixels also check the row step,
    // 10 * 3 + 12 = 42 bytes.
    EXPECT_EQ(0xFFFFFFu, px(rgb, w, 0, 3));
    EXPECT_EQ(0xFFFFFFu, px(rgb, w, 9, 6));
    EXPECT_EQ(0x000000u, px(rgb, w, 1, 1));
    EXPECT_EQ(0x000000u, px(rgb, w, 8, 5));

    // 16 bands of 35 / 16 = 2 rows; the 3 rows left over are black.
    serve(9, 35, 32);
    select();
    // Random bytes go in first, so the left-over rows are black because the pattern painted them
    // and not because the memory was still zero. conv=notrunc keeps the file at its full length.
    ASSERT_EQ(0, system(("dd if=/dev/urandom of=" + mem + " bs=4096 count=1 conv=notrunc status=none").c_str()));
    ASSERT_EQ(6, disp({2, 8}).result);
    rgb = panel(&w);
    EXPECT_EQ(0x000000u, px(rgb, w, 0, 0));
    // Row 2 is the first of band 1 and row 31 the last of band 15, so a band height other than 2
    // shows at one end or the other.
    EXPECT_EQ(0x804000u, px(rgb, w, 4, 2));
    EXPECT_EQ(0x80FFFFu, px(rgb, w, 8, 31));
    for (uint32_t y = 32; y < 35; ++y)
        for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(0u, px(rgb, w, x, y)) << x << "," << y;
    // 8 blocks of 9 / 2 x 35 / 4: the last column and the last 3 rows black.
    ASSERT_EQ(6, disp({2, 14}).result);
    // The blocks are 4 x 8 pixels in two columns and four rows. (4, 0) opens the second column,
    // (7, 31) is the last pixel of the last block, and (8, 0) and (0, 33) lie in the remainders.
    rgb = panel(&w);
    EXPECT_EQ(0x0000FFu, px(rgb, w, 0, 0));
    EXPECT_EQ(0xFFFFFFu, px(rgb, w, 4, 0));
    EXPECT_EQ(0x008000u, px(rgb, w, 7, 31));
    EXPECT_EQ(0u, px(rgb, w, 8, 0));
    EXPECT_EQ(0u, px(rgb, w, 0, 33));
}

TEST_F(DispTest, WriteThenDumpGivesTheSameColours) {
    for (uint32_t bpp : {32u, 24u, 16u}) {
        serve(8, 4, bpp);
        select();
        // Colours exact at 5/6/5 bits too.
        std::vector<uint8_t> rgb = {0xF8, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0xF8, 0x08, 0x04, 0x08,
                                    0x80, 0x40, 0x80, 0xF8, 0xFC, 0xF8};
        // Starts at a value that is not success, so the check also proves that the call sets the
        // status.
        int st = -1;
        // Both corners belong to the region: x 1 to 3 and y 2 to 3 make 3 x 2 pixels, 18 bytes of
        // RGB.
        ASSERT_EQ(0, TC_CMN_DRV_DISP_write_bitmap_region(1, 2, 3, 3, rgb.data(), &st));
        ASSERT_EQ(0, st);
        uint32_t size = 0;
        // Corners are packed with x in the low 16 bits and y in the high ones. With a null buffer
        // the call only reports the size, which the second call then needs as room for the data.
        ASSERT_EQ(0, TC_CMN_DRV_DISP_screen_dump(0, 1 | 2 << 16, 3 | 3 << 16, 0, &size, nullptr, &st));
        ASSERT_EQ(18u, size);
        std::vector<uint8_t> back(size);
        ASSERT_EQ(0, TC_CMN_DRV_DISP_screen_dump(0, 1 | 2 << 16, 3 | 3 << 16, 0, &size, back.data(), &st));
        EXPECT_EQ(0, st);
        EXPECT_EQ(rgb, back) << bpp;
        // And the panel, decoded by the simulator's own format, agrees.
        uint32_t w;
        // Write and dump could share a mistake, such as red and blue swapped, and still agree with
        // each other; the picture read by the simulator would not.
        auto p = panel(&w);
        EXPECT_EQ(0xF80000u, px(p, w, 1, 2)) << bpp;
        EXPECT_EQ(0xF8FCF8u, px(p, w, 3, 3)) << bpp;
    }
}

TEST_F(DispTest, DumpPacketsAndRefusals) {
    serve(20, 20, 32);
    select();
    ASSERT_EQ(6, disp({2, 1}).result);
    // After the maximum packet size come the start corner, here fixed at (0, 0), and the end
    // corner, each number high byte first.
    auto dumpReq = [](uint32_t maxp, uint16_t x1, uint16_t y1, uint8_t fmt) {
        return std::vector<uint8_t>{19, 0, uint8_t(maxp >> 24), uint8_t(maxp >> 16), uint8_t(maxp >> 8), uint8_t(maxp),
                                    0, 0, 0, 0, uint8_t(x1 >> 8), uint8_t(x1), uint8_t(y1 >> 8), uint8_t(y1), fmt};
    };
    // The packets are unsolicited (to connected clients, see disp_e2e.sh); here the count arrives.
    auto first = disp(dumpReq(100, 9, 9, 0));
    // 10 x 10 pixels are 300 bytes, exactly 3 packets of 100. Packets cut to whole pixels, 99
    // bytes, would need 4, so a pixel may be split between two packets.
    ASSERT_EQ(6, first.result);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 3}), first.data);
    // 20 x 20 pixels are 1200 bytes; 1200 / 128 = 9.4, rounded up to 10.
    first = disp(dumpReq(128, 19, 19, 0));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 10}), first.data);
    EXPECT_EQ(0x85, disp(dumpReq(0, 9, 9, 0)).result);
    EXPECT_EQ(0x85, disp(dumpReq(100, 9, 9, 1)).result);
    // Columns end at 19, so x 20 is a well-formed request that fails on this panel: 0x87, where a
    // zero packet size or an unknown format is refused as a value with 0x85.
    EXPECT_EQ(0x87, disp(dumpReq(100, 20, 9, 0)).result);
    EXPECT_EQ(0x87, disp({19, 1, 0, 0, 0, 100}).result);
    EXPECT_EQ(0x85, disp({19, 2, 0, 0, 0, 100}).result);
}

TEST_F(DispTest, TextCellsCursorAndAnswers) {
    // Cells are 6 x 7 pixels, a 5 x 6 glyph and a gap, so this panel holds exactly 5 cells in each
    // of 3 lines. The cursor positions below all follow from that, and each request starts where
    // the one before it ended.
    serve(30, 21, 32);
    select();
    ASSERT_EQ(6, disp({2, 0}).result);
    auto r = disp({16, 1, 0, 7, 1, 'A', 'B', 0});
    ASSERT_EQ(6, r.result) << text(r.data);
    EXPECT_EQ(std::vector<uint8_t>{0}, r.data);
    uint32_t w;
    auto p = panel(&w);
    // Glyph A 23B71FC4: bits, most significant first, give the 5 x 6 rows.
    const uint32_t glyphs[2] = {0x23B71FC4, 0xF47D18F8};
    for (int g = 0; g < 2; ++g)
        for (int bit = 0; bit < 30; ++bit) {
            // The top 30 bits are used and the lowest two are not. A starts with 00100, so only
            // column 2 of its top row is lit. Unlit pixels are checked too, and g * 6 moves B one
            // cell to the right.
            bool on = glyphs[g] & (0x80000000u >> bit);
            EXPECT_EQ(on ? 0xFFFFFFu : 0u, px(p, w, g * 6 + bit % 5, bit / 5)) << g << " bit " << bit;
        }
    // Cursor now (12, 0): a third cell lands at x 12.
    r = disp({16, 1, 3, 7, 1, '.', 0});
    ASSERT_EQ(6, r.result);
    p = panel(&w);
    EXPECT_EQ(0xFF0000u, px(p, w, 14, 4));  // '.' 00000200: row 4 column 2
    // Wrap: x 18 and 24 fit; 30 does not, so the next cell goes to (0, 7).
    ASSERT_EQ(6, disp({16, 1, 5, 7, 1, 'I', 'I', 'I', 0}).result);
    p = panel(&w);
    EXPECT_EQ(0x00FF00u, px(p, w, 0, 7));  // I F908427C: top row set
    // Newline then a cell at (0, 14).
    ASSERT_EQ(6, disp({16, 1, 6, 7, 1, '\n', 'I', 0}).result);
    p = panel(&w);
    EXPECT_EQ(0x0000FFu, px(p, w, 0, 14));
    // Now at (6, 14): one more line does not fit (answer 3), size 0 (2), colour 8 (4).
    struct Case {
        std::vector<uint8_t> req;
        uint8_t answer;
    } cases[] = {{{16, 1, 0, 7, 1, '\n', 'A', 0}, 3}, {{16, 0, 0, 7, 1, 'A', 0}, 2},
                 {{16, 5, 0, 7, 1, 'A', 0}, 2},       {{16, 1, 8, 7, 1, 'A', 0}, 4}};
    // These are answers, not errors: the result stays 6, the reason is in the single data byte and
    // flag 0x04 is set. Malformed requests, below, get 0x80 or 0x85 instead.
    for (const Case& c : cases) {
        r = disp(c.req);
        ASSERT_EQ(6, r.result);
        EXPECT_TRUE(r.flags & 0x04);
        EXPECT_EQ(std::vector<uint8_t>{c.answer}, r.data);
    }
    // Format 1 text needs its closing zero: a payload with a single text byte is too short (0x80),
    // a longer one without the zero is refused (0x85). Format 0 takes two bytes per character, so
    // a missing zero pair or an odd number of bytes is refused as well. Format 3 is unknown.
    EXPECT_EQ(0x80, disp({16, 1, 0, 7, 1, 'A'}).result);
    EXPECT_EQ(0x85, disp({16, 1, 0, 7, 1, 'A', 'B'}).result);
    EXPECT_EQ(0x85, disp({16, 1, 0, 7, 0, 0, 'A', 0, 'B'}).result);
    EXPECT_EQ(0x85, disp({16, 1, 0, 7, 0, 0, 'A', 0, 0, 0}).result);
    EXPECT_EQ(0x85, disp({16, 1, 0, 7, 3, 'A', 0}).result);
    // Cursor action: (29, 20) fits, (30, 0) answers 2; then text from (0, 0) after re-selection.
    EXPECT_EQ(std::vector<uint8_t>{0}, disp({17, 0, 29, 0, 20}).data);
    // x 30 is one past the last column. Coordinates are two bytes each, high byte first.
    EXPECT_EQ(std::vector<uint8_t>{2}, disp({17, 0, 30, 0, 0}).data);
    // Hex text: 0xAB becomes "AB".
    select();
    // Format 2 carries raw bytes and needs no closing zero.
    ASSERT_EQ(std::vector<uint8_t>{0}, disp({16, 1, 0, 7, 2, 0xAB}).data);
}

TEST_F(DispTest, BlankBacklightAndScreenshot) {
    serve(32, 32, 32);
    select();
    // Starts at 0 so that the 255 read afterwards can only come from the request.
    writeFile("/sys/class/leds/lcd-backlight/brightness", "0");
    ASSERT_EQ(6, disp({2, 8}).result);
    auto r = disp({9, 1});
    EXPECT_EQ(std::vector<uint8_t>{0}, r.data);
    EXPECT_EQ("255", readFile("/sys/class/leds/lcd-backlight/brightness"));
    EXPECT_EQ(std::vector<uint8_t>{0}, disp({11}).data);
    std::string png = root + "/shot.png";
    std::string cmd = std::string(RUKD_FBSHOT_PATH) + " " + root + " -o " + png;
    // With the panel blanked, only the tool's success is checked. The shot whose colours are
    // compared is taken after action 12 and overwrites this file.
    ASSERT_EQ(0, system(cmd.c_str()));
    std::vector<uint8_t> blank = panel();
    (void)blank;
    EXPECT_EQ(std::vector<uint8_t>{0}, disp({12}).data);
    ASSERT_EQ(0, system(cmd.c_str()));
    ASSERT_EQ(0, system(("pngcheck -q " + png).c_str()));
    png_image img{};
    // libpng wants the structure zeroed and its version set before reading begins. The format has
    // to be chosen before PNG_IMAGE_SIZE, which computes the buffer from it.
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, png.c_str()));
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    ASSERT_EQ(32u, img.width);
    const uint32_t bands[16] = {0x000000, 0x804000, 0xFF0000, 0xFF8040, 0xFFFF00, 0x00FF00, 0x0000FF, 0x800080,
                                0xFFFFFF, 0x808080, 0xFF0080, 0x808040, 0xFFFF80, 0x0080FF, 0x008000, 0x80FFFF};
    // 32 rows make 16 bands of 2; i * 2 + 1 takes the second row of each. The local px hides the
    // fixture's function, hence the qualified name.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(bands[i], DispTest::px(px, 32, 5, i * 2 + 1)) << i;
    // Backlight off: the screenshot is black.
    EXPECT_EQ(std::vector<uint8_t>{0}, disp({9, 0}).data);
    ASSERT_EQ(0, system(cmd.c_str()));
    png_image img2{};
    img2.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img2, png.c_str()));
    img2.format = PNG_FORMAT_RGB;
    // The buffer is reused, its size being the same. It held red at (5, 5), row 5 being in band 2,
    // so a zero there can only come from this second read.
    ASSERT_TRUE(png_image_finish_read(&img2, nullptr, px.data(), 0, nullptr));
    EXPECT_EQ(0u, DispTest::px(px, 32, 5, 5));
}

TEST_F(DispTest, BmpFilesFromFfmpeg) {
    serve(16, 12, 32);
    select();
    mkdirs("/data/local/k7q");
    // 5 x 3 (odd: rows padded), pixel (x, y) = (40x, 60y, 7).
    std::string raw = root + "/in.rgb";
    {
        std::ofstream o(raw, std::ios::binary);
        // Each pixel gets its own red and green, so a mirrored or shifted picture cannot pass.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) o << char(40 * x) << char(60 * y) << char(7);
    }
    std::string bmp = root + "/data/local/k7q/p.bmp";
    ASSERT_EQ(0, system(("ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgb24 -s 5x3 -i " + raw +
                         " -pix_fmt bgr24 " + bmp)
                            .c_str()));
    // The file name follows the action byte as two bytes per character, high byte first, without a
    // closing zero.
    auto name = [](const std::string& n) {
        std::vector<uint8_t> v{15};
        for (char c : n) {
            v.push_back(0);
            v.push_back(static_cast<uint8_t>(c));
        }
        return v;
    };
    auto r = disp(name("p.bmp"));
    ASSERT_EQ(6, r.result) << text(r.data);
    EXPECT_EQ(std::vector<uint8_t>{0}, r.data);
    uint32_t w;
    auto p = panel(&w);
    // Rows of 15 bytes are padded to 16 in the file, and a BMP of positive height stores its
    // bottom row first; forgetting either one breaks this comparison.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(uint32_t(40 * x) << 16 | uint32_t(60 * y) << 8 | 7, px(p, w, x, y));
    EXPECT_EQ(std::vector<uint8_t>{1}, disp(name("none.bmp")).data);
    EXPECT_EQ(0x80, disp({15, 0}).result);
    // Mutated headers: 3; a large image: 4.
    std::ifstream in(bmp, std::ios::binary);
    std::string good((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(good.size(), 54u) << "the bitmap's headers";
    // Works on its own copy, so the good file stays intact for the next case. BMP numbers are
    // little-endian; the offset plus 4 must lie inside the string, which the size check above
    // secures.
    auto put32 = [](std::string s, size_t at, uint32_t v) {
        const char le[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        return s.replace(at, 4, le, 4);
    };
    struct Case {
        std::string file;
        uint8_t status;
    } cases[] = {{good.substr(0, 40), 3},         {good.substr(0, good.size() - 10), 3},
                 {put32(good, 10, 0x7FFFFFF0), 3}, {put32(good, 34, 0xFFFFFFF0), 3},
                 {put32(good, 18, 0), 3},          {put32(good, 22, 0xFFFFFFFF), 3},
                 {put32(good, 28, 32), 3},         {put32(put32(good, 18, 40), 34, 0), 4}};
    // The cases cut the file in the headers and in the last row, then spoil the data offset (10),
    // image size (34), width (18), height (22) and bit depth (28). The last one makes the picture
    // 40 wide on a 16-wide panel and zeroes the image size, which BMP allows for uncompressed
    // data, so that the answer is 4, too large, and not 3.
    for (const Case& c : cases) {
        writeFile("/data/local/k7q/bad.bmp", c.file);
        r = disp(name("bad.bmp"));
        ASSERT_EQ(6, r.result);
        EXPECT_EQ(std::vector<uint8_t>{c.status}, r.data);
    }
}

TEST_F(DispTest, FaultsFailTheSelection) {
    for (auto f : {rukdsim::FbSim::IOCTL_ERROR, rukdsim::FbSim::SMALL_SMEM, rukdsim::FbSim::MMAP_REFUSED}) {
        serve(16, 16, 32, f);
        auto r = disp({1, 0});
        EXPECT_EQ(0x87, r.result) << f;
        // Drawing is refused too, so a selection that failed half-way leaves no device to draw on.
        EXPECT_EQ(0x87, disp({2, 1}).result) << f;
    }
}

}  // namespace
