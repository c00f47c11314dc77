/*
 * Cuts an H.264 file and an ADTS file into timestamped samples. Bytes go from readFile through
 * splitAnnexB and splitAdts into loadStream, which numbers pictures and audio frames, derives
 * their times and merges both lists. Payloads are not copied: Nal, AdtsFrame and Sample point into
 * the vector they were cut from, which must stay alive and unchanged. spsPictureSize stands apart
 * and parses through BitReader.
 */
#include "EsKit.h"

#include <stdio.h>

#include <algorithm>
#include <iterator>

namespace eskit {

// In 00 00 00 01 67 42 00 00 00 01 68 the units are 67 42 and 68. Empty units are not emitted, so
// Nal::type() can read data[0].
std::vector<Nal> splitAnnexB(const std::vector<uint8_t>& s) {
    std::vector<Nal> out;
    const size_t n = s.size();
    size_t start = SIZE_MAX;
    size_t i = 0;
    while (i + 2 < n) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) end--;  // trailing zeros belong to the next start code
                if (end > start) out.push_back({s.data() + start, end - start});
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX && start < n) out.push_back({s.data() + start, n - start});
    return out;
}

std::vector<AdtsFrame> splitAdts(const std::vector<uint8_t>& s) {
    static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
    std::vector<AdtsFrame> out;
    size_t i = 0;
    while (i + 7 <= s.size()) {
        const uint8_t* h = s.data() + i;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) break;
        bool crc = (h[1] & 0x01) == 0;
        size_t headerSize = crc ? 9 : 7;
        int profile = h[2] >> 6;
        int rateIndex = (h[2] >> 2) & 0x0F;
        int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
        // The 13-bit length includes the header: h[4] = 0x20 with the other bits zero gives 256,
        // which leaves 249 payload bytes without CRC.
        size_t frameLength = ((size_t)(h[3] & 0x03) << 11) | ((size_t)h[4] << 3) | (h[5] >> 5);
        // A length of 0 would keep the loop in place forever; a frame cut off by the end of the
        // data is dropped.
        if (rateIndex > 12 || frameLength <= headerSize || i + frameLength > s.size()) break;
        out.push_back({h + headerSize, frameLength - headerSize, profile + 1, kRates[rateIndex], channels, headerSize});
        i += frameLength;
    }
    return out;
}

namespace {

struct BitReader {
    std::vector<uint8_t> rbsp;
    size_t bit = 0;
    bool fail = false;
    // Reading past the end sets fail and returns 0, so a caller can parse on and test fail once.
    unsigned u(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++) {
            if (bit >= rbsp.size() * 8) {
                fail = true;
                return 0;
            }
            v = (v << 1) | ((rbsp[bit / 8] >> (7 - bit % 8)) & 1);
            bit++;
        }
        return v;
    }
    // Exp-Golomb: the bits 00101 have two leading zeros, then 01 follows the 1, giving 3 + 1 = 4.
    // The limit of 32 zeros keeps the shift valid.
    unsigned ue() {
        int zeros = 0;
        while (!fail && u(1) == 0 && zeros < 32) zeros++;
        if (zeros >= 32) fail = true;
        return fail ? 0 : ((1u << zeros) - 1 + u(zeros));
    }
    // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
    int se() {
        unsigned k = ue();
        return (k & 1) ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
};

}  // namespace

bool spsPictureSize(const std::vector<uint8_t>& sps, int& width, int& height) {
    if (sps.size() < 4) return false;
    BitReader r;
    for (size_t i = 1; i < sps.size(); i++) {  // drop emulation prevention bytes
        // 00 00 03 becomes 00 00. Left in, the 3 would shift all later fields.
        if (i >= 3 && sps[i] == 3 && sps[i - 1] == 0 && sps[i - 2] == 0) continue;
        r.rbsp.push_back(sps[i]);
    }
    unsigned profile = r.u(8);
    r.u(16);
    r.ue();
    unsigned chroma = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128) {
        chroma = r.ue();
        if (chroma == 3) r.u(1);
        r.ue();
        r.ue();
        r.u(1);
        if (r.u(1)) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12); i++) {
                if (!r.u(1)) continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && next != 0; j++) {
                    // A scale that reaches 0 ends the list with no further bits in the stream.
                    next = (last + r.se() + 256) % 256;
                    if (next != 0) last = next;
                }
            }
        }
    }
    r.ue();
    unsigned pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.u(1);
        r.se();
        r.se();
        unsigned n = r.ue();
        // n comes from the stream and can be huge; fail ends the loop once the bits run out.
        for (unsigned i = 0; i < n && !r.fail; i++) r.se();
    }
    r.ue();
    r.u(1);
    unsigned wMbs = r.ue() + 1;
    unsigned hMaps = r.ue() + 1;
    unsigned frameMbsOnly = r.u(1);
    if (!frameMbsOnly) r.u(1);
    r.u(1);
    unsigned cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.u(1)) {
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    if (r.fail) return false;
    unsigned cropX = chroma == 0 ? 1 : (chroma == 3 ? 1 : 2);
    // Crop offsets count chroma rows, doubled for field coding: 68 rows of 16 make 1088, and cb =
    // 4 in 4:2:0 frames removes 2 * 4, leaving 1080.
    unsigned cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    width = (int)(wMbs * 16 - cropX * (cl + cr));
    height = (int)((2 - frameMbsOnly) * hMaps * 16 - cropY * (ct + cb));
    return width > 0 && height > 0;
}

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

bool loadStream(const std::string& h264Path, const std::string& adtsPath, double fps, uint32_t base, Stream& st) {
    if (!readFile(h264Path, st.h264) || !readFile(adtsPath, st.adts)) return false;
    std::vector<Sample> video, audio;
    int picture = -1;
    for (const Nal& nal : splitAnnexB(st.h264)) {
        if (nal.type() == 7 && st.sps.empty()) st.sps.assign(nal.data, nal.data + nal.size);
        if (nal.type() == 8 && st.pps.empty()) st.pps.assign(nal.data, nal.data + nal.size);
        if (!nal.isVcl()) continue;
        if (nal.startsPicture() || picture < 0) picture++;
        // Computed from the index so that rounding does not add up: at 30 fps and base 1000,
        // pictures 1 and 2 get 1033 and 1067.
        uint32_t ts = base + (uint32_t)(picture * 1000.0 / fps + 0.5);
        video.push_back({true, ts, nal.data, nal.size});
    }
    st.videoFrames = (uint32_t)(picture + 1);
    auto frames = splitAdts(st.adts);
    for (size_t j = 0; j < frames.size(); j++) {
        const AdtsFrame& a = frames[j];
        st.sampleRate = a.sampleRate;
        st.channels = a.channels;
        st.objectType = a.objectType;
        uint32_t ts = base + (uint32_t)((uint64_t)j * 1024 * 1000 / (uint64_t)a.sampleRate);
        audio.push_back({false, ts, a.data, a.size});
    }
    st.audioFrames = (uint32_t)frames.size();
    st.samples.clear();
    // On equal timestamps std::merge takes video first, and slices of one picture keep their
    // order.
    std::merge(video.begin(), video.end(), audio.begin(), audio.end(), std::back_inserter(st.samples),
               [](const Sample& a, const Sample& b) { return a.timestamp < b.timestamp; });
    return !st.sps.empty() && !st.pps.empty() && !frames.empty();
}

}  // namespace eskit
