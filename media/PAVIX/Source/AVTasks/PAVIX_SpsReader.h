#pragma once
// Bit reader over an H.264 sequence parameter set, for the picture size.
#include <stdint.h>

typedef struct {
    const uint8_t* pos;
    const uint8_t* end;
    uint32_t cache;
    int bits;
} PAVIX_BitReader;

typedef struct {
    int width;   // cropped
    int height;  // cropped
    int codedWidth;
    int codedHeight;
} PAVIX_PictureSize;

extern "C" {
void br_init(PAVIX_BitReader* br, const uint8_t* data, int length);
uint32_t br_get_bits(PAVIX_BitReader* br, int n);
uint32_t br_get_bit(PAVIX_BitReader* br);
void br_skip_bit(PAVIX_BitReader* br);
void br_skip_bits(PAVIX_BitReader* br, int n);
uint32_t br_get_ue_golomb(PAVIX_BitReader* br);
int32_t br_get_se_golomb(PAVIX_BitReader* br);
void br_skip_golomb(PAVIX_BitReader* br);
// Reads from the byte after the NAL header; 1 when the read stopped before the end of the data.
int h264_parse_sps(const uint8_t* data, int length, PAVIX_PictureSize* out);
}
