// rukd-station: sends one test command to the daemon and prints every frame it gets back.
//   rukd-station (--tcp HOST:PORT [--bind ADDR] | --unix PATH) --op OPCODE [--hex PAYLOAD]
//                [--seq N] [--no-response] [--frames N] [--timeout MS]
// Prints "flags= seq= op= result= len= data=" per frame; --frames waits for more frames
// (unsolicited ones) after the answer. Exit status 0 when every expected frame arrived.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rukd_station.h"

static void usage() {
    fprintf(stderr,
            "usage: rukd-station (--tcp HOST:PORT [--bind ADDR] | --unix PATH) --op OPCODE [--hex PAYLOAD]\n"
            "                    [--seq N] [--no-response] [--frames N] [--timeout MS]\n");
}

int main(int argc, char** argv) {
    std::string tcp, unixPath, bindAddr, hex;
    long op = -1, seq = 1, frames = 1, timeout = 15000;
    bool noResponse = false;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (k == "--tcp") tcp = next();
        else if (k == "--unix") unixPath = next();
        else if (k == "--bind") bindAddr = next();
        else if (k == "--op") op = strtol(next(), nullptr, 0);
        else if (k == "--hex") hex = next();
        else if (k == "--seq") seq = strtol(next(), nullptr, 0);
        else if (k == "--frames") frames = strtol(next(), nullptr, 0);
        else if (k == "--timeout") timeout = strtol(next(), nullptr, 0);
        else if (k == "--no-response") noResponse = true;
        else {
            usage();
            return 2;
        }
    }
    if (op < 0 || op > 0xFFFF || (tcp.empty() == unixPath.empty())) {
        usage();
        return 2;
    }
    int fd = -1;
    if (!tcp.empty()) {
        size_t colon = tcp.rfind(':');
        if (colon == std::string::npos) {
            usage();
            return 2;
        }
        fd = rukdstation::connectTcp(tcp.substr(0, colon), static_cast<uint16_t>(atoi(tcp.c_str() + colon + 1)),
                                     bindAddr);
    } else {
        fd = rukdstation::connectUnix(unixPath);
    }
    if (fd < 0) {
        fprintf(stderr, "rukd-station: cannot connect\n");
        return 1;
    }
    if (rukdstation::sendRequest(fd, static_cast<uint16_t>(op), static_cast<uint8_t>(seq),
                                 rukdstation::fromHex(hex), noResponse ? 1 : 0) != 0) {
        fprintf(stderr, "rukd-station: send failed\n");
        close(fd);
        return 1;
    }
    int status = 0;
    for (long n = 0; n < (noResponse ? 0 : frames); ++n) {
        rukdstation::Frame f;
        int r = rukdstation::readFrame(fd, &f, static_cast<int>(timeout));
        if (r != 0) {
            fprintf(stderr, "rukd-station: %s\n", r == -2 ? "timed out" : "connection closed");
            status = 1;
            break;
        }
        printf("%s\n", rukdstation::describe(f).c_str());
        fflush(stdout);
    }
    close(fd);
    return status;
}
