// The management files a recording leaves on the card, against images built here from the
// field tables with a writer of our own, and the numbering, erase and listing rules.
#include <gtest/gtest.h>

#include <string>

#include "CardFixture.h"
#include "sdvideo/SdRecorder.h"

using namespace sdcard;

namespace {

// Bit-at-a-time big-endian writer, independent of the module's cursor.
struct Image {
    // The buffer starts as zeros and whole files are compared with it, so each field a test does
    // not set is also expected to be zero on the card.
    Bytes b;
    explicit Image(size_t size) : b(size, 0) {}
    // Clears bits as well as setting them, so a field can be written again over an older value.
    // Position 12 is byte 1, mask 0x08.
    void bits(size_t pos, int n, uint64_t v) {
        for (int i = 0; i < n; ++i) {
            size_t bit = pos + static_cast<size_t>(i);
            uint8_t m = static_cast<uint8_t>(0x80u >> (bit % 8));
            if ((v >> (n - 1 - i)) & 1) b.at(bit / 8) |= m;
            else b.at(bit / 8) &= static_cast<uint8_t>(~m);
        }
    }
    void u(size_t byte, int bytes, uint64_t v) { bits(byte * 8, bytes * 8, v); }
    // Stores the size the image has at this moment. A test that resizes the image afterwards must
    // write bytes 2 to 5 again.
    void head(const char* sig) {
        b[0] = static_cast<uint8_t>(sig[0]);
        b[1] = static_cast<uint8_t>(sig[1]);
        u(2, 4, b.size());
    }
};

// Serves as both the input that named() gives each recording and the bytes expected back in the
// files and the listing.
const Bytes kCreation = {0x07, 0xEA, 12, 26, 21, 30, 0x00, 0x2A};

// 40 bytes of header and 280 for each program. The entries stay zero until prgEntry fills them,
// and with no programs the header is the whole file.
Image prgMgrHeader(uint32_t programs, uint32_t total) {
    Image m(40 + 280 * programs);
    m.head("V2");
    m.u(6, 1, 1);
    m.u(8, 4, total);
    m.u(38, 2, programs);
    return m;
}

void prgEntry(Image& m, uint32_t i, uint32_t number, uint32_t duration, uint32_t mos, const std::string& name) {
    // Entry offsets are in bits: entry 1 starts at (40 + 280) * 8 = 2560.
    size_t e = (40 + 280 * i) * 8;
    m.bits(e + 0, 8, 1);
    m.bits(e + 8, 8, 4);
    m.bits(e + 24, 12, number);
    m.bits(e + 48, 32, duration);
    m.bits(e + 96, 16, 3);
    m.bits(e + 112, 16, 0x0412);
    m.bits(e + 128, 16, 0x0101);
    // An unnamed program leaves the word at 224 zero too. The name area runs from bit 240 to the
    // MO count at 1840, which is exactly 200 bytes.
    if (!name.empty()) {
        m.bits(e + 224, 16, 1);
        for (size_t k = 0; k < name.size(); ++k) m.bits(e + 240 + 8 * k, 8, static_cast<uint8_t>(name[k]));
    }
    m.bits(e + 1840, 16, mos);
    m.bits(e + 1888, 16, 0x1000);
}

// MOs are laid out in the order given, so the caller's list also states the order expected on the
// card. The pair {1, 1234} becomes 00 00 40 01 00 00 04 D2: a 20-bit 4, the 12-bit number, then
// the duration.
Image pgiWith(const std::vector<std::pair<uint32_t, uint32_t>>& mos) {
    Image p(32 + 8 * mos.size());
    p.head("V3");
    p.u(6, 1, 1);
    p.u(7, 1, 4);
    p.u(10, 2, 3);
    p.u(12, 2, 0x0412);
    p.u(14, 2, 0x0101);
    p.u(27, 2, mos.size());
    for (size_t i = 0; i < mos.size(); ++i) {
        p.bits((32 + 8 * i) * 8, 20, 4);
        p.bits((32 + 8 * i) * 8 + 20, 12, mos[i].first);
        p.u(32 + 8 * i + 4, 4, mos[i].second);
    }
    return p;
}

// Program 0 asks for a new program, and another number adds an MO to that program. The fixed
// creation time keeps the expected images repeatable.
Recording named(const std::string& name, uint32_t duration, uint32_t program = 0) {
    Recording r;
    r.name = name;
    r.named = !name.empty();
    r.duration = duration;
    r.creation = kCreation;
    r.programNo = program;
    return r;
}

// record() returns one code for the start, one for each write and one for the stop, so 31 packets
// give three codes and 93 give five.
std::vector<int> allOk(size_t n) { return std::vector<int>(n, 0); }

// Makes one recording on an empty card and checks every management file it leaves in full, plus
// the size of the stream.
TEST(SdVideoFiles, NewCardImagesByteForByte) {
    Card card;
    Recording how = named("News", 1234);
    how.startPtm = 0x123456;
    how.endPtm = 0x654321;
    EXPECT_EQ(allOk(5), record(packets(93), how));

    Image mgr(256);
    mgr.head("V1");
    mgr.u(6, 1, 1);
    mgr.u(7, 1, 4);
    mgr.u(53, 1, 1);
    mgr.u(55, 1, 1);
    EXPECT_EQ(mgr.b, card.read("SD_VIDEO/MGR_INFO/MGR_DATA"));

    Image prg = prgMgrHeader(1, 1234);
    prgEntry(prg, 0, 1, 1234, 1, "News");
    EXPECT_EQ(prg.b, card.read("SD_VIDEO/MGR_INFO/PRG_MGR"));

    EXPECT_EQ(pgiWith({{1, 1234}}).b, card.read("SD_VIDEO/PRG001/PRG001.PGI"));

    // The section table part is a single 28-byte table without entries, because no slices were
    // fed.
    Image moi(192 + 28);
    moi.head("V6");
    for (size_t k = 0; k < 8; ++k) moi.u(6 + k, 1, kCreation[k]);
    moi.u(14, 4, 1234);
    moi.u(34, 2, 0x1000);
    moi.u(127, 1, 5);
    // 32 units to a sequence: 31 packets and the information unit.
    moi.u(128, 2, 32);
    moi.u(130, 2, 1);
    moi.u(147, 1, 0x40);
    moi.u(156, 3, 0x123456);
    moi.u(160, 3, 0x654321);
    moi.u(190, 2, 1);
    moi.u(192 + 8, 2, 0xFFFF);
    moi.u(192 + 10, 2, 0xFFFF);
    moi.u(192 + 14, 2, 0x001F);
    EXPECT_EQ(moi.b, card.read("SD_VIDEO/PRG001/MOV001.MOI"));

    // With no sections the MAI is just its 16-byte header.
    Image mai(16);
    mai.head("V8");
    EXPECT_EQ(mai.b, card.read("SD_VIDEO/PRG001/MOV001.MAI"));
    // 93 packets make three sequences of 32 * 192 = 6144 bytes.
    EXPECT_EQ(3u * 6144, card.read("SD_VIDEO/PRG001/MOV001.TOD").size());
}

// Erasing frees a number, and the next recording takes the lowest free one, for programs and for
// MOs alike.
TEST(SdVideoFiles, ProgramAndMoNumbering) {
    Card card;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(allOk(3), record(packets(31), named("p", 10)));
    EXPECT_EQ(0, erase(3, 1));  // the only MO: the program goes
    EXPECT_EQ(allOk(3), record(packets(31), named("again", 5)));
    EXPECT_EQ(3u, SdRecorder_GetProgramID()) << "{1, 2, 4} gives 3";
    EXPECT_EQ(allOk(3), record(packets(31), named("next", 5)));
    EXPECT_EQ(5u, SdRecorder_GetProgramID()) << "{1, 2, 3, 4} gives 5";

    // MOs of program 1: {1, 2, 3, 4} less 3, then a new MO takes 3.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(allOk(3), record(packets(31), named("", 7, 1)));
    EXPECT_EQ(0, erase(1, 3));
    // Twice the packets and another duration tell the new MO 3 from the erased one: appending to
    // the old stream would leave three sequences instead of two.
    Recording more = named("", 8, 1);
    EXPECT_EQ(allOk(4), record(packets(62), more));
    // The reused number goes back between 2 and 4, not to the end of the list.
    EXPECT_EQ(pgiWith({{1, 10}, {2, 7}, {3, 8}, {4, 7}}).b, card.read("SD_VIDEO/PRG001/PRG001.PGI"));
    EXPECT_EQ(2u * 6144, card.read("SD_VIDEO/PRG001/MOV003.TOD").size()) << "the reused number's stream is new";

    // The total must equal the sum of the entries below: 32 + 10 + 5 + 10 + 5 = 62.
    Image prg = prgMgrHeader(5, 10 + 10 + 10 + 5 + 5 + 7 * 3 - 7 + 8);
    prgEntry(prg, 0, 1, 10 + 7 + 8 + 7, 4, "p");
    prgEntry(prg, 1, 2, 10, 1, "p");
    prgEntry(prg, 2, 3, 5, 1, "again");
    prgEntry(prg, 3, 4, 10, 1, "p");
    prgEntry(prg, 4, 5, 5, 1, "next");
    EXPECT_EQ(prg.b, card.read("SD_VIDEO/MGR_INFO/PRG_MGR"));
}

// The limits are 99 programs and 99 MOs in a program. The files are written directly to the card,
// which saves making all those recordings.
TEST(SdVideoFiles, FullCardsRefuseNewNumbers) {
    Card card;
    Image prg = prgMgrHeader(99, 0);
    for (uint32_t i = 0; i < 99; ++i) prgEntry(prg, i, i + 1, 0, i == 0 ? 99 : 1, "");
    card.write("SD_VIDEO/MGR_INFO/PRG_MGR", prg.b);
    std::vector<std::pair<uint32_t, uint32_t>> mos;
    for (uint32_t i = 1; i <= 99; ++i) mos.push_back({i, 0});
    card.write("SD_VIDEO/PRG001/PRG001.PGI", pgiWith(mos).b);

    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    // Each refusal has its own code: 15 when no program number is free, 14 when the chosen program
    // has no MO number free, 16 for a program number above 99.
    EXPECT_EQ(15, SdRecorder_StartVideoOperation(&r));
    EXPECT_EQ(15, r.u8Result);
    r.u32RecordingProgramNo = 1;
    EXPECT_EQ(14, SdRecorder_StartVideoOperation(&r));
    r.u32RecordingProgramNo = 100;
    EXPECT_EQ(16, SdRecorder_StartVideoOperation(&r));
    // A refused start leaves the recorder idle, so no stop is needed.
    EXPECT_EQ(0, SdRecorder_GetState());
    EXPECT_EQ(prg.b, card.read("SD_VIDEO/MGR_INFO/PRG_MGR")) << "refusals change nothing";
}

// Erasing an MO takes its duration off the program and the total. Erasing the last MO removes the
// program's entry, but its PGI file stays with an empty list.
TEST(SdVideoFiles, EraseKeepsHeadersAndEraseAllEmptiesTheCard) {
    Card card;
    EXPECT_EQ(allOk(3), record(packets(31), named("a", 100)));
    EXPECT_EQ(allOk(3), record(packets(31), named("", 50, 1)));
    EXPECT_EQ(allOk(3), record(packets(31), named("b", 30)));
    EXPECT_EQ(11, erase(1, 7)) << "an MO the program does not list";
    EXPECT_EQ(13, erase(0, 1));
    EXPECT_EQ(0, erase(1, 2));
    // 180 in all, less the 50 of the erased MO, leaves 130.
    Image prg = prgMgrHeader(2, 130);
    prgEntry(prg, 0, 1, 100, 1, "a");
    prgEntry(prg, 1, 2, 30, 1, "b");
    EXPECT_EQ(prg.b, card.read("SD_VIDEO/MGR_INFO/PRG_MGR"));
    EXPECT_EQ(0, erase(1, 1));
    EXPECT_EQ(pgiWith({}).b, card.read("SD_VIDEO/PRG001/PRG001.PGI")) << "the 32-byte header stays";
    // Program 2 keeps its number although its entry moves up to slot 0.
    Image left = prgMgrHeader(1, 30);
    prgEntry(left, 0, 2, 30, 1, "b");
    EXPECT_EQ(left.b, card.read("SD_VIDEO/MGR_INFO/PRG_MGR"));

    EXPECT_EQ(0, eraseAll());
    EXPECT_EQ(prgMgrHeader(0, 0).b, card.read("SD_VIDEO/MGR_INFO/PRG_MGR"));
    EXPECT_EQ(pgiWith({}).b, card.read("SD_VIDEO/PRG002/PRG002.PGI"));
    // An empty card gives a null list, not a list of zero programs.
    EXPECT_EQ(nullptr, SdRecorder_GetRecordedProgramsInfo());
    EXPECT_TRUE(card.exists("SD_VIDEO/PRG002/MOV001.TOD")) << "streams stay until their numbers are reused";
}

TEST(SdVideoFiles, ListingNamesAndCreationTimes) {
    Card card;
    Recording a = named("News", 10);
    EXPECT_EQ(allOk(3), record(packets(31), a));
    // A second MO for program 1 without a name. The program must keep the name from its first
    // recording.
    Recording b = named("", 20, 1);
    b.creation = {0x07, 0xEA, 12, 27, 1, 2, 0, 3};
    EXPECT_EQ(allOk(3), record(packets(31), b));
    EXPECT_EQ(allOk(3), record(packets(31), named(std::string(250, 'x'), 5)));

    SdVideoProgramsInfo* list = SdRecorder_GetRecordedProgramsInfo();
    ASSERT_NE(nullptr, list);
    // Three recordings make two programs, because the second one joined program 1.
    ASSERT_EQ(2u, list->u32NumPrg);
    const SdVideoProgramInfo& p1 = list->pProgram[0];
    EXPECT_EQ(1u, p1.u32ProgramNo);
    EXPECT_EQ(0, p1.u16TextWordA);
    EXPECT_EQ(1, p1.u16TextWordB);
    EXPECT_EQ("News", std::string(reinterpret_cast<const char*>(p1.au8Name)));
    ASSERT_EQ(2u, p1.pMOList->u32NumMO);
    EXPECT_EQ(2u, p1.pMOList->pu32MONo[1]);
    EXPECT_EQ(kCreation, Bytes(p1.pMOList->pau8CreationTime[0], p1.pMOList->pau8CreationTime[0] + 8));
    EXPECT_EQ(b.creation, Bytes(p1.pMOList->pau8CreationTime[1], p1.pMOList->pau8CreationTime[1] + 8));
    // The length is passed explicitly, so this comparison does not depend on a terminator after
    // byte 200.
    EXPECT_EQ(std::string(200, 'x'), std::string(reinterpret_cast<const char*>(list->pProgram[1].au8Name), 200))
        << "a long name is cut at 200 bytes";
    // The list belongs to the caller, who hands it back through this call.
    SdRecorder_FreeRecordedProgramsInfo(list);

    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    ASSERT_EQ(0, SdRecorder_StartVideoOperation(&r));
    EXPECT_EQ(nullptr, SdRecorder_GetRecordedProgramsInfo()) << "refused while recording";
    EXPECT_EQ(0, stopAs(SDVIDEO_OP_RECORD));
}

// Extension records are set before a recording starts and are written out with it.
TEST(SdVideoFiles, ExtensionDataInPgiAndProgramEntry) {
    Card card;
    const uint8_t a[3] = {1, 2, 3}, big[104] = {};
    // Takes the data, a 16-bit value, the data size and an 8-bit value. At most 103 data bytes fit
    // in a record.
    EXPECT_EQ(0, SdRecorder_setExtData(a, 0x1234, 3, 9));
    EXPECT_EQ(0, SdRecorder_setExtData(big, 0x5678, 103, 1));
    EXPECT_EQ(13, SdRecorder_setExtData(big, 1, 104, 1)) << "over 103 data bytes";
    EXPECT_EQ(13, SdRecorder_setExtData(nullptr, 1, 2, 1));
    EXPECT_EQ(allOk(3), record(packets(31), named("x", 40)));

    Image pgi = pgiWith({{1, 40}});
    // The file is the 32-byte header, one 8-byte MO, then the two records. A record's length
    // counts itself: 2 + 4 + 1 + 3 data bytes is 10, and with 103 data bytes it is 110.
    pgi.b.resize(40 + 10 + 110);
    pgi.u(2, 4, pgi.b.size());
    pgi.u(30, 2, 2);
    pgi.u(40, 2, 0x1234);
    pgi.u(42, 4, 10);
    pgi.u(46, 1, 9);
    pgi.u(47, 1, 1);
    pgi.u(48, 1, 2);
    pgi.u(49, 1, 3);
    pgi.u(50, 2, 0x5678);
    pgi.u(52, 4, 110);
    pgi.u(56, 1, 1);
    EXPECT_EQ(pgi.b, card.read("SD_VIDEO/PRG001/PRG001.PGI"));

    Image prg = prgMgrHeader(1, 40);
    prgEntry(prg, 0, 1, 40, 1, "x");
    // With extension data the program entry also carries the record count and the creation time.
    // The entries without it, in the other tests, leave both zero.
    prg.bits((40 * 8) + 1864, 16, 2);
    for (size_t k = 0; k < 8; ++k) prg.bits(40 * 8 + 1904 + 8 * k, 8, kCreation[k]);
    EXPECT_EQ(prg.b, card.read("SD_VIDEO/MGR_INFO/PRG_MGR"));

    // Sixteen records are accepted after the recording, and the next is refused.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0, SdRecorder_setExtData(a, 1, 3, 1));
    EXPECT_EQ(13, SdRecorder_setExtData(a, 1, 3, 1)) << "the record count is bounded";
}

}  // namespace
