/*
 * Turns the bytes of an MP4 file into a tree of boxes and reads numbers back out of it. Mp4Walk
 * sets up a root that stands for the whole file and lets walk descend; tests then look boxes up
 * with Mp4Box::find and read at their offsets, which count from the start of the file.
 */
#include "Mp4BoxWalker.h"

#include <set>

namespace {

// Boxes whose payload is children only; those with fields ahead of their children are handled in
// walk.
const std::set<std::string> kContainers = {"moov", "trak", "edts", "mdia", "minf", "dinf", "stbl"};

bool walk(const std::vector<uint8_t>& f, uint64_t begin, uint64_t end, std::vector<Mp4Box>& out, std::string& err) {
    uint64_t at = begin;
    while (at < end) {
        if (end - at < 8) {
            err = "truncated box header at " + std::to_string(at);
            return false;
        }
        Mp4Box b;
        b.offset = at;
        b.size = Mp4Be32(f, at);
        b.type.assign((const char*)&f[at + 4], 4);
        // Sizes below 8 are refused, 0 and 1 included, so each step moves forward.
        if (b.size < 8 || b.size > end - at) {
            err = "box " + b.type + " at " + std::to_string(at) + " has size " + std::to_string(b.size);
            return false;
        }
        if (kContainers.count(b.type) && !walk(f, at + 8, at + b.size, b.children, err)) return false;
        if (b.type == "stsd" || b.type == "dref") {
            // Header 8, version and flags 4, entry count 4.
            uint64_t skip = b.type == "stsd" ? 16 : 16;
            if (!walk(f, at + skip, at + b.size, b.children, err)) return false;
        }
        // The sample entry fields come before the children: 78 bytes after the header here, 28 for
        // mp4a. A box shorter than that simply gets no children.
        if (b.type == "avc1" && !walk(f, at + 86, at + b.size, b.children, err)) return false;
        if (b.type == "mp4a" && !walk(f, at + 36, at + b.size, b.children, err)) return false;
        out.push_back(std::move(b));
        at += out.back().size;
    }
    return true;
}

}  // namespace

// Returns null as soon as one part has no match. The index is zero-based and counts boxes of that
// type only: for trak[1] the first trak lowers index to 0 and the second matches, whatever lies
// between.
const Mp4Box* Mp4Box::find(const std::string& path) const {
    const Mp4Box* cur = this;
    size_t pos = 0;
    while (pos <= path.size() && cur) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        int index = 0;
        size_t br = part.find('[');
        if (br != std::string::npos) {
            index = std::stoi(part.substr(br + 1));
            part = part.substr(0, br);
        }
        const Mp4Box* next = nullptr;
        for (const Mp4Box& c : cur->children)
            if (c.type == part && index-- == 0) {
                next = &c;
                break;
            }
        cur = next;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return cur;
}

// Gives 0 when the four bytes do not fit in the file.
uint32_t Mp4Be32(const std::vector<uint8_t>& f, uint64_t o) {
    if (o + 4 > f.size()) return 0;
    return (uint32_t)f[o] << 24 | (uint32_t)f[o + 1] << 16 | (uint32_t)f[o + 2] << 8 | f[o + 3];
}

uint16_t Mp4Be16(const std::vector<uint8_t>& f, uint64_t o) {
    if (o + 2 > f.size()) return 0;
    return (uint16_t)(f[o] << 8 | f[o + 1]);
}

bool Mp4Walk(const std::vector<uint8_t>& f, Mp4Box& root, std::string& err) {
    root = Mp4Box();
    root.type = "file";
    root.size = f.size();
    return walk(f, 0, f.size(), root.children, err);
}

std::vector<uint32_t> Mp4TableWords(const std::vector<uint8_t>& f, const Mp4Box& box, int words) {
    std::vector<uint32_t> out;
    uint64_t at = box.offset + 12;
    if (box.type == "stsz") at += 4;
    uint32_t count = Mp4Be32(f, at);
    at += 4;
    // The box end also bounds the loop, so an oversized count cannot run into the next box.
    for (uint64_t i = 0; i < (uint64_t)count * words && at + 4 <= box.offset + box.size; i++, at += 4)
        out.push_back(Mp4Be32(f, at));
    return out;
}
