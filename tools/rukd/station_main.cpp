// rukd-station: sends one test command to the daemon and prints every frame it gets back.
//   rukd-station (--tcp HOST:PORT [--bind ADDR] | --unix PATH) --op OPCODE [--hex PAYLOAD]
//                [--seq N] [--no-response] [--frames N] [--timeout MS]
//                [--prefix HEX --file F [--chunk N]]
// Prints "flags= seq= op= result= len= data=" per frame; --frames waits for more frames
// (unsolicited ones) after the answer. With --file the file goes in requests of at most N bytes
// (default: all), each payload the prefix and the next chunk, one answer awaited per request.
// Exit status 0 when every expected frame arrived.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rukd_station.h"

static void usage() {
    fprintf(stderr,
            "usage: rukd-station (--tcp HOST:PORT [--bind ADDR] | --unix PATH) --op OPCODE [--hex PAYLOAD]\n"
            "                    [--seq N] [--no-response] [--frames N] [--timeout MS]\n"
            "                    [--prefix HEX --file F [--chunk N]]\n");
}

int main(int argc, char** argv) {
    std::string tcp, unixPath, bindAddr, hex, prefix, file;
    long op = -1, seq = 1, frames = 1, timeout = 15000, chunk = 0;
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
        else if (k == "--prefix") prefix = next();
        else if (k == "--file") file = next();
        else if (k == "--chunk") chunk = strtol(next(), nullptr, 0);
        else {
            usage();
            return 2;
        }
    }
    if (op < 0 || op > 0xFFFF || (tcp.empty() == unixPath.empty()) || chunk < 0 || (!file.empty() && !hex.empty())) {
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
    std::vector<std::vector<uint8_t>> payloads;
    if (file.empty()) {
        payloads.push_back(rukdstation::fromHex(hex));
    } else {
        FILE* in = fopen(file.c_str(), "rb");
        if (!in) {
            fprintf(stderr, "rukd-station: cannot read %s\n", file.c_str());
            close(fd);
            return 1;
        }
        std::vector<uint8_t> bytes;
        uint8_t buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        fclose(in);
        std::vector<uint8_t> head = rukdstation::fromHex(prefix);
        size_t step = chunk > 0 ? static_cast<size_t>(chunk) : bytes.size();
        for (size_t pos = 0; pos < bytes.size() || payloads.empty(); pos += step) {
            std::vector<uint8_t> p = head;
            size_t end = pos + step < bytes.size() ? pos + step : bytes.size();
            p.insert(p.end(), bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(end));
            payloads.push_back(p);
            if (step == 0) break;
        }
    }
    int status = 0;
    for (const auto& payload : payloads) {
        if (rukdstation::sendRequest(fd, static_cast<uint16_t>(op), static_cast<uint8_t>(seq), payload,
                                     noResponse ? 1 : 0) != 0) {
            fprintf(stderr, "rukd-station: send failed\n");
            close(fd);
            return 1;
        }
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
        if (status != 0) break;
    }
    close(fd);
    return status;
}
