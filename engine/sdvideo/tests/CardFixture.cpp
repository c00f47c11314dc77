/*
 * Builds a temporary card directory, points the recorder at it through an environment variable,
 * and wraps the recorder's start, transfer and stop calls into single helpers for tests. A Card
 * must exist before any helper that drives the recorder is called, and because the environment is
 * shared by the process, tests keep one Card alive at a time. The helpers hand back the recorder's
 * result codes and leave the judging to the test.
 */
#include "CardFixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace sdcard {

// mkdtemp fills in the template in place, hence the writable array. The log level is unset so a
// value inherited from the shell cannot affect a test. SdRecorder_Init reports success as 1, while
// the operations report it as 0.
Card::Card() {
    char tmpl[] = "/tmp/sdcardXXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TANSY_SDCARD_DIR", dir_.c_str(), 1);
    unsetenv("TANSY_LOG_LEVEL");
    EXPECT_EQ(1, SdRecorder_Init());
}

Card::~Card() {
    SdRecorder_DeInit();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// A missing file reads as empty; use exists to tell the two apart.
Bytes Card::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Missing parent directories are created, and old content is replaced, not appended to.
void Card::write(const std::string& relative, const Bytes& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Card::exists(const std::string& relative) const {
    struct stat st;
    return stat(path(relative).c_str(), &st) == 0;
}

// Keeps going after a failed call, so the result holds one code for start, one per whole write and
// one for stop. With 31 packets per write, 93 packets give 5 codes, and 95 give 5 too, the last 2
// packets being left out. perWrite must not be 0, as the loop would then never advance.
std::vector<int> record(const Bytes& packets, const Recording& how) {
    std::vector<int> results;
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    r.u32RecordingProgramNo = how.programNo;
    // A separate flag lets a test set an empty name, which differs from setting none.
    if (how.named)
        SdRecorder_setProgramName(reinterpret_cast<const uint8_t*>(how.name.data()), static_cast<uint32_t>(how.name.size()));
    results.push_back(SdRecorder_StartVideoOperation(&r));
    size_t chunk = how.perWrite * 188u;
    for (size_t at = 0; at + chunk <= packets.size(); at += chunk) {
        SdVideoRequest w{};
        Bytes copy(packets.begin() + static_cast<long>(at), packets.begin() + static_cast<long>(at + chunk));
        w.pBuffer = copy.data();
        w.u32BuffLen = static_cast<uint32_t>(copy.size());
        w.u32RecordingPacketNum = how.perWrite;
        results.push_back(SdRecorder_WriteRecord(&w));
    }
    SdVideoRequest s{};
    s.u8Operation = SDVIDEO_OP_RECORD;
    s.u32Duration = how.duration;
    // creation must not be longer than au8CreationTime.
    std::copy(how.creation.begin(), how.creation.end(), s.au8CreationTime);
    s.u32StartPTM = how.startPtm;
    s.u32EndPTM = how.endPtm;
    results.push_back(SdRecorder_StopVideoOperation(&s));
    return results;
}

// lastResult receives the start code if playback cannot start, otherwise the code that ended the
// read loop. The loop has no other exit than a non-zero code, so reaching the end of the recording
// also shows up there.
Bytes playAll(uint32_t program, uint32_t mo, uint32_t count, int* lastResult) {
    uint32_t sequences = 0, perSequence = 0, duration = 0, current = 0, got = 0;
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_PLAYBACK;
    r.u32PlaybackProgramNo = program;
    r.u32PlaybackMOFileNo = mo;
    r.pReadPacketSequenceNum = &sequences;
    r.pPacketNumInOnePacketSequence = &perSequence;
    r.pPlaybackDuration = &duration;
    int code = SdRecorder_StartVideoOperation(&r);
    if (lastResult) *lastResult = code;
    if (code != 0) return {};
    Bytes out;
    // Sized only now because the start call fills in perSequence: 2 sequences of 31 packets take 2
    // * 31 * 188 = 11656 bytes.
    Bytes buffer(count * perSequence * 188u);
    for (;;) {
        SdVideoRequest q{};
        q.pBuffer = buffer.data();
        q.u32BuffLen = static_cast<uint32_t>(buffer.size());
        q.u32RequestPacketSequenceNum = count;
        q.enuPlaybackSeekOrigin = SDVIDEO_SEEK_CURRENT;
        q.pReadPacketSequenceNum = &got;
        q.pCurrentSeqIndex = &current;
        code = SdRecorder_ReadPlayback(&q);
        if (code != 0) break;
        // A short last read is zero-filled: keep the packets only.
        for (size_t at = 0; at + 188 <= buffer.size() && buffer[at] == 0x47; at += 188)
            out.insert(out.end(), buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(at + 188));
    }
    if (lastResult) *lastResult = code;
    stopAs(SDVIDEO_OP_PLAYBACK);
    return out;
}

int stopAs(uint8_t operation) {
    SdVideoRequest s{};
    s.u8Operation = operation;
    return SdRecorder_StopVideoOperation(&s);
}

// Returns the start code; the stop runs only after a successful start and its own code is dropped.
int erase(uint32_t program, uint32_t mo) {
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_ERASE;
    r.u32PlaybackProgramNo = program;
    r.u32PlaybackMOFileNo = mo;
    int code = SdRecorder_StartVideoOperation(&r);
    if (code == 0) stopAs(SDVIDEO_OP_ERASE);
    return code;
}

int eraseAll() {
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_ERASE_ALL;
    int code = SdRecorder_StartVideoOperation(&r);
    if (code == 0) stopAs(SDVIDEO_OP_ERASE_ALL);
    return code;
}

// Each packet is a 4-byte header plus 184 payload bytes. The header holds the sync byte, the pid
// (at most 0x1FFF, or it would spill into the flag bits) and a counter that wraps at 16. Payloads
// start at i * 7 modulo 256, so packets 0 to 255 all differ and packet 256 repeats packet 0.
Bytes packets(uint32_t n, uint16_t pid) {
    Bytes b;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t head[4] = {0x47, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), static_cast<uint8_t>(0x10 | (i & 15))};
        b.insert(b.end(), head, head + 4);
        for (uint32_t k = 0; k < 184; ++k) b.push_back(static_cast<uint8_t>(i * 7 + k));
    }
    return b;
}

}  // namespace sdcard
