#pragma once
// Test kit for elementary streams: Annex-B H.264 to NAL units, ADTS to raw AAC blocks, and
// timestamps computed from the frame rate and the sample rate.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace eskit {

struct Nal {
    const uint8_t* data;  // without start code
    size_t size;
    int type() const { return data[0] & 0x1F; }
    bool isVcl() const { return type() == 1 || type() == 5; }
    // first_mb_in_slice == 0: the slice starts a new picture.
    bool startsPicture() const { return isVcl() && size > 1 && (data[1] & 0x80); }
};

struct AdtsFrame {
    const uint8_t* data;  // raw AAC block, header removed
    size_t size;
    int objectType;  // profile + 1
    int sampleRate;
    int channels;
    size_t headerSize;  // 7, or 9 with CRC
};

// Splits an Annex-B stream on 3-byte start codes (a 4-byte one is a zero byte plus a 3-byte one).
std::vector<Nal> splitAnnexB(const std::vector<uint8_t>& stream);
// Splits an ADTS stream; stops at the first header that does not check out.
std::vector<AdtsFrame> splitAdts(const std::vector<uint8_t>& stream);

struct Sample {
    bool video;
    uint32_t timestamp;
    const uint8_t* data;
    size_t size;
};

// Parameter sets and samples of a fixture pair, interleaved in timestamp order. Video NAL units
// of one picture share its timestamp; SPS and PPS are kept apart (the recorder's configuration).
struct Stream {
    std::vector<uint8_t> h264, adts;
    std::vector<uint8_t> sps, pps;
    std::vector<Sample> samples;
    int sampleRate = 0, channels = 0, objectType = 0;
    uint32_t videoFrames = 0, audioFrames = 0;
};

bool readFile(const std::string& path, std::vector<uint8_t>& out);
// Picture size from an SPS (NAL header included); false when it cannot be read.
bool spsPictureSize(const std::vector<uint8_t>& sps, int& width, int& height);
// Builds the interleaved stream; timestamps start at `base` ms. False when a file is unreadable.
bool loadStream(const std::string& h264Path, const std::string& adtsPath, double fps, uint32_t base, Stream& out);

}  // namespace eskit
