/*
 * Turns the channel mode's command line into one ChannelLayout and passes the stream generated
 * from it to WriteOutput. Options are read left to right over the layout's defaults, so a repeated
 * option keeps its last value. A bad value ends the process inside NeedValue, while an unknown
 * option or a lacking -o returns the usage status. Nothing is generated or written before the
 * whole line has been accepted.
 */
#include "tsgen_channel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tsgen/channel.h"
#include "tsgen_io.h"

namespace {

// Takes two characters at a time: "1b7e" gives the bytes 0x1B, 0x7E. Empty text, an odd length and
// more than 400 characters (200 bytes) are refused. After a bad pair *out holds the bytes decoded
// before it.
bool Hex(const char* text, tsgen::Bytes* out)
{
    size_t n = std::strlen(text);
    if (n == 0 || n % 2 != 0 || n > 2 * 200) return false;
    out->clear();
    for (size_t i = 0; i < n; i += 2) {
        char b[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        unsigned long v = std::strtoul(b, &end, 16);
        // strtoul stops at the first character it cannot use, so for "4g" end points at the g and
        // the pair is refused.
        if (*end != '\0') return false;
        out->push_back((uint8_t)v);
    }
    return true;
}

}  // namespace

bool TsgenChannel_Handles(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "--channel") == 0; }

int TsgenChannel_Main(int argc, char** argv)
{
    tsgen::channel::ChannelLayout c;
    const char* out = nullptr;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Checks the value and steps over it. The condition is evaluated before the call, so
        // Number has already filled n when the option uses it.
        auto need = [&](bool ok) {
            tsgenio::NeedValue(ok, a);
            ++i;
        };
        if (a == "-o") {
            need(v != nullptr);
            out = v;
        } else if (a == "--services") {
            need(v != nullptr && tsgenio::Number(v, 3, &n) && n >= 1);
            c.services = (unsigned)n;
        } else if (a == "--network-id") {
            need(v != nullptr && tsgenio::Number(v, 0xFFFF, &n));
            c.networkId = (uint16_t)n;
        } else if (a == "--ts-id") {
            need(v != nullptr && tsgenio::Number(v, 0xFFFF, &n));
            c.tsId = (uint16_t)n;
        } else if (a == "--network-name-hex") {
            need(v != nullptr && Hex(v, &c.networkName));
        } else if (a == "--ts-name") {
            need(v != nullptr && std::strlen(v) <= 63);
            c.tsName.assign(v, v + std::strlen(v));
        } else if (a == "--second-audio") {
            c.secondAudio = true;
        } else if (a == "--latm") {
            c.latm = true;
        } else if (a == "--caption-pid") {
            // 0x1FFF stays out of reach because MPEG-TS keeps that PID for null packets.
            need(v != nullptr && tsgenio::Number(v, 0x1FFE, &n) && n >= 0x20);
            c.captionPid = (uint16_t)n;
        } else if (a == "--tot-offset") {
            c.totOffset = true;
        } else if (a == "--eit-version-every") {
            need(v != nullptr && tsgenio::Number(v, 1000, &n));
            c.eitVersionEvery = (unsigned)n;
        } else if (a == "--change-at") {
            need(v != nullptr && tsgenio::Number(v, 100000, &n));
            c.changeAtCycle = (unsigned)n;
        } else if (a == "--cycles") {
            need(v != nullptr && tsgenio::Number(v, 100000, &n) && n >= 1);
            c.cycles = (unsigned)n;
        } else if (a == "--no-pad") {
            c.pad = false;
        } else {
            return tsgenio::UsageError("unknown option " + a + " of --channel");
        }
    }
    if (out == nullptr) {
        return tsgenio::UsageError("no -o FILE.ts");
    }
    return tsgenio::WriteOutput(out, tsgen::channel::generate(c));
}
