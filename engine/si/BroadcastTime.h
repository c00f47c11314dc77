#pragma once
#include <stdint.h>

// A broadcast date and time as the tables give it (MJD date, BCD time).
typedef struct BroadcastTime {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
} BroadcastTime;

// Fills year, month and day from a 16-bit MJD (EN 300 468 Annex C).
void ParseMJD(const uint8_t* bytes, BroadcastTime* time);
// Fills hour, minute and second from three BCD bytes.
void ParseBCD(const uint8_t* bytes, BroadcastTime* time);
