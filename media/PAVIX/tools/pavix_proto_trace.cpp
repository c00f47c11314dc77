// Drives the decoder controller with real elementary streams and prints the exchange with a
// stand-in Java decoder, one message a line: "->" from the native side, "<-" the answers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "DecoderController/PAVIX_PG_Decoder.h"
#include "EsKit.h"
#include "IPAVIXMediaPlayerClient.h"
#include "Trace/PAVIX_Trace.h"

using android::sp;

namespace {

// Numbers without a case print with an empty label, so an unknown message still shows up in the
// trace.
const char* notifyName(int msg) {
    switch (msg) {
        case 0: return "first video frame";
        case 1: return "first audio frame";
        case 13: return "picture size changed";
        case 19: return "channel report";
        case 50: return "setup audio decoder";
        case 51: return "stop audio decoder";
        case 52: return "audio configuration";
        case 60: return "setup video decoder";
        case 61: return "stop video decoder";
        case 62: return "plane size";
        case 63: return "resolution";
        case 70: return "render picture";
        case 71: return "release picture";
        default: return "";
    }
}

const char* dataName(int type) {
    switch (type) {
        case 17: return "caption words";
        case 18: return "capture";
        case 53: return "AudioSpecificConfig";
        case 54: return "AAC frame";
        case 64: return "SPS";
        case 65: return "PPS";
        case 66: return "NAL unit";
        default: return "";
    }
}

// Answer owed for one coded picture. Only index and timestamp reach the native side; size is just
// printed.
struct Picture {
    int32_t index;
    int size;
    int timestamp;
};

// Plays the Java side of the exchange. Setup and stop requests are answered from inside the
// callback itself, while coded pictures are only collected, and main hands them back once the
// supply call has returned.
class TraceJava : public android::PAVIXMediaPlayerListener {
public:
    // Filled by sendData for type 66 when the unit starts a picture. Byte 4 is read as the NAL
    // header, so four bytes are expected before it: 0x65 & 0x1F gives 5, an IDR slice. The top bit
    // of byte 5 is set when the slice begins at macroblock 0, so further slices of the same
    // picture add no second entry.
    std::vector<Picture> decoded;
    // Taken modulo 8 when used, so pictures get the indexes 0 to 7 and then 0 again.
    int nextIndex = 0;

    void notify(int msg, int ext1, int ext2, void*) override {
        printf("-> notify %d (%d, %d) %s\n", msg, ext1, ext2, notifyName(msg));
        // These four requests are the ones that get a completion signal. Numbers below 60 concern
        // audio (kind 1), the others video (kind 0).
        if (msg == 50 || msg == 51 || msg == 60 || msg == 61) {
            int kind = msg < 60 ? 1 : 0;
            printf("<- native_notifyDecoderOperationDone(%d)\n", kind);
            kind ? PAVIX_PG_GiveAudioSignal() : PAVIX_PG_GiveVideoSignal();
        }
    }
    void sendData(int type, int length, void* data, int ext, void*) override {
        const uint8_t* b = (const uint8_t*)data;
        std::string hex;
        for (int i = 0; i < length && i < 8; i++) {
            char h[4];
            snprintf(h, sizeof h, " %02x", b[i]);
            hex += h;
        }
        // Each byte was formatted with a space before it, so the print starts one character in,
        // unless there were no bytes and the string is empty.
        printf("-> data %d length %d ext %d [%s%s] %s\n", type, length, ext, hex.c_str() + (hex.empty() ? 0 : 1),
               length > 8 ? " ..." : "", dataName(type));
        // A coded picture (IDR or other slice starting a picture) comes back decoded.
        if (type == 66 && length > 6 && ((b[4] & 0x1F) == 1 || (b[4] & 0x1F) == 5) && (b[5] & 0x80))
            decoded.push_back({nextIndex++ % 8, 115200, ext});
    }
    void genericCallback(int kind, int a, int b, int c) override {
        printf("-> generic %d (%d, %d, %d)\n", kind, a, b, c);
    }
};

sp<android::PAVIXMediaPlayerClient> gClient;
sp<android::IPAVIXMediaPlayerClient> provide() { return gClient; }

// Returns the exit status for main: 0 when help was asked for on stdout, 2 when the arguments were
// wrong.
int usage(FILE* to = stderr) {
    fprintf(to,
            "usage: pavix_proto_trace --adts FILE --h264 FILE [--fps N] [--frames N]\n"
            "  plays the streams through the player and prints every call across the player's Java\n"
            "  interface: --fps the pictures' rate (default 30), --frames the most pictures fed\n");
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string adts, h264;
    double fps = 30;
    long maxFrames = -1;
    // Help is looked for in a pass of its own, so it wins even where the arguments do not form
    // proper pairs.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return usage(stdout);
    // Arguments are read as name and value pairs. A last name without a value ends the loop unread
    // and is caught by the parity check below.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--adts") adts = argv[i + 1];
        else if (a == "--h264") h264 = argv[i + 1];
        else if (a == "--fps") fps = atof(argv[i + 1]);
        else if (a == "--frames") maxFrames = atol(argv[i + 1]);
        else return usage();
    }
    // The program name counts in argc, so complete pairs make it odd: two pairs give 5. A rate
    // that is not a number comes out of atof as 0 and is refused here too.
    if (argc % 2 == 0 || adts.empty() || h264.empty() || fps <= 0) return usage();
    PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
    eskit::Stream st;
    if (!eskit::loadStream(h264, adts, fps, 1000, st)) {
        fprintf(stderr, "pavix_proto_trace: cannot read the streams (or no SPS, PPS or ADTS frame)\n");
        return 1;
    }
    int width = 0, height = 0;
    if (!eskit::spsPictureSize(st.sps, width, height)) {
        fprintf(stderr, "pavix_proto_trace: cannot read the picture size from the SPS\n");
        return 1;
    }
    sp<TraceJava> java = new TraceJava;
    // The client gets its listener and the provider is registered before the decoder is
    // initialised, so a complete client is in place for the decoder calls that follow.
    gClient = new android::PAVIXMediaPlayerClient;
    gClient->setJNIListener(java);
    PAVIX_SetClientListenerProvider(provide);
    if (PAVIX_PG_InitializeAVDecoder(0) != 1) return 1;

    // Returns a copy with 00 00 01 in front, so 4 bytes become 7. Pointers into the result hold
    // only as long as the vector does.
    auto withStartCode = [](const uint8_t* p, size_t n) {
        std::vector<uint8_t> v = {0, 0, 1};
        v.reserve(v.size() + n);
        v.insert(v.end(), p, p + n);
        return v;
    };
    PAVIX_AudioDecConfig acfg = {0, st.sampleRate, st.channels};
    if (PAVIX_PG_SetupAudioDecoder(nullptr, &acfg) != 0) fprintf(stderr, "pavix_proto_trace: audio setup failed\n");
    // Named variables, because vcfg below holds raw pointers into both vectors.
    std::vector<uint8_t> sps = withStartCode(st.sps.data(), st.sps.size());
    std::vector<uint8_t> pps = withStartCode(st.pps.data(), st.pps.size());
    // Height comes before width here. The last two fields round the size up to a multiple of 16:
    // 1080 gives 1095 / 16 = 68, times 16 = 1088.
    PAVIX_VideoDecConfig vcfg = {sps.data(), (int)sps.size(), pps.data(), (int)pps.size(), height, width,
                                 (width + 15) / 16 * 16, (height + 15) / 16 * 16};
    // Success is 1 here but 0 for the audio setup. Either failure is reported and the run goes on.
    if (PAVIX_PG_SetupVideoDecoder(nullptr, nullptr, &vcfg) != 1) fprintf(stderr, "pavix_proto_trace: video setup failed\n");

    bool formatKnown = false;
    // Counts pictures handed back, not NAL units fed. It is compared with the limit before each
    // sample, so a limit of 0 feeds nothing.
    long frames = 0;
    for (const eskit::Sample& s : st.samples) {
        if (maxFrames >= 0 && frames >= maxFrames) break;
        if (s.video) {
            std::vector<uint8_t> u = withStartCode(s.data, s.size);
            PAVIX_PG_Frame f = {(int32_t)u.size(), (int32_t)s.timestamp, u.data()};
            PAVIX_PG_SupplyVideoData(nullptr, nullptr, &f);
            // Answers the pictures that sendData has collected. The list is cleared afterwards so
            // that none is answered twice.
            for (const Picture& p : java->decoded) {
                // The format is announced once, ahead of the first picture.
                if (!formatKnown) {
                    printf("<- native_setVideoFormat(%d, %d, %d, %d, 21, %d)\n", width, height, width, height,
                           width * height * 3 / 2);
                    PAVIX_PG_SetVideoFormat(width, height, width, height, 21, width * height * 3 / 2);
                    formatKnown = true;
                }
                printf("<- native_supplyYUVData(%d, %d, %d)\n", p.index, p.size, p.timestamp);
                // The four bytes of the picture index are passed where the pixels would go.
                supplyYUVDirectly((const uint8_t*)&p.index, 4, p.timestamp);
                frames++;
            }
            java->decoded.clear();
        } else {
            // The decoder controller takes whole ADTS frames and drops their 7-byte header itself.
            const uint8_t* frame = s.data - 7;
            // Stepping back over the header must be matched in the length: a 200-byte sample goes
            // in as 207. This relies on the header lying directly before the sample's data.
            PAVIX_PG_Frame f = {(int32_t)s.size + 7, (int32_t)s.timestamp, frame};
            PAVIX_PG_SupplyAudioData(nullptr, &f);
        }
    }
    PAVIX_PG_StopVideoDecoder(nullptr);
    PAVIX_PG_StopAudioDecoder(nullptr);
    PAVIX_PG_UninitializeAVDecoder();
    // The provider is withdrawn before the client reference is dropped, so provide is no longer
    // registered when gClient turns null.
    PAVIX_SetClientListenerProvider(nullptr);
    gClient.clear();
    return 0;
}
