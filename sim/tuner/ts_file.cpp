// TS files for the simulated tuner: loading, PCR rate measurement and a test-stream generator.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "sim/tuner_sim.h"

namespace tunersim {

static const size_t kMaxFile = 512u << 20;

// Reads the whole file, finds its packet size and stores the packets at 188 bytes each. *out keeps
// its old content when the file cannot be opened, is too large or has no recognisable packet size.
int loadTs(const std::string& path, std::vector<uint8_t>* out, std::string* err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (err) *err = "cannot open " + path;
        return -1;
    }
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (raw.size() > kMaxFile) {
        if (err) *err = path + ": too large";
        return -1;
    }
    size_t size = 0;
    // The first size with 0x47 at the start of up to 8 consecutive packets wins. A file shorter
    // than 188 bytes fits no size and is rejected below.
    for (size_t cand : {188u, 192u, 204u}) {
        size_t n = raw.size() / cand;
        if (n == 0) continue;
        size_t checks = n < 8 ? n : 8;
        bool ok = true;
        for (size_t i = 0; i < checks && ok; i++) ok = raw[i * cand] == 0x47;
        if (ok) {
            size = cand;
            break;
        }
    }
    if (size == 0) {
        if (err) *err = path + ": not a transport stream";
        return -1;
    }
    out->clear();
    // The division drops an incomplete packet at the end: 1930 bytes at size 188 give 10 packets.
    size_t n = raw.size() / size;
    out->reserve(n * 188);
    for (size_t i = 0; i < n; i++) {
        const uint8_t* p = raw.data() + i * size;
        if (p[0] != 0x47) continue;  // lost sync: skip the packet
        out->insert(out->end(), p, p + 188);
    }
    if (out->empty()) {
        if (err) *err = path + ": no packets";
        return -1;
    }
    return 0;
}

// Reads a PCR if the packet has an adaptation field of at least 7 bytes (flags plus six PCR bytes)
// with the PCR flag set. The 33-bit base counts at 90 kHz and the 9-bit extension at 27 MHz, so
// base 45 and extension 36 make 45 * 300 + 36 = 13536 ticks.
static bool pcrOf(const uint8_t* p, int* pid, uint64_t* pcr) {
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return false;
    *pid = (p[1] & 0x1F) << 8 | p[2];
    uint64_t base = static_cast<uint64_t>(p[6]) << 25 | static_cast<uint64_t>(p[7]) << 17 |
                    static_cast<uint64_t>(p[8]) << 9 | static_cast<uint64_t>(p[9]) << 1 | p[10] >> 7;
    uint64_t ext = static_cast<uint64_t>(p[10] & 1) << 8 | p[11];
    *pcr = base * 300 + ext;
    return true;
}

// Divides the bytes between the first and last usable PCR of one PID by the time between them.
// PCRs 10 packets apart and 67680 ticks apart give 1880 * 27e6 / 67680 = 750000. With fewer than
// two usable PCRs the result is 0.
double measurePcrRate(const std::vector<uint8_t>& ts) {
    int firstPid = -1;
    uint64_t firstPcr = 0, lastPcr = 0;
    size_t firstAt = 0, lastAt = 0;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        int pid;
        uint64_t pcr;
        if (!pcrOf(&ts[off], &pid, &pcr)) continue;
        if (firstPid < 0) {
            firstPid = pid;
            firstPcr = pcr;
            firstAt = off;
        } else if (pid == firstPid && pcr > firstPcr) {
            lastPcr = pcr;
            lastAt = off;
        }
    }
    if (firstPid < 0 || lastAt <= firstAt || lastPcr <= firstPcr) return 0;
    return static_cast<double>(lastAt - firstAt) * 27e6 / static_cast<double>(lastPcr - firstPcr);
}

// The MPEG section CRC: most significant bit first, starting from all ones, with no final
// inversion.
static uint32_t crc32(const uint8_t* d, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= static_cast<uint32_t>(d[i]) << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000) ? (c << 1) ^ 0x04C11DB7 : c << 1;
    }
    return c;
}

// Puts one section into one packet. The 0xFF fill is the stuffing after it, and the 0 in byte 4 is
// the pointer field saying the section starts at once. n must not exceed the 183 bytes left.
static void section(uint8_t* pkt, int pid, uint8_t cc, const uint8_t* sec, size_t n) {
    memset(pkt, 0xFF, 188);
    pkt[0] = 0x47;
    pkt[1] = 0x40 | static_cast<uint8_t>(pid >> 8);
    pkt[2] = static_cast<uint8_t>(pid);
    pkt[3] = 0x10 | (cc & 0xF);
    pkt[4] = 0;
    memcpy(pkt + 5, sec, n);
}

int writeTestStream(const std::string& path, uint32_t packets, double bytesPerSecond) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return -1;
    // The length byte counts what follows it, CRC included: 16 - 3 = 13 here and 21 - 3 = 18 in
    // the PMT. This table points program 1 at PID 0x100, and the PMT names 0x101 for both PCR and
    // stream.
    uint8_t pat[16] = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0, 0, 0x00, 0x01, 0xE1, 0x00};
    uint32_t c = crc32(pat, 12);
    pat[12] = c >> 24, pat[13] = c >> 16, pat[14] = c >> 8, pat[15] = static_cast<uint8_t>(c);
    uint8_t pmt[21] = {0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0, 0, 0xE1, 0x01, 0xF0, 0x00, 0x1B, 0xE1, 0x01, 0xF0, 0x00};
    c = crc32(pmt, 17);
    pmt[17] = c >> 24, pmt[18] = c >> 16, pmt[19] = c >> 8, pmt[20] = static_cast<uint8_t>(c);
    // One continuity counter per PID. PCR and plain packets share the third because both use PID
    // 0x101; the masks below wrap it from 15 to 0.
    uint8_t cc[3] = {0, 0, 0};
    uint8_t pkt[188];
    for (uint32_t i = 0; i < packets; i++) {
        if (i % 40 == 0) {
            section(pkt, 0x0000, cc[0]++, pat, sizeof pat);
        } else if (i % 40 == 1) {
            section(pkt, 0x0100, cc[1]++, pmt, sizeof pmt);
        } else {
            memset(pkt, 0, 188);
            pkt[0] = 0x47;
            pkt[1] = 0x01;
            pkt[2] = 0x01;
            size_t payload = 4;
            // Remainder 2 never meets the table slots 0 and 1 of each 40, so every tenth packet
            // carries a PCR.
            if (i % 10 == 2 && bytesPerSecond > 0) {
                // The PCR is the time at which the packet's first byte is due. Packet 2 at 750000
                // bytes per second gives 376 * 36 = 13536.
                uint64_t pcr = static_cast<uint64_t>(static_cast<double>(i) * 188.0 * 27e6 / bytesPerSecond);
                uint64_t base = pcr / 300, ext = pcr % 300;
                pkt[3] = 0x30 | (cc[2]++ & 0xF);
                pkt[4] = 7;
                pkt[5] = 0x10;
                pkt[6] = static_cast<uint8_t>(base >> 25);
                pkt[7] = static_cast<uint8_t>(base >> 17);
                pkt[8] = static_cast<uint8_t>(base >> 9);
                pkt[9] = static_cast<uint8_t>(base >> 1);
                pkt[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | (ext >> 8));
                pkt[11] = static_cast<uint8_t>(ext);
                payload = 12;
            } else {
                pkt[3] = 0x10 | (cc[2]++ & 0xF);
            }
            // Payload: the packet index and a pattern, so that every packet differs.
            for (size_t k = payload; k < 188; k++) pkt[k] = static_cast<uint8_t>(i * 7 + k);
            // The pattern alone repeats every 256 packets; the index, high byte first, tells those
            // apart.
            pkt[payload] = static_cast<uint8_t>(i >> 24);
            pkt[payload + 1] = static_cast<uint8_t>(i >> 16);
            pkt[payload + 2] = static_cast<uint8_t>(i >> 8);
            pkt[payload + 3] = static_cast<uint8_t>(i);
        }
        if (fwrite(pkt, 1, 188, f) != 188) {
            fclose(f);
            return -1;
        }
    }
    // Buffered data may reach the disk only here, so a failed close counts as a failed write.
    return fclose(f) == 0 ? 0 : -1;
}

}  // namespace tunersim
