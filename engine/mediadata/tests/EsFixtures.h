#pragma once
// Builders of AAC (ADTS, LOAS/LATM) and H.264 elementary-stream bytes for the tests, and a
// media output record that records every call.
#include <stdint.h>

#include <string>
#include <vector>

#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"

namespace esfix {

using Bytes = std::vector<uint8_t>;

class BitWriter {
public:
    void put(uint32_t value, int bits);
    void ue(uint32_t v);
    void se(int32_t v);
    void align(int bit = 0);
    Bytes bytes() const { return mBytes; }
    size_t bitCount() const { return mBits; }

private:
    Bytes mBytes;
    size_t mBits = 0;
};

// One ADTS frame: 7-byte header (ID 1, AAC LC, no CRC) and `payload` bytes of a pattern.
Bytes adtsFrame(size_t payload, int sfIndex = 3, int channels = 2, int id = 1, int layer = 0, int profile = 1,
                uint8_t fill = 0x11);
// The payload bytes adtsFrame() writes, for comparison.
Bytes adtsPayload(size_t payload, uint8_t fill = 0x11);

struct LatmConfig {
    int aot = 2;
    int sfIndex = 6;
    int channels = 2;
    bool sbr = false;  // explicit SBR signalling (object type 5, then the core type)
    int extSfIndex = 3;
};
// One LOAS frame carrying an AudioMuxElement with an in-band StreamMuxConfig.
Bytes loasFrame(const Bytes& payload, const LatmConfig& cfg = LatmConfig());

// NAL units with 3-byte start codes.
Bytes spsNal(uint32_t widthMbs, uint32_t heightMapUnits, uint32_t profile = 66, size_t padTo = 0);
Bytes ppsNal();
Bytes sliceNal(bool idr, size_t length, uint8_t fill = 0xAA);
Bytes audNal();
Bytes seiNal();

Bytes concat(std::initializer_list<Bytes> parts);

PesHeaderInfo pesInfo(uint32_t pts45k, bool discontinuity = false, uint8_t flags = 2);

struct Call {
    std::string what;  // "VideoInit", "VideoFrame", "AudioInit", "AudioFrame"
    uint32_t kind = 0;
    Bytes data;        // frame bytes, or SPS then PPS for VideoInit
    Bytes pps;
    uint32_t ptsA = 0, ptsB = 0;
    uint8_t disc = 0;
    uint32_t sampleRate = 0, sfIndex = 0, channels = 0, aot = 0, extAot = 0;
};

// Installs a recording MediaDataInterface in a fresh engine record with a real demultiplexer.
class Recorder {
public:
    Recorder();
    ~Recorder();
    std::vector<Call> calls;
    std::vector<Call> of(const std::string& what) const;
    MediaDataInterface media{};
};

// Packetises a PES (stream id, PTS) into 188-byte TS packets on `pid`.
Bytes pesPacket(uint8_t streamId, uint32_t pts45k, const Bytes& payload);
Bytes tsPackets(uint16_t pid, const Bytes& pes, uint8_t* cc);

}  // namespace esfix
