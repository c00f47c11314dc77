#pragma once
// The two CRCs of the engine: MPEG-2 section CRC-32 and the caption data group's CRC-16.
#include <stdint.h>

extern const uint32_t crc32_table[256];
extern const uint16_t CrcCcittTable[256];

// Polynomial 0x04C11DB7, MSB first, initial value 0xFFFFFFFF, no final inversion. Run over a
// whole section including its CRC_32 field it gives 0.
uint32_t crc32_chcek(const uint8_t* data, uint32_t length);

// Polynomial 0x1021, MSB first, initial value 0, no final inversion (XMODEM).
uint16_t CrcCcitt(const uint8_t* data, uint32_t length);
