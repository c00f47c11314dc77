// Fuzz entry over the SD-Video readers: byte 0 picks the card file the rest of the input
// replaces on a card that holds one recording; then every reader of that file runs on it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sdvideo/SdRecorder.h"

namespace {

// The index in this list is what byte 0 of an input selects, modulo 6, so reordering it changes
// the meaning of existing inputs. The smoke test repeats the list in the same order.
const char* const kFiles[] = {"SD_VIDEO/MGR_INFO/PRG_MGR", "SD_VIDEO/PRG001/PRG001.PGI", "SD_VIDEO/PRG001/MOV001.MOI",
                              "SD_VIDEO/PRG001/MOV001.TOD", "SD_VIDEO/MGR_INFO/MGR_DATA", "SD_VIDEO/PRG001/MOV001.MAI"};
const size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

std::string g_card;
std::string g_baseline[kFileCount];

// A file that cannot be opened comes back as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Opening with "wb" truncates, so a size of 0 leaves an empty file behind, not the old content.
void put(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

// The recorder is shut down before its directory goes. The error_code overload keeps a failed
// removal from throwing inside an exit handler.
void removeCard() {
    SdRecorder_DeInit();
    std::error_code ec;
    std::filesystem::remove_all(g_card, ec);
}

void setUp() {
    char tmpl[] = "/tmp/sdvideofuzzXXXXXX";
    g_card = mkdtemp(tmpl);
    // Registered after g_card was constructed, so at exit the handler runs before that string is
    // destroyed.
    atexit(removeCard);
    setenv("TANSY_SDCARD_DIR", g_card.c_str(), 1);
    SdRecorder_Init();
    uint8_t name[] = "Fuzz";
    SdRecorder_setProgramName(name, 4);
    SdRecorder_setExtData(name, 1, 4, 2);
    SdVideoRequest r{};
    r.u8Operation = SDVIDEO_OP_RECORD;
    SdRecorder_StartVideoOperation(&r);
    // 15 packets of 188 bytes, zero but for the transport stream sync byte 0x47 that starts each
    // one. Three writes of them put 45 packets into the recording.
    uint8_t ts[15 * 188];
    memset(ts, 0, sizeof ts);
    for (int i = 0; i < 15; ++i) ts[i * 188] = 0x47;
    for (int k = 0; k < 3; ++k) {
        SdVideoRequest w{};
        w.pBuffer = ts;
        w.u32BuffLen = sizeof ts;
        w.u32RecordingPacketNum = 15;
        SdRecorder_WriteRecord(&w);
    }
    SdRecorder_insertTSEInfo(3, 20, 100, 0);
    SdRecorder_insertSECEntry(1, 2, 3, 4);
    SdVideoRequest s{};
    s.u8Operation = SDVIDEO_OP_RECORD;
    s.u32Duration = 500;
    SdRecorder_StopVideoOperation(&s);
    // Taken after the stop, so the baselines describe a finished recording.
    for (size_t i = 0; i < kFileCount; ++i) g_baseline[i] = slurp(g_card + "/" + kFiles[i]);
}

}  // namespace

// The card is built once per process, on the first call, even when that call has size 0; the smoke
// test relies on this. Byte 0 drives several choices at once: 0x4B (75) replaces file 75 % 6 = 3,
// the TOD, seeks with origin 9 % 3 = 0 at index 2, and then picks erase because bit 0x40 is set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_card.empty()) setUp();
    if (size < 1) return 0;
    // Every file is put back first because the erase or record step of the previous input may have
    // changed the card; without this a result would depend on the inputs before it.
    for (size_t i = 0; i < kFileCount; ++i)
        put(g_card + "/" + kFiles[i], g_baseline[i].data(), g_baseline[i].size());
    put(g_card + "/" + kFiles[data[0] % kFileCount], data + 1, size - 1);

    SdVideoProgramsInfo* list = SdRecorder_GetRecordedProgramsInfo();
    SdRecorder_FreeRecordedProgramsInfo(list);

    uint32_t sequences = 0, per = 0, duration = 0, count = 64;
    SdVideoIframeInfo table[64];
    SdVideoRequest p{};
    p.u8Operation = SDVIDEO_OP_PLAYBACK;
    p.u32PlaybackProgramNo = 1;
    p.u32PlaybackMOFileNo = 1;
    p.pReadPacketSequenceNum = &sequences;
    p.pPacketNumInOnePacketSequence = &per;
    p.pPlaybackDuration = &duration;
    p.pIframeTable = table;
    p.pIframeNum = &count;
    if (SdRecorder_StartVideoOperation(&p) == 0) {
        // per comes from the possibly damaged card, so values of 4096 and up count as 1, which
        // caps the buffer at 4 * 4095 * 188 + 1 bytes. The extra byte keeps the vector non-empty
        // when per is 0.
        std::vector<uint8_t> buffer(4u * (per < 4096 ? per : 1) * 188 + 1);
        uint32_t got = 0, current = 0;
        SdVideoRequest q{};
        q.pBuffer = buffer.data();
        q.u32BuffLen = static_cast<uint32_t>(buffer.size());
        q.u32RequestPacketSequenceNum = 4;
        q.pReadPacketSequenceNum = &got;
        q.pCurrentSeqIndex = &current;
        q.enuPlaybackSeekOrigin = (data[0] >> 3) % 3;
        q.u32SeqIndex = data[0] >> 5;
        SdRecorder_ReadPlayback(&q);
        SdVideoRequest f{};
        f.enuPlaybackSeekOrigin = SDVIDEO_SEEK_START;
        f.u8Direction = data[0] & 0x80;
        f.u32SeqIndexA = (data[0] >> 4) & 3;
        f.u32SeqIndexB = (data[0] >> 2) & 3;
        SdRecorder_ReadPlaybackWithinIframe(&f);
        // Called whatever the read returned; f starts zeroed, so pBuffer is null unless the
        // recorder has set it.
        SdRecorder_FreeBuffer(&f.pBuffer);
        SdVideoRequest s{};
        s.u8Operation = SDVIDEO_OP_PLAYBACK;
        SdRecorder_StopVideoOperation(&s);
    }
    // Updates read the image before they change it.
    SdVideoRequest e{};
    e.u8Operation = (data[0] & 0x40) ? SDVIDEO_OP_ERASE : SDVIDEO_OP_RECORD;
    e.u32RecordingProgramNo = (data[0] & 0x20) ? 1 : 0;
    e.u32PlaybackProgramNo = 1;
    e.u32PlaybackMOFileNo = 1;
    // Stop is called only after a successful start, with the same operation code, so that the next
    // input does not begin inside an open operation.
    if (SdRecorder_StartVideoOperation(&e) == 0) {
        SdVideoRequest s{};
        s.u8Operation = e.u8Operation;
        SdRecorder_StopVideoOperation(&s);
    }
    return 0;
}
