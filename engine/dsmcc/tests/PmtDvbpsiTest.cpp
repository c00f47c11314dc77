// The stream_identifier and data_component records of real PMTs against libdvbpsi's PMT and 0x52
// decoders, and the real Brazilian carousel PID's fragments through the section decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_52.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/pmt.h>
}

#include "dsmcc/DSMCCDescriptors.h"
#include "dsmcc/DSMCCSection.h"
#include "os/OSDriver.h"
#include "si/PsiSi.h"
#include "tsgen/dsmcc.h"

using tsgen::Bytes;

namespace {

// A file that cannot be opened gives an empty result rather than an error, so the tests check for
// the file first.
Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// "pid:tag" per elementary stream with a stream_identifier descriptor.
typedef std::map<uint16_t, int> Tags;

// A section that does not decode gives an empty map. If a PID has several 0x52 descriptors the
// last one wins, and OnPmt does the same, so such a stream does not make the two maps differ.
Tags Ours(const Bytes& s)
{
    Tags t;
    PmtSection* p = DecodePmtSection(s.data(), (uint32_t)s.size());
    if (p == nullptr) return t;
    for (PmtStream* e = p->first_stream; e != nullptr; e = e->next) {
        for (DescriptorHead* d = e->first_descriptor; d != nullptr; d = d->next) {
            // The cast holds only for tag 0x52, so the tag is tested first.
            if (d->descriptor_tag == 0x52) t[e->elementary_PID] = reinterpret_cast<StreamIdentifierDescriptor*>(d)->component_tag;
        }
    }
    ClearPmtSection(p);
    return t;
}

void NoMessages(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}

// libdvbpsi calls this once a PMT is complete, and data is the map that Theirs passed in. The
// callback owns the PMT and has to delete it; the decoded descriptors belong to it and go with it.
void OnPmt(void* data, dvbpsi_pmt_t* p)
{
    Tags* t = static_cast<Tags*>(data);
    for (dvbpsi_pmt_es_t* e = p->p_first_es; e != nullptr; e = e->p_next) {
        for (dvbpsi_descriptor_t* d = e->p_first_descriptor; d != nullptr; d = d->p_next) {
            if (d->i_tag != 0x52) continue;
            dvbpsi_stream_identifier_dr_t* dr = dvbpsi_DecodeStreamIdentifierDr(d);
            if (dr != nullptr) (*t)[e->i_pid] = dr->i_component_tag;
        }
    }
    dvbpsi_pmt_delete(p);
}

Tags Theirs(const Bytes& s)
{
    Tags t;
    dvbpsi_t* h = dvbpsi_new(NoMessages, DVBPSI_MSG_NONE);
    // Bytes 3 and 4 of the section are its programme number. The decoder drops PMTs of other
    // programmes, so the number is read from the section itself.
    dvbpsi_pmt_attach(h, (uint16_t)(s[3] << 8 | s[4]), OnPmt, &t);
    tsgen::Packetiser p;
    // The PID is free to choose, because dvbpsi_packet_push leaves PID filtering to its caller.
    p.section(0x1FC8, s);
    Bytes ts = p.take();
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) dvbpsi_packet_push(h, ts.data() + at);
    // The decoder has to be detached before the handle is deleted. The callback runs inside the
    // pushes above, so the map is already filled here.
    dvbpsi_pmt_detach(h);
    dvbpsi_delete(h);
    return t;
}

class PmtDvbpsiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set up before each test, since the tests call the decoders directly and not through
        // EngineFixture.
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        DSMCC_InstallPmtDescriptors();
    }
};

TEST_F(PmtDvbpsiTest, RealPmtsAgreeWithLibdvbpsi)
{
    const std::string root = TANSY_SHARED_TESTDATA;
    const std::vector<std::string> files = {root + "/ts/brazil-isdbtb-204/test-171.11.ts", root + "/ait/test-018.ts"};
    for (const std::string& f : files) {
        if (access(f.c_str(), F_OK) != 0) GTEST_SKIP() << "shared test data not present";
    }
    // Counts the comparisons, so that a run in which no PMT was found cannot pass.
    size_t compared = 0;
    bool sawCarousel = false, sawAitStream = false;
    for (const std::string& f : files) {
        Bytes ts = ReadFile(f);
        std::vector<Bytes> pats = tsgen::dsmcc::liftSections(ts, 0);
        ASSERT_FALSE(pats.empty()) << f;
        // Starts after the 8-byte header; at + 8 leaves room for one 4-byte entry and the CRC
        // behind it.
        for (size_t at = 8; at + 8 <= pats[0].size(); at += 4) {
            uint16_t program = (uint16_t)(pats[0][at] << 8 | pats[0][at + 1]);
            uint16_t pmtPid = (uint16_t)((pats[0][at + 2] & 0x1F) << 8 | pats[0][at + 3]);
            if (program == 0) continue;
            for (const Bytes& s : tsgen::dsmcc::liftSections(ts, pmtPid)) {
                // A PMT PID may carry other tables too; 0x02 is the PMT's table id.
                if (s[0] != 0x02) continue;
                Tags ours = Ours(s), theirs = Theirs(s);
                EXPECT_EQ(ours, theirs) << f << " PMT PID " << pmtPid;
                ++compared;
                // count comes first because ours[0x384] would insert a missing PID with tag 0.
                sawCarousel |= ours.count(0x384) != 0 && ours[0x384] == 0x40;
                sawAitStream |= ours.count(0x1E9E) != 0;
            }
        }
    }
    EXPECT_GT(compared, 2u);
    EXPECT_TRUE(sawCarousel) << "the capture's carousel on 0x384 with component tag 0x40";
    EXPECT_TRUE(sawAitStream);
}

// The capture holds only tens of milliseconds: its carousel PID carries fragments, which must
// decode to nothing without reading past them.
TEST_F(PmtDvbpsiTest, CaptureCarouselFragmentsYieldNothing)
{
    const std::string f = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/test-171.11.ts";
    if (access(f.c_str(), F_OK) != 0) GTEST_SKIP() << "shared test data not present";
    auto* m = static_cast<QZDSMCCManager*>(calloc(1, sizeof(QZDSMCCManager)));
    m->DSMCCPid = 0x384;
    // calloc leaves the keys at 0, so each slot is given 0xFFFFFFFF before the decoder sees the
    // manager.
    for (auto& e : m->ddmBuffering) e.key = 0xFFFFFFFF;
    size_t delivered = 0;
    for (const Bytes& s : tsgen::dsmcc::liftSections(ReadFile(f), 0x384)) {
        // Anything shorter than an 8-byte header and a CRC is passed over; this also keeps the
        // size less 4 in the next line from wrapping below zero.
        if (s.size() < 12) continue;
        DSMCCSection* d = DecodeDSMCCSection(s.data(), (uint32_t)s.size() - 4, m, 0x384, 1, 1, 1);
        // Only table 0x3C with a decoded message counts as delivered, but every section returned
        // is cleared, counted or not.
        if (d != nullptr && d->table_id == 0x3C && d->message != nullptr) ++delivered;
        if (d != nullptr) ClearDSMCCSection(d);
    }
    EXPECT_EQ(delivered, 0u);
    // Has to run before free, as the buffering state lives in the manager.
    DSMCC_ResetDdmBuffering(m, 0, 1);
    free(m);
}

}  // namespace

namespace {

// The same packets as 204-byte (with the ISDB-T trailer) and as 188-byte packets lift to the same
// sections.
TEST(LiftSections, PacketSizesAgree)
{
    const std::string dir = std::string(TANSY_SHARED_TESTDATA) + "/ts/brazil-isdbtb-204/";
    if (access((dir + "test-171.11.ts").c_str(), F_OK) != 0) GTEST_SKIP() << "shared test data not present";
    Bytes a = ReadFile(dir + "test-171.11.ts");
    ASSERT_EQ(a.size() % 204, 0u);
    Bytes b;
    // Copies the first 188 bytes of each packet and leaves out the 16 behind them, so both streams
    // carry the same packets.
    for (size_t at = 0; at < a.size(); at += 204) b.insert(b.end(), a.begin() + at, a.begin() + at + 188);
    size_t total = 0;
    for (uint16_t pid : {0x0000, 0x0010, 0x0012, 0x0384, 0x1FC8}) {
        std::vector<Bytes> x = tsgen::dsmcc::liftSections(a, pid), y = tsgen::dsmcc::liftSections(b, pid);
        EXPECT_EQ(x, y) << pid;
        for (const Bytes& s : x) {
            // The top bit of byte 1 marks a section that ends in a CRC. Run over the whole
            // section, that CRC included, the sum is 0; a section cut short would not give 0.
            if (s[1] & 0x80) { EXPECT_EQ(tsgen::crc32(s.data(), s.size()), 0u) << "whole sections only"; }
        }
        total += x.size();
    }
    // Two empty lists are equal as well, so the comparison means something only if sections were
    // found.
    EXPECT_GT(total, 2u);
}

}  // namespace
