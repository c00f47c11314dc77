// PKI (0x006a) on the libqorp and libzelt stand-ins, the modem simulator's IMEI and MEID items and
// the simulated security device.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include "drivers/tc_rd_id_drv.h"
#include "handler_test_util.h"
#include "provisioning/dbval_test_hook.h"
#include "sec_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Time as the transaction code sees it. SetUp returns it to 5000 and a test moves it forward by
// hand, so a timeout is reached without waiting.
u64 gNow = 5000;
u64 testClock() { return gNow; }

// Digits sit in swapped nibbles: 08 equals the number of bytes after it, the high half of 0a is
// the first digit, and at the end 11 32 54 46 read as 11, 23, 45, 64.
const char kPlaceholderImei[] = "080a00000011325446";  // "000000011234564"
const char kImei[] = "080a53120011325446";              // "035210011234564" before the check digit

class Pki : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        config = root + "/pki.conf";
        journal = root + "/pki.journal";
        setenv("TANSY_PKI_CONFIG", config.c_str(), 1);
        unlink(journal.c_str());
        unlink((root + "/proc/cpuinfo").c_str());
        writeConfig("");
        sec = std::make_shared<rukdsim::SecSim>();
        devio::registerDevice("/dev/sec", sec);
        ASSERT_EQ(0, modem.start(root + "/dev/ttydiag1"));
        imei(kPlaceholderImei);
        gNow = 5000;
        dbval_set_clock(testClock);
    }
    void TearDown() override {
        dbval_set_clock(nullptr);
        modem.stop();
        devio::unregisterDevice("/dev/sec");
        unsetenv("TANSY_PKI_CONFIG");
        HandlerTest::TearDown();
    }
    // Opening the stream truncates, so a call replaces the whole configuration, with extra placed
    // last. The uid is 92 hex digits, the 46 bytes of aa found in requests. Answers in mode 3
    // follow the order of the types 4 line.
    void writeConfig(const std::string& extra) {
        std::ofstream(config) << "types 1 0x0018:1 0x3014:1 0x0100:0 0x0200:2\n"
                                 "types 4 0x0018:1 0x0100:0 0x3014:1\n"
                                 "protocol 3\nmode 2\nuid "
                              << std::string(92, 'a') << "\njournal " << journal << "\n"
                              << extra;
    }
    void imei(const char* hex) {
        // The driver keeps an IMEI it has read, so the kept value is dropped after the modem item
        // changes; otherwise a test going from the placeholder to a programmed IMEI would go on
        // seeing the old one.
        modem.setNv(TC_RD_ID_NV_IMEI, rukdsim::NvItem{rukdsim::fromHex(hex), 0});
        TC_CMN_DRV_RD_ID_forget_imei();
    }
    rukdstation::Frame pki(const Bytes& payload) { return run(TC_PKI_handler_main, 0x006a, payload); }
    static std::vector<uint16_t> types(const rukdstation::Frame& f) {
        std::vector<uint16_t> t;
        // Sixteen two-byte slots fill bytes 2 to 33. Empty slots are zero and skipped; an answer
        // shorter than 34 bytes yields an empty list instead of a read past its end.
        for (int i = 0; i < 16 && f.data.size() >= 34; ++i) {
            uint16_t v = static_cast<uint16_t>(f.data[2 + 2 * i] << 8 | f.data[3 + 2 * i]);
            if (v) t.push_back(v);
        }
        return t;
    }
    Bytes pack(const std::string& args) {
        std::string out = root + "/pack.bin";
        // The old output goes first, so that a signer run that writes nothing cannot pass off the
        // previous pack as its own.
        unlink(out.c_str());
        std::string c = std::string(RUKD_SIGNER_PATH) + " pki " + args + " --out " + out;
        EXPECT_EQ(0, system(c.c_str())) << c;
        std::string s = readFile("/pack.bin");
        return Bytes(s.begin(), s.end());
    }
    // Server-response chunks (action 1); the status of each.
    std::vector<int> send(const Bytes& p, const std::vector<size_t>& sizes, uint8_t action = 1) {
        // Numbers the chunks from 1 and cuts them from p in order, so the sizes must add up to no
        // more than p holds. A status is the second answer byte; another outcome is recorded as
        // the negated result code, for example -135 for 0x87, and cannot be mistaken for a status.
        std::vector<int> out;
        size_t pos = 0;
        uint8_t seq = 1;
        for (size_t n : sizes) {
            Bytes payload = {action, seq++};
            payload.insert(payload.end(), p.begin() + static_cast<long>(pos), p.begin() + static_cast<long>(pos + n));
            pos += n;
            rukdstation::Frame f = pki(payload);
            out.push_back(f.result == 6 && f.data.size() == 2 ? f.data[1] : -f.result);
        }
        return out;
    }
    std::string journalText() { return readFile("/pki.journal"); }
    std::string config, journal;
    std::shared_ptr<rukdsim::SecSim> sec;
    rukdsim::ModemSim modem;
};

TEST_F(Pki, DrmTypesWaitForTheImei) {
    struct {
        uint8_t mode;
        std::vector<uint16_t> want;
    } rows[] = {{1, {0x0100}}, {2, {0x0100}}, {3, {0x0018, 0x0100, 0x3014}}};
    for (auto& r : rows) {
        rukdstation::Frame f = pki({0, r.mode});
        ASSERT_EQ(6, f.result) << rukdstation::describe(f);
        ASSERT_EQ(228u, f.data.size());
        EXPECT_EQ(r.want, types(f)) << int(r.mode);
        EXPECT_EQ(3, f.data[34]);
        // Not programmed (modes 1 and 2) is no IMEI unit: "M+U" and 14 characters.
        bool imeiUnit = r.mode == 3;
        // 64 is the 18 characters of I+U and 15 digits plus 46 uid bytes; the M form has 17
        // characters and so 63. The text starts at byte 36, hence ends at 54 or 53.
        EXPECT_EQ(imeiUnit ? 64 : 63, f.data[35]);
        size_t textEnd = imeiUnit ? 54 : 53;
        EXPECT_EQ(imeiUnit ? "I+U000000011234564" : "M+U00000001123456",
                  text(Bytes(f.data.begin() + 36, f.data.begin() + static_cast<long>(textEnd))));
        EXPECT_EQ(Bytes(46, 0xaa), Bytes(f.data.begin() + static_cast<long>(textEnd),
                                         f.data.begin() + static_cast<long>(textEnd) + 46));
    }
    // Programmed: offered in mode 1 too; the stored 15th digit is replaced by the check digit.
    imei("080a53120011325496");
    rukdstation::Frame f = pki({0, 1});
    // The types come in the order of the types 1 line. For the text below, the stored digits end
    // in 69, but the Luhn digit over 03521001123456 is 8, so the request carries 68.
    EXPECT_EQ((std::vector<uint16_t>{0x0018, 0x3014, 0x0100}), types(f));
    EXPECT_EQ("I+U035210011234568", text(Bytes(f.data.begin() + 36, f.data.begin() + 54)));
    // Nothing left to request: status 2; not programmed and nothing else: status 10.
    std::ofstream(config) << "types 1 0x0200:2\nmode 2\nuid aa\n";
    EXPECT_EQ(Bytes{2}, pki({0, 1}).data);
    imei(kPlaceholderImei);
    std::ofstream(config) << "types 1 0x0018:1\nmode 2\nuid aa\n";
    EXPECT_EQ(Bytes{10}, pki({0, 1}).data);
}

TEST_F(Pki, MeidCountedAsImeiFitsItsField) {
    writeFile("/proc/cpuinfo", "MSM Hardware : MSM8974\nRadio : 3\n");
    modem.setNv(TC_RD_ID_NV_MEID, rukdsim::NvItem{rukdsim::fromHex("11223344556635"), 0});
    rukdstation::Frame f = pki({0, 1});
    ASSERT_EQ(228u, f.data.size()) << rukdstation::describe(f);
    EXPECT_EQ(64, f.data[35]);  // 3 + 14 + 47
    // The MEID bytes are taken last to first, giving 35665544332211. That is one character fewer
    // than an IMEI, yet the length stays at 64, so the last counted byte, 99, is zero.
    EXPECT_EQ("I+U35665544332211", text(Bytes(f.data.begin() + 36, f.data.begin() + 53)));
    EXPECT_EQ(Bytes(46, 0xaa), Bytes(f.data.begin() + 53, f.data.begin() + 99));
    EXPECT_EQ(0, f.data[99]);
}

TEST_F(Pki, VerifyKeyPair) {
    writeConfig("keypair 1 0x0018\n");
    Bytes p = {2, 1, 0x00, 0x18, 0x77, 0x77, 0x01, 0x00};
    p.resize(34, 0);
    rukdstation::Frame f = pki(p);
    // One status per requested slot: 0 for 0x0018, which the configuration gives a key pair, 2 for
    // 0x7777, which it does not list, 1 for 0x0100, listed but without a pair, and 0xFF for empty
    // slots.
    EXPECT_EQ((Bytes{0, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), f.data);
    p.push_back(0);
    EXPECT_EQ(0x80, pki(p).result);
    p.pop_back();
    p[1] = 4;
    EXPECT_EQ(0x87, pki(p).result);
}

TEST_F(Pki, ServerResponseChunks) {
    rukdstation::Frame req = pki({0, 3});
    ASSERT_EQ(228u, req.data.size());
    std::string reqHex = rukdsim::toHex(req.data.data(), req.data.size());
    Bytes p = pack("--request " + reqHex + " --total 3000");
    ASSERT_EQ(3000u, p.size());
    // The first record starts at byte 137, so 136 bytes stop short of it and the chunk is refused.
    // Since that closes the transaction, a new request has to come before the next chunk.
    EXPECT_EQ((std::vector<int>{14}), send(p, {136}));  // ends the transaction
    pki({0, 3});
    Bytes chunk2 = {1, 2, 0, 0};
    EXPECT_EQ(Bytes({2, 13}), pki(chunk2).data);
    pki({0, 3});
    // The wait is measured from the request: 121 later gives status 4, while exactly 120 is still
    // accepted below.
    gNow += 121;
    EXPECT_EQ((std::vector<int>{4}), send(p, {1000}));
    pki({0, 3});
    gNow += 120;
    // Status 11 asks for more data; the pack is processed once the announced 3000 bytes are in,
    // and the last chunk returns 0.
    EXPECT_EQ((std::vector<int>{11, 11, 0}), send(p, {1000, 1000, 1000}));
    EXPECT_NE(std::string::npos, journalText().find("pack mode=4 length=3000 types=0x0018:100,0x0100:100,0x3014:100 sha1="))
        << journalText();
    EXPECT_TRUE(sec->blows().empty());  // mode 3: no DRM fuse
    // The processed types now have key pairs.
    Bytes v = {2, 3, 0x00, 0x18, 0x01, 0x00};
    v.resize(34, 0);
    EXPECT_EQ(0, pki(v).data[0]);

    // Pack lengths the pack does not hold: a total below its header, a record past the total.
    pki({0, 3});
    Bytes shortTotal = p;
    // The total is in the first two bytes, high byte first; 100 is below the 137 bytes that
    // precede the first record.
    shortTotal[0] = 0, shortTotal[1] = 100;
    EXPECT_EQ((std::vector<int>{14}), send(shortTotal, {200}));
    pki({0, 3});
    Bytes past = pack("--request " + reqHex);
    past[137 + 35] = 0x0F;  // the first record claims more key bytes than the pack has
    EXPECT_EQ((std::vector<int>{14}), send(past, {past.size()}));
    // A record whose type was not asked for.
    pki({0, 3});
    Bytes other = pack("--types 0x0018,0x0999");
    EXPECT_EQ((std::vector<int>{18}), send(other, {other.size()}));
}

TEST_F(Pki, DrmFuseOnlyInModeOneWithTheFuseTypeLast) {
    imei(kImei);
    struct {
        uint8_t mode;
        const char* types;
        bool blown;
    } rows[] = {{1, "0x0018,0x3014", true}, {1, "0x3014,0x0018", false}, {2, "0x0018,0x3014", false}};
    for (auto& r : rows) {
        // A new device for each row, so the blow count belongs to that row alone.
        sec = std::make_shared<rukdsim::SecSim>();
        devio::registerDevice("/dev/sec", sec);
        ASSERT_EQ(6, pki({0, r.mode}).result);
        Bytes p = pack(std::string("--types ") + r.types);
        EXPECT_EQ((std::vector<int>{0}), send(p, {p.size()})) << r.types;
        EXPECT_EQ(r.blown ? 1u : 0u, sec->blows().size()) << int(r.mode) << " " << r.types;
    }
    // A failing blow stops the insert before processing.
    sec->setFault(rukdsim::SecSim::BLOW, -1);
    ASSERT_EQ(6, pki({0, 1}).result);
    std::string before = journalText();
    Bytes p = pack("--types 0x0018,0x3014");
    EXPECT_EQ((std::vector<int>{22}), send(p, {p.size()}));
    EXPECT_EQ(before, journalText());
}

TEST_F(Pki, FailingLibraryFunctions) {
    struct {
        const char* fail;
        std::string answer;  // hex of the data for 6, or the text of 0x87
        int result;
    } rows[] = {
        {"ZELT_DEVICE_GetMode 1", "get security mode error, err = 4, status = 1; Get phone security mode fail, status = 1", 0x87},
        {"ZELT_DEVICE_GetUniqueID 1\nmode 1", "15", 6},
        {"PKI_get_support_datatype 0", "get supported pki type error, err = 4, status = 1; pki get supported pki type error: 0", 0x87},
        {"PKI_read_protocol_version 0", "get protocol version error, err = 4, status = 1; pki protocol version error: 0", 0x87},
        {"PKI_initialise_dh 7", "08", 6},
    };
    for (auto& r : rows) {
        writeConfig(std::string("fail ") + r.fail + "\n");
        rukdstation::Frame f = pki({0, 3});
        SCOPED_TRACE(r.fail);
        EXPECT_EQ(r.result, f.result);
        // A 0x87 text ends in a zero byte, which the literal lacks, so one is appended.
        if (r.result == 6) EXPECT_EQ(r.answer, rukdsim::toHex(f.data.data(), f.data.size()));
        else EXPECT_EQ(r.answer + std::string(1, '\0'), text(f.data));
    }
    // The request has to succeed before the fault is set, because a transaction must be open for
    // the pack to reach processing.
    writeConfig("");
    ASSERT_EQ(6, pki({0, 3}).result);
    writeConfig("fail PKI_process_pki_data 0\n");
    Bytes p = pack("--types 0x0018");
    EXPECT_EQ((std::vector<int>{5}), send(p, {p.size()}));
    EXPECT_EQ("", journalText());
    EXPECT_EQ(0x85, pki({6}).result);
    EXPECT_EQ(0x87, pki({0, 4}).result);
}

// Mutated packs: no crash; a status other than 0 journals nothing.
TEST_F(Pki, MutatedPacks) {
    ASSERT_EQ(6, pki({0, 3}).result);
    Bytes good = pack("--types 0x0018,0x0100 --key-length 60");
    // A fixed seed repeats the same mutations, so a round that fails can be reproduced by its
    // number.
    std::mt19937 gen(5);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(6, pki({0, 3}).result);
        Bytes m = good;
        for (int k = 0; k < 3; ++k) m[gen() % m.size()] = static_cast<uint8_t>(gen());
        std::string before = journalText();
        // At least 137 bytes go first, so what precedes the records arrives whole, and since gen()
        // % n stays below n, at least one byte is left for the second chunk.
        size_t first = 137 + gen() % (m.size() - 137);
        std::vector<int> st = send(m, {first, m.size() - first});
        if (!(st[0] == 11 && st[1] == 0)) {
            EXPECT_EQ(before, journalText()) << i;
        }
    }
}

}  // namespace
