// Cards whose files claim more than they hold, or are cut short: every case is refused with a
// result code (the suite runs under ASan), and nothing on the card is replaced by a guess.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CardFixture.h"
#include "sdvideo/SdRecorder.h"

using namespace sdcard;

namespace {

// Paths of the first program and its first MO, which is where a recording on a fresh card ends up.
const char kPrgMgr[] = "SD_VIDEO/MGR_INFO/PRG_MGR";
const char kPgi[] = "SD_VIDEO/PRG001/PRG001.PGI";
const char kMoi[] = "SD_VIDEO/PRG001/MOV001.MOI";
const char kTod[] = "SD_VIDEO/PRG001/MOV001.TOD";

// Stores the low n bytes of v, most significant first, by filling from the last byte back: 1000 at
// offset 190 becomes 0x03, 0xE8. at() throws if the field lies outside the image, so a wrong
// offset fails the test instead of damaging memory.
void setBe(Bytes& b, size_t at, int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v);
}

// Starts playback of program 1, MO 1 and stops it again at once, returning the start code. The
// outputs are static and seq is not cleared between calls, so sequences means something only when
// 0 is returned.
int startPlayback(bool withTable, uint32_t* sequences = nullptr) {
    static uint32_t seq, per, dur;
    static SdVideoIframeInfo table[16];
    static uint32_t count;
    // Set back to the table's size on each call, since the recorder is given its address and may
    // change it.
    count = 16;
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_PLAYBACK;
    r.u32PlaybackProgramNo = 1;
    r.u32PlaybackMOFileNo = 1;
    r.pReadPacketSequenceNum = &seq;
    r.pPacketNumInOnePacketSequence = &per;
    r.pPlaybackDuration = &dur;
    if (withTable) {
        r.pIframeTable = table;
        r.pIframeNum = &count;
    }
    int code = SdRecorder_StartVideoOperation(&r);
    if (sequences) *sequences = seq;
    if (code == 0) stopAs(SDVIDEO_OP_PLAYBACK);
    return code;
}

// Starts and stops a recording without writing a packet, which is enough to make the recorder read
// the management files.
int newRecording(uint32_t program = 0) {
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    r.u32RecordingProgramNo = program;
    int code = SdRecorder_StartVideoOperation(&r);
    if (code == 0) stopAs(SDVIDEO_OP_RECORD);
    return code;
}

// One case: edit changes the bytes of file in memory, run then performs an operation on the
// damaged card, and want is the code it must return.
struct Damage {
    const char* what;
    const char* file;
    std::function<void(Bytes&)> edit;
    std::function<int()> run;
    int want;
};

TEST(SdVideoDamagedCard, RefusedCleanly) {
    // The PRG_MGR sizes follow from a 40-byte header and 280 bytes per program. The 100-program
    // case grows the file to 40 + 280 * 100 = 28040 bytes so that its count matches its length and
    // is still refused, while 99 programs plus one byte, 27761, goes just over the largest list.
    // In the MOI, the table count sits at 190 and the first table begins at 192, so 192 + 26 is a
    // field inside that table.
    const Damage cases[] = {
        {"PRG_MGR counts 50 programs in one entry", kPrgMgr, [](Bytes& b) { setBe(b, 38, 2, 50); },
         [] { return newRecording(); }, 17},
        {"PRG_MGR counts 100 programs", kPrgMgr, [](Bytes& b) { setBe(b, 38, 2, 100); b.resize(40 + 280 * 100); },
         [] { return newRecording(); }, 17},
        {"PRG_MGR past the largest list", kPrgMgr, [](Bytes& b) { b.resize(40 + 280 * 99 + 1); },
         [] { return newRecording(); }, 17},
        {"PRG_MGR shorter than its header", kPrgMgr, [](Bytes& b) { b.resize(30); },
         [] { return newRecording(1); }, 17},
        {"PGI counts 99 MOs in one entry", kPgi, [](Bytes& b) { setBe(b, 27, 2, 99); },
         [] { return startPlayback(false); }, 17},
        {"PGI further words past the end", kPgi, [](Bytes& b) { b[29] = 200; },
         [] { return erase(1, 1); }, 17},
        {"PGI cut inside its header", kPgi, [](Bytes& b) { b.resize(20); },
         [] { return newRecording(1); }, 17},
        {"MOI packet sequence of 1 unit", kMoi, [](Bytes& b) { setBe(b, 128, 2, 1); },
         [] { return startPlayback(false); }, 11},
        {"MOI packet sequence of 0 units", kMoi, [](Bytes& b) { setBe(b, 128, 2, 0); },
         [] { return startPlayback(true); }, 11},
        {"MOI counts 1000 TSE tables", kMoi, [](Bytes& b) { setBe(b, 190, 2, 1000); },
         [] { return startPlayback(true); }, 17},
        {"MOI table counts 500 entries", kMoi, [](Bytes& b) { setBe(b, 192 + 26, 2, 500); },
         [] { return startPlayback(true); }, 17},
        {"MOI cut inside its header", kMoi, [](Bytes& b) { b.resize(100); },
         [] { return startPlayback(false); }, 17},
        {"MOI past the largest image", kMoi, [](Bytes& b) { b.resize(16u * 1024 * 1024 + 1); },
         [] { return startPlayback(false); }, 17},
        {"TOD empty", kTod, [](Bytes& b) { b.clear(); }, [] { return startPlayback(false); }, 20},
    };
    for (const Damage& c : cases) {
        // Declared inside the loop so that each case gets a new card and no damage carries over.
        Card card;
        Recording how;
        how.duration = 99;
        // 93 packets at the default 31 per write: start, three writes and stop make the five
        // zeros.
        ASSERT_EQ(std::vector<int>(5, 0), record(packets(93), how)) << c.what;
        Bytes b = card.read(c.file);
        c.edit(b);
        card.write(c.file, b);
        EXPECT_EQ(c.want, c.run()) << c.what;
        EXPECT_EQ(b, card.read(c.file)) << c.what << ": the damaged file is left as it was";
        // The run helpers stop an operation only after a successful start, so a refused start has
        // to return the recorder to state 0 by itself.
        EXPECT_EQ(0, SdRecorder_GetState()) << c.what;
        // Listing walks the same files: refused or listed, never read outside them.
        SdRecorder_FreeRecordedProgramsInfo(SdRecorder_GetRecordedProgramsInfo());
    }
}

TEST(SdVideoDamagedCard, MissingStreamAndTruncatedTails) {
    Card card;
    Recording how;
    how.duration = 99;
    Bytes in = packets(93);
    ASSERT_EQ(std::vector<int>(5, 0), record(in, how));
    Bytes tod = card.read(kTod);

    // A full sequence takes 6144 bytes, or 32 units of 192, yet yields 31 packets, as its first
    // unit holds none. So 6144 + 192 * 3 + 50 bytes give 31 packets plus 2 from the three whole
    // units, 33 in all, with the odd 50 bytes dropped. One extra unit alone adds nothing.
    struct Tail {
        size_t bytes;
        size_t packets;
    } tails[] = {{6144 + 100, 31}, {6144 + 192 * 3 + 50, 33}, {6144 + 192, 31}, {6144 * 2 + 191, 62}};
    for (const Tail& t : tails) {
        // Each tail is cut from the full copy in memory, so the cuts do not build on each other.
        card.write(kTod, Bytes(tod.begin(), tod.begin() + static_cast<long>(t.bytes)));
        uint32_t sequences = 0;
        ASSERT_EQ(0, startPlayback(false, &sequences));
        // The reported count covers whole sequences only, rounding down: 6770 / 6144 is 1,
        // although playback still returns the packets of the partial one.
        EXPECT_EQ(t.bytes / 6144, sequences);
        int last = -1;
        Bytes out = playAll(1, 1, 2, &last);
        // 100 is the code that ends the read loop once the data has run out.
        EXPECT_EQ(100, last);
        EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(t.packets * 188)), out) << t.bytes << " bytes";
    }
    std::remove(card.path(kTod).c_str());
    // A missing stream gives 18, distinct from the 20 that an empty one gives in the table above.
    EXPECT_EQ(18, startPlayback(false));
}

}  // namespace
