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
#include "tsgen_io.h"

int main(int argc, char** argv)
{
    // Help comes before the choice of mode, so it is also answered for the carousel and channel
    // modes.
    if (tsgenio::WantsHelp(argc, argv)) {
        tsgenio::PrintUsage(stdout);
        return 0;
    }
    if (argc < 2) {
        tsgenio::PrintUsage(stderr);
        return 2;
    }
    // The other modes have options of their own, which the loop below would refuse as unknown, so
    // they take over before it starts.
    if (TsgenCarousel_Handles(argc, argv)) {
        return TsgenCarousel_Main(argc, argv);
    }
    if (TsgenChannel_Handles(argc, argv)) {
        return TsgenChannel_Main(argc, argv);
    }
    tsgen::StreamLayout streamLayout;
    const char* out = nullptr;
    unsigned long services = 1;
    // The defaults are copied out of the layout's first service now, because the service list is
    // cleared and rebuilt after the arguments are read.
    std::string eventName = streamLayout.services[0].eventName;
    std::string eventText = streamLayout.services[0].eventText;
    unsigned long captionPid = 0;
    std::vector<tsgen::Bytes> captions;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Null for the last argument, so each option that takes a value tests v before using it.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Checks an option's value and steps over it. The condition, with any conversion into n,
        // is evaluated before the call. The lines after need() use v and n unconditionally, so
        // NeedValue must not return when ok is false.
        auto need = [&](bool ok) {
            tsgenio::NeedValue(ok, a);
            ++i;
        };
        if (a == "-o") {
            need(v != nullptr);
            out = v;
        } else if (a == "--network-name") {
            // strlen counts bytes, not characters, so a name in a multi-byte encoding reaches the
            // limit sooner.
            need(v != nullptr && std::strlen(v) <= 200);
            streamLayout.networkName = v;
        } else if (a == "--ts-name") {
            need(v != nullptr && std::strlen(v) <= 63);
            streamLayout.tsName = v;
        } else if (a == "--network-id") {
            need(v != nullptr && tsgenio::Number(v, 0xFFFF, &n));
            streamLayout.networkId = (uint16_t)n;
        } else if (a == "--ts-id") {
            need(v != nullptr && tsgenio::Number(v, 0xFFFF, &n));
            streamLayout.tsId = (uint16_t)n;
        } else if (a == "--services") {
            // Number writes straight into services, which is then checked for the lower bound: 1
            // to 8 are taken, 0 and 9 refused.
            need(v != nullptr && tsgenio::Number(v, 8, &services) && services >= 1);
        } else if (a == "--event-name") {
            need(v != nullptr && std::strlen(v) <= 80);
            eventName = v;
        } else if (a == "--event-text") {
            need(v != nullptr && std::strlen(v) <= 80);
            eventText = v;
        } else if (a == "--cycles") {
            need(v != nullptr && tsgenio::Number(v, 100000, &n) && n >= 1);
            streamLayout.cycles = (unsigned)n;
        } else if (a == "--eit-version-every") {
            need(v != nullptr && tsgenio::Number(v, 1000, &n));
            streamLayout.eitVersionEvery = (unsigned)n;
        } else if (a == "--jst") {
            tsgen::DateTime t;
            // sscanf has to fill six fields: "2026-12-21 09:30" yields five and is refused. The
            // range tests come after it, so they never look at a field that was not filled.
            need(v != nullptr && std::sscanf(v, "%d-%d-%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                                             &t.second) == 6 &&
                 t.year >= 1900 && t.year < 2100 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
                 t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60);
            streamLayout.jst = t;
        } else if (a == "--caption-pid") {
            // The range leaves out the PIDs below 0x20 and the null packet PID 0x1FFF. As 0 cannot
            // be given, it can mean "no caption PID" further down.
            need(v != nullptr && tsgenio::Number(v, 0x1FFE, &captionPid) && captionPid >= 0x20);
        } else if (a == "--caption") {
            tsgen::Bytes payload;
            std::string error;
            need(v != nullptr);
            if (!tsgenio::ReadFile(v, &payload, &error)) {
                std::fprintf(stderr, "tsgen: --caption %s\n", error.c_str());
                return 1;
            }
            // 0xFFF0 is 65520, which is 15 less than a 16-bit PES_packet_length can count.
            if (payload.empty() || payload.size() > 0xFFF0) {
                std::fprintf(stderr, "tsgen: --caption %s is %s: a caption PES payload holds 1 to 65520 bytes\n", v,
                             payload.empty() ? "empty" : "too long");
                return 1;
            }
            // data_identifier (caption or superimpose), private_stream_id, as a receiver looks for them.
            if (payload.size() < 3 || (payload[0] != 0x80 && payload[0] != 0x81) || payload[1] != 0xFF) {
                std::fprintf(stderr,
                             "tsgen: --caption %s is not an ARIB caption PES payload (data_identifier 0x80 or 0x81, "
                             "then private_stream_id 0xFF)\n",
                             v);
                return 1;
            }
            // The option may be repeated; payloads are kept in command-line order.
            captions.push_back(payload);
        } else if (a == "--no-pad") {
            streamLayout.fileMode = false;
        } else {
            return tsgenio::UsageError("unknown option " + a);
        }
    }
    if (out == nullptr) {
        return tsgenio::UsageError("no -o FILE.ts");
    }
    // Checked after the loop, since the two options may come in either order.
    if (!captions.empty() && captionPid == 0) {
        return tsgenio::UsageError("--caption needs --caption-pid");
    }
    streamLayout.services.clear();
    for (unsigned long s = 0; s < services; ++s) {
        tsgen::ServiceLayout svc;
        // Identifiers step by service. For s = 1 they are service 0x0009, PMT 0x1FC9, video 0x0121
        // and audio 0x0122; the eighth service ends at 0x0039, 0x1FCF, 0x0181 and 0x0182, so no
        // two services share a PID.
        svc.serviceId = (uint16_t)(0x0001 + s * 8);
        svc.pmtPid = (uint16_t)(0x1FC8 + s);
        svc.videoPid = (uint16_t)(0x0111 + s * 0x10);
        svc.audioPid = (uint16_t)(0x0112 + s * 0x10);
        svc.eventName = eventName;
        svc.eventText = eventText;
        // Captions go to the first service alone. Without --caption-pid its captionPid is set to
        // 0.
        if (s == 0) {
            svc.captionPid = (uint16_t)captionPid;
            svc.captionPayloads = captions;
        }
        streamLayout.services.push_back(svc);
    }
    // The output path is first used here, after the whole command line has been accepted, so a
    // refused option leaves no file behind.
    return tsgenio::WriteOutput(out, tsgen::generateStream(streamLayout));
}
