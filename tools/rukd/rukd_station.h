#pragma once
// Test-station side of the daemon's command protocol, for the station tool, tests and
// benchmarks.
#include <stdint.h>

#include <string>
#include <vector>

namespace rukdstation {

struct Frame {
    uint8_t flags = 0;
    uint8_t seq = 0;
    uint16_t op = 0;
    uint8_t result = 0;
    std::vector<uint8_t> data;
};

// Connected TCP socket to host:port, bound first to bindAddr when not empty; -1 on failure.
int connectTcp(const std::string& host, uint16_t port, const std::string& bindAddr);
// Connected Unix stream socket; -1 on failure.
int connectUnix(const std::string& path);
// Writes one request frame; 0 or -1.
int sendRequest(int fd, uint16_t op, uint8_t seq, const std::vector<uint8_t>& payload, uint8_t byte5 = 0);
// Reads one response frame within timeout_ms; 0, -1 (closed or error) or -2 (time-out).
int readFrame(int fd, Frame* out, int timeout_ms);
// "flags=0x80 seq=1 op=0x0fff result=0x06 len=3 data=616263"
std::string describe(const Frame& f);
std::vector<uint8_t> fromHex(const std::string& hex);

}  // namespace rukdstation
