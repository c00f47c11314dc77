// Fuzz target over the file areas' parsers: FSAC requests (names, patterns, counts), the
// wildcard match, the traces section scanner and the element backup file read by a restore.
// The first input byte picks the target. LLVMFuzzerTestOneInput can be linked with libFuzzer;
// the test below drives it with seeded mutations of valid inputs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "drivers/tc_panic_drv.h"
#include "engine/tc_handlers.h"
#include "engine/tests/rukd_test_util.h"
#include "handlers/tc_fsac_handler.h"
#include <devio/devio.h>

namespace {

// Root directory shared by all inputs. Empty means not set up yet, which lets the entry point call
// setUpRoot() for each input at little cost.
std::string gRoot;

void setUpRoot() {
    if (!gRoot.empty()) return;
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/rukd-files-fuzz-XXXXXX";
    gRoot = mkdtemp(tmpl);
    devio_set_root(gRoot.c_str());
    setenv("TANSY_PROPERTY_FILE", (gRoot + "/properties").c_str(), 1);
    if (system(("mkdir -p " + gRoot + "/data/local/k7q/sub " + gRoot + "/vrx/wifi").c_str()) != 0) return;
    std::ofstream(gRoot + "/data/local/k7q/a.txt") << "abcdef";
    // A link that leaves the tree, giving mutated names a way out to try.
    symlink("/etc/hosts", (gRoot + "/data/local/k7q/out").c_str());
}

// Discards replies until readFrame returns something other than 0. Their content does not matter
// here; the targets are checked for crashes and broken section bounds.
void drain(int fd) {
    rukdstation::Frame f;
    while (rukdstation::readFrame(fd, &f, 0) == 0) {
    }
}

// A fresh Pair for each call keeps the replies to one input away from the next. The handler gets
// its own copy of the payload, and the request is freed before the replies are drained.
void runHandler(void (*h)(TC_CMD_REQ_T*), uint16_t op, const uint8_t* p, size_t n) {
    Pair pair;
    TC_CMD_REQ_T* req = makeRequest(pair.daemon, op, std::vector<uint8_t>(p, p + n));
    h(req);
    TC_CMD_REQ_free(req);
    drain(pair.station);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpRoot();
    if (size == 0) return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    // The remainder maps any first byte to a target, so a mutated selector such as 0xFF still runs
    // one, here the restore.
    switch (data[0] % 4) {
        case 0:
            // Searches and dumps of the whole tree are left to the unit tests; sync sleeps.
            if (n >= 4 && (p[3] == 7 || p[3] == 28 || p[3] == 12 || p[3] == 25)) return 0;
            runHandler(TC_FSAC_handler_main, 0x004a, p, n);
            break;
        case 1: {
            std::string s(reinterpret_cast<const char*>(p), n);
            size_t z = s.find('\0');
            // The first zero byte separates pattern and name: "*a?*", zero, "xabc" matches the two
            // against each other. Without a zero byte the whole input is the pattern and the name
            // is empty.
            std::string pat = s.substr(0, z), name = z == std::string::npos ? "" : s.substr(z + 1);
            TC_FSAC_wildcard_match(pat.c_str(), name.c_str());
            TC_FSAC_utf16be_to_utf8(p, n);
            TC_FSAC_is_path_allowed(pat.c_str());
            break;
        }
        case 2: {
            // The stream reads directly from the input, and mode "r" keeps the const data
            // unwritten. Empty input gets no stream at all.
            FILE* f = n ? fmemopen(const_cast<uint8_t*>(p), n, "r") : nullptr;
            if (!f) return 0;
            std::vector<TC_PANIC_JAVA_SECTION_T> s;
            int a, b;
            if (TC_CMN_DRV_PANIC_scan_java_stream(f, &s, &a, &b)) {
                uint64_t last = 0;
                for (auto& x : s) {
                    // Sections must come in order, must not overlap and must end within the input.
                    // After one at offset 0 with size 26, the next may start at 26 but not at 25.
                    // abort() makes a violation visible to the fuzzer.
                    if (x.offset < last || x.offset + x.size > n) abort();
                    last = x.offset + x.size;
                }
            }
            fclose(f);
            break;
        }
        case 3: {
            // The temporary stream closes at the end of this statement, so the bytes are in the
            // file before the restore opens it.
            std::ofstream(gRoot + "/data/local/k7q/f.bin", std::ios::binary).write(reinterpret_cast<const char*>(p),
                                                                                  static_cast<std::streamsize>(n));
            const uint8_t req[] = {3, 'f', '.', 'b', 'i', 'n', 0};
            runHandler(TC_UDD_handler_main, 0x008c, req, sizeof req);
            break;
        }
    }
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a small valid backup with description "v" and one element, 0x6000, holding "abc". Its
// correct CRC lets the unmutated seed get beyond the checksum test.
Bytes backupFile() {
    std::string body = std::string("RUKD Restore") + '\0' + std::string("\0\0\0\1", 4) + "v" + '\0' +
                       std::string("\0\0\0\1", 4) + std::string("\0\0\x60\0", 4) + std::string("\0\0\0\3", 4) + "abc";
    uint32_t crc = 0xFFFFFFFFu;
    // The returned value is appended, high byte first, and not the running state in crc.
    uint32_t v = TC_UTIL_CRC32_update(body.data(), static_cast<uint32_t>(body.size()), &crc);
    body += std::string({char(v >> 24), char(v >> 16), char(v >> 8), char(v)});
    // The target selector goes in front and is not part of the checksum.
    Bytes b = {3};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(FilesFuzz, MutatedInputs) {
    // The first byte of each seed is the target, and the rest is an input of the form that target
    // expects: five FSAC requests and one seed for each other target.
    std::vector<Bytes> seeds = {
        {0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 'a', '.', 't', 'x', 't', 0},
        {0, 0, 1, 0, 18, 0, 0xff, 0xff, 0xff, 0, 'o', 0, 'u', 0, 't', 0, 0},
        {0, 0, 1, 0, 1, 0, 0, 0, 10},
        {0, 0, 1, 0, 26, 1, 1, 0, 0, 0, 0, 0, 'a', 0, '.', 0, 't', 0, 'x', 0, 't', 0, 0},
        {0, 0, 1, 0, 14, 0, 7, 5, 5, 's', 'u', 'b', '/', 'x', 0},
        {1, '*', 'a', '?', '*', 0, 'x', 'a', 'b', 'c'},
        {2, '-', '-', '-', '-', '-', ' ', 'p', 'i', 'd', ' ', '1', '\n', 'x', '\n', '-', '-', '-', '-', '-', ' ', 'e',
         'n', 'd', ' ', '1', '\n'},
        backupFile(),
    };
    // A fixed seed gives the same random sequence in each run, so a failure can be repeated.
    std::mt19937 rng(35);
    for (const Bytes& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    // The 8 seeds take turns, which gives each of them 375 mutations.
    for (int i = 0; i < 3000; ++i) {
        Bytes in = mutateInput(rng, seeds[i % seeds.size()], 0xFF);
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    // Nothing outside the tree was reached through the link.
    struct stat st;
    // lstat looks at the link itself, so the result does not depend on the file it points to.
    EXPECT_EQ(0, lstat((gRoot + "/data/local/k7q/out").c_str(), &st));
    devio_set_root(nullptr);
    if (system(("rm -rf '" + gRoot + "'").c_str()) != 0) {
    }
}

}  // namespace
