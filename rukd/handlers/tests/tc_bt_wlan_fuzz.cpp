// Fuzz target over the radio areas' outside input: BT and WLAN requests (with the helper
// simulator's radio model answering), the BT address file read and rewritten and the WLAN address
// file read. The first input byte picks the
// target. LLVMFuzzerTestOneInput can be linked with libFuzzer; the test below drives it with
// seeded mutations of valid inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "drivers/tc_bt_drv.h"
#include "drivers/tc_rukdhelp.h"
#include "drivers/tc_wlan_drv.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "radio_rules.h"
#include "rukd_sims.h"
#include <devio/devio.h>

namespace {

using Bytes = std::vector<uint8_t>;

std::string gRoot;
rukdsim::RukdHelpSim* gHelp;

void setUpRoot() {
    if (!gRoot.empty()) return;
    char tmpl[] = "/tmp/rukd-radio-fuzz-XXXXXX";
    gRoot = mkdtemp(tmpl);
    devio_set_root(gRoot.c_str());
    setenv("TANSY_PROPERTY_FILE", (gRoot + "/properties").c_str(), 1);
    setenv("ANDROID_SOCKET_DIR", (gRoot + "/dev/socket").c_str(), 1);
    if (system(("mkdir -p " + gRoot + "/dev/socket " + gRoot + "/persist").c_str()) != 0) return;
    gHelp = new rukdsim::RukdHelpSim;
    rukdsim::HelpTable t;
    rukdsim::addRadioRules(t);
    t.install(*gHelp);
    gHelp->start(gRoot + "/dev/socket/rukdhelp");
}

rukdstation::Frame runHandler(void (*h)(TC_CMD_REQ_T*), uint16_t op, const Bytes& payload) {
    Pair pair;
    TC_CMD_REQ_T* req = makeRequest(pair.daemon, op, payload);
    h(req);
    TC_CMD_REQ_free(req);
    return pair.next(10000);
}

std::string readFile(const std::string& rel) {
    std::ifstream in(gRoot + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whatever the file holds: a write either leaves it as it was or makes the address readable,
// with every byte before the address record unchanged.
void btFileRoundTrip(const uint8_t* p, size_t n) {
    std::string before(reinterpret_cast<const char*>(p), n);
    std::ofstream(gRoot + TC_BT_MAC_FILE, std::ios::binary | std::ios::trunc) << before;
    runHandler(TC_BT_handler_main, 0x0042, {156});
    rukdstation::Frame w = runHandler(TC_BT_handler_main, 0x0042, {157, 1, 2, 3, 4, 5, 6});
    std::string after = readFile(TC_BT_MAC_FILE);
    if (w.result != 6) {
        if (after != before) abort();
        return;
    }
    rukdstation::Frame r = runHandler(TC_BT_handler_main, 0x0042, {156});
    if (r.result != 6 || r.data != Bytes{1, 2, 3, 4, 5, 6}) abort();
    // Only the six address bytes change in place; anything else is the appended record.
    if (after.size() < before.size() || after.size() > before.size() + 9) abort();
    size_t first = 0;
    while (first < before.size() && after[first] == before[first]) first++;
    for (size_t i = first + 6; i < before.size(); i++)
        if (after[i] != before[i]) abort();
}

// Whatever the file holds, the addresses answer 24 bytes or fail.
void wlanFileRead(const uint8_t* p, size_t n) {
    std::ofstream(gRoot + TC_WLAN_MAC_FILE, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    rukdstation::Frame f = runHandler(TC_WLAN_handler_main, 0x0c1f, {0, 3});
    if (f.result == 6 ? f.data.size() != 24 : f.result != 0x87) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpRoot();
    if (size == 0) return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    switch (data[0] % 4) {
    case 0: runHandler(TC_BT_handler_main, 0x0042, Bytes(p, p + n)); break;
    case 1: btFileRoundTrip(p, n); break;
    case 2: runHandler(TC_WLAN_handler_main, 0x0c1f, Bytes(p, p + n)); break;
    case 3: wlanFileRead(p, n); break;
    }
    return 0;
}

namespace {

Bytes withTarget(uint8_t target, const std::string& s) {
    Bytes b = {target};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

TEST(RadioFuzz, MutatedInputs) {
    std::vector<Bytes> seeds = {
        {0, 156},
        {0, 157, 1, 2, 3, 4, 5, 6},
        {0, 18, 0x5a},
        {0, 154, 0, 1, 2, 3, 4, 5, 7, 8, 9},
        {0, 150},
        {0, 17, 1, 3, 0x0c, 0},
        {1, 2, 1, 3, 0xaa, 0xbb, 0xcc, 1, 1, 6, 6, 5, 4, 3, 2, 1},
        {1, 1, 1, 6, 6, 5, 4},
        {1, 5, 1, 0, 1, 1, 2, 0x11, 0x22},
        {2, 0, 1, 0, 3, 0, 'f', 0, 'w'},
        {2, 0, 5, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 50, 0, 4, 0, 0, 0, 0, 2, 1, 0},
        {2, 0, 7, 0, 0, 0, 200, 1},
        {2, 0, 12, 1, 2, 3, 4, 5, 6, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
         0, 1, 0},
        {2, 0, 13, 36, 0, 1, 0, 2, 1},
        {2, 0, 11},
        withTarget(3, "0MacAddress=001122334455\n1macaddress abcdef012345\n2MacAddress:00:0a0b0c0d0e0f\n"
                      "x 3MACADDRESS = 9a9b9c9d9e9f\r\n"),
    };
    std::mt19937 rng(177);
    for (const Bytes& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    for (int i = 0; i < 3000; ++i) {
        Bytes in = mutateInput(rng, seeds[i % seeds.size()], 0x06);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    TC_UTIL_RUKDHELP_disconnect();
    gHelp->stop();
    devio_set_root(nullptr);
    if (system(("rm -rf '" + gRoot + "'").c_str()) != 0) {
    }
}

}  // namespace
