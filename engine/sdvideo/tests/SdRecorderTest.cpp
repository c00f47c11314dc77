// Recording, playback and the recorder's refusals, in process on a temporary card.
#include <gtest/gtest.h>

#include "CardFixture.h"
#include "sdvideo/SdRecorder.h"

using namespace sdcard;

namespace {

// The first recording on a new card becomes MO 1 of program 1, so its stream is here.
const char kTod[] = "SD_VIDEO/PRG001/MOV001.TOD";

// The packets in a write fix the sequence length: 31 packets make 32 units, 15 make 16.
Recording plain(uint32_t perWrite) {
    Recording r;
    r.perWrite = perWrite;
    r.duration = 1000;
    return r;
}

// Holds the places the recorder reports into, and stops the playback when it goes out of scope.
// Declare it after the Card, so that the stop runs while the card still exists.
struct Playback {
    uint32_t sequences = 0, perSequence = 0, duration = 0, current = 0, got = 0;
    SdVideoIframeInfo table[8] = {};
    uint32_t tableCount = 8;
    // read() sizes its buffer from perSequence, so a successful start has to come first.
    int start(uint32_t program = 1, uint32_t mo = 1, bool withTable = false) {
        SdVideoRequest r{};
        r.u8Operation = SDVIDEO_OP_PLAYBACK2;
        r.u32PlaybackProgramNo = program;
        r.u32PlaybackMOFileNo = mo;
        r.pReadPacketSequenceNum = &sequences;
        r.pPacketNumInOnePacketSequence = &perSequence;
        r.pPlaybackDuration = &duration;
        if (withTable) {
            // tableCount goes in as the room in the table and comes back as the number of entries.
            r.pIframeTable = table;
            r.pIframeNum = &tableCount;
        }
        return SdRecorder_StartVideoOperation(&r);
    }
    int read(Bytes& out, uint32_t count, uint8_t origin = SDVIDEO_SEEK_CURRENT, uint32_t index = 0) {
        // The 0xEE filler and 100 spare bytes let a test see that the recorder clears what it does
        // not fill.
        out.assign(count * perSequence * 188u + 100, 0xEE);
        SdVideoRequest q{};
        q.pBuffer = out.data();
        q.u32BuffLen = static_cast<uint32_t>(out.size());
        q.u32RequestPacketSequenceNum = count;
        q.enuPlaybackSeekOrigin = origin;
        q.u32SeqIndex = index;
        q.pReadPacketSequenceNum = &got;
        q.pCurrentSeqIndex = &current;
        return SdRecorder_ReadPlayback(&q);
    }
    // The result is dropped on purpose: after a refused start there is nothing to stop, and the
    // refusal does not matter here.
    ~Playback() { stopAs(SDVIDEO_OP_PLAYBACK2); }
};

// Offsets are in packets of 188 bytes and are not checked against the buffer.
Bytes slice(const Bytes& b, size_t packetFrom, size_t packets) {
    return Bytes(b.begin() + static_cast<long>(packetFrom * 188), b.begin() + static_cast<long>((packetFrom + packets) * 188));
}

// Checks every unit of the stream file, then plays it back and expects exactly the packets that
// were written.
TEST(SdRecorder, SequencesOfThirtyTwoUnitsWithInformationUnits) {
    Card card;
    Bytes in = packets(31 * 20);
    // 22 codes: the start, 20 writes and the stop.
    EXPECT_EQ(std::vector<int>(22, 0), record(in, plain(31)));
    Bytes tod = card.read(kTod);
    ASSERT_EQ(20u * 6144, tod.size());
    for (uint32_t q = 0; q < 20; ++q) {
        const uint8_t* seq = tod.data() + q * 6144;
        // A unit is four zero bytes and a 188-byte packet, so the sync byte 0x47 is at offset 4.
        Bytes info(192, 0);
        info[4] = 0x47;
        info[6] = 0x1F;
        // The low four bits are a counter that wraps: sequence 15 gives 0x1F and sequence 16 gives
        // 0x10 again.
        info[7] = static_cast<uint8_t>(0x10 | (q % 16));  // the counter starts from 15: the first says 0
        info[9] = 0x80;
        info[10] = 0x30;
        info[11] = 0xB4;
        info[96] = 0x08;
        info[98] = 0x1F;
        info[159] = 0x39;
        ASSERT_EQ(info, Bytes(seq, seq + 192)) << "sequence " << q;
        for (uint32_t u = 1; u < 32; ++u) {
            const uint8_t* unit = seq + u * 192;
            ASSERT_EQ(Bytes(4, 0), Bytes(unit, unit + 4));
            // Unit 0 is the information unit, so unit 1 of sequence 1 holds input packet 1 * 31 +
            // 1 - 1 = 31.
            ASSERT_EQ(slice(in, q * 31 + u - 1, 1), Bytes(unit + 4, unit + 192));
        }
    }
    int last = -1;
    EXPECT_EQ(in, playAll(1, 1, 3, &last));
    EXPECT_EQ(100, last) << "the end of the stream file";
}

// With 15 packets to a sequence, sequence i begins at input packet 15 * i. The steps share one
// playback, and both the position and the last error code carry over from one to the next.
TEST(SdRecorder, SixteenUnitsSeekIframeReadsAndPause) {
    Card card;
    Bytes in = packets(15 * 10);
    EXPECT_EQ(std::vector<int>(12, 0), record(in, plain(15)));
    EXPECT_EQ(10u * 16 * 192, card.read(kTod).size());
    {
        Playback p;
        ASSERT_EQ(0, p.start(1, 1, true));
        EXPECT_EQ(10u, p.sequences);
        EXPECT_EQ(15u, p.perSequence);
        EXPECT_EQ(1000u, p.duration);
        EXPECT_EQ(0u, p.tableCount) << "a recording without index entries";
        Bytes out;
        ASSERT_EQ(0, p.read(out, 2, SDVIDEO_SEEK_INDEX, 3));
        // Index 3 is packet 45, and two sequences are 30 packets.
        EXPECT_EQ(slice(in, 45, 30), Bytes(out.begin(), out.begin() + 30 * 188)) << "origin 2 index 3";
        EXPECT_EQ(Bytes(100, 0), Bytes(out.end() - 100, out.end())) << "the rest is zero";
        // The position moves past what was read: 3 + 2.
        EXPECT_EQ(5u, p.current);
        EXPECT_EQ(2u, p.got);

        SdVideoRequest pause{};
        EXPECT_EQ(0, SdRecorder_PauseVideoOperation(&pause));
        EXPECT_EQ(2, SdRecorder_GetState());
        EXPECT_EQ(11, p.read(out, 1)) << "no read while paused";
        // The resume succeeds although it returns 11: that is the code left by the refused read
        // above, and the state check that follows shows playback running again.
        EXPECT_EQ(11, SdRecorder_ResumeVideoOperation(&pause)) << "resumed, with the state's error byte";
        EXPECT_EQ(1, SdRecorder_GetState());
        EXPECT_EQ(11, SdRecorder_ResumeVideoOperation(&pause)) << "not paused";

        // I-frame reads: forward from the position (5) to index 8, read from index A.
        SdVideoRequest f{};
        uint32_t current = 0;
        f.enuPlaybackSeekOrigin = SDVIDEO_SEEK_CURRENT;
        f.u8Direction = 1;
        f.u32SeqIndexA = 5;
        f.u32SeqIndexB = 8;
        f.pCurrentSeqIndex = &current;
        ASSERT_EQ(0, SdRecorder_ReadPlaybackWithinIframe(&f));
        // From 5 up to but not including 8 is three sequences.
        ASSERT_EQ(3u * 15 * 188, f.u32BuffLen);
        EXPECT_EQ(slice(in, 75, 45), Bytes(f.pBuffer, f.pBuffer + f.u32BuffLen));
        // The call reports 3, which is 8 - 5, and not the index it went to.
        EXPECT_EQ(3u, current);
        // The recorder allocates this buffer and the caller gives it back. The call takes the
        // pointer's address so that it can reset it to null.
        SdRecorder_FreeBuffer(&f.pBuffer);
        EXPECT_EQ(nullptr, f.pBuffer);

        // Backward from index 9 to index 6.
        SdVideoRequest b{};
        // A zero direction means backward. The data still comes in file order from the target:
        // sequences 6, 7 and 8, starting at packet 90.
        b.enuPlaybackSeekOrigin = SDVIDEO_SEEK_INDEX;
        b.u32SeqIndex = 9;
        b.u32SeqIndexB = 6;
        b.pCurrentSeqIndex = &current;
        ASSERT_EQ(0, SdRecorder_ReadPlaybackWithinIframe(&b));
        EXPECT_EQ(slice(in, 90, 45), Bytes(b.pBuffer, b.pBuffer + b.u32BuffLen));
        SdRecorder_FreeBuffer(&b.pBuffer);

        // Targets behind the position or outside the file are refused, nothing allocated.
        for (auto c : {std::pair<uint32_t, uint32_t>{9, 2}, {0, 11}}) {
            SdVideoRequest bad{};
            bad.enuPlaybackSeekOrigin = SDVIDEO_SEEK_INDEX;
            bad.u32SeqIndex = c.first;
            bad.u8Direction = 1;
            bad.u32SeqIndexB = c.second;
            EXPECT_EQ(13, SdRecorder_ReadPlaybackWithinIframe(&bad)) << c.first << "->" << c.second;
            EXPECT_EQ(nullptr, bad.pBuffer);
        }
        SdVideoRequest back{};
        back.enuPlaybackSeekOrigin = SDVIDEO_SEEK_INDEX;
        back.u32SeqIndex = 2;
        back.u32SeqIndexB = 4;
        EXPECT_EQ(13, SdRecorder_ReadPlaybackWithinIframe(&back)) << "backward to a later index";

        // Seek fills in the origin for a later read: a non-zero index gives the index origin, and
        // index 0 gives the start origin.
        SdVideoRequest seek{};
        seek.u32SeqIndex = 4;
        EXPECT_EQ(13, SdRecorder_SeekVideoOperation(&seek)) << "the state's error byte, from the last refusal";
        EXPECT_EQ(SDVIDEO_SEEK_INDEX, seek.enuPlaybackSeekOrigin);
        seek.u32SeqIndex = 0;
        SdRecorder_SeekVideoOperation(&seek);
        EXPECT_EQ(SDVIDEO_SEEK_START, seek.enuPlaybackSeekOrigin);
        EXPECT_EQ(13, p.read(out, 1, 7)) << "origin 7";
    }
    int last = -1;
    // playAll can start its own playback only because the block above has ended and stopped the
    // earlier one.
    EXPECT_EQ(in, playAll(1, 1, 4, &last));
    EXPECT_EQ(100, last);
}

// The calls build on each other: one recording stays open through the refused calls and must come
// out of them unharmed.
TEST(SdRecorder, RefusalsAndResultCodes) {
    Card card;
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    r.u8FileType = 1;
    EXPECT_EQ(11, SdRecorder_StartVideoOperation(&r)) << "only TOD";
    // The file type is still 1 here, so code 9 instead of 11 shows that the operation is checked
    // before the file type.
    for (uint8_t op : {2, 3, 4, 5}) {
        r.u8Operation = op;
        EXPECT_EQ(9, SdRecorder_StartVideoOperation(&r)) << int(op);
    }
    r.u8Operation = 12;
    EXPECT_EQ(11, SdRecorder_StartVideoOperation(&r));
    r.u8Operation = SDVIDEO_OP_PLAYBACK;
    r.u8FileType = 0;
    // Playback needs the output pointers, and this request leaves them null.
    EXPECT_EQ(13, SdRecorder_StartVideoOperation(&r)) << "no places given";

    Bytes in = packets(40);
    SdVideoRequest w{};
    w.pBuffer = in.data();
    w.u32BuffLen = 31 * 188;
    w.u32RecordingPacketNum = 31;
    EXPECT_EQ(11, SdRecorder_WriteRecord(&w)) << "not recording";

    // Starting from a fresh request drops the file type and operation left by the refusals above.
    r = SdVideoRequest{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    ASSERT_EQ(0, SdRecorder_StartVideoOperation(&r));
    EXPECT_EQ(11, SdRecorder_StartVideoOperation(&r)) << "already running";
    SdVideoRequest pause{};
    EXPECT_EQ(11, SdRecorder_PauseVideoOperation(&pause)) << "pause is for playback";
    EXPECT_EQ(0, SdRecorder_WriteRecord(&w));
    EXPECT_EQ(31u, SdRecorder_GetPacketLength());
    EXPECT_STREQ("SD_VIDEO/PRG001/MOV001.TOD", SdRecorder_GetFileName());
    w.u32RecordingPacketNum = 30;
    EXPECT_EQ(13, SdRecorder_WriteRecord(&w)) << "N is fixed by the first write";
    w.u32RecordingPacketNum = 31;
    // One byte short of 31 packets.
    w.u32BuffLen = 31 * 188 - 1;
    EXPECT_EQ(13, SdRecorder_WriteRecord(&w));
    w.pBuffer = nullptr;
    EXPECT_EQ(13, SdRecorder_WriteRecord(&w));
    // The recording goes on after this refusal, and the proper stop on the next line still
    // succeeds.
    EXPECT_EQ(11, stopAs(SDVIDEO_OP_PLAYBACK)) << "stop of another operation";
    EXPECT_EQ(0, stopAs(SDVIDEO_OP_RECORD));
    EXPECT_EQ(11, stopAs(SDVIDEO_OP_RECORD)) << "already stopped";
    // One sequence only: none of the refused writes reached the stream.
    EXPECT_EQ(6144u, card.read(kTod).size());

    Playback p;
    EXPECT_EQ(11, p.start(1, 2)) << "MO not listed";
    EXPECT_EQ(13, p.start(0, 1));
}

// Needs no card. The recorder is shut down first, because an earlier test in the same process may
// have used it.
TEST(SdRecorder, EveryCallBeforeInitAnswersTwelve) {
    SdRecorder_DeInit();
    SdVideoRequest r{};
    EXPECT_EQ(12, SdRecorder_StartVideoOperation(&r));
    // The code is both returned and stored in the request.
    EXPECT_EQ(12, r.u8Result);
    EXPECT_EQ(12, SdRecorder_WriteRecord(&r));
    EXPECT_EQ(12, SdRecorder_ReadPlayback(&r));
    EXPECT_EQ(12, SdRecorder_ReadPlaybackWithinIframe(&r));
    EXPECT_EQ(12, SdRecorder_PauseVideoOperation(&r));
    EXPECT_EQ(12, SdRecorder_ResumeVideoOperation(&r));
    EXPECT_EQ(12, SdRecorder_SeekVideoOperation(&r));
    EXPECT_EQ(12, SdRecorder_StopVideoOperation(&r));
    EXPECT_EQ(12, SdRecorder_setProgramName(reinterpret_cast<const uint8_t*>("a"), 1));
    // A null pointer gets 12 here, while the initialised recorder answers 13, so the check for
    // initialisation comes first.
    EXPECT_EQ(12, SdRecorder_setExtData(nullptr, 0, 0, 0));
    EXPECT_EQ(nullptr, SdRecorder_GetRecordedProgramsInfo());
    // The same value as an idle recorder, so the state alone does not tell the two apart.
    EXPECT_EQ(0, SdRecorder_GetState());
    // These return nothing. The test is that they come back without a recorder to work on.
    SdRecorder_insertTSEInfo(1, 2, 3, 4);
    SdRecorder_insertSECEntry(1, 2, 3, 4);
    SdRecorder_SetLastTPI(5);
    SdRecorder_insertTSETable();
    SdRecorder_WriteInformation();
}

}  // namespace
