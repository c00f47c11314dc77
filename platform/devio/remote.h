#pragma once
// Wire of simulated devices served by another process: one SOCK_SEQPACKET connection per open,
// a request and its reply as one packet each, the caller's descriptor passed with the open reply.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace devio {
namespace remote {

enum : uint32_t { OP_OPEN = 1, OP_READ = 2, OP_WRITE = 3, OP_IOCTL = 4 };
enum : uint32_t { FLAG_ROUTES_RW = 1 };
constexpr size_t MAX_DATA = 64 * 1024;

struct Request {
    uint32_t op;
    uint32_t pad;
    uint64_t request;  // ioctl request
    uint64_t arg;      // open flags, or an ioctl's integer argument
    uint64_t len;      // bytes wanted back (read, ioctl out)
};

struct Reply {
    int64_t result;
    int32_t err;
    uint32_t flags;
};

// Open reply data: the device's declared argument sizes.
struct ArgSizeWire {
    uint64_t request;
    uint32_t size;
    uint32_t dir;
};

// I2C_RDWR request data: a u32 message count, that many RdwrMsg, then the bytes of every
// message without I2C_M_RD in order. Reply data: the bytes read, in message order.
struct RdwrMsg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    uint16_t pad;
};

// Bytes and directions a remote ioctl moves: the device's declaration, the i2c-dev rule for
// I2C_FUNCS, else what the request code encodes.
void argShape(uint64_t request, const std::vector<ArgSizeWire>* declared, size_t* size, unsigned* dir);

// Sends the request (with `data` after it) and waits for the reply and its data; an
// optional descriptor that came with the reply lands in *fd. 0, or -1 on a broken connection.
int call(int sock, const Request& req, const void* data, size_t len, Reply* rep, std::vector<uint8_t>* in, int* fd);

}  // namespace remote
}  // namespace devio
