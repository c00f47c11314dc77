// Datablock validation in process on responses that rukd-signer signs with OpenSSL, the device
// behind the simulated security driver and a device root of files.
#include <gtest/gtest.h>

#include <cutils/properties.h>
#include <devio/devio.h>
#include <log/log_capture.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tc_cmd.h"
#include "provisioning/dbval.h"
#include "provisioning/dbval_pal.h"
#include "provisioning/dbval_test_hook.h"
#include "provisioning/rng_test_hook.h"
#include "rukd_sims.h"
#include "sec_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One directory serves the whole suite, so files written by one test are still there for the next
// unless it removes them.
std::string gRoot;
// The time moves only when a test changes it, which makes the request age exact.
u64 gNow = 1000;
u64 testClock() { return gNow; }

std::string hex(const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const Bytes& b) { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size())); }

// Plays both ends of the exchange: request() asks the code under test for a request, sign() has
// the signer program answer it, and store() hands the answer back. The fuse state and UID come
// from a simulated driver, and device paths are redirected below gRoot.
class Dbval : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This has to be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/rukd-dbval-XXXXXX";
        gRoot = mkdtemp(tmpl);
        devio_set_root(gRoot.c_str());
        setenv("TANSY_PROPERTY_FILE", (gRoot + "/properties").c_str(), 1);
        setenv("ANDROID_SOCKET_DIR", (gRoot + "/dev/socket").c_str(), 1);
        unsetenv("TANSY_LOG_LEVEL");
        android::log_reload_settings();
        ASSERT_EQ(0, system(("mkdir -p " + gRoot + "/data/local/diza " + gRoot + "/etc/halvane/rukd " + gRoot +
                             "/dev/block/platform/msm_sdcc.1/by-name")
                                .c_str()));
    }
    static void TearDownTestSuite() {
        devio_set_root(nullptr);
        if (system(("rm -rf '" + gRoot + "'").c_str()) != 0) {
        }
    }
    void SetUp() override {
        sec = std::make_shared<rukdsim::SecSim>();
        sec->setUid(rukdsim::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
        engineering(true);
        devio::registerDevice("/dev/sec", sec);
        gNow = 1000;
        dbval_set_clock(testClock);
    }
    // Clock and entropy hooks are global, so they are reset here; otherwise the fixed entropy of
    // one test would reach the next.
    void TearDown() override {
        dbval_set_clock(nullptr);
        rng_set_entropy_source(nullptr);
        devio::unregisterDevice("/dev/sec");
    }
    // Swaps in a fresh driver, so the UID has to be set again. Bit 13 of word 4 is the engineering
    // fuse and bit 14 the production fuse that sec_get_security_state reads.
    void engineering(bool on) {
        sec = std::make_shared<rukdsim::SecSim>();
        sec->setUid(rukdsim::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
        sec->setWord(4, on ? 1u << 13 : 1u << 14);
        devio::registerDevice("/dev/sec", sec);
    }
    // A request of the type: the stage byte and the DBVAL_SIGREQ_T, as the station receives it.
    Bytes request(u16 type) {
        // The first call, without a buffer, only learns the length; the second fills the buffer.
        u32 n = 0;
        EXPECT_EQ(DBVAL_ERR_NONE, dbval_provision_req(type, nullptr, &n));
        Bytes b(n);
        EXPECT_EQ(DBVAL_ERR_NONE, dbval_provision_req(type, b.data(), &n));
        return b;
    }
    Bytes sign(const std::string& mode, const Bytes& req, const std::string& args = "") {
        std::string out = gRoot + "/rsp.bin";
        // Without this, a signer run that fails would leave the previous response to be read as
        // the new one.
        unlink(out.c_str());
        std::string cmd = std::string(RUKD_SIGNER_PATH) + " " + mode + " --request " + hex(req) + " " + args +
                          " --out " + out;
        EXPECT_EQ(0, system(cmd.c_str())) << cmd;
        return readAll(out);
    }
    // The store call works in place, so the response is taken by value and the caller keeps the
    // original for comparison. Afterwards the record is in the first *length bytes of stored; the
    // vector itself is not shortened.
    u8 store(Bytes rsp, u8* stage, u32* length = nullptr) {
        u32 n = static_cast<u32>(rsp.size());
        u8 r = dbval_provision_store(rsp.data(), &n, stage);
        if (length) *length = n;
        stored = rsp;
        return r;
    }
    std::string partition() const { return gRoot + "/dev/block/platform/msm_sdcc.1/by-name/cid"; }
    std::string localTemplate() const { return gRoot + "/data/local/diza/cid_template.dat"; }
    // The CID 01 02 03 04 at offset 40 is what the CID request test later finds in the request.
    static Bytes cidTemplate() {
        Bytes t(44, 0);
        t[1] = 0xF0;
        t[40] = 1, t[41] = 2, t[42] = 3, t[43] = 4;
        return t;
    }
    std::shared_ptr<rukdsim::SecSim> sec;
    Bytes stored;
};

TEST_F(Dbval, RequestLayout) {
    Bytes r = request(DBVAL_TYPE_IMEI);
    ASSERT_EQ(152u, r.size());
    EXPECT_EQ(0, r[0]);  // stage
    EXPECT_EQ(1, r[1]);  // version
    EXPECT_EQ(Bytes(64, 0), Bytes(r.begin() + 2, r.begin() + 66));
    EXPECT_EQ("0001", hex(Bytes(r.begin() + 82, r.begin() + 84)));
    // 0044 is 68, the number of bytes from offset 84 to the end at 152. The UID appears with its
    // last two bytes, ae and af, as zeros.
    EXPECT_EQ("000f00000000" "0044" "a0a1a2a3a4a5a6a7a8a9aaabacad0000" + std::string(32, '0') +
                  "0a00000011325406" "000000000000" "ffffffffffff" "ffffffff0000ffff",
              hex(Bytes(r.begin() + 84, r.end())));
    // Bytes 66 to 81 hold the nonce, which must differ between two requests.
    Bytes again = request(DBVAL_TYPE_IMEI);
    EXPECT_NE(Bytes(r.begin() + 66, r.begin() + 82), Bytes(again.begin() + 66, again.begin() + 82));

    u32 n = 0;
    // 85 and 51 are type codes here, not the results of the same value that other calls return.
    EXPECT_EQ(DBVAL_ERR_UNSUPPORTED, dbval_provision_req(85, nullptr, &n));
    EXPECT_EQ(DBVAL_ERR_FAIL, dbval_provision_req(51, nullptr, &n));
    EXPECT_EQ(DBVAL_ERR_BAD_ARG, dbval_provision_req(15, nullptr, nullptr));
    Bytes small(100);
    n = 100;
    EXPECT_EQ(DBVAL_ERR_LENGTH, dbval_provision_req(15, small.data(), &n));
    // No UID: stage 3.
    devio::unregisterDevice("/dev/sec");
    Bytes b(152);
    n = 152;
    EXPECT_EQ(DBVAL_ERR_FAIL, dbval_provision_req(15, b.data(), &n));
    // The first byte of the buffer carries the stage even when the request fails.
    EXPECT_EQ(3, b[0]);
    u8 types[6];
    n = sizeof types;
    EXPECT_EQ(DBVAL_ERR_NONE, dbval_query_supported_types(types, &n));
    // Three types as 16-bit big-endian codes: 2, 15 and 240.
    EXPECT_EQ("0002000f00f0", hex(Bytes(types, types + 6)));
}

// One corrupted field per row, each caught at its own stage; every earlier check passes.
TEST_F(Dbval, EachCheckAtItsStage) {
    // chain names the root the signer uses and engineering the fuse state. An intact response on
    // the test chain passes in the engineering state but stops at stage 11 in production.
    struct Row {
        const char* corrupt;
        const char* chain;
        bool engineering;
        u8 result, stage;
    } rows[] = {
        {"", "test", true, 15, 0},          {"", "production", false, 15, 0},   {"length", "test", true, 85, 3},
        {"version", "test", true, 85, 14},  {"msgid", "test", true, 85, 15},    {"status", "test", true, 85, 16},
        {"crc", "test", true, 85, 10},      {"serial", "test", true, 85, 6},    {"signature", "test", true, 85, 12},
        {"nonce", "test", true, 85, 7},     {"count", "test", true, 85, 9},     {"type", "test", true, 85, 8},
        {"uid", "test", true, 85, 17},      {"mac", "test", true, 85, 17},      {"ou", "test", true, 85, 11},
        {"", "test", false, 85, 11},        {"dbsig", "test", true, 85, 13},    {"dbsig", "production", false, 85, 13},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(std::string(r.corrupt) + " " + r.chain);
        engineering(r.engineering);
        // Every row needs its own request, because a store ends the current one whatever its
        // result.
        Bytes req = request(DBVAL_TYPE_IMEI);
        std::string args = std::string("--chain ") + r.chain + (*r.corrupt ? std::string(" --corrupt ") + r.corrupt : "");
        Bytes rsp = sign("imei", req, args);
        // The datablock ends at 350, the certificate area takes 2404 bytes and the CRC 4, which
        // leaves 128 bytes between datablock and certificates.
        ASSERT_EQ(2886u, rsp.size());
        u8 stage = 0xEE;
        u32 len = 0;
        EXPECT_EQ(r.result, store(rsp, &stage, &len));
        EXPECT_EQ(r.stage, stage);
        if (r.result == 15) {
            // 196 bytes of datablock and 2404 of certificate area make 2600.
            EXPECT_EQ(2600u, len);
            // The record: the datablock, then the certificate area.
            EXPECT_EQ(Bytes(rsp.begin() + 154, rsp.begin() + 350), Bytes(stored.begin(), stored.begin() + 196));
            EXPECT_EQ(Bytes(rsp.end() - 2408, rsp.end() - 4), Bytes(stored.begin() + 196, stored.begin() + 2600));
        }
        // Whatever the outcome, the request is over: the same response again is refused.
        EXPECT_EQ(85, store(rsp, &stage));
        EXPECT_EQ(3, stage);
    }
}

TEST_F(Dbval, RequestAgeOnTheMonotonicClock) {
    // The limit is inclusive: 120 passes and 121 stops at stage 2. The clock keeps adding up over
    // the rounds, but each request is stamped with the time at which it is made.
    for (u64 age : {120u, 121u, 5000u}) {
        Bytes rsp = sign("imei", request(DBVAL_TYPE_IMEI));
        gNow += age;
        u8 stage = 0;
        EXPECT_EQ(age <= 120 ? 15 : 85, store(rsp, &stage)) << age;
        EXPECT_EQ(age <= 120 ? 0 : 2, stage);
    }
    // A request the clock never stamped cannot pass.
    EXPECT_EQ(DBVAL_ERR_FAIL, dbval_check_timer());
}

TEST_F(Dbval, TwoImeiDatablocksShareOneChain) {
    Bytes rsp = sign("imei", request(DBVAL_TYPE_IMEI), "--count 2");
    // One more datablock of 196 bytes on top of 2886; the certificate area is not repeated.
    ASSERT_EQ(3082u, rsp.size());
    u8 stage = 0;
    u32 len = 0;
    EXPECT_EQ(15, store(rsp, &stage, &len));
    // Only the first datablock goes into the returned record, so the length is that of a single
    // one. The second has to be fetched by its own call.
    EXPECT_EQ(2600u, len);
    u8 second[196];
    EXPECT_EQ(15, dbval_copy_second_imei_db(second));
    EXPECT_EQ(Bytes(rsp.begin() + 350, rsp.begin() + 546), Bytes(second, second + 196));
    // The next IMEI store starts with an empty holding area.
    rsp = sign("imei", request(DBVAL_TYPE_IMEI));
    EXPECT_EQ(15, store(rsp, &stage));
    EXPECT_EQ(85, dbval_copy_second_imei_db(second));
}

TEST_F(Dbval, CidStoredInThePartitionAndReadBack) {
    // Reading the record back accepts the production chain only, so the main part of this test
    // runs in the production state.
    engineering(false);
    writeAll(localTemplate(), cidTemplate());
    writeAll(partition(), Bytes(4096, 0));
    property_set("ro.product.model", "Model-X12345");
    Bytes req = request(DBVAL_TYPE_CID);
    // 30 bytes more than an IMEI request, as the CID datablock has 226 bytes where the IMEI one
    // has 196.
    ASSERT_EQ(182u, req.size());
    // CID fields: the template's CID, the serials and the constants.
    Bytes f(req.begin() + 124, req.end());
    EXPECT_EQ("01020304" "0000" "0000000000000000" "0006", hex(Bytes(f.begin(), f.begin() + 16)));
    // The model name is cut to seven characters and a terminating zero, so "Model-X12345" arrives
    // as "Model-X".
    EXPECT_EQ(std::string(22, '0') + hex(Bytes{'M', 'o', 'd', 'e', 'l', '-', 'X', 0}) + "00",
              hex(Bytes(f.begin() + 16, f.begin() + 36)));
    EXPECT_EQ("0001" + std::string(40, 'f'), hex(Bytes(f.begin() + 36, f.end())));

    Bytes rsp = sign("cid", req, "--chain production");
    ASSERT_EQ(2916u, rsp.size());
    u8 stage = 0;
    EXPECT_EQ(15, store(rsp, &stage));
    Bytes part = readAll(partition());
    // The partition keeps its size: the 2630-byte record is written over its start and the rest is
    // not cut off.
    ASSERT_EQ(4096u, part.size());
    EXPECT_EQ(Bytes(rsp.begin() + 154, rsp.begin() + 380), Bytes(part.begin(), part.begin() + 226));
    EXPECT_EQ(Bytes(rsp.end() - 2408, rsp.end() - 4), Bytes(part.begin() + 226, part.begin() + 2630));
    struct stat st;
    // A successful store removes the local template.
    EXPECT_NE(0, stat(localTemplate().c_str(), &st));
    u8 cid[4] = {0};
    EXPECT_EQ(15, dbval_pal_validate_and_retrieve_cid_data(cid));
    EXPECT_EQ("01020304", hex(Bytes(cid, cid + 4)));

    // A test-chained record stored in the engineering state does not read back as valid.
    engineering(true);
    // The store above deleted the template, and a CID request cannot be built without one.
    writeAll(localTemplate(), cidTemplate());
    EXPECT_EQ(15, store(sign("cid", request(DBVAL_TYPE_CID)), &stage));
    EXPECT_EQ(85, dbval_pal_validate_and_retrieve_cid_data(cid));
}

TEST_F(Dbval, FailedPartitionWriteKeepsTheTemplate) {
    writeAll(localTemplate(), cidTemplate());
    // The file has to go first, since mkdir fails on a name that exists.
    unlink(partition().c_str());
    ASSERT_EQ(0, mkdir(partition().c_str(), 0755));  // opening it for writing fails
    u8 stage = 0;
    EXPECT_EQ(85, store(sign("cid", request(DBVAL_TYPE_CID)), &stage));
    // The template must outlive a failed store, or the CID could not be requested again.
    EXPECT_EQ(cidTemplate(), readAll(localTemplate()));
    rmdir(partition().c_str());
    // A partition shorter than a record cannot be read back.
    writeAll(partition(), Bytes(100, 0));
    u8 cid[4];
    // 105 reports that the read itself fell short, unlike the 85 for a record that was read but
    // did not validate.
    EXPECT_EQ(105, dbval_pal_validate_and_retrieve_cid_data(cid));
}

TEST_F(Dbval, TemplateFiles) {
    // Earlier tests may have left either file behind, and the first check needs both to be absent.
    unlink(localTemplate().c_str());
    std::string ro = gRoot + "/etc/halvane/rukd/cid_template.dat";
    unlink(ro.c_str());
    u8 stage = 0;
    EXPECT_EQ(85, dbval_copy_cid_datablock_template_from_ro_flex(&stage));
    EXPECT_EQ(8, stage);
    writeAll(ro, cidTemplate());
    EXPECT_EQ(15, dbval_copy_cid_datablock_template_from_ro_flex(&stage));
    EXPECT_EQ(cidTemplate(), readAll(localTemplate()));

    // A 98-byte template can be read when the buffer holds it, but the CID request below still
    // refuses it at stage 8.
    Bytes t(98, 0);
    t[1] = 0xF0;
    writeAll(localTemplate(), t);
    u8 buf[98];
    u32 n = 98;
    EXPECT_EQ(15, dbval_read_cid_datablock_template(buf, &n));
    EXPECT_EQ(98u, n);
    n = 44;
    EXPECT_EQ(51, dbval_read_cid_datablock_template(buf, &n));  // does not fit
    Bytes reqBuf(182);
    n = 182;
    EXPECT_EQ(85, dbval_provision_req(DBVAL_TYPE_CID, reqBuf.data(), &n));
    EXPECT_EQ(8, reqBuf[0]);

    // The rows run in order on one file: the first creates it, 44 bytes of 0xFF delete it, and the
    // same again finds nothing. The last two are refused, one for its length and one for its
    // content, and must not create a file.
    struct {
        Bytes data;
        u8 result;
        bool exists;
    } writes[] = {
        {cidTemplate(), 15, true},
        {Bytes(44, 0xFF), 15, false},
        {Bytes(44, 0xFF), 85, false},  // nothing left to delete
        {Bytes(45, 0), 51, false},
        {[] { Bytes b(44, 0); b[3] = 1; return b; }(), 51, false},
    };
    for (auto& w : writes) {
        u32 len = static_cast<u32>(w.data.size());
        EXPECT_EQ(w.result, dbval_write_cid_datablock_template(w.data.data(), &len));
        struct stat st;
        EXPECT_EQ(w.exists, stat(localTemplate().c_str(), &st) == 0);
    }
    // 8 is less than the 16 bytes of a UID.
    u32 len = 8;
    EXPECT_EQ(51, dbval_read_processor_uid(buf, &len));
}

TEST_F(Dbval, CrcBesideZlib) {
    std::mt19937 gen(7);
    for (size_t n : {0u, 1u, 3u, 64u, 1000u, 4099u}) {
        Bytes b(n);
        for (auto& c : b) c = static_cast<uint8_t>(gen());
        // The caller supplies the all-ones start here, while zlib takes 0 and inverts it inside.
        // Lengths such as 3 and 4099 leave bytes over after whole 32-bit words.
        uint32_t ctx = 0xFFFFFFFFu;
        EXPECT_EQ(crc32(0L, b.data(), static_cast<uInt>(n)), TC_UTIL_CRC32_update(b.data(), static_cast<uint32_t>(n), &ctx));
    }
}

// Fills the buffer with 1, 8, 15 and so on, the same at each call; 0 reports success.
int fixedEntropy(u8* out, u32 n) {
    for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(i * 7 + 1);
    return 0;
}

// Mutations of a valid response (with and without a mended CRC): never a crash, never stored.
TEST_F(Dbval, MutatedResponsesAreRefused) {
    rng_set_entropy_source(fixedEntropy);  // every request gets the same nonce
    // One signed response serves all rounds. With changing nonces every mutation would be refused
    // for its nonce alone, and the other checks would go untested.
    Bytes good = sign("imei", request(DBVAL_TYPE_IMEI));
    u8 stage = 0;
    ASSERT_EQ(15, store(good, &stage));
    std::mt19937 gen(11);
    for (int i = 0; i < 300; ++i) {
        Bytes m = good;
        int flips = 1 + static_cast<int>(gen() % 4);
        // The XOR value is 1 to 255, so a flip always changes its byte. The last four bytes are
        // left out because they hold the CRC.
        for (int k = 0; k < flips; ++k) m[gen() % (m.size() - 4)] ^= static_cast<uint8_t>(1 + gen() % 255);
        // Odd rounds recompute the CRC, most significant byte first, so that the change gets past
        // the CRC check and meets the later ones.
        if (i % 2) {
            uLong crc = crc32(0L, m.data(), static_cast<uInt>(m.size() - 4));
            for (int k = 0; k < 4; ++k) m[m.size() - 4 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
        }
        // Two flips on the same byte can cancel out, which would leave a valid response.
        if (m == good) continue;
        // The previous store ended its request; without a new one the response would be refused at
        // stage 3 before its content mattered.
        request(DBVAL_TYPE_IMEI);
        EXPECT_EQ(85, store(m, &stage)) << i;
    }
}

}  // namespace
