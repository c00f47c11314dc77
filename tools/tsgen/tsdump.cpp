// Prints the PSI/SI records of a transport-stream file, one line per table and descriptor, as
// the engine's demultiplexer and decoders see them (with the carousel's PMT descriptor decoders
// installed, as the engine installs them).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SiPrint.h"
#include "demux/Crc.h"
#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCDescriptors.h"
#include "si/PsiSi.h"
#include "tsgen/tsgen.h"

namespace {

// State of one run. The demultiplexer hands its address back to OnSection as the user pointer, so
// it has to outlive the last call that processes data.
struct Dumper {
    Mpeg2System system{};
    bool all = false;
    // The PID is part of the key so that the same section sent on two PIDs is printed for both.
    std::set<std::pair<uint16_t, uint32_t>> seen;  // (pid, CRC) of printed sections
    // PIDs that already have a section filter as possible PMT PIDs. Without it, each printed PAT
    // would add another filter for the same PID.
    std::set<uint16_t> pmtPids;
};

void Print(const std::vector<std::string>& lines)
{
    for (const std::string& l : lines) {
        std::printf("%s\n", l.c_str());
    }
}

// Declared ahead because the two functions need each other: AddSectionFilter registers OnSection,
// and OnSection adds filters for the PMT PIDs a PAT names.
int OnSection(uint16_t pid, uint8_t* data, uint32_t length, void*, void* user, uint32_t, uint32_t, uint32_t);

void AddSectionFilter(Dumper* d, uint16_t pid)
{
    Mpeg2System_AddPid(&d->system, pid, MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, d);
}

int OnSection(uint16_t pid, uint8_t* data, uint32_t length, void*, void* user, uint32_t, uint32_t, uint32_t)
{
    Dumper* d = static_cast<Dumper*>(user);
    // A section is its 3 leading bytes plus the 12-bit section_length: bytes 0xB0 0x0D give 13, so
    // 16 bytes in total. The test for 8 bytes comes first so that the reads of the header and of
    // the last 4 bytes stay inside the data. A section with a wrong length or CRC is dropped
    // silently.
    if (length < 8 || length != ((((uint32_t)data[1] & 0x0F) << 8 | data[2]) + 3u) ||
        crc32_chcek(data, length - 4) !=
            ((uint32_t)data[length - 4] << 24 | (uint32_t)data[length - 3] << 16 | (uint32_t)data[length - 2] << 8 |
             data[length - 1])) {
        return 0;
    }
    uint32_t crc = (uint32_t)data[length - 4] << 24 | (uint32_t)data[length - 3] << 16 |
                   (uint32_t)data[length - 2] << 8 | data[length - 1];
    // The CRC stands for the content: a repeat has the same one and is skipped, while a new
    // version changes the bytes and is printed. With --all the set is not consulted or filled.
    if (!d->all && !d->seen.insert({pid, crc}).second) {
        return 0;
    }
    uint8_t tableId = data[0];
    if (tableId == 0x00) {
        std::printf("PAT ts_id=0x%04x\n", (unsigned)(data[3] << 8 | data[4]));
        // Entries of 4 bytes lie between the 8-byte header and the 4-byte CRC. A 16-byte PAT has
        // one, at 8; at 12 the loop stops before the CRC.
        for (uint32_t pos = 8; pos + 4 <= length - 4; pos += 4) {
            uint16_t program = (uint16_t)(data[pos] << 8 | data[pos + 1]);
            uint16_t mapPid = (uint16_t)((data[pos + 2] & 0x1F) << 8 | data[pos + 3]);
            std::printf("  program program_number=0x%04x pid=0x%04x\n", program, mapPid);
            // Program number 0 points at the network PID, not at a PMT, so it gets no PMT filter.
            if (program != 0 && d->pmtPids.insert(mapPid).second) {
                AddSectionFilter(d, mapPid);
            }
        }
    } else if (tableId == 0x02) {
        PmtSection* pmt = DecodePmtSection(data, length);
        if (pmt != nullptr) {
            // The decoded section belongs to this function until it is cleared, so it is printed
            // first. A null result prints nothing; the other tables follow the same pattern.
            Print(tsdump::PrintPmt(pmt, pid));
            ClearPmtSection(pmt);
        }
    } else if (tableId == 0x40) {
        NitSection* nit = DecodeNitSection(data, length);
        if (nit != nullptr) {
            Print(tsdump::PrintNit(nit));
            ClearNitSection(nit);
        }
    } else if (tableId == 0x4E || (tableId >= 0x50 && tableId <= 0x5F)) {
        // 0x4E is present/following and 0x50 to 0x5F the schedule, both for this transport stream.
        // Tables about other streams, such as 0x4F, are not printed.
        EitSection* eit = DecodeEitSection(data, length);
        if (eit != nullptr) {
            Print(tsdump::PrintEit(eit));
            ClearEitSection(eit);
        }
    } else if (tableId == 0x73) {
        TotSection* tot = DecodeTOTSection(data, length);
        if (tot != nullptr) {
            Print(tsdump::PrintTot(tot));
            ClearTOTSection(tot);
        }
    } else if (tableId == 0xC4) {
        BitSection* bit = DecodeBitSection(data, length);
        if (bit != nullptr) {
            Print(tsdump::PrintBit(bit));
            ClearBitSection(bit);
        }
    }
    return 0;
}

void Usage(FILE* to)
{
    std::fprintf(to,
                 "usage: tsdump [--all] FILE.ts\n"
                 "  prints the PAT, PMT, NIT, EIT, TOT and BIT sections of a transport stream (188- or\n"
                 "  204-byte packets), one line per table and descriptor, each distinct section once\n"
                 "  --all  every section as it comes, repeats included\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Dumper d;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0) {
            d.all = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        } else if (argv[i][0] == '-' || path != nullptr) {
            // A second file name is refused like an unknown option.
            Usage(stderr);
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        Usage(stderr);
        return 2;
    }
    FILE* f = std::fopen(path, "rb");
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0) {
        std::fprintf(stderr, "tsdump: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // On Linux a directory can be opened for reading and fails only at the first read, so it is
    // told apart here with a message of its own.
    if (S_ISDIR(st.st_mode)) {
        std::fclose(f);
        std::fprintf(stderr, "tsdump: %s is a directory, not a transport stream\n", path);
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    // fread returns 0 both at the end and on an error, so the flag decides which it was. It has to
    // be read before fclose, after which the stream is gone.
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        std::fprintf(stderr, "tsdump: cannot read %s\n", path);
        return 1;
    }
    size_t size = tsgen::packetSize(data);
    if (size == 0) {
        std::fprintf(stderr, "tsdump: %s is not a transport stream (%s)\n", path,
                     data.empty() ? "empty" : "no 188- or 204-byte packets");
        return 1;
    }
    if (size != 188) {
        std::vector<uint8_t> stripped;
        // Keeps the first 188 bytes of each longer packet and drops the rest: 408 bytes of two
        // 204-byte packets become 376. An incomplete packet at the end is left out.
        for (size_t pos = 0; pos + size <= data.size(); pos += size) {
            stripped.insert(stripped.end(), data.begin() + pos, data.begin() + pos + 188);
        }
        data.swap(stripped);
    }
    // Done before any data is processed, so that the first PMT already finds these decoders.
    DSMCC_InstallPmtDescriptors();
    if (!Mpeg2System_Initialize(&d.system)) {
        std::fprintf(stderr, "tsdump: out of memory\n");
        return 1;
    }
    for (uint16_t pid : {0x0000, 0x0010, 0x0012, 0x0014, 0x0024, 0x0026, 0x0027}) {
        AddSectionFilter(&d, pid);
    }
    // These PIDs are watched without waiting for a PAT, so a PMT that comes before it is printed
    // as well. Entering them in pmtPids keeps a PAT that names them from adding a second filter.
    for (uint16_t pid = MPEG2_PMT_PID_FIRST; pid <= MPEG2_PMT_PID_LAST; ++pid) {
        d.pmtPids.insert(pid);
        AddSectionFilter(&d, pid);
    }
    // A multiple of 188, so each call starts on a packet boundary. A remainder shorter than one
    // packet is not passed on.
    const size_t chunk = 188 * 40;
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        size_t len = std::min(chunk, data.size() - pos);
        if (len >= 188) {
            Mpeg2System_ProcessData(&d.system, data.data() + pos, (uint32_t)len, 0, 0);
        }
    }
    Mpeg2System_Terminate(&d.system);
    return 0;
}
