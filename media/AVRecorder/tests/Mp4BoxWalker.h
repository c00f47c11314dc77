#pragma once
// A small ISO-BMFF box walker for tests: the box tree with offsets and sizes, and readers for
// the sample tables.
#include <stdint.h>

#include <string>
#include <vector>

struct Mp4Box {
    std::string type;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::vector<Mp4Box> children;
    const Mp4Box* find(const std::string& path) const;  // "moov/trak[1]/mdia/minf"
};

// Parses the boxes of `file`; false (with `error`) on a size that does not fit its parent.
bool Mp4Walk(const std::vector<uint8_t>& file, Mp4Box& root, std::string& error);
uint32_t Mp4Be32(const std::vector<uint8_t>& f, uint64_t off);
uint16_t Mp4Be16(const std::vector<uint8_t>& f, uint64_t off);
// Entries of a full box table that starts with its entry count (stts, stss, stco) or, for stsz,
// with the sample size and count; `words` words per entry.
std::vector<uint32_t> Mp4TableWords(const std::vector<uint8_t>& f, const Mp4Box& box, int words);
