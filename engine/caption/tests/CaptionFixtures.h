#pragma once
// Shared by the caption tests: the real samples, an engine record whose caption-frame slot
// records every call, an independent writer of caption frame records and a recorder of the
// transcoder's callbacks.
#include <stdint.h>

#include <string>
#include <vector>

#include "base/TansyBase.h"

namespace capfix {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint32_t>;

// ../shared/testdata/captions/libaribcaption/<name>; empty when absent.
Bytes sample(const std::string& name);

struct Pattern {
    uint16_t code = 0;
    uint8_t width = 0, height = 0;
    Bytes bytes;
};

struct Frame {
    Bytes statement;
    uint32_t ptsA = 0, ptsB = 0;
    std::vector<Pattern> patterns;
    uintptr_t user = 0;
};

// A fresh engine record with a real demultiplexer and a recording caption-frame slot.
class Engine {
public:
    Engine();
    ~Engine();
    std::vector<Frame> frames;
    MediaDataInterface media{};
};

// Region, N, 14-byte headers (link 1 but on the last), pattern bytes, statement.
Bytes record(uint32_t region, const std::vector<Pattern>& patterns, const Bytes& statement);

struct Call {
    bool null = false;
    Units words;
    int count = 0, a = 0, b = 0;
    bool operator==(const Call& o) const
    {
        return null == o.null && words == o.words && count == o.count && a == o.a && b == o.b;
    }
};
Call text(const Units& units, int a = 0);
Call control(int a, int b);
std::string describe(const std::vector<Call>& calls);

// Every callback of one transcodeCaption call.
std::vector<Call> transcode(const Bytes& record);
// The body (and patterns) of each frame of a PES payload, as the transcoder would receive them.
std::vector<Frame> parsePayload(const Bytes& payload, uint8_t selectedLanguage = 0);

// UTF-8 of code points, and code points of UTF-8.
std::string utf8(const Units& units);
Units codePoints(const std::string& utf8);

}  // namespace capfix
