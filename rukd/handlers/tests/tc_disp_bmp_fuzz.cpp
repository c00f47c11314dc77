// Fuzz target over TST_DISP's BMP reader: the first input byte picks the reader on the bytes
// alone (an exact-size copy, so any read past the file is caught) or the whole display action,
// the bytes as a file shown on a simulated 16 x 12 frame buffer. LLVMFuzzerTestOneInput can be
// linked with libFuzzer; the test below drives it with seeded mutations of valid files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <random>

#include "drivers/tc_disp_drv.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "fb_sim.h"
#include <devio/devio.h>

namespace {

std::string gRoot;
std::shared_ptr<rukdsim::FbSim> gFb;
bool gSelected = false;

void setUp() {
    if (!gRoot.empty()) return;
    char tmpl[] = "/tmp/rukd-bmp-fuzz-XXXXXX";
    gRoot = mkdtemp(tmpl);
    devio_set_root(gRoot.c_str());
    setenv("TANSY_PROPERTY_FILE", (gRoot + "/properties").c_str(), 1);
    if (system(("mkdir -p " + gRoot + "/data/local/k7q " + gRoot + "/sim " + gRoot + "/dev/graphics").c_str()) != 0)
        return;
    rukdsim::FbProfile p;
    p.xres = 16;
    p.yres = 12;
    p.padBytes = 8;
    gFb = std::make_shared<rukdsim::FbSim>(gRoot + "/sim/fb0.mem", gRoot + "/sim/fb0.desc", p);
    if (devio::serveRemote("/dev/graphics/fb0", gFb) != 0) gFb.reset();
}

uint8_t runDisp(const std::vector<uint8_t>& payload) {
    Pair pair;
    TC_CMD_REQ_T* req = makeRequest(pair.daemon, 0x0037, payload);
    TC_TST_DISP_handler_main(req);
    TC_CMD_REQ_free(req);
    rukdstation::Frame f = pair.next();
    if (f.result != 6 || f.data.size() != 1) return 0xEE;
    return f.data[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    if (size == 0) return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    if (data[0] % 2 == 0) {
        std::unique_ptr<uint8_t[]> file(new uint8_t[n ? n : 1]);
        if (n) memcpy(file.get(), p, n);
        int32_t w = -1, h = -1;
        uint8_t* rgb = nullptr;
        int r = TC_CMN_DRV_DISP_read_bmp(file.get(), n, &w, &h, &rgb);
        if (r != 0 && r != 3) abort();
        if (r == 0) {
            if (w < 1 || h < 1 || !rgb) abort();
            // Touch every pixel written: the allocation must hold w x h x 3.
            unsigned sum = 0;
            for (size_t i = 0; i < static_cast<size_t>(w) * h * 3; ++i) sum += rgb[i];
            if (sum == 0xFFFFFFFFu) abort();
        } else if (rgb) {
            abort();
        }
        free(rgb);
        return 0;
    }
    if (!gFb) return 0;
    if (!gSelected) gSelected = runDisp({1, 0}) == 0;
    std::ofstream(gRoot + "/data/local/k7q/f.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    uint8_t st = runDisp({15, 0, 'f', 0, '.', 0, 'b', 0, 'm', 0, 'p'});
    if (st != 0 && st != 3 && st != 4) abort();
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

// A 24-bpp bottom-up file of w x h pixels, first byte the target.
Bytes seed(uint8_t target, uint32_t w, uint32_t h, uint32_t imageSize) {
    uint32_t row = (w * 3 + 3) & ~3u, data = row * h;
    Bytes b(1 + 54 + data);
    uint8_t* f = b.data() + 1;
    b[0] = target;
    auto le = [](uint8_t* at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    le(f + 2, 54 + data, 4);
    le(f + 10, 54, 4);
    le(f + 14, 40, 4);
    le(f + 18, w, 4);
    le(f + 22, h, 4);
    le(f + 26, 1, 2);
    le(f + 28, 24, 2);
    le(f + 34, imageSize, 4);
    for (uint32_t i = 0; i < data; ++i) f[54 + i] = static_cast<uint8_t>(i * 37);
    return b;
}

Bytes mutate(std::mt19937& rng, Bytes b) {
    auto u = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const uint32_t kWords[] = {0, 1, 3, 54, 55, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                      0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu};
    static const size_t kFields[] = {2, 10, 14, 18, 22, 28, 34};
    int edits = 1 + static_cast<int>(u(4));
    for (int i = 0; i < edits && b.size() > 2; ++i) {
        switch (u(7)) {
            case 0: b[1 + u(b.size() - 1)] ^= static_cast<uint8_t>(1u << u(8)); break;
            case 1: b[1 + u(b.size() - 1)] = static_cast<uint8_t>(u(256)); break;
            case 2: {
                // A header field to a telling value, or to the file's own length give or take one.
                size_t at = 1 + kFields[u(7)];
                uint32_t v = u(4) ? kWords[u(13)] : static_cast<uint32_t>(b.size() - 1 + u(3) - 1);
                for (int k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
                break;
            }
            case 3: b.resize(1 + u(b.size())); break;
            case 4: b.erase(b.begin() + static_cast<long>(1 + u(b.size() - 1))); break;
            case 5: b.insert(b.begin() + static_cast<long>(1 + u(b.size() - 1)), static_cast<uint8_t>(u(256))); break;
            default: b.insert(b.end(), u(64), static_cast<uint8_t>(u(256))); break;
        }
    }
    return b;
}

TEST(DispBmpFuzz, MutatedFiles) {
    std::vector<Bytes> seeds;
    for (uint8_t t : {0, 1}) {
        seeds.push_back(seed(t, 1, 1, 0));
        seeds.push_back(seed(t, 5, 3, 0));
        seeds.push_back(seed(t, 7, 4, 28 * 4));
        seeds.push_back(seed(t, 16, 12, 0));
    }
    setUp();
    ASSERT_TRUE(gFb) << "frame buffer not served";
    std::mt19937 rng(37);
    for (const Bytes& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    // The seeds decode: the target sees real pictures, not only refusals.
    EXPECT_TRUE(gSelected);
    EXPECT_EQ(0, runDisp({15, 0, 'f', 0, '.', 0, 'b', 0, 'm', 0, 'p'}));
    for (int i = 0; i < 4000; ++i) {
        Bytes in = mutate(rng, seeds[i % seeds.size()]);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    devio::stopRemote("/dev/graphics/fb0");
    gFb.reset();
    devio_set_root(nullptr);
    if (system(("rm -rf '" + gRoot + "'").c_str()) != 0) {
    }
}

}  // namespace
