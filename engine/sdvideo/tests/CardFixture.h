#pragma once
// A temporary memory card with the recorder initialised on it, and helpers that drive the
// recorder the way its callers do.
#include <stdint.h>

#include <string>
#include <vector>

#include "sdvideo/SdRecorder.h"

namespace sdcard {

using Bytes = std::vector<uint8_t>;

class Card {
public:
    Card();
    ~Card();
    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
    Bytes read(const std::string& relative) const;
    void write(const std::string& relative, const Bytes& bytes) const;
    bool exists(const std::string& relative) const;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

struct Recording {
    uint32_t programNo = 0;
    uint32_t perWrite = 31;
    std::string name;
    bool named = false;
    uint32_t duration = 0;
    Bytes creation = Bytes(8, 0);
    uint32_t startPtm = 0, endPtm = 0;
};

// Records packets (whole writes only); returns the start result, then each write's, then stop's.
std::vector<int> record(const Bytes& packets, const Recording& how);
// Plays program/MO back whole, count sequences per read.
Bytes playAll(uint32_t program, uint32_t mo, uint32_t count, int* lastResult = nullptr);
int stopAs(uint8_t operation);
int erase(uint32_t program, uint32_t mo);
int eraseAll();
// n TS packets with distinct payloads.
Bytes packets(uint32_t n, uint16_t pid = 0x100);

}  // namespace sdcard
