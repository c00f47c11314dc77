/*
 * Builds AAC and H.264 test streams in memory, wraps them in PES and TS packets, and records what
 * the engine hands back. BitWriter assembles the headers; the frame and NAL builders add a
 * predictable payload, and their output can go straight to a processor or through pesPacket() and
 * tsPackets() to the demultiplexer. On the way out, the four media callbacks copy their arguments
 * into a Call and append it to the live Recorder, which they find through one shared pointer. Only
 * one Recorder may therefore exist at a time, and it must be constructed before the engine is
 * used.
 */
#include "EsFixtures.h"

#include <cstring>

#include "base/TansyModules.h"
#include "mediadata/AudioControl.h"
#include "mediadata/VideoControl.h"

namespace esfix {

// Writes the low `bits` bits of value, highest first. A zero byte is appended whenever mBits
// stands on a byte boundary, so mBytes.back() is the byte being filled. put(5, 3) on an empty
// writer gives 0xA0. A count of 0 writes nothing; more than 32 would shift out of range.
void BitWriter::put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        if (mBits % 8 == 0) mBytes.push_back(0);
        if ((value >> i) & 1) mBytes.back() |= static_cast<uint8_t>(0x80 >> (mBits % 8));
        ++mBits;
    }
}

// Unsigned Exp-Golomb code: len zeros, then v + 1 in len + 1 bits. For v = 7, x is 8 and len is 3,
// giving 0001000. The largest uint32_t is not a valid input because v + 1 wraps to 0.
void BitWriter::ue(uint32_t v) {
    uint32_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    put(0, len);
    put(x, len + 1);
}

// Maps positive values to odd codes and the rest to even ones: 4 becomes ue(7), -3 becomes ue(6).
void BitWriter::se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }

void BitWriter::align(int bit) {
    while (mBits % 8) put(static_cast<uint32_t>(bit), 1);
}

Bytes adtsPayload(size_t payload, uint8_t fill) {
    Bytes b(payload);
    // The pattern wraps modulo 256, so with fill 0x11 the byte at index 238 would be 0xFF, the
    // value every ADTS sync word starts with.
    for (size_t i = 0; i < payload; ++i) b[i] = static_cast<uint8_t>(fill + i);
    // Keep the payload free of false sync words.
    for (auto& x : b)
        if (x == 0xFF) x = 0xFE;
    return b;
}

Bytes adtsFrame(size_t payload, int sfIndex, int channels, int id, int layer, int profile, uint8_t fill) {
    BitWriter w;
    // The ADTS length counts the 7 header bytes too, so a payload of 90 gives 97. The field has 13
    // bits, which limits the payload to 8184 bytes.
    uint32_t len = static_cast<uint32_t>(payload + 7);
    w.put(0xFFF, 12);
    w.put(static_cast<uint32_t>(id), 1);
    w.put(static_cast<uint32_t>(layer), 2);
    w.put(1, 1);  // protection_absent
    w.put(static_cast<uint32_t>(profile), 2);
    w.put(static_cast<uint32_t>(sfIndex), 4);
    w.put(0, 1);
    w.put(static_cast<uint32_t>(channels), 3);
    w.put(0, 4);
    w.put(len, 13);
    w.put(0x7FF, 11);
    // Zero here means one raw data block in the frame. The fields add up to 56 bits, so the
    // payload starts on a byte boundary without align().
    w.put(0, 2);
    Bytes out = w.bytes();
    Bytes p = adtsPayload(payload, fill);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes loasFrame(const Bytes& payload, const LatmConfig& cfg) {
    BitWriter w;
    // Zero makes every frame carry its own configuration, so a parser can start at any frame.
    w.put(0, 1);  // useSameStreamMux
    w.put(0, 1);  // audioMuxVersion
    w.put(1, 1);  // allStreamsSameTimeFraming
    w.put(0, 6);  // numSubFrames
    w.put(0, 4);  // numProgram
    w.put(0, 3);  // numLayer
    // Explicit SBR puts object type 5 first, then the core rate index and channels, then the
    // extension rate index, and only then the core object type. The plain form starts with the
    // core type.
    if (cfg.sbr) {
        w.put(5, 5);
        w.put(static_cast<uint32_t>(cfg.sfIndex), 4);
        w.put(static_cast<uint32_t>(cfg.channels), 4);
        w.put(static_cast<uint32_t>(cfg.extSfIndex), 4);
        w.put(static_cast<uint32_t>(cfg.aot), 5);
    } else {
        w.put(static_cast<uint32_t>(cfg.aot), 5);
        w.put(static_cast<uint32_t>(cfg.sfIndex), 4);
        w.put(static_cast<uint32_t>(cfg.channels), 4);
    }
    w.put(0, 3);     // GASpecificConfig: frameLengthFlag, dependsOnCoreCoder, extensionFlag
    w.put(0, 3);     // frameLengthType
    w.put(0xFF, 8);  // latmBufferFullness
    w.put(0, 1);     // otherDataPresent
    w.put(0, 1);     // crcCheckPresent
    // The length is coded as a run of 255s closed by a smaller byte: 300 becomes 255, 45, and
    // exactly 255 becomes 255, 0. The closing byte must be written even when it is 0.
    size_t n = payload.size();
    while (n >= 255) {
        w.put(255, 8);
        n -= 255;
    }
    w.put(static_cast<uint32_t>(n), 8);
    // The payload begins off a byte boundary (the fields before its length take 45 bits, or 54
    // with SBR), so it must go through put() and cannot be appended as whole bytes.
    for (uint8_t b : payload) w.put(b, 8);
    w.align();
    Bytes element = w.bytes();
    // An 11-bit sync word and a 13-bit length share these three bytes. The length leaves the three
    // bytes out: a 60-byte payload with the default configuration makes a 67-byte element and the
    // header 56 E0 43. Elements above 0x1FFF bytes would spill into the sync bits.
    Bytes out = {0x56, static_cast<uint8_t>(0xE0 | (element.size() >> 8)), static_cast<uint8_t>(element.size() & 0xFF)};
    out.insert(out.end(), element.begin(), element.end());
    return out;
}

namespace {
// Inserts emulation-prevention bytes after the NAL header.
Bytes toEbsp(const Bytes& rbsp) {
    // The start code and NAL header are copied untouched, since escaping would destroy the 00 00
    // 01. The input must hold at least these four bytes.
    Bytes out(rbsp.begin(), rbsp.begin() + 4);
    int zeros = 0;
    for (size_t i = 4; i < rbsp.size(); ++i) {
        // After two zeros, a byte of 3 or less gets a 3 in front: 00 00 01 becomes 00 00 03 01.
        // The count restarts there, so four zeros become 00 00 03 00 00.
        if (zeros >= 2 && rbsp[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(rbsp[i]);
        zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}
}  // namespace

// Sizes are in units of 16 pixels, so 20 by 15 means 320x240; frame_mbs_only_flag is 1, which
// makes a map unit one macroblock row. padTo counts the start code and only lengthens the unit.
// The filler has its top bit set, so it can form neither a start code nor an escape sequence.
Bytes spsNal(uint32_t widthMbs, uint32_t heightMapUnits, uint32_t profile, size_t padTo) {
    BitWriter w;
    w.put(0x000001, 24);
    w.put(0x67, 8);
    w.put(profile, 8);
    w.put(0xC0, 8);  // constraint flags, reserved
    w.put(30, 8);    // level
    w.ue(0);         // seq_parameter_set_id
    w.ue(0);         // log2_max_frame_num_minus4
    w.ue(0);         // pic_order_cnt_type
    w.ue(0);         // log2_max_pic_order_cnt_lsb_minus4
    w.ue(1);         // num_ref_frames
    w.put(0, 1);     // gaps_in_frame_num_value_allowed_flag
    w.ue(widthMbs - 1);
    w.ue(heightMapUnits - 1);
    w.put(1, 1);  // frame_mbs_only_flag
    w.put(1, 1);  // direct_8x8_inference_flag
    w.put(0, 1);  // frame_cropping_flag
    w.put(0, 1);  // vui_parameters_present_flag
    w.put(1, 1);  // rbsp_stop_one_bit
    w.align();
    Bytes b = toEbsp(w.bytes());
    while (padTo && b.size() < padTo) b.push_back(0x80 | static_cast<uint8_t>(b.size() & 0x7F));
    return b;
}

Bytes ppsNal() { return {0, 0, 1, 0x68, 0xCE, 0x38, 0x80}; }

// length includes the four bytes of start code and header, and a smaller value still returns those
// four.
Bytes sliceNal(bool idr, size_t length, uint8_t fill) {
    Bytes b = {0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
    while (b.size() < length) b.push_back(static_cast<uint8_t>(fill + b.size()));
    // The counting pattern wraps: with fill 0xAA, indexes 86 and 87 would be 0 and 1. Removing the
    // zeros also keeps the slice from ending in a byte that could be taken for part of the next
    // start code.
    for (size_t i = 4; i < b.size(); ++i)
        if (b[i] <= 1) b[i] = 0x22;  // no start code inside
    return b;
}

Bytes audNal() { return {0, 0, 1, 0x09, 0xF0}; }
Bytes seiNal() { return {0, 0, 1, 0x06, 0x05, 0x01, 0x42, 0x80}; }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Times are 45 kHz ticks, so 90000 is two seconds. PTS_high drops the low 8 bits. Only flags 3
// carries a DTS, 100 ticks before the PTS, so pts45k should then be at least 100.
PesHeaderInfo pesInfo(uint32_t pts45k, bool discontinuity, uint8_t flags) {
    PesHeaderInfo i{};
    i.PTS = pts45k;
    i.PTS_high = pts45k >> 8;
    i.DTS = flags == 3 ? pts45k - 100 : 0;
    i.PTS_DTS_flags = flags;
    i.discontinuity = discontinuity ? 1 : 0;
    return i;
}

namespace {
// The callbacks are plain functions and ignore their last argument, so this is their only way to
// the recorder. It is null outside a Recorder's lifetime.
Recorder* gRecorder = nullptr;

// Recorded bytes are copied so that tests can compare them after the engine's buffers have changed
// or gone. A null pointer is recorded as empty.
Bytes copy(const uint8_t* p, uint32_t n) { return p ? Bytes(p, p + n) : Bytes(); }

void onVideoInit(uint32_t, uint32_t, uint32_t kind, void* info, uintptr_t) {
    auto* v = static_cast<VideoParamSets*>(info);
    Call c;
    c.what = "VideoInit";
    c.kind = kind;
    c.data = copy(v->sps, v->spsLength);
    c.pps = copy(v->pps, v->ppsLength);
    gRecorder->calls.push_back(c);
}

void onAudioInit(uint32_t, uint32_t, uint32_t kind, void* info, uintptr_t) {
    Call c;
    c.what = "AudioInit";
    c.kind = kind;
    // kind decides which structure info points to: 2 is ADTS, and everything else is read as a
    // LATM element. A further kind with another structure needs its own branch.
    if (kind == 2) {
        auto* a = static_cast<AdtsAudioInit*>(info);
        c.sampleRate = a->sampleRate;
        c.sfIndex = a->samplingFrequencyIndex;
        c.channels = a->channelConfiguration;
    } else {
        auto* e = static_cast<LatmMuxElement*>(info);
        c.sampleRate = e->samplingFrequency;
        c.sfIndex = e->samplingFrequencyIndex;
        c.channels = e->channelConfiguration;
        c.aot = e->audioObjectType;
        c.extAot = e->extensionAudioObjectType;
        c.data = copy(e->payload, e->payloadLength);
    }
    gRecorder->calls.push_back(c);
}

void onVideoFrame(uint32_t, uint32_t, uint8_t* data, uint32_t len, uint32_t a, uint32_t b, uint8_t disc, uintptr_t) {
    Call c;
    c.what = "VideoFrame";
    c.data = copy(data, len);
    c.ptsA = a;
    c.ptsB = b;
    c.disc = disc;
    gRecorder->calls.push_back(c);
}

void onAudioFrame(uint32_t, uint32_t, uint8_t* data, uint32_t len, uint32_t dts, uint32_t pts, uint8_t disc,
                  uintptr_t) {
    Call c;
    c.what = "AudioFrame";
    c.data = copy(data, len);
    // Audio passes DTS before PTS, so ptsB is the presentation time here.
    c.ptsA = dts;
    c.ptsB = pts;
    c.disc = disc;
    gRecorder->calls.push_back(c);
}

int initDemux(Mpeg2System* s) { return Mpeg2System_Initialize(s); }
int termDemux(Mpeg2System* s) { return Mpeg2System_Terminate(s); }
}  // namespace

Recorder::Recorder() {
    // The callbacks use this address, so a Recorder must not be copied or moved while the engine
    // runs.
    gRecorder = this;
    media.VideoInit = onVideoInit;
    media.AudioInit = onAudioInit;
    media.VideoFrame = onVideoFrame;
    media.AudioFrame = onAudioFrame;
    TansyModules m{};
    m.mpeg2SystemSize = sizeof(Mpeg2System);
    m.Mpeg2System_Initialize = initDemux;
    m.Mpeg2System_Terminate = termDemux;
    TansyBase_SetModules(&m);
    TansyBase_Initialize(&media, nullptr, nullptr, nullptr);
}

Recorder::~Recorder() {
    // The engine is shut down first, so a callback made during termination still finds the
    // recorder.
    TansyBase_Terminate();
    gRecorder = nullptr;
}

// Returns copies in call order. The result is a snapshot, so call it again after feeding more
// data.
std::vector<Call> Recorder::of(const std::string& what) const {
    std::vector<Call> out;
    for (const auto& c : calls)
        if (c.what == what) out.push_back(c);
    return out;
}

Bytes pesPacket(uint8_t streamId, uint32_t pts45k, const Bytes& payload) {
    // Doubling turns 45 kHz into the 90 kHz PTS, which can need 33 bits, hence the 64-bit type.
    // The five bytes below carry 3, 8, 7, 8 and 7 bits with marker bits between them: 90000 gives
    // 21 00 0B 7E 41.
    uint64_t pts = static_cast<uint64_t>(pts45k) << 1;
    Bytes h = {0, 0, 1, streamId, 0, 0, 0x80, 0x80, 5};
    h.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
    h.push_back(static_cast<uint8_t>(pts >> 22));
    h.push_back(static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)));
    h.push_back(static_cast<uint8_t>(pts >> 7));
    h.push_back(static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE)));
    // PES_packet_length counts what follows its own field, so the first 6 bytes are left out: 8
    // header bytes plus the payload. Stream 0xE0 keeps 0 when this exceeds 16 bits, which a
    // transport stream allows for video; other ids need at most 65527 payload bytes.
    size_t len = h.size() - 6 + payload.size();
    if (streamId != 0xE0 || len <= 0xFFFF) {
        h[4] = static_cast<uint8_t>(len >> 8);
        h[5] = static_cast<uint8_t>(len);
    }
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

// cc is read and advanced, so the caller keeps one counter per PID and passes it again for the
// next PES. An empty pes gives no packets and leaves it alone.
Bytes tsPackets(uint16_t pid, const Bytes& pes, uint8_t* cc) {
    Bytes out;
    size_t pos = 0;
    bool first = true;
    while (pos < pes.size()) {
        size_t room = 184, n = pes.size() - pos;
        Bytes pkt = {0x47, static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid), 0};
        if (n >= room) {
            pkt[3] = static_cast<uint8_t>(0x10 | (*cc & 0x0F));
            n = room;
        } else {
            // Stuff with an adaptation field so the payload ends the packet.
            size_t afLen = room - n - 1;
            // The length byte itself takes one byte of room. With n = 100, afLen is 83: a flags
            // byte and 82 stuffing bytes, and 4 + 1 + 83 + 100 = 188. With n = 183, afLen is 0 and
            // only the length byte is added.
            pkt[3] = static_cast<uint8_t>(0x30 | (*cc & 0x0F));
            pkt.push_back(static_cast<uint8_t>(afLen));
            if (afLen > 0) {
                pkt.push_back(0x00);
                for (size_t i = 1; i < afLen; ++i) pkt.push_back(0xFF);
            }
        }
        pkt.insert(pkt.end(), pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + n));
        out.insert(out.end(), pkt.begin(), pkt.end());
        pos += n;
        *cc = static_cast<uint8_t>((*cc + 1) & 0x0F);
        first = false;
    }
    return out;
}

}  // namespace esfix
