/*
 * Expresses times as signed 64-bit nanoseconds and converts between units with plain integer
 * arithmetic.
 */
#pragma once
#include <cstdint>

typedef int64_t nsecs_t;

enum { SYSTEM_TIME_REALTIME = 0, SYSTEM_TIME_MONOTONIC = 1 };

nsecs_t systemTime(int clock = SYSTEM_TIME_MONOTONIC);

/* The product is not range-checked: about 9.2 billion seconds is the most that fits. */
static inline nsecs_t seconds_to_nanoseconds(nsecs_t s) { return s * 1000000000; }
static inline nsecs_t milliseconds_to_nanoseconds(nsecs_t ms) { return ms * 1000000; }
static inline nsecs_t microseconds_to_nanoseconds(nsecs_t us) { return us * 1000; }
/* Division drops the fraction: 1999999 ns gives 1 ms. */
static inline nsecs_t nanoseconds_to_milliseconds(nsecs_t ns) { return ns / 1000000; }
static inline nsecs_t s2ns(nsecs_t v) { return seconds_to_nanoseconds(v); }
static inline nsecs_t ms2ns(nsecs_t v) { return milliseconds_to_nanoseconds(v); }
static inline nsecs_t us2ns(nsecs_t v) { return microseconds_to_nanoseconds(v); }
static inline nsecs_t ns2ms(nsecs_t v) { return nanoseconds_to_milliseconds(v); }
