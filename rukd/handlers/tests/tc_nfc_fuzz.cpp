// Fuzz target over the NFC area: requests into the handler in test mode, the controller
// answering arbitrary frames to the daemon's exchanges, arbitrary frames written into the
// simulated controller, and the preferences rewrite. The first input byte picks the target.
// LLVMFuzzerTestOneInput can be linked with libFuzzer; the test below drives it with seeded
// mutations of valid inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "drivers/tc_nfc_drv.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "pn544_sim.h"
#include <devio/devio.h>

namespace {

// Both live for the whole process and are shared by all inputs. A null gChip also means that the
// setup is not complete.
std::string gRoot;
std::shared_ptr<rukdsim::Pn544Sim> gChip;

// Does its work once. The chip is created last, so if the directories cannot be made gChip stays
// null and the fuzz entry returns without touching the handler.
void setUp() {
    if (gChip) return;
    char tmpl[] = "/tmp/rukd-nfc-fuzz-XXXXXX";
    gRoot = mkdtemp(tmpl);
    devio_set_root(gRoot.c_str());
    setenv("TANSY_PROPERTY_FILE", (gRoot + "/properties").c_str(), 1);
    // One millisecond keeps an input cheap when the chip has no answer to give.
    setenv("RUKD_NFC_READ_TIMEOUT_MS", "1", 1);
    setenv("RUKD_NFC_UID", "2147480000", 1);  // no process of ours is ever the stack
    if (system(("mkdir -p " + gRoot + "/data/data/com.android.nfc/shared_prefs").c_str()) != 0) return;
    // The file has no nfc_on element but does have the closing tag, before which a missing element
    // can be inserted.
    std::ofstream(gRoot + "/data/data/com.android.nfc/shared_prefs/NfcServicePrefs.xml") << "<map>\n</map>\n";
    gChip = std::make_shared<rukdsim::Pn544Sim>();
    gChip->registerLocal();
}

// Empties the station's end of the pair; the replies themselves are not checked.
void drain(int fd) {
    rukdstation::Frame f;
    while (rukdstation::readFrame(fd, &f, 0) == 0) {
    }
}

// Cuts the input into frames: each starts with its own length byte.
std::vector<std::vector<uint8_t>> framesOf(const uint8_t* p, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    while (n > 0 && out.size() < 16) {
        // The length is 1 to 12 bytes including the length byte: 0x05 gives 1 + 5 = 6, which is
        // how the controller's own frames count. It is at least 1, so the loop moves on.
        size_t k = 1 + p[0] % 12;
        if (k > n) k = n;
        out.emplace_back(p, p + k);
        p += k;
        n -= k;
    }
    return out;
}

}  // namespace

// The remainder of the first byte by 4 picks the target and the rest is its input. The stored mode
// and the chip outlive a call, so the targets set what they depend on first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    if (size == 0 || !gChip) return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    gChip->setPowered(true);
    switch (data[0] % 4) {
        case 0: {
            // Firmware commands wait for a helper service that is not there.
            if (n >= 1 && (p[0] == 5 || p[0] == 6)) return 0;
            // An earlier input may have changed the mode with command 0, and outside test mode
            // most commands stop at the gate.
            TC_CMN_DRV_NFC_store_mode(TC_NFC_MODE_TEST);
            Pair pair;
            TC_CMD_REQ_T* req = makeRequest(pair.daemon, 0x0106, std::vector<uint8_t>(p, p + n));
            TC_NFC_handler_main(req);
            TC_CMD_REQ_free(req);
            drain(pair.station);
            break;
        }
        case 1: {
            if (n == 0) return 0;
            uint8_t op = p[0];
            // The answers are queued before the call, so the exchange finds them as soon as it
            // reads.
            for (const auto& f : framesOf(p + 1, n - 1)) gChip->pushRaw({f});
            // len starts at 0 because some of the calls below do not take it, yet it is checked
            // after all of them. rec holds four bytes, which is the bound checked.
            uint8_t len = 0, rec[4], buf[255];
            int status;
            switch (op % 5) {
                case 0: TC_CMN_DRV_NFC_self_test(0, 0, nullptr, &len, rec, &status); break;
                case 1: TC_CMN_DRV_NFC_self_test(1, 0, nullptr, &len, rec, &status); break;
                case 2: TC_CMN_DRV_NFC_init_sequence(); break;
                case 3: TC_CMN_DRV_NFC_reset(&status); break;
                // The size asked for is 1 to 200 and so fits buf: op 199 gives 199 % 5 = 4, which
                // lands here, and asks for 200 bytes.
                default: TC_CMN_DRV_NFC_read_response(static_cast<uint8_t>(1 + op % 200), buf, &status); break;
            }
            EXPECT_LE(len, 4);
            gChip->setPowered(false);  // leftovers go
            break;
        }
        case 2: {
            for (const auto& f : framesOf(p, n)) {
                gChip->write(-1, f.data(), f.size());
                uint8_t buf[64];
                while (gChip->pending()) gChip->read(-1, buf, sizeof buf);
            }
            break;
        }
        default: {
            // The parity of the length chooses on or off, so no input byte is spent on it.
            std::string in(reinterpret_cast<const char*>(p), n), out, line;
            bool on = n % 2;
            if (TC_CMN_DRV_NFC_prefs_with_nfc_on(in, on, &out, &line)) {
                EXPECT_NE(std::string::npos, out.find(on ? "\"true\"" : "\"false\""));
                // An added element is at most 40 characters with its newline, so 64 leaves room;
                // more growth would mean copied text.
                EXPECT_LE(out.size(), in.size() + 64);
            }
            break;
        }
    }
    return 0;
}

TEST(NfcFuzz, SeededMutations) {
    const std::vector<std::vector<uint8_t>> seeds = {
        {0, 2, 0, 1, 2, 3, 4},
        {0, 3, 6, 0x05, 0xF9, 0x04, 0x00, 0xC3, 0xE5},
        {0, 4, 3},
        {0, 7, 2, 0xAA, 0xBB},
        {0, 1},
        {0, 0, 2},
        {1, 0, 0x05, 0x81, 0x81, 0x80, 0xA5, 0xD5, 0x03, 0xC2, 0x31, 0xC0},
        {1, 3, 0x03, 0xE6, 0x17, 0xA7},
        {1, 1, 0x03, 0xC6, 0x15, 0x86, 0x07, 0xA0, 0x82, 0x80, 0x00, 0x00},
        {2, 0x05, 0x80, 0x81, 0x03, 0xEA, 0x39, 0x03, 0xC1, 0xAA, 0xF2},
        {2, 0x09, 0xAD, 0x82, 0x20, 0x00, 0x01, 0x02, 0x03, 0x33, 0xD2},
        {3, '<', 'm', 'a', 'p', '>', '\n', '<', 'b', ' ', 'n', 'a', 'm', 'e', '=', '"', 'n', 'f', 'c', '_', 'o', 'n',
         '"', ' ', 'v', 'a', 'l', 'u', 'e', '=', '"', 't', 'r', 'u', 'e', '"', '/', '>', '\n', '<', '/', 'm', 'a', 'p',
         '>', '\n'},
    };
    // The fixed seed makes each run use the same 1500 mutations, so a failure can be repeated.
    std::mt19937 rng(0x5A5A);
    int slow = 0;
    for (int i = 0; i < 1500; i++) {
        std::vector<uint8_t> in = seeds[i % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; e++) {
            // The position runs from 1 to size, so byte 0, which picks the target, is not edited.
            // At size itself an insert appends, a resize changes nothing, and the other two edits
            // are skipped.
            size_t at = 1 + rng() % in.size();
            switch (rng() % 4) {
                case 0:
                    if (at < in.size()) in[at] = static_cast<uint8_t>(rng());
                    break;
                case 1: in.insert(in.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
                case 2:
                    if (at < in.size()) in.erase(in.begin() + static_cast<long>(at));
                    break;
                default: in.resize(at); break;
            }
        }
        // Exchanges with the controller sleep between frames: a bounded share of them.
        bool talks = in[0] % 4 == 1 || (in[0] % 4 == 0 && in.size() > 1 && (in[1] == 1 || in[1] == 2));
        // slow counts just the inputs that talk, as the right side is evaluated only for them.
        // Beyond 150 they are dropped while the other targets go on.
        if (talks && ++slow > 150) continue;
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    if (gChip) gChip->unregisterLocal();
    devio_set_root(nullptr);
    if (!gRoot.empty() && system(("rm -rf '" + gRoot + "'").c_str()) != 0) {
    }
}
