// tsgen's data-carousel modes: a Japanese carousel from the files of a directory, a Brazilian
// object carousel of a directory tree, and the sections of one PID lifted out of a recorded
// stream and re-packetised beside generated PSI.
#include "tsgen_carousel.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tsgen/biop.h"
#include "tsgen/dsmcc.h"
#include "tsgen_io.h"

namespace {

// Turns the regular files directly inside a directory into carousel files, in order of name, and
// appends them to the list. On failure it has already printed the reason, so callers just return
// an exit code; the list may then be partly filled.
bool ReadDirectory(const std::string& dir, std::vector<tsgen::dsmcc::CarouselFile>* files)
{
    std::string error;
    if (!tsgenio::IsDirectory(dir, &error)) {
        std::fprintf(stderr, "tsgen: %s\n", error.c_str());
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "tsgen: cannot open %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // Leaves out subdirectories, "." and "..". stat follows symbolic links, so a link to a
        // regular file counts as a file; an entry that cannot be examined is passed over.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    // readdir promises no order, so sorting is what gives a directory the same file order in each
    // run. The comparison is by bytes: f10 comes before f2 unless the numbers are padded.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        tsgen::dsmcc::CarouselFile f;
        f.name = n;
        if (!tsgenio::ReadFile(dir + "/" + n, &f.content, &error)) {
            std::fprintf(stderr, "tsgen: cannot read %s\n", error.c_str());
            return false;
        }
        files->push_back(f);
    }
    // Checked on the files read, so an empty directory and one with only subdirectories are both
    // refused here.
    if (files->empty() || files->size() > 255) {
        std::fprintf(stderr, "tsgen: directory %s holds %zu files: a carousel has 1 to 255 modules, one per file\n",
                     dir.c_str(), files->size());
        return false;
    }
    return true;
}

// A carousel's DII is one section (a receiver takes section_number 0 only) of at most 4096 bytes,
// so the module entries it can announce are bounded by their size.
constexpr size_t kMaxDiiSection = 4096;

// Measures the DII by building it with the same options rather than by a formula, so the answer
// follows changes in the entry format. When it is too large, it prints how many modules would fit.
bool DiiFits(const std::vector<tsgen::dsmcc::CarouselFile>& files, const tsgen::dsmcc::CarouselJpLayout& layout,
             const std::string& dir)
{
    auto diiSize = [&](size_t modules) {
        // Takes the first files of the list, so the count must not exceed its size. Measuring one
        // module below relies on ReadDirectory having refused an empty directory.
        std::vector<tsgen::dsmcc::CarouselFile> some(files.begin(), files.begin() + modules);
        return tsgen::dsmcc::dii(tsgen::dsmcc::carouselModules(some, layout.zlib, layout.blockSize, 0xFFFF, 0xFF).dii)
            .size();
    };
    const size_t size = diiSize(files.size());
    if (size <= kMaxDiiSection) {
        return true;
    }
    // The size without modules is the fixed part; what the first module adds is taken as the size
    // of each entry. The division in the message rounds down, as a partial entry cannot be sent:
    // 120 files that need 4126 bytes lead to a limit of 119.
    const size_t empty = diiSize(0), entry = diiSize(1) - empty;
    std::fprintf(stderr,
                 "tsgen: %s holds %zu files, whose DII would take %zu bytes; a DII is one section of at most %zu "
                 "bytes, which announces at most %zu modules%s\n",
                 dir.c_str(), files.size(), size, kMaxDiiSection, (kMaxDiiSection - empty) / entry,
                 layout.zlib ? " with --zlib" : " (fewer with --zlib)");
    return false;
}

int CarouselBr(int argc, char** argv)
{
    tsgen::biop::CarouselBrLayout layout;
    const char* out = nullptr;
    // Arguments 1 to 3 are --carousel, br and the directory, so options start at 4.
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Has to stop the program on a bad value, since the lines after it use v and n without
        // another test.
        auto need = [&](bool ok) {
            tsgenio::NeedValue(ok, a);
            ++i;
        };
        if (a == "-o") {
            need(v != nullptr);
            out = v;
        } else if (a == "--initial-class") {
            // At most 255 bytes, the largest length that one byte can hold.
            need(v != nullptr && std::strlen(v) < 256);
            layout.initialClass = v;
        } else if (a == "--ait-version") {
            // 31 is the largest value of a 5-bit version_number.
            need(v != nullptr && tsgenio::Number(v, 31, &n));
            layout.aitVersion = (uint8_t)n;
        } else if (a == "--dii-version") {
            need(v != nullptr && tsgenio::Number(v, 0xFFFF, &n));
            layout.diiVersion = (uint16_t)n;
        } else if (a == "--cycles") {
            need(v != nullptr && tsgenio::Number(v, 10000, &n) && n >= 1);
            layout.cycles = (unsigned)n;
        } else if (a == "--module-size") {
            // 8u << 20 is 8388608, so the limit on a module can be set from 1 byte to 8 MiB.
            need(v != nullptr && tsgenio::Number(v, 8u << 20, &n) && n >= 1);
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
            return tsgenio::UsageError("unknown option " + a + " of --carousel br");
        }
    }
    if (out == nullptr) {
        return tsgenio::UsageError("no -o FILE.ts");
    }
    std::string error;
    // The directory is looked at after the options, so a mistake on the command line is reported
    // first and as a usage error, while a bad directory gives 1.
    if (!tsgenio::IsDirectory(argv[3], &error)) {
        std::fprintf(stderr, "tsgen: %s\n", error.c_str());
        return 1;
    }
    tsgen::biop::Tree tree;
    if (!tsgen::biop::readTree(argv[3], &tree, &error)) {
        std::fprintf(stderr, "tsgen: %s\n", error.c_str());
        return 1;
    }
    return tsgenio::WriteOutput(out, tsgen::biop::generateCarouselBr(tree, layout));
}

// Takes the sections found on one PID of a recording and writes them into a new stream with a PAT
// and PMT made here. The recorded stream's own PAT and PMT are not used.
int Lift(const std::string& input, const char* out, unsigned long pid, unsigned long diiVersion,
         unsigned long pmtPid, unsigned long repeat)
{
    tsgen::Bytes ts;
    std::string error;
    if (!tsgenio::ReadFile(input, &ts, &error)) {
        std::fprintf(stderr, "tsgen: --lift %s\n", error.c_str());
        return 1;
    }
    // The sections are lifted from the file as read, in 188- or 204-byte packets, so this only
    // tests that a packet size is found.
    if (tsgen::packetSize(ts) == 0) {
        std::fprintf(stderr, "tsgen: %s is %s\n", input.c_str(),
                     ts.empty() ? "empty" : "not a transport stream (no 188- or 204-byte packets)");
        return 1;
    }
    std::vector<tsgen::Bytes> sections = tsgen::dsmcc::liftSections(ts, (uint16_t)pid);
    // A stream without sections on the PID is an error rather than an output with nothing but PSI.
    if (sections.empty()) {
        std::fprintf(stderr, "tsgen: no sections on PID 0x%lx in %s\n", pid, input.c_str());
        return 1;
    }
    tsgen::Bytes pmt =
        tsgen::pmt(1, 0x1FFF, {},
                   {{0x0D, (uint16_t)pid, tsgen::concat({tsgen::streamIdentifierDescriptor(0x80),
                                                         tsgen::dsmcc::dataComponentDescriptor(0x000D, 0x000C)})}});
    return tsgenio::WriteOutput(
        out, tsgen::dsmcc::repacketise(sections, (uint16_t)pid, tsgen::pat(1, {{1, (uint16_t)pmtPid}}),
                                       (uint16_t)pmtPid, pmt, diiVersion <= 31 ? (int)diiVersion : -1,
                                       (unsigned)repeat));
}

}  // namespace

bool TsgenCarousel_Handles(int argc, char** argv)
{
    // Looks at the first argument alone, so the mode has to be named before any other option.
    return argc > 1 && (std::strcmp(argv[1], "--carousel") == 0 || std::strcmp(argv[1], "--lift") == 0);
}

int TsgenCarousel_Main(int argc, char** argv)
{
    const bool lift = std::strcmp(argv[1], "--lift") == 0;
    // The count is tested before argv[2] and argv[3] are used, as a missing argument is a null
    // pointer that strcmp must not get.
    if (!lift && (argc < 4 || (std::strcmp(argv[2], "jp") != 0 && std::strcmp(argv[2], "br") != 0))) {
        return tsgenio::UsageError("--carousel takes jp DIR or br DIR");
    }
    if (lift && argc < 3) {
        return tsgenio::UsageError("--lift takes FILE.ts");
    }
    if (!lift && std::strcmp(argv[2], "br") == 0) {
        return CarouselBr(argc, argv);
    }
    tsgen::dsmcc::CarouselJpLayout layout;
    const char* out = nullptr;
    // The input sits one place earlier for --lift FILE than for --carousel jp DIR, and the options
    // start right after it, at 3 or 4.
    const std::string input = lift ? argv[2] : argv[3];
    // pid and diiVersion start outside the ranges their options accept, so after the loop a value
    // that was not given can still be told from a given one.
    unsigned long pid = 0x1FFFF, diiVersion = 0x100, pmtPid = 0x1FC8, repeat = 1;
    std::string second;
    for (int i = lift ? 3 : 4; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        auto need = [&](bool ok) {
            tsgenio::NeedValue(ok, a);
            ++i;
        };
        if (a == "-o") {
            need(v != nullptr);
            out = v;
        } else if (!lift && a == "--zlib") {
            // Each option is tied to its mode by the lift test, so --zlib with --lift ends up in
            // the unknown-option branch instead of being ignored.
            layout.zlib = true;
        } else if (!lift && a == "--second") {
            need(v != nullptr);
            second = v;
        } else if (!lift && a == "--cycles") {
            need(v != nullptr && tsgenio::Number(v, 10000, &n) && n >= 1);
            layout.cycles = (unsigned)n;
        } else if (!lift && a == "--bump-after") {
            need(v != nullptr && tsgenio::Number(v, 10000, &n));
            layout.bumpAfter = (unsigned)n;
        } else if (!lift && a == "--block-size") {
            // A block of 4066 bytes with the 30 bytes of section header, download data header,
            // block fields and CRC around it makes a 4096-byte section.
            need(v != nullptr && tsgenio::Number(v, 4066, &n) && n >= 1);
            layout.blockSize = (uint16_t)n;
        } else if (!lift && a == "--shuffle") {
            need(v != nullptr && tsgenio::Number(v, 0xFFFFFFFF, &n) && n >= 1);
            layout.shuffleSeed = (uint32_t)n;
        } else if (!lift && a == "--repeat-blocks") {
            layout.repeatBlocks = true;
        } else if (!lift && a == "--drop-every") {
            need(v != nullptr && tsgenio::Number(v, 10000, &n));
            layout.dropEvery = (unsigned)n;
        } else if (!lift && a == "--no-events") {
            layout.events = false;
        } else if (!lift && a == "--no-bit") {
            layout.bit = false;
        } else if (lift && a == "--pid") {
            need(v != nullptr && tsgenio::Number(v, 0x1FFE, &pid));
        } else if (lift && a == "--dii-version") {
            need(v != nullptr && tsgenio::Number(v, 31, &diiVersion));
        } else if (lift && a == "--pmt-pid") {
            need(v != nullptr && tsgenio::Number(v, 0x1FFE, &pmtPid));
        } else if (lift && a == "--repeat") {
            need(v != nullptr && tsgenio::Number(v, 100, &repeat) && repeat >= 1);
        } else {
            return tsgenio::UsageError("unknown option " + a + (lift ? " of --lift" : " of --carousel jp"));
        }
    }
    if (out == nullptr) {
        return tsgenio::UsageError("no -o FILE.ts");
    }
    if (lift) {
        // The option takes at most 0x1FFE, so a larger value means that --pid was not given; there
        // is no default PID to lift from.
        if (pid > 0x1FFE) {
            return tsgenio::UsageError("--lift needs --pid PID");
        }
        return Lift(input, out, pid, diiVersion, pmtPid, repeat);
    }
    // The second directory is read only if --second was given and the first one was read without
    // error, so one message is printed per run.
    if (!ReadDirectory(input, &layout.files) || (!second.empty() && !ReadDirectory(second, &layout.files8B))) {
        return 1;
    }
    // Each directory is announced by a DII of its own, so the two are measured separately and the
    // message names the one that is too large. This comes before the stream is generated, so a
    // refused carousel writes nothing.
    if (!DiiFits(layout.files, layout, input) || (!second.empty() && !DiiFits(layout.files8B, layout, second))) {
        return 1;
    }
    return tsgenio::WriteOutput(out, tsgen::dsmcc::generateCarouselJp(layout));
}
