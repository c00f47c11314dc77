/*
 * Pulls the picture size out of an H.264 sequence parameter set by walking its fields in bitstream
 * order. Bits wait left-aligned in a 32-bit cache that refill tops up and take drains, and the
 * Exp-Golomb readers are built on those two. Fields have no fixed offsets, so even unwanted ones
 * must be read with the right code, or everything after them is misread.
 */
#include "AVTasks/PAVIX_SpsReader.h"

#include <string.h>

namespace {

// Leaves at least 25 valid bits in the cache. pos moves on even past end, which is how
// h264_parse_sps can tell that the data ran out.
void refill(PAVIX_BitReader* br) {
    while (br->bits <= 24) {
        uint8_t b = 0xFF;  // past the end the reader delivers ones
        if (br->pos < br->end) b = *br->pos;
        br->pos++;
        br->cache |= (uint32_t)b << (24 - br->bits);
        br->bits += 8;
    }
}

uint32_t take(PAVIX_BitReader* br, int n) {
    if (n <= 0) return 0;
    refill(br);
    uint32_t v = br->cache >> (32 - n);
    // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case; n of 0 has
    // already returned for the same reason.
    br->cache = n == 32 ? 0 : br->cache << n;
    br->bits -= n;
    return v;
}

// Keeps no values: the list is decoded only to find where it ends. Once next becomes 0 no further
// deltas are present in the stream.
void scalingList(PAVIX_BitReader* br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next != 0) {
            int delta = br_get_se_golomb(br);
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
        if (next == 0 && j == 0) break;
    }
}

}  // namespace

extern "C" {

void br_init(PAVIX_BitReader* br, const uint8_t* data, int length) {
    br->pos = data;
    br->end = data + (length > 0 ? length : 0);
    br->cache = 0;
    br->bits = 0;
}

uint32_t br_get_bits(PAVIX_BitReader* br, int n) {
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    // One refill guarantees only 25 bits, so longer reads are split: 32 becomes 16 and 16, 25
    // becomes 16 and 9.
    if (n > 24) {
        uint32_t hi = take(br, 16);
        return (hi << (n - 16)) | take(br, n - 16);
    }
    return take(br, n);
}

uint32_t br_get_bit(PAVIX_BitReader* br) { return take(br, 1); }
void br_skip_bit(PAVIX_BitReader* br) { take(br, 1); }
void br_skip_bits(PAVIX_BitReader* br, int n) {
    while (n > 24) {
        take(br, 24);
        n -= 24;
    }
    take(br, n);
}

// Counts leading zeros, then reads as many bits after the marker one. 00101 has two zeros and the
// tail 01, so (4 | 1) - 1 = 4. Past the end the ones give 0 at once.
uint32_t br_get_ue_golomb(PAVIX_BitReader* br) {
    int zeros = 0;
    while (zeros < 32 && br_get_bit(br) == 0) zeros++;
    if (zeros >= 32) return br_get_bits(br, 32) - 1;
    return ((1u << zeros) | br_get_bits(br, zeros)) - 1;
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2.
int32_t br_get_se_golomb(PAVIX_BitReader* br) {
    uint32_t v = br_get_ue_golomb(br);
    if (v & 1) return (int32_t)((v + 1) / 2);
    return -(int32_t)(v / 2);
}

void br_skip_golomb(PAVIX_BitReader* br) { br_get_ue_golomb(br); }

// The sizes are filled in even when the result is 0, so callers must check both.
int h264_parse_sps(const uint8_t* data, int length, PAVIX_PictureSize* out) {
    if (out) memset(out, 0, sizeof *out);
    if (data == nullptr || length <= 0 || out == nullptr) return 0;
    PAVIX_BitReader br;
    br_init(&br, data, length);
    uint32_t profile = br_get_bits(&br, 8);
    br_skip_bits(&br, 16);
    br_skip_golomb(&br);
    if (profile >= 100) {
        uint32_t chroma = br_get_ue_golomb(&br);
        if (chroma == 3) br_skip_bit(&br);
        br_skip_golomb(&br);
        br_skip_golomb(&br);
        br_skip_bit(&br);
        if (br_get_bit(&br)) {
            for (int i = 0; i < 8; i++)
                if (br_get_bit(&br)) scalingList(&br, i < 6 ? 16 : 64);
        }
    }
    br_skip_golomb(&br);
    uint32_t pocType = br_get_ue_golomb(&br);
    if (pocType == 0) {
        br_skip_golomb(&br);
    } else if (pocType == 1) {
        br_skip_bit(&br);
        br_get_se_golomb(&br);
        br_get_se_golomb(&br);
        uint32_t cycle = br_get_ue_golomb(&br);
        // A cycle longer than the data is read to the end of the data and no further.
        for (uint32_t i = 0; i < cycle && br.pos <= br.end; i++) br_get_se_golomb(&br);
    }
    br_skip_golomb(&br);
    br_skip_bit(&br);
    uint32_t wMbs = br_get_ue_golomb(&br) + 1;
    uint32_t hMaps = br_get_ue_golomb(&br) + 1;
    uint32_t frameOnly = br_get_bit(&br);
    // Worked in 64 bits because a 32-bit count times 16 can exceed an int. If either side does,
    // both become 0, and cropping can then only lower them, so all four sizes end as 0.
    int64_t width = (int64_t)wMbs * 16;
    int64_t height = (int64_t)hMaps * 16 * (2 - (int)frameOnly);
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) width = height = 0;
    out->codedWidth = (int)width;
    out->codedHeight = (int)height;
    if (!frameOnly) br_skip_bit(&br);
    br_skip_bit(&br);
    if (br_get_bit(&br)) {
        int64_t left = br_get_ue_golomb(&br), right = br_get_ue_golomb(&br);
        int64_t top = br_get_ue_golomb(&br), bottom = br_get_ue_golomb(&br);
        width -= (left + right) * 2;
        // A 180-line frame-only picture is coded as 12 rows of 16, 192 lines; a bottom offset of 6
        // removes 12.
        height -= (top + bottom) * (frameOnly ? 2 : 4);
    }
    out->width = width > 0 && width <= 0x7FFFFFFF ? (int)width : 0;
    out->height = height > 0 && height <= 0x7FFFFFFF ? (int)height : 0;
    // Bytes fetched ahead into the cache count as read.
    return br.pos < br.end ? 1 : 0;
}

}  // extern "C"
