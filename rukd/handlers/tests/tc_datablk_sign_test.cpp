// DATABLK_SIGN (0x0c31) end to end in process: requests answered by rukd-signer (OpenSSL), the
// modem simulator assembling IMEI records, the security device and the cid partition simulated.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "handler_test_util.h"
#include "drivers/tc_rd_id_drv.h"
#include "partition_sim.h"
#include "provisioning/sec_fuse.h"
#include "sec_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the simulated security device, cid partition and modem alive for one test. The usual path
// is signedResponse(), which makes a request and has it signed, then storeChunks(), which feeds
// the result back in pieces, then a look at what the simulators received.
class DatablkSign : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        mkdirs("/data/local/diza");
        mkdirs("/etc/halvane/rukd");
        // Both template files are removed because the cid tests depend on where a template comes
        // from: the local copy must be absent until a request creates it from the seed.
        unlink((root + "/etc/halvane/rukd/cid_template.dat").c_str());
        unlink((root + "/data/local/diza/cid_template.dat").c_str());
        fuses(false);
        part = std::make_shared<rukdsim::PartitionSim>(4096);
        devio::registerDevice("/dev/block/platform/msm_sdcc.1/by-name/cid", part);
        ASSERT_EQ(0, modem.start(root + "/dev/ttydiag1"));
    }
    void TearDown() override {
        modem.stop();
        // Devices are registered by path outside this fixture, so they are taken out here to keep
        // the next test from reaching them.
        devio::unregisterDevice("/dev/sec");
        devio::unregisterDevice("/dev/block/platform/msm_sdcc.1/by-name/cid");
        HandlerTest::TearDown();
    }
    // Puts a new simulator behind /dev/sec, so fuses blown or words set earlier are gone. Word 4
    // gets bit 13 for engineering and bit 14 otherwise.
    void fuses(bool engineering) {
        sec = std::make_shared<rukdsim::SecSim>();
        sec->setUid(rukdsim::fromHex("00112233445566778899aabbccddeeff"));
        sec->setWord(4, engineering ? 1u << 13 : 1u << 14);
        devio::registerDevice("/dev/sec", sec);
    }
    rukdstation::Frame cmd(const Bytes& payload) { return run(TC_DATABLK_SIGN_handler_main, 0x0c31, payload); }
    rukdstation::Frame cmdHex(const std::string& hex) { return cmd(rukdsim::fromHex(hex)); }
    // A Request, signed by rukd-signer.
    Bytes signedResponse(const std::string& mode, uint16_t type, const std::string& args) {
        rukdstation::Frame f = cmd({0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)});
        EXPECT_EQ(6, f.result) << rukdstation::describe(f);
        std::string out = root + "/rsp.bin";
        // Removes the response of an earlier call; if the signer failed, the old file would
        // otherwise be taken for the new one.
        unlink(out.c_str());
        std::string c = std::string(RUKD_SIGNER_PATH) + " " + mode + " --request " +
                        rukdsim::toHex(f.data.data(), f.data.size()) + " " + args + " --out " + out;
        EXPECT_EQ(0, system(c.c_str())) << c;
        std::string s = readFile("/rsp.bin");
        return Bytes(s.begin(), s.end());
    }
    // Store chunks; the answer byte of each, or -1 for a 0x87 answer.
    std::vector<int> storeChunks(uint16_t type, const Bytes& rsp, const std::vector<size_t>& sizes,
                                 std::vector<rukdstation::Frame>* frames = nullptr) {
        std::vector<int> out;
        size_t pos = 0;
        // The sizes must not add up to more than the response, since the slices are not checked
        // against its end. The position moves on even after a refused chunk, so nothing is sent
        // twice.
        for (size_t n : sizes) {
            Bytes p = {1, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
            p.insert(p.end(), rsp.begin() + static_cast<long>(pos), rsp.begin() + static_cast<long>(pos + n));
            pos += n;
            rukdstation::Frame f = cmd(p);
            if (frames) frames->push_back(f);
            out.push_back(f.result == 6 ? f.data.at(0) : -1);
        }
        return out;
    }
    void seedTemplate() {
        // Bytes 0 and 1 hold the type, 0x00F0 = 240, high byte first. The last four, CA FE 01 02,
        // are a marker that the provision status must later give back.
        Bytes t(44, 0);
        t[1] = 0xF0;
        t[40] = 0xCA, t[41] = 0xFE, t[42] = 0x01, t[43] = 0x02;
        writeFile("/etc/halvane/rukd/cid_template.dat", std::string(t.begin(), t.end()));
    }
    bool localTemplateExists() {
        struct stat st;
        return stat((root + "/data/local/diza/cid_template.dat").c_str(), &st) == 0;
    }
    std::shared_ptr<rukdsim::SecSim> sec;
    std::shared_ptr<rukdsim::PartitionSim> part;
    rukdsim::ModemSim modem;
};

TEST_F(DatablkSign, AnswersAndTheFailureRule) {
    // Expected data with embedded zeros needs an explicit length, as in the first row: its 7 bytes
    // end in 00 0F and 00 F0, the types 15 and 240 used in this file.
    struct {
        std::string payload;
        uint8_t result, flags;
        std::string data;  // bytes for 6, the text otherwise
    } rows[] = {
        {"02", 6, 0x82, std::string("\x00\x00\x02\x00\x0f\x00\xf0", 7)},
        {"0100f0aa", 0x87, 0x86, "Store driver error 0, status = 128"},
        {"040033", 6, 0x86, "\x02"},           // Provision Status of a type not handled
        {"000033", 6, 0x86, "\x01"},           // Request of another type
        {"03000f000100020000", 0x87, 0x86, "Configure driver error 0, status = 130"},
        {"0300f0000200020000", 0x87, 0x86, "Configure driver error 0, status = 129"},
        {"0300f000010002aabb", 6, 0x86, "\x01"},  // a 2-byte template is refused
        {"0300f000010003", 0x80, 0x86, ""},
        {"05", 0x85, 0x86, "Action 0x05 is invalid"},
        {"01", 0x80, 0x86, ""},
        {"", 0x80, 0x86, ""},
    };
    // Configure payloads read as action 03, a 16-bit type, a 16-bit selector, a 16-bit length and
    // the data. Thus 0300f000010003 announces 3 bytes and brings none, which is a length error,
    // 0x80.
    for (auto& r : rows) {
        rukdstation::Frame f = cmdHex(r.payload);
        SCOPED_TRACE(r.payload + ": " + rukdstation::describe(f));
        EXPECT_EQ(r.result, f.result);
        // The flags are 0x86 for failures, including those where the result is 6 and only the data
        // byte reports the refusal. A plain success has 0x82.
        EXPECT_EQ(r.flags, f.flags);
        if (r.result == 6) {
            EXPECT_EQ(r.data, text(f.data));
        } else if (!r.data.empty()) {
            // Error texts arrive with their terminating NUL, so it is added to the expected
            // string. Rows with an empty text leave the answer's data unchecked.
            EXPECT_EQ(r.data + std::string(1, '\0'), text(f.data));
        }
    }
}

TEST_F(DatablkSign, ImeiStoredInTheModem) {
    // An IMEI read before the store is cached; the store drops the cache.
    modem.setNv(TC_RD_ID_NV_IMEI, rukdsim::NvItem{rukdsim::fromHex("080a00000011325446"), 0});
    // The cache lives in the process and may hold a value from an earlier test, which would spoil
    // the count of modem reads below.
    TC_CMN_DRV_RD_ID_forget_imei();
    EXPECT_EQ(6, run(TC_RD_ID_handler_main, 0x0025, {0, 0}).result);
    EXPECT_EQ(6, run(TC_RD_ID_handler_main, 0x0025, {0, 0}).result);
    EXPECT_EQ(1, modem.nvReads(TC_RD_ID_NV_IMEI));
    Bytes rsp = signedResponse("imei", 15, "--chain production");
    ASSERT_EQ(2886u, rsp.size());
    // An answer of 1 asks for more and 0 ends the store: 1000 + 1000 + 886 reaches the full 2886
    // bytes.
    EXPECT_EQ((std::vector<int>{1, 1, 0}), storeChunks(15, rsp, {1000, 1000, 886}));
    auto records = modem.datablockRecords();
    ASSERT_EQ(1u, records.size());
    // The record is the 196-byte datablock at offset 154 plus 2404 bytes of certificate area, 2600
    // in all. The 128 bytes between the two and the last 4 bytes of the response are not passed to
    // the modem.
    Bytes want(rsp.begin() + 154, rsp.begin() + 350);
    want.insert(want.end(), rsp.end() - 2408, rsp.end() - 4);
    EXPECT_EQ(want, records[0]);
    size_t chunks = 0;
    for (auto& c : modem.commands())
        if (c.size() >= 7 && c[0] == 0x4B && c[2] == 0x15) ++chunks;
    // The 2600-byte record is too long for one command and goes out in seven.
    EXPECT_EQ(7u, chunks);
    EXPECT_EQ(6, run(TC_RD_ID_handler_main, 0x0025, {0, 0}).result);
    // The second modem read shows that the successful store dropped the cached IMEI; a stale cache
    // would leave the count at 1.
    EXPECT_EQ(2, modem.nvReads(TC_RD_ID_NV_IMEI));
    rukdstation::Frame st = cmdHex("04000f");
    EXPECT_EQ("00ffffffffff", rukdsim::toHex(st.data.data(), st.data.size()));

    // Two datablocks: two records with the same certificate area. Chunks that reach the length
    // of one datablock run the store step there, which fails.
    rsp = signedResponse("imei", 15, "--chain production --count 2");
    // A second datablock adds its own 196 bytes and nothing else: 2886 + 196 = 3082.
    ASSERT_EQ(3082u, rsp.size());
    // The third chunk brings the total to exactly 2886, so the store runs without the second
    // datablock and fails, and the last 196 bytes fail on their own. The retry below goes from
    // 2000 straight to 3082 and so never stops at that length.
    EXPECT_EQ((std::vector<int>{1, 1, -1, -1}), storeChunks(15, rsp, {1000, 1000, 886, 196}));
    rsp = signedResponse("imei", 15, "--chain production --count 2");
    EXPECT_EQ((std::vector<int>{1, 1, 0}), storeChunks(15, rsp, {1000, 1000, 1082}));
    records = modem.datablockRecords();
    // One record from the first store and two from this one; the failed attempt must have added
    // none.
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(Bytes(rsp.begin() + 350, rsp.begin() + 546), Bytes(records[2].begin(), records[2].begin() + 196));
    EXPECT_EQ(Bytes(records[1].begin() + 196, records[1].end()), Bytes(records[2].begin() + 196, records[2].end()));

    // A chunk past the expected length plus room for a second datablock.
    rsp = signedResponse("imei", 15, "--chain production");
    std::vector<rukdstation::Frame> frames;
    Bytes padded = rsp;
    // 3083 is one byte more than the 3082 a response with two datablocks can have, the smallest
    // size that must be turned away.
    padded.resize(3083);
    EXPECT_EQ((std::vector<int>{1, 5}), storeChunks(15, padded, {2000, 1083}, &frames));
    EXPECT_EQ(0x86, frames[1].flags);
    // The collected bytes were kept: the rest completes the store.
    EXPECT_EQ((std::vector<int>{0}), storeChunks(15, Bytes(rsp.begin() + 2000, rsp.end()), {886}));

    // The modem refuses a chunk: status 19.
    modem.setDatablockError(3);
    rsp = signedResponse("imei", 15, "--chain production");
    // storeChunks() appends to the list, so old frames have to go before frames[0] can mean the
    // new answer.
    frames.clear();
    EXPECT_EQ((std::vector<int>{19}), storeChunks(15, rsp, {2886}, &frames));
    EXPECT_EQ(0x86, frames[0].flags);
}

TEST_F(DatablkSign, CidFromTheSeedCopy) {
    seedTemplate();
    // Making the request copies the seed template to /data/local/diza, which is why the local file
    // exists before anything is stored.
    Bytes rsp = signedResponse("cid", 240, "--chain production");
    EXPECT_TRUE(localTemplateExists());
    ASSERT_EQ(2916u, rsp.size());
    EXPECT_EQ((std::vector<int>{1, 0}), storeChunks(240, rsp, {1500, 1416}));
    Bytes stored = part->bytes();
    // Laid out like the IMEI record but with a 226-byte datablock: 226 + 2404 = 2630 bytes at the
    // start of the partition.
    Bytes want(rsp.begin() + 154, rsp.begin() + 380);
    want.insert(want.end(), rsp.end() - 2408, rsp.end() - 4);
    EXPECT_EQ(want, Bytes(stored.begin(), stored.begin() + 2630));
    // A completed store deletes the local copy; the seed remains and serves the next request.
    EXPECT_FALSE(localTemplateExists());
    rukdstation::Frame f = cmdHex("0400f0");
    EXPECT_EQ("0000cafe0102", rukdsim::toHex(f.data.data(), f.data.size()));
    // Blowing this field changes only the second byte of the status, from 00 to 01; the marker
    // from the template stays.
    ASSERT_EQ(1, sec_blow_fuse_field(110, 1));
    f = cmdHex("0400f0");
    EXPECT_EQ("0001cafe0102", rukdsim::toHex(f.data.data(), f.data.size()));

    // Test-chained in the engineering state: stored, but not valid for the provision status.
    fuses(true);
    // Replaces the word that fuses(true) has just set, so this call has to come after it.
    sec->setWord(4, 2);
    rsp = signedResponse("cid", 240, "");
    EXPECT_EQ((std::vector<int>{0}), storeChunks(240, rsp, {2916}));
    f = cmdHex("0400f0");
    // The first byte turns to 01 and the marker CA FE 01 02 is no longer reported, although the
    // store itself was answered with 0.
    EXPECT_EQ("01010000dead", rukdsim::toHex(f.data.data(), f.data.size()));
}

TEST_F(DatablkSign, FailedPartitionWriteKeepsTheTemplate) {
    seedTemplate();
    Bytes rsp = signedResponse("cid", 240, "--chain production");
    // Covers a write that returns an error and one that writes too little; a short write must
    // count as a failure as well.
    for (auto fault : {rukdsim::PartitionSim::EIO_FAULT, rukdsim::PartitionSim::SHORT}) {
        part->setFault(true, fault);
        EXPECT_EQ((std::vector<int>{-1}), storeChunks(240, rsp, {2916}));
        EXPECT_TRUE(localTemplateExists());
        Bytes now = part->bytes();
        // These 200 bytes lie inside the 2630-byte record and are still zero, so no complete
        // record reached the partition.
        EXPECT_EQ(Bytes(200, 0), Bytes(now.begin() + 1400, now.begin() + 1600));
        // A new request is possible because the template was kept. The response made in the last
        // round is the one stored after the loop.
        rsp = signedResponse("cid", 240, "--chain production");
    }
    part->setFault(true, rukdsim::PartitionSim::NONE);
    // With the fault gone the same steps succeed, and only now may the local template disappear.
    EXPECT_EQ((std::vector<int>{0}), storeChunks(240, rsp, {2916}));
    EXPECT_FALSE(localTemplateExists());
}

}  // namespace
