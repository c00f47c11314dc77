#pragma once
// Shared pieces of the daemon's unit tests: a request whose answers arrive on a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tc_cmd.h"
#include "engine/tc_conn.h"
#include "rukd_station.h"

struct Pair {
    int daemon = -1;  // the daemon's end (request sender)
    int station = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            daemon = sv[0];
            station = sv[1];
        }
    }
    ~Pair() {
        if (daemon >= 0) close(daemon);
        if (station >= 0) close(station);
    }
    // Next frame, or a frame with op 0xffff when none came within timeout_ms (generous: the
    // answer may come from a thread a loaded machine runs late).
    rukdstation::Frame next(int timeout_ms = 60000) {
        rukdstation::Frame f;
        if (rukdstation::readFrame(station, &f, timeout_ms) != 0) f.op = 0xffff;
        return f;
    }
    bool quiet(int ms = 200) {
        rukdstation::Frame f;
        return rukdstation::readFrame(station, &f, ms) == -2;
    }
};

inline TC_CMD_REQ_T* makeRequest(int sender, uint16_t op, const std::vector<uint8_t>& payload, uint8_t seq = 7,
                                 uint8_t byte5 = 0) {
    TC_CMD_REQ_T* r = TC_CMD_REQ_new(sender);
    r->header.opcode = op;
    r->header.seq_tag = seq;
    r->header.rsp_code = byte5;
    r->header.length = static_cast<uint32_t>(payload.size());
    if (!payload.empty()) {
        r->payload = static_cast<uint8_t*>(malloc(payload.size()));
        memcpy(r->payload, payload.data(), payload.size());
    }
    return r;
}

inline std::string text(const std::vector<uint8_t>& d) {
    return std::string(d.begin(), d.end());
}

// One to six edits of a fuzz input, never of its first byte (the selector the seed chose): a bit
// flipped, a byte set at random or to `telling`, a byte removed or inserted.
inline std::vector<uint8_t> mutateInput(std::mt19937& rng, std::vector<uint8_t> b, uint8_t telling) {
    auto u = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int edits = 1 + static_cast<int>(u(6));
    for (int i = 0; i < edits && b.size() > 2; ++i) {
        size_t at = 1 + u(b.size() - 1);
        switch (u(5)) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << u(8)); break;
        case 1: b[at] = static_cast<uint8_t>(u(256)); break;
        case 2: b[at] = telling; break;
        case 3: b.erase(b.begin() + static_cast<long>(at)); break;
        default: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(u(256))); break;
        }
    }
    return b;
}
