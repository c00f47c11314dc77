// Section assembly against libdvbpsi's own assembler, on generated streams, on the same streams
// with packets lost, repeated or damaged, and on real captures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
}

#include "demux/Mpeg2System.h"
#include "tsgen/tsgen.h"

using tsgen::Bytes;

namespace {

// Accepts a section only if its own length field accounts for the whole buffer and the CRC run
// over all of it, CRC field included, leaves 0. The mask keeps the low 12 bits: bytes 1 and 2 of
// 0xB0 0x0B give 11, so the buffer must hold 3 + 11 = 14 bytes. The size test comes first, so s[1]
// and s[2] are not read from a short buffer.
bool CrcValid(const Bytes& s)
{
    return s.size() >= 8 && s.size() == 3 + ((((size_t)s[1] & 0x0F) << 8) | s[2]) && tsgen::crc32(s.data(), s.size()) == 0;
}

// ---- libdvbpsi: a bare decoder that hands over every assembled section ------------------------

struct DvbpsiSide {
    std::vector<Bytes> sections;
};

// Called by libdvbpsi with a linked list of finished sections, which this callback owns. Each one
// is copied out before the list is deleted at the end; the same CRC filter as in Collect keeps the
// two sides comparable.
void Gather(dvbpsi_t* h, dvbpsi_psi_section_t* section)
{
    auto* side = static_cast<DvbpsiSide*>(h->p_sys);
    for (dvbpsi_psi_section_t* s = section; s != nullptr; s = s->p_next) {
        Bytes b(s->p_data, s->p_data + 3 + s->i_length);
        if (CrcValid(b)) {
            side->sections.push_back(b);
        }
    }
    dvbpsi_DeletePSISections(section);
}

void NoMessages(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}

// Runs one PID through libdvbpsi. The bare decoder follows a single section stream, so packets of
// other PIDs are dropped here, and a trailing piece shorter than 188 bytes is ignored.
std::vector<Bytes> Theirs(const Bytes& ts, uint16_t pid)
{
    DvbpsiSide side;
    dvbpsi_t* h = dvbpsi_new(NoMessages, DVBPSI_MSG_NONE);
    h->p_sys = &side;
    h->p_decoder = static_cast<dvbpsi_decoder_t*>(dvbpsi_decoder_new(Gather, 4096, false, sizeof(dvbpsi_decoder_t)));
    Bytes packet(188);
    for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
        uint16_t p = (uint16_t)((ts[pos + 1] & 0x1F) << 8 | ts[pos + 2]);
        if (p == pid) {
            packet.assign(ts.begin() + (long)pos, ts.begin() + (long)pos + 188);
            dvbpsi_packet_push(h, packet.data());
        }
    }
    // The decoder goes before the handle that refers to it, and the pointer is cleared in between
    // so that the handle is not deleted while holding a stale one.
    dvbpsi_decoder_delete(h->p_decoder);
    h->p_decoder = nullptr;
    dvbpsi_delete(h);
    return side.sections;
}

// ---- the engine's demultiplexer ----------------------------------------------------------------------

int Collect(uint16_t, uint8_t* data, uint32_t length, void*, void* user, uint32_t, uint32_t, uint32_t)
{
    // The buffer belongs to the demultiplexer, so the section is copied. It can arrive with a bad
    // CRC, hence the filter.
    Bytes b(data, data + length);
    if (CrcValid(b)) {
        static_cast<std::vector<Bytes>*>(user)->push_back(b);
    }
    return 0;
}

// Runs one PID through the engine in chunks. The default of 1416 bytes is seven packets and 100
// bytes, so cuts fall inside packets and the engine has to join a remainder to the next chunk.
std::vector<Bytes> Ours(const Bytes& ts, uint16_t pid, size_t chunk = 188 * 7 + 100)
{
    std::vector<Bytes> got;
    Mpeg2System sys{};
    Mpeg2System_Initialize(&sys);
    Mpeg2System_SetRegion(&sys, 1);
    Mpeg2System_AddPid(&sys, pid, MPEG2_KIND_SECTION, nullptr, Collect, nullptr, &got);
    // Chunks cut anywhere, but never below the 188 bytes the demultiplexer accepts.
    for (size_t pos = 0; pos < ts.size();) {
        size_t n = std::min(chunk, ts.size() - pos);
        // A tail too short to be a chunk of its own is joined to this one. With 1504 bytes and a
        // chunk of 1416, 88 would be left over, so all 1504 go in at once.
        if (ts.size() - pos - n < 188) {
            n = ts.size() - pos;
        }
        Mpeg2System_ProcessData(&sys, ts.data() + pos, (uint32_t)n, 0, 0);
        pos += n;
    }
    Mpeg2System_Terminate(&sys);
    return got;
}

// True if small can be had from big by leaving elements out, order kept. An empty small passes
// against anything.
bool IsSubsequence(const std::vector<Bytes>& small, const std::vector<Bytes>& big)
{
    size_t j = 0;
    for (const Bytes& s : small) {
        while (j < big.size() && big[j] != s) {
            ++j;
        }
        if (j == big.size()) {
            return false;
        }
        // Steps past the match so that one element of big cannot serve twice: {A, A} is not found
        // in {A, B}.
        ++j;
    }
    return true;
}

// Builds 12 runs of one to four sections and appends each to sent in stream order, which is the
// order both assemblers must reproduce.
Bytes RandomStream(std::mt19937& rng, uint16_t pid, std::vector<Bytes>* sent)
{
    auto u = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
    tsgen::Packetiser p;
    for (int run = 0; run < 12; ++run) {
        std::vector<Bytes> sections(1 + u(4));
        for (auto& s : sections) {
            // Sections of 13 bytes or less are refused by the engine by design: none are generated.
            size_t body = u(8) == 0 ? 900 + u(1200) : 2 + u(300);
            Bytes b(body);
            for (auto& v : b) {
                v = (uint8_t)u(256);
            }
            // Table ids run from 0x40 to 0x7E, so no section starts with 0xFF, which would read as
            // stuffing. The smallest body, 2 bytes, gives a 14-byte section, the shortest the
            // engine takes.
            s = tsgen::longSection({(uint8_t)(0x40 + u(0x3F)), (uint16_t)u(65536), (uint8_t)u(32), true, 0, 0}, b);
            sent->push_back(s);
        }
        p.sections(pid, sections, u(2) == 0);
        if (u(3) == 0) {
            p.nullPackets(1 + u(2));
        }
    }
    return p.take();
}

// Returns byte offsets, not packet numbers. They hold only until packets are inserted into or
// erased from the stream.
std::vector<size_t> PacketsOf(const Bytes& ts, uint16_t pid)
{
    std::vector<size_t> at;
    for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
        if (((ts[pos + 1] & 0x1F) << 8 | ts[pos + 2]) == pid) {
            at.push_back(pos);
        }
    }
    return at;
}

}  // namespace

// Each round first requires both assemblers to return exactly what was sent, so that a difference
// after the damage can be put down to the damage. The constant seed makes a run repeatable with
// the same standard library.
TEST(DemuxDvbpsiDiff, GeneratedAndDamagedStreams)
{
    std::mt19937 rng(0xD3A1);
    auto u = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
    const uint16_t pid = 0x0123;
    int damagedCompared = 0;
    for (int round = 0; round < 60; ++round) {
        std::vector<Bytes> sent;
        Bytes ts = RandomStream(rng, pid, &sent);
        // Chunk sizes run from 188 to 40 * 188 + 187 bytes, so they meet the engine's minimum.
        std::vector<Bytes> ours = Ours(ts, pid, 188 * (1 + u(40)) + u(188));
        ASSERT_TRUE(ours == sent) << "round " << round << ": ours " << ours.size() << " of " << sent.size();
        std::vector<Bytes> theirs = Theirs(ts, pid);
        ASSERT_TRUE(theirs == sent) << "round " << round << ": libdvbpsi " << theirs.size() << " of " << sent.size();

        for (int k = 0; k < 4; ++k) {
            Bytes m = ts;
            std::vector<size_t> at = PacketsOf(m, pid);
            size_t victim = at[u((unsigned)at.size())];
            const char* what = "";
            unsigned kind = u(4);
            switch (kind) {
            case 0:
                what = "lost packet";
                m.erase(m.begin() + (long)victim, m.begin() + (long)victim + 188);
                break;
            case 1:
                what = "repeated packet";
                m.insert(m.begin() + (long)victim, m.begin() + (long)victim, m.begin() + (long)victim + 188);
                break;
            case 2:
                what = "damaged payload byte";
                // The offset skips the 4-byte header, and the XOR value is 1 to 255, so the byte
                // really changes.
                m[victim + 4 + u(184)] ^= (uint8_t)(1 + u(255));
                break;
            default:
                what = "wrong counter";
                // Adds 1 to 14 modulo 16. A counter of 5 can become anything but 5 itself or 4,
                // the value before it, so this case is a jump and not a repeat.
                m[victim + 3] = (uint8_t)((m[victim + 3] & 0xF0) | ((m[victim + 3] + 1 + u(14)) & 0x0F));
                break;
            }
            std::vector<Bytes> a = Ours(m, pid), b = Theirs(m, pid);
            // Neither side may deliver a section that was not sent.
            EXPECT_TRUE(IsSubsequence(a, sent)) << "round " << round << ": " << what;
            EXPECT_TRUE(IsSubsequence(b, sent)) << "round " << round << ": " << what;
            if (kind != 2) {
                // On a counter break the engine drops the packet that shows it (and a repeat is a
                // break), so it may deliver fewer sections than libdvbpsi, never others.
                EXPECT_TRUE(IsSubsequence(a, b)) << "round " << round << ": " << what << " ours " << a.size()
                                                 << " libdvbpsi " << b.size();
                EXPECT_GE(a.size() + 3, b.size()) << what;
            } else {
                // A damaged length costs libdvbpsi the sections up to the damaged one's claimed end;
                // the engine starts afresh at the next pointer_field.
                EXPECT_GE(a.size() + 1, b.size()) << what;
            }
            ++damagedCompared;
        }
    }
    // 60 rounds of 4 damaged copies.
    EXPECT_EQ(damagedCompared, 240);
}

TEST(DemuxDvbpsiDiff, RealCaptures)
{
    const std::string dir = std::string(TANSY_SHARED_TESTDATA) + "/";
    struct File {
        const char* name;
        size_t packetSize;
    } files[] = {{"ts/brazil-isdbtb-204/test-171.11.ts", 204},
                 {"ts/brazil-isdbtb-204/test-171.2.ts", 188},
                 {"dsmcc/object-carousel/test-203.1.ts", 188},
                 {"ait/test-018.ts", 188}};
    int checked = 0;
    int exact = 0;
    for (auto& f : files) {
        FILE* in = std::fopen((dir + f.name).c_str(), "rb");
        if (in == nullptr) {
            GTEST_SKIP() << "real captures not found: " << dir + f.name;
        }
        Bytes raw;
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
            raw.insert(raw.end(), buf, buf + n);
        }
        std::fclose(in);
        Bytes ts;
        // Packets of 204 bytes are cut to their first 188, dropping the 16 bytes that follow; an
        // incomplete last packet is left out.
        for (size_t pos = 0; pos + f.packetSize <= raw.size(); pos += f.packetSize) {
            ts.insert(ts.end(), raw.begin() + (long)pos, raw.begin() + (long)pos + 188);
        }
        std::map<uint16_t, int> pids;
        for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
            pids[(uint16_t)((ts[pos + 1] & 0x1F) << 8 | ts[pos + 2])]++;
        }
        // Every PID of the capture, PES ones included (neither side finds a valid section there).
        for (auto& [pid, count] : pids) {
            // Null packets carry no sections.
            if (pid == 0x1FFF) {
                continue;
            }
            std::vector<Bytes> a = Ours(ts, pid), b = Theirs(ts, pid);
            // The carousel capture repeats a few packets; the engine drops a repeated packet (a
            // break) where libdvbpsi skips it, so there it may deliver fewer sections, never others.
            EXPECT_TRUE(IsSubsequence(a, b)) << f.name << " pid " << pid << ": ours " << a.size() << " libdvbpsi "
                                             << b.size();
            EXPECT_GE(a.size() + 8, b.size()) << f.name << " pid " << pid;
            // Adds 1 when both lists are equal, which includes a PID where both are empty.
            exact += a == b;
            checked += (int)a.size();
        }
    }
    // The floors make the test fail if the captures yielded too little to compare.
    EXPECT_GT(checked, 20);
    EXPECT_GT(exact, 10);
}
