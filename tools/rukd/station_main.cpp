// rukd-station: sends one test command to the daemon and prints every frame it gets back.
// Prints "flags= seq= op= result= len= data=" per frame; --frames waits for more frames
// (unsolicited ones) after the answer. With --file the file goes in requests of at most N bytes
// (default: all), each payload the prefix and the next chunk, one answer awaited per request.
// A daemon that is still starting is waited for (--connect-timeout). --wait-file and --wait-log
// wait, after the answer, for what the command leaves behind, so that a script reads it only once
// it is there. Exit status 0 when every expected frame arrived and every wait was met.
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rukd_station.h"

// Options are read into local variables, checked as a combination, and then drive up to three
// phases in fixed order: build the payloads in memory, exchange them over one connection, poll for
// what the command leaves behind. The count of matching log lines is taken before the exchange, so
// the last phase can tell new lines from old ones. A failed phase ends the program and the later
// ones are skipped. Bad usage exits with 2, a failure at run time with 1. A device control command
// branches off early and uses none of these phases.
static const char kUsage[] =
    "usage: rukd-station (--tcp HOST:PORT [--bind ADDR] | --unix PATH) --op OPCODE [--hex PAYLOAD]\n"
    "                    [--seq N] [--no-response] [--frames N] [--timeout MS] [--connect-timeout MS]\n"
    "                    [--prefix HEX --file F [--chunk N]] [--wait-file PATH] [--wait-log FILE TEXT]\n"
    "       rukd-station (--wait-file PATH | --wait-log FILE TEXT) [--timeout MS]\n"
    "       rukd-station --sim-control SOCKET LINE [--timeout MS]\n"
    "  --tcp HOST:PORT      the daemon's test-station listener (port 11000 by default, RUKD_TCP_PORT)\n"
    "  --bind ADDR          local address of the station (the daemon refuses 127.0.0.1 on loopback)\n"
    "  --unix PATH          the daemon's local socket (<root>/dev/socket/local_rukd)\n"
    "  --op OPCODE          command opcode (0x0fff ECHO, 0x0c19 TOUCH_SCREEN, ...)\n"
    "  --hex PAYLOAD        request payload in hex (spaces allowed)\n"
    "  --seq N              sequence number of the request (default 1)\n"
    "  --no-response        ask for no answer and wait for none\n"
    "  --frames N           frames to wait for per request (default 1: the answer)\n"
    "  --timeout MS         longest wait for each frame (default 15000) and for each --wait (default 60000)\n"
    "  --connect-timeout MS how long a daemon that does not accept yet is waited for (default 60000)\n"
    "  --prefix HEX --file F [--chunk N]\n"
    "                       send F in requests of at most N bytes, each one PREFIX and the next chunk\n"
    "  --wait-file PATH     after the answer, wait until PATH exists\n"
    "  --wait-log FILE TEXT after the answer, wait until FILE has one more line holding TEXT than it\n"
    "                       had before the request (a missing FILE has none)\n"
    "  --sim-control SOCKET LINE\n"
    "                       sends one command line to rukd-sim's device control socket (the device\n"
    "                       file's \"control\" line, e.g. <root>/dev/i2c-sim) and prints its answer;\n"
    "                       exit status 0 when the answer is \"ok ...\"\n";

// Goes to stderr because it accompanies an error; --help prints the same text to stdout and exits
// with 0.
static void usage() { fputs(kUsage, stderr); }

// Monotonic, so setting the wall clock neither shortens nor stretches a wait; only differences
// between two results mean anything. 12 s and 345678901 ns give 12345.
static int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A short pause between looks at something another process is about to create.
static void pause10ms() { poll(nullptr, 0, 10); }

// Counts lines, not occurrences: a line holding the text twice adds one. The file is read from the
// start on each call, and one that cannot be opened yields 0 because the first getline fails.
static size_t linesHolding(const std::string& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "0x0c19" is 3097 and "010" is 8. *out is
// written only on success.
static bool parseNumber(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    long v = strtol(s, &end, 0);
    // end == s catches text without digits, *end catches a tail as in "12x", and errno catches
    // values too large for a long.
    if (errno || end == s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Hex digits in pairs, blanks between them allowed.
static bool validHex(const std::string& s) {
    // Only the total is checked for being even, and colons separate too, so "0a:1b" passes. Empty
    // text has zero digits and passes, which lets --hex and --prefix be left out.
    size_t digits = 0;
    for (char c : s) {
        // The cast matters: isxdigit is undefined for the negative values a plain char may hold.
        if (isxdigit(static_cast<unsigned char>(c))) ++digits;
        else if (c != ' ' && c != '\t' && c != ':') return false;
    }
    return digits % 2 == 0;
}

// Reads F whole; false with the reason in *why (missing, unreadable, a directory, empty).
static bool readPayloadFile(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    // Tested separately because fopen can open a directory for reading, and the failure would then
    // surface only at the first read, without a clear reason.
    if (S_ISDIR(st.st_mode)) {
        *why = path + " is a directory, not a file to send";
        return false;
    }
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t buf[65536];
    // fread returns 0 at the end and on an error alike, so ferror has to tell them apart, and it
    // must be asked before fclose ends the stream. Data is appended, so the caller passes an empty
    // vector.
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) out->insert(out->end(), buf, buf + n);
    bool err = ferror(in);
    fclose(in);
    if (err) {
        *why = "cannot read " + path;
        return false;
    }
    // An empty file would produce no chunk in main, hence no request and no answer to report.
    if (out->empty()) {
        *why = path + " is empty: nothing to send";
        return false;
    }
    return true;
}

// One line to the device server's control socket; its answer is the lines up to the first that
// starts with "ok" or "error".
static int simControl(const std::string& path, const std::string& line, long timeout) {
    int fd = rukdstation::connectUnix(path);
    if (fd < 0) {
        fprintf(stderr, "rukd-station: no device control socket at %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    std::string cmd = line + "\n";
    if (write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) {
        fprintf(stderr, "rukd-station: send failed\n");
        close(fd);
        return 1;
    }
    std::string got, last;
    // One deadline covers the whole answer; lines that trickle in do not extend it.
    int64_t deadline = nowMs() + timeout;
    for (;;) {
        // Complete lines are used up before more is read, since one read may bring several lines
        // or a part of one. After "a=1\nok do" the first line is printed and "ok do" stays in got
        // until its newline arrives.
        size_t nl = got.find('\n');
        if (nl != std::string::npos) {
            last = got.substr(0, nl);
            printf("%s\n", last.c_str());
            got.erase(0, nl + 1);
            if (last.compare(0, 2, "ok") == 0 || last.compare(0, 5, "error") == 0) break;
            continue;
        }
        int left = static_cast<int>(deadline - nowMs());
        pollfd p = {fd, POLLIN, 0};
        // left is tested first because poll takes a negative time-out as "wait for ever".
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            fprintf(stderr, "rukd-station: no answer from %s\n", path.c_str());
            close(fd);
            return 1;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // Zero means the peer closed, a negative value a read error; either way no final line can
        // follow.
        if (n <= 0) {
            fprintf(stderr, "rukd-station: %s closed without an answer\n", path.c_str());
            close(fd);
            return 1;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return last.compare(0, 2, "ok") == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    std::string simControlPath, simControlLine;
    std::string tcp, unixPath, bindAddr, hex, prefix, file, waitFile, waitLog, waitText;
    // -1 marks an option that was not given: op has no default, and timeout has a different one
    // for frames and for waits.
    long op = -1, seq = 1, frames = 1, timeout = -1, chunk = 0, connectTimeout = 60000;
    bool noResponse = false;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--help" || k == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Moves the loop's own i forward, so the value is not taken for an option on the next
        // round. It leaves the program when no argument is left, so callers need no check.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "rukd-station: %s needs a value\n", k.c_str());
                usage();
                exit(2);
            }
            return argv[++i];
        };
        auto number = [&](long lo, long hi) {
            const char* v = next();
            long n = 0;
            if (!parseNumber(v, lo, hi, &n)) {
                fprintf(stderr, "rukd-station: %s wants a number from %ld to %ld, not \"%s\"\n", k.c_str(), lo, hi, v);
                exit(2);
            }
            return n;
        };
        if (k == "--tcp") tcp = next();
        else if (k == "--unix") unixPath = next();
        else if (k == "--bind") bindAddr = next();
        else if (k == "--op") op = number(0, 0xFFFF);
        else if (k == "--hex") hex = next();
        else if (k == "--seq") seq = number(0, 255);
        else if (k == "--frames") frames = number(0, 1000000);
        else if (k == "--timeout") timeout = number(1, 86400000);
        else if (k == "--connect-timeout") connectTimeout = number(0, 86400000);
        else if (k == "--no-response") noResponse = true;
        else if (k == "--prefix") prefix = next();
        else if (k == "--file") file = next();
        else if (k == "--chunk") chunk = number(0, 0x7FFFFFFF);
        else if (k == "--wait-file") waitFile = next();
        else if (k == "--sim-control") {
            // Two values follow this option, and each call consumes one, so the order of these
            // statements is the order on the command line.
            simControlPath = next();
            simControlLine = next();
        }
        else if (k == "--wait-log") {
            waitLog = next();
            waitText = next();
        } else {
            fprintf(stderr, "rukd-station: unknown option %s\n", k.c_str());
            usage();
            return 2;
        }
    }
    if (!simControlPath.empty()) {
        if (op >= 0 || !tcp.empty() || !unixPath.empty()) {
            usage();
            return 2;
        }
        return simControl(simControlPath, simControlLine, timeout > 0 ? timeout : 15000);
    }
    // Without an opcode and an address the program only waits, and the connection phase is
    // skipped.
    bool waitsOnly = op < 0 && tcp.empty() && unixPath.empty() && (!waitFile.empty() || !waitLog.empty());
    // The two empty() results are equal when both addresses or neither are given, so exactly one
    // is required. --hex and --file are two sources for the same payload and exclude each other.
    if (!waitsOnly && (op < 0 || (tcp.empty() == unixPath.empty()) || (!file.empty() && !hex.empty()))) {
        usage();
        return 2;
    }
    if (!validHex(hex) || !validHex(prefix)) {
        fprintf(stderr, "rukd-station: --hex and --prefix want pairs of hex digits\n");
        return 2;
    }
    // Must be computed before the next statement replaces the "not given" mark, or the waits would
    // get 15000 instead of 60000. With --timeout 500 both are 500.
    long waitTimeout = timeout > 0 ? timeout : 60000;
    if (timeout <= 0) timeout = 15000;
    // Counted before connecting, so a line the daemon writes while still handling the request is
    // seen as new.
    size_t logLinesBefore = waitLog.empty() ? 0 : linesHolding(waitLog, waitText);
    std::vector<std::vector<uint8_t>> payloads;
    // Without a file there is exactly one request, with an empty payload when --hex is missing.
    if (!waitsOnly && file.empty()) {
        payloads.push_back(rukdstation::fromHex(hex));
    } else if (!waitsOnly) {
        std::vector<uint8_t> bytes;
        std::string why;
        if (!readPayloadFile(file, &bytes, &why)) {
            fprintf(stderr, "rukd-station: %s\n", why.c_str());
            return 1;
        }
        std::vector<uint8_t> head = rukdstation::fromHex(prefix);
        // The file is known not to be empty, so step is at least 1 and the loop below advances.
        size_t step = chunk > 0 ? static_cast<size_t>(chunk) : bytes.size();
        for (size_t pos = 0; pos < bytes.size(); pos += step) {
            std::vector<uint8_t> p = head;
            // The last chunk may be shorter: 10 bytes with --chunk 4 give 0-3, 4-7 and 8-9. The
            // limit counts file bytes only; the prefix comes on top.
            size_t end = pos + step < bytes.size() ? pos + step : bytes.size();
            p.insert(p.end(), bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(end));
            payloads.push_back(p);
        }
    }
    int status = 0;
    if (!waitsOnly) {
        // A daemon being started refuses (TCP) or has no socket yet (local): try again until the
        // connect time-out; any other failure is final.
        int fd = -1, err = 0;
        int64_t start = nowMs(), connectDeadline = start + connectTimeout;
        bool told = false;
        for (;;) {
            // Cleared so that a failure which sets no errno reads as 0 and is reported below as a
            // bad address, not with a leftover reason.
            errno = 0;
            if (!tcp.empty()) {
                // Splits at the last colon, so whatever precedes it is passed on as the host.
                size_t colon = tcp.rfind(':');
                long port = 0;
                if (colon == std::string::npos || !parseNumber(tcp.c_str() + colon + 1, 1, 65535, &port)) {
                    fprintf(stderr, "rukd-station: --tcp wants HOST:PORT, not \"%s\"\n", tcp.c_str());
                    return 2;
                }
                fd = rukdstation::connectTcp(tcp.substr(0, colon), static_cast<uint16_t>(port), bindAddr);
            } else {
                fd = rukdstation::connectUnix(unixPath);
            }
            // Saved at once, since later calls may overwrite errno before the message is printed.
            err = errno;
            bool starting = err == ECONNREFUSED || err == ENOENT || err == EAGAIN;
            // Tested after the attempt, so --connect-timeout 0 still tries once.
            if (fd >= 0 || !starting || nowMs() >= connectDeadline) break;
            // Short start-ups stay quiet; the notice comes after two seconds and only once.
            if (!told && nowMs() - start >= 2000) {
                fprintf(stderr, "rukd-station: waiting for the daemon at %s ...\n",
                        tcp.empty() ? unixPath.c_str() : tcp.c_str());
                told = true;
            }
            pause10ms();
        }
        if (fd < 0) {
            fprintf(stderr, "rukd-station: cannot connect to %s: %s\n", tcp.empty() ? unixPath.c_str() : tcp.c_str(),
                    err ? strerror(err) : "bad address");
            return 1;
        }
        // Every request has the same opcode and sequence number and uses the same connection; the
        // next one is sent only after the expected frames of the previous one have been read.
        for (const auto& payload : payloads) {
            if (rukdstation::sendRequest(fd, static_cast<uint16_t>(op), static_cast<uint8_t>(seq), payload,
                                         noResponse ? 1 : 0) != 0) {
                fprintf(stderr, "rukd-station: send failed\n");
                close(fd);
                return 1;
            }
            // Frames are counted, not matched to the request, so an unsolicited one counts as
            // well. The time-out starts anew for each frame.
            for (long n = 0; n < (noResponse ? 0 : frames); ++n) {
                rukdstation::Frame f;
                int r = rukdstation::readFrame(fd, &f, static_cast<int>(timeout));
                if (r != 0) {
                    fprintf(stderr, "rukd-station: %s\n", r == -2 ? "timed out" : "connection closed");
                    status = 1;
                    break;
                }
                printf("%s\n", rukdstation::describe(f).c_str());
                // Output into a pipe is buffered; flushing lets a reader see each frame while the
                // program waits for the next.
                fflush(stdout);
            }
            if (status != 0) break;
        }
        close(fd);
        if (status != 0) return status;
    }
    // Starts after the exchange and is shared by both waits: if the file takes 40 of 60 seconds,
    // the log has 20 left.
    int64_t deadline = nowMs() + waitTimeout;
    if (!waitFile.empty()) {
        while (access(waitFile.c_str(), F_OK) != 0 && nowMs() < deadline) pause10ms();
        // The result is looked up once more instead of being inferred from the clock, so a file
        // that appears at the very end still counts.
        if (access(waitFile.c_str(), F_OK) != 0) {
            fprintf(stderr, "rukd-station: timed out waiting for %s\n", waitFile.c_str());
            return 1;
        }
    }
    if (!waitLog.empty()) {
        while (linesHolding(waitLog, waitText) <= logLinesBefore && nowMs() < deadline) pause10ms();
        // The count must exceed the earlier one, so matching lines from before do not satisfy the
        // wait.
        if (linesHolding(waitLog, waitText) <= logLinesBefore) {
            fprintf(stderr, "rukd-station: timed out waiting for \"%s\" in %s\n", waitText.c_str(), waitLog.c_str());
            return 1;
        }
    }
    return 0;
}
