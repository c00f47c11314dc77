// tsgen's data-carousel modes: a Japanese carousel from the files of a directory, and the
// sections of one PID lifted out of a recorded stream and re-packetised beside generated PSI.
#include "tsgen_carousel.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tsgen/biop.h"
#include "tsgen/dsmcc.h"

namespace {

void Usage(const char* self)
{
    std::fprintf(stderr,
                 "usage: %s --carousel jp DIR -o FILE.ts [--zlib] [--second DIR] [--cycles N] [--bump-after K]\n"
                 "       [--block-size N] [--shuffle SEED] [--repeat-blocks] [--drop-every N] [--no-events] [--no-bit]\n"
                 "  one module per regular file of DIR (sorted by name, ids from 1) on the 0x80 stream;\n"
                 "  --second DIR: a 0x8B carousel; --bump-after K: the DII version goes up after K cycles;\n"
                 "  blocks shuffled, sent twice, or every N-th dropped in the first cycle\n"
                 "usage: %s --carousel br DIR -o FILE.ts [--initial-class NAME] [--ait-version N] [--dii-version N]\n"
                 "       [--cycles N] [--zlib] [--module-size N] [--gateway-last] [--files-first] [--one-per-module]\n"
                 "  a Brazilian object carousel of the tree under DIR beside a PAT, a one-seg PMT and an AIT\n"
                 "usage: %s --lift FILE.ts --pid PID -o OUT.ts [--dii-version V] [--pmt-pid PID] [--repeat N]\n"
                 "  the sections of PID (188- or 204-byte packets) beside a PAT and a Japanese data PMT;\n"
                 "  --dii-version V re-stamps every DII section's version with a fresh CRC\n",
                 self, self, self);
}

bool Number(const char* text, unsigned long max, unsigned long* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ReadAll(const std::string& path, tsgen::Bytes* out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool ReadDirectory(const std::string& dir, std::vector<tsgen::dsmcc::CarouselFile>* files)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "tsgen: cannot open %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        tsgen::dsmcc::CarouselFile f;
        f.name = n;
        if (!ReadAll(dir + "/" + n, &f.content)) {
            std::fprintf(stderr, "tsgen: cannot read %s/%s\n", dir.c_str(), n.c_str());
            return false;
        }
        files->push_back(f);
    }
    if (files->empty() || files->size() > 255) {
        std::fprintf(stderr, "tsgen: %s holds %zu files (1 to 255 needed)\n", dir.c_str(), files->size());
        return false;
    }
    return true;
}

int Write(const char* out, const tsgen::Bytes& stream)
{
    FILE* f = std::fopen(out, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "tsgen: cannot create %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    bool ok = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "tsgen: cannot write %s\n", out);
        return 1;
    }
    return 0;
}

}  // namespace

bool TsgenCarousel_Handles(int argc, char** argv)
{
    return argc > 1 && (std::strcmp(argv[1], "--carousel") == 0 || std::strcmp(argv[1], "--lift") == 0);
}

namespace {

int CarouselBr(int argc, char** argv)
{
    tsgen::biop::CarouselBrLayout layout;
    const char* out = nullptr;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        auto need = [&](bool ok) {
            if (!ok) {
                std::fprintf(stderr, "tsgen: bad or missing value for %s\n", a.c_str());
                std::exit(2);
            }
            ++i;
        };
        if (a == "-o") {
            need(v != nullptr);
            out = v;
        } else if (a == "--initial-class") {
            need(v != nullptr && std::strlen(v) < 256);
            layout.initialClass = v;
        } else if (a == "--ait-version") {
            need(v != nullptr && Number(v, 31, &n));
            layout.aitVersion = (uint8_t)n;
        } else if (a == "--dii-version") {
            need(v != nullptr && Number(v, 0xFFFF, &n));
            layout.diiVersion = (uint16_t)n;
        } else if (a == "--cycles") {
            need(v != nullptr && Number(v, 10000, &n) && n >= 1);
            layout.cycles = (unsigned)n;
        } else if (a == "--module-size") {
            need(v != nullptr && Number(v, 8u << 20, &n) && n >= 1);
            layout.moduleSizeLimit = (uint32_t)n;
        } else if (a == "--zlib") {
            layout.zlib = true;
        } else if (a == "--gateway-last") {
            layout.gatewayLast = true;
        } else if (a == "--files-first") {
            layout.filesFirst = true;
        } else if (a == "--one-per-module") {
            layout.oneObjectPerModule = true;
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    if (out == nullptr) {
        Usage(argv[0]);
        return 2;
    }
    tsgen::biop::Tree tree;
    std::string error;
    if (!tsgen::biop::readTree(argv[3], &tree, &error)) {
        std::fprintf(stderr, "tsgen: %s\n", error.c_str());
        return 1;
    }
    return Write(out, tsgen::biop::generateCarouselBr(tree, layout));
}

}  // namespace

int TsgenCarousel_Main(int argc, char** argv)
{
    if (std::strcmp(argv[1], "--carousel") == 0 && argc >= 4 && std::strcmp(argv[2], "br") == 0) {
        return CarouselBr(argc, argv);
    }
    tsgen::dsmcc::CarouselJpLayout layout;
    const bool lift = std::strcmp(argv[1], "--lift") == 0;
    const char* out = nullptr;
    std::string input;
    unsigned long pid = 0x1FFFF, diiVersion = 0x100, pmtPid = 0x1FC8, repeat = 1;
    int i = 2;
    if (!lift) {
        if (argc < 4 || std::strcmp(argv[2], "jp") != 0) {
            Usage(argv[0]);
            return 2;
        }
        input = argv[3];
        i = 4;
    } else {
        if (argc < 3) {
            Usage(argv[0]);
            return 2;
        }
        input = argv[2];
        i = 3;
    }
    std::string second;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        auto need = [&](bool ok) {
            if (!ok) {
                std::fprintf(stderr, "tsgen: bad or missing value for %s\n", a.c_str());
                std::exit(2);
            }
            ++i;
        };
        if (a == "-o") {
            need(v != nullptr);
            out = v;
        } else if (!lift && a == "--zlib") {
            layout.zlib = true;
        } else if (!lift && a == "--second") {
            need(v != nullptr);
            second = v;
        } else if (!lift && a == "--cycles") {
            need(v != nullptr && Number(v, 10000, &n) && n >= 1);
            layout.cycles = (unsigned)n;
        } else if (!lift && a == "--bump-after") {
            need(v != nullptr && Number(v, 10000, &n));
            layout.bumpAfter = (unsigned)n;
        } else if (!lift && a == "--block-size") {
            need(v != nullptr && Number(v, 4066, &n) && n >= 1);
            layout.blockSize = (uint16_t)n;
        } else if (!lift && a == "--shuffle") {
            need(v != nullptr && Number(v, 0xFFFFFFFF, &n) && n >= 1);
            layout.shuffleSeed = (uint32_t)n;
        } else if (!lift && a == "--repeat-blocks") {
            layout.repeatBlocks = true;
        } else if (!lift && a == "--drop-every") {
            need(v != nullptr && Number(v, 10000, &n));
            layout.dropEvery = (unsigned)n;
        } else if (!lift && a == "--no-events") {
            layout.events = false;
        } else if (!lift && a == "--no-bit") {
            layout.bit = false;
        } else if (lift && a == "--pid") {
            need(v != nullptr && Number(v, 0x1FFE, &pid));
        } else if (lift && a == "--dii-version") {
            need(v != nullptr && Number(v, 31, &diiVersion));
        } else if (lift && a == "--pmt-pid") {
            need(v != nullptr && Number(v, 0x1FFE, &pmtPid));
        } else if (lift && a == "--repeat") {
            need(v != nullptr && Number(v, 100, &repeat) && repeat >= 1);
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    if (out == nullptr || (lift && pid > 0x1FFE)) {
        Usage(argv[0]);
        return 2;
    }
    if (lift) {
        tsgen::Bytes ts;
        if (!ReadAll(input, &ts)) {
            std::fprintf(stderr, "tsgen: cannot read %s\n", input.c_str());
            return 1;
        }
        std::vector<tsgen::Bytes> sections = tsgen::dsmcc::liftSections(ts, (uint16_t)pid);
        if (sections.empty()) {
            std::fprintf(stderr, "tsgen: no sections on PID 0x%lx in %s\n", pid, input.c_str());
            return 1;
        }
        tsgen::Bytes pmt = tsgen::pmt(
            1, 0x1FFF, {},
            {{0x0D, (uint16_t)pid, tsgen::concat({tsgen::streamIdentifierDescriptor(0x80),
                                                  tsgen::dsmcc::dataComponentDescriptor(0x000D, 0x000C)})}});
        tsgen::Bytes stream = tsgen::dsmcc::repacketise(sections, (uint16_t)pid, tsgen::pat(1, {{1, (uint16_t)pmtPid}}),
                                                        (uint16_t)pmtPid, pmt,
                                                        diiVersion <= 31 ? (int)diiVersion : -1, (unsigned)repeat);
        return Write(out, stream);
    }
    if (!ReadDirectory(input, &layout.files) || (!second.empty() && !ReadDirectory(second, &layout.files8B))) {
        return 1;
    }
    return Write(out, tsgen::dsmcc::generateCarouselJp(layout));
}
