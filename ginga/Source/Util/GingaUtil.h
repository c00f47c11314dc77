#pragma once
#include <stddef.h>
#include <stdint.h>

// Null for a null pointer or a zero size, else OS_Realloc (pointer, old size, new size).
void* GINGA_SAFE_REALLOC(void* p, size_t newSize, size_t oldSize);
// The part after the last "/" or "\"; the whole path without either; null for null.
const char* GingaUtil_GetPureFilename(const char* path);
uint16_t GingaCrcCcitt(const uint8_t* data, size_t length);      // CRC-16/XMODEM
uint32_t GingaCrc32_chcek(const uint8_t* data, size_t length);   // CRC-32/MPEG-2

extern const uint16_t g_gingaCrcCcittTable[256];
extern const uint16_t g_gingaCrc16_table[256];
extern const uint32_t g_gingaCrc32_table[256];
