// Writes an ISDB-T-shaped transport stream for fixtures: PAT, NIT, PMTs on the partial
// reception PIDs, EIT present/following, TOT, and small video and audio PES with PCR.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tsgen/tsgen.h"
#include "tsgen_carousel.h"
#include "tsgen_channel.h"

namespace {

void Usage(const char* self)
{
    std::fprintf(stderr,
                 "usage: %s -o FILE.ts [--network-name S] [--network-id N] [--ts-id N] [--ts-name S]\n"
                 "       [--services N] [--event-name S] [--event-text S] [--jst 'YYYY-MM-DD HH:MM:SS']\n"
                 "       [--cycles N] [--eit-version-every N] [--no-pad] [--caption-pid PID --caption PAYLOAD.bin ...]\n"
                 "Sizes are a multiple of 5640 bytes unless --no-pad is given. Each --caption file is one\n"
                 "caption PES payload, sent once on the first service's caption PID. With --eit-version-every\n"
                 "the EIT moves to a new version every N cycles and its event texts end in \" V<version>\".\n",
                 self);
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

bool ReadFile(const char* path, tsgen::Bytes* out)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (TsgenCarousel_Handles(argc, argv)) {
        return TsgenCarousel_Main(argc, argv);
    }
    if (TsgenChannel_Handles(argc, argv)) {
        return TsgenChannel_Main(argc, argv);
    }
    tsgen::StreamLayout streamLayout;
    const char* out = nullptr;
    unsigned long services = 1;
    std::string eventName = streamLayout.services[0].eventName;
    std::string eventText = streamLayout.services[0].eventText;
    unsigned long captionPid = 0;
    std::vector<tsgen::Bytes> captions;
    for (int i = 1; i < argc; ++i) {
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
        } else if (a == "--network-name") {
            need(v != nullptr && std::strlen(v) <= 200);
            streamLayout.networkName = v;
        } else if (a == "--ts-name") {
            need(v != nullptr && std::strlen(v) <= 63);
            streamLayout.tsName = v;
        } else if (a == "--network-id") {
            need(v != nullptr && Number(v, 0xFFFF, &n));
            streamLayout.networkId = (uint16_t)n;
        } else if (a == "--ts-id") {
            need(v != nullptr && Number(v, 0xFFFF, &n));
            streamLayout.tsId = (uint16_t)n;
        } else if (a == "--services") {
            need(v != nullptr && Number(v, 8, &services) && services >= 1);
        } else if (a == "--event-name") {
            need(v != nullptr && std::strlen(v) <= 80);
            eventName = v;
        } else if (a == "--event-text") {
            need(v != nullptr && std::strlen(v) <= 80);
            eventText = v;
        } else if (a == "--cycles") {
            need(v != nullptr && Number(v, 100000, &n) && n >= 1);
            streamLayout.cycles = (unsigned)n;
        } else if (a == "--eit-version-every") {
            need(v != nullptr && Number(v, 1000, &n));
            streamLayout.eitVersionEvery = (unsigned)n;
        } else if (a == "--jst") {
            tsgen::DateTime t;
            need(v != nullptr && std::sscanf(v, "%d-%d-%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                                             &t.second) == 6 &&
                 t.year >= 1900 && t.year < 2100 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
                 t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60);
            streamLayout.jst = t;
        } else if (a == "--caption-pid") {
            need(v != nullptr && Number(v, 0x1FFE, &captionPid) && captionPid >= 0x20);
        } else if (a == "--caption") {
            tsgen::Bytes payload;
            need(v != nullptr && ReadFile(v, &payload) && !payload.empty() && payload.size() <= 0xFFF0);
            captions.push_back(payload);
        } else if (a == "--no-pad") {
            streamLayout.fileMode = false;
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    if (out == nullptr || (!captions.empty() && captionPid == 0)) {
        Usage(argv[0]);
        return 2;
    }
    streamLayout.services.clear();
    for (unsigned long s = 0; s < services; ++s) {
        tsgen::ServiceLayout svc;
        svc.serviceId = (uint16_t)(0x0001 + s * 8);
        svc.pmtPid = (uint16_t)(0x1FC8 + s);
        svc.videoPid = (uint16_t)(0x0111 + s * 0x10);
        svc.audioPid = (uint16_t)(0x0112 + s * 0x10);
        svc.eventName = eventName;
        svc.eventText = eventText;
        if (s == 0) {
            svc.captionPid = (uint16_t)captionPid;
            svc.captionPayloads = captions;
        }
        streamLayout.services.push_back(svc);
    }
    tsgen::Bytes stream = tsgen::generateStream(streamLayout);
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
