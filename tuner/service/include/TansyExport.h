#pragma once
// Symbols of libTansyService that other deliverables link against.
#define TANSY_EXPORT __attribute__((visibility("default")))
