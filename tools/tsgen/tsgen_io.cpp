/*
 * Holds what the stream modes have in common: judging option values, reading inputs and writing
 * the result. Failures take two forms. Mistakes on the command line go through UsageError and
 * carry status 2, with NeedValue ending the process on the spot. File trouble comes back as false
 * with a text for the caller to print, except in WriteOutput, which prints the reason itself and
 * gives status 1. No state is kept between calls.
 */
#include "tsgen_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tsgenio {

void PrintUsage(FILE* to)
{
    std::fputs(
        "usage: tsgen -o FILE.ts [options]                 an ISDB-T stream: PAT, NIT, PMTs, EIT p/f, TOT, A/V PES\n"
        "  --network-name S  --network-id N  --ts-id N  --ts-name S\n"
        "  --services N          services 1-8 (ids 1, 9, 17, ...; PMTs from 0x1FC8)\n"
        "  --event-name S  --event-text S  --jst 'YYYY-MM-DD HH:MM:SS'\n"
        "  --cycles N            table repetitions (default 4)\n"
        "  --eit-version-every N the EIT takes a new version every N cycles, its texts ending \" V<version>\"\n"
        "  --caption-pid PID --caption PAYLOAD.bin ...   caption PES payloads on the first service\n"
        "  --no-pad              no padding to a multiple of 5640 bytes\n"
        "usage: tsgen --channel -o FILE.ts [options]       a channel whose tables change while it plays\n"
        "  --services 1-3  --network-id N  --ts-id N  --network-name-hex HEX  --ts-name S\n"
        "  --second-audio        two tagged audio streams    --latm  LATM audio from the start\n"
        "  --caption-pid PID     --tot-offset  a daylight-saving local time offset in the TOT\n"
        "  --eit-version-every N --change-at CYCLE  from that cycle an LATM audio on a new PID (PMT\n"
        "                        version 1) and one service more in the NIT\n"
        "  --cycles N  --no-pad\n"
        "usage: tsgen --carousel jp DIR -o FILE.ts [options]   a Japanese data carousel (receive with region jp)\n"
        "  one module per regular file of DIR (sorted by name, ids from 1) on the component tag 0x80 stream;\n"
        "  one DII section holds the modules, so DIR's file count is bounded by the DII's size\n"
        "  --zlib                modules deflated           --second DIR  a second carousel (tag 0x8B)\n"
        "  --cycles N  --bump-after K  the DII version goes up after K cycles\n"
        "  --block-size N (1-4066)  --shuffle SEED  --repeat-blocks  --drop-every N (first cycle)\n"
        "  --no-events           no event messages (0x89, 0x8A)   --no-bit  no BIT\n"
        "usage: tsgen --carousel br DIR -o FILE.ts [options]   a Brazilian object carousel of the tree under DIR\n"
        "  with its AIT on a one-seg PMT (receive with region br)\n"
        "  --initial-class NAME  --ait-version N (0-31)  --dii-version N  --cycles N  --zlib\n"
        "  --module-size N       objects packed per module up to N bytes\n"
        "  --gateway-last  --files-first  --one-per-module\n"
        "usage: tsgen --lift FILE.ts --pid PID -o OUT.ts [options]   the sections of PID of a recording\n"
        "  (188- or 204-byte packets) beside a PAT and a Japanese data PMT (receive with region jp)\n"
        "  --dii-version V       re-stamps every DII section's version (0-31) with a fresh CRC\n"
        "  --pmt-pid PID (default 0x1FC8)  --repeat N  the sections N times over\n"
        "Numbers are decimal or 0x hexadecimal. Folders above the -o file are made when missing.\n",
        to);
}

// Looks at every argument, also at one standing where an option's value belongs: "-o -h" asks for
// help.
bool WantsHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

int UsageError(const std::string& why)
{
    std::fprintf(stderr, "tsgen: %s (tsgen --help lists every option)\n", why.c_str());
    return 2;
}

// Does not return on a bad value, so callers may use the parsed number right after the call
// without another check.
void NeedValue(bool ok, const std::string& option)
{
    if (!ok) {
        std::exit(UsageError("bad or missing value for " + option));
    }
}

// Base 0 lets the prefix choose: "0x1F" is 31, "31" is 31 and "010" is octal 8. *out is left alone
// on failure.
bool Number(const char* text, unsigned long max, unsigned long* out)
{
    char* end = nullptr;
    // strtoul tells of overflow through errno but does not clear it on success, so a stale error
    // from an earlier call would make a good number fail.
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    // end == text catches text without digits, such as an empty argument. The minus needs its own
    // test because strtoul negates into the unsigned range: with a 64-bit long,
    // "-18446744073709551615" would come out as 1 and pass the limit.
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

bool ReadFile(const std::string& path, tsgen::Bytes* out, std::string* error)
{
    // The type is taken from the open descriptor, so the file that is checked is the one that is
    // read, even if the path changes meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        // The descriptor is open when only fstat failed. The error text is built before close,
        // which may change errno.
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + (S_ISDIR(st.st_mode) ? ": is a directory, not a file" : ": not a regular file");
        return false;
    }
    // Failures up to here leave *out as it was; a read error further down leaves the bytes read so
    // far in it.
    out->clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal came before any data; nothing was lost, so the read is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    close(fd);
    return true;
}

// stat follows symbolic links, so a link to a directory counts as one.
bool IsDirectory(const std::string& path, std::string* error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = path + ": not a directory";
        return false;
    }
    return true;
}

namespace {

// mkdir -p of the folders above path.
bool MakeParents(const std::string& path, std::string* error)
{
    // The search starts at 1 to skip a root slash: "/a/b/c.ts" makes "/a", then "/a/b", and "c.ts"
    // makes nothing. The last component is never made, as no slash follows it.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        // EEXIST is the normal case of a folder already there. A plain file of that name passes
        // too and shows up as an error of the next mkdir or of fopen.
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot make " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

int WriteOutput(const char* path, const tsgen::Bytes& stream)
{
    std::string error;
    if (!MakeParents(path, &error)) {
        std::fprintf(stderr, "tsgen: %s\n", error.c_str());
        return 1;
    }
    // An existing file is emptied here, before the new stream is written.
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "tsgen: cannot create %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    bool ok = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    // fclose comes first in the expression so that it runs after a failed fwrite too. It also
    // writes out what is still buffered, so a full disk may show only here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "tsgen: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace tsgenio
