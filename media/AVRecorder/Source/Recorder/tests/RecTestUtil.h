/*
 * Supplies the recorder tests with streams to feed in and with ways to examine the file that comes
 * out. loadFeed turns the fixtures into units in stream order, and probe reads a finished file
 * through ffprobe and ffmpeg. The external commands go through run, which hands back their output
 * as text for lines to split. TempDir owns the directory a test writes to and removes it at the
 * end.
 */
#pragma once
// Shared helpers of the recorder tests: temporary directories, ffprobe, and the fixture
// streams as the engine would supply them (start codes and ADTS headers on).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EsKit.h"

namespace rectest {

// Returns what the command printed to standard output; stderr is included only if the command
// redirects it. The status is the one from pclose, where 0 means a normal exit with code 0.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

inline bool haveTool(const char* tool) {
    // Starts the tool through the shell, so one that is missing from the PATH gives a non-zero
    // status and the test can skip.
    return system((std::string(tool) + " -version >/dev/null 2>&1").c_str()) == 0;
}

inline bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Waits for work another thread does (the agent's writes, the supplier's task). The deadline is
// generous: a loaded machine may not run that thread for seconds.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // Asks once more after the deadline, so work that finished during the last sleep still
        // counts.
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Drops empty lines and keeps a last line without a newline: "a\n\nb" gives "a" and "b". Counting
// packets by lines relies on this.
inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        if (nl > at) out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The path stays empty if the directory cannot be made, and the destructor then removes nothing.
// Do not copy it, as each copy would delete the directory when it ends.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[512];
        snprintf(tmpl, sizeof tmpl, "%spavixrecXXXXXX", ::testing::TempDir().c_str());
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) run("rm -rf '" + path + "'");
    }
};

inline std::string fixture(const char* name) { return std::string(PAVIX_MP4_FIXTURES) + "/" + name; }

// The 2-second fixtures, loaded and looped `loops` times with running timestamps.
struct Feed {
    eskit::Stream st;
    struct Unit {
        bool video;
        uint32_t timestamp;
        std::vector<uint8_t> bytes;  // video: 00 00 01 + NAL unit; audio: ADTS header + block
    };
    std::vector<Unit> units;
    std::vector<uint8_t> spsAnnexB, ppsAnnexB;
    uint32_t lengthMs = 0;
};

// Returns false if a fixture is absent, cannot be loaded or lacks the expected audio header. Units
// are appended, so pass a fresh Feed.
inline bool loadFeed(Feed& f, int loops, uint32_t base, const char* audio = "a48k_stereo.aac") {
    std::string v = fixture("v320x240.h264"), a = fixture(audio);
    if (!exists(v) || !exists(a)) return false;
    if (!eskit::loadStream(v, a, 30, 0, f.st)) return false;
    const uint8_t sc[3] = {0, 0, 1};
    f.spsAnnexB.assign(sc, sc + 3);
    f.spsAnnexB.insert(f.spsAnnexB.end(), f.st.sps.begin(), f.st.sps.end());
    f.ppsAnnexB.assign(sc, sc + 3);
    f.ppsAnnexB.insert(f.ppsAnnexB.end(), f.st.pps.begin(), f.st.pps.end());
    const uint32_t period = 2000;
    for (int l = 0; l < loops; l++) {
        for (const eskit::Sample& s : f.st.samples) {
            Feed::Unit u;
            u.video = s.video;
            // Each loop adds 2000 ms: with base 1000, a sample at 40 in the second loop gets 3040.
            u.timestamp = base + l * period + s.timestamp;
            if (s.video) {
                u.bytes.assign(sc, sc + 3);
                u.bytes.insert(u.bytes.end(), s.data, s.data + s.size);
            } else {
                // The sample points just past its ADTS header, so the header is read at negative
                // offsets; 0xFF is the first byte of the ADTS sync word.
                if (s.data[-7] != 0xFF) return false;  // fixtures carry 7-byte headers
                u.bytes.assign(s.data - 7, s.data + s.size);
            }
            f.units.push_back(std::move(u));
        }
    }
    f.lengthMs = loops * period;
    return true;
}

// What the tools report about one file. Values stay at zero or empty where the file has no such
// stream.
struct Probe {
    std::vector<std::string> streams;  // codec_name,start_time
    double videoDuration = 0;
    std::string firstVideoFlags;
    int videoPackets = 0, audioPackets = 0;
    bool decodes = false;
};

inline Probe probe(const std::string& file) {
    Probe p;
    // Quoted for the shell, so the path may contain spaces but no single quote.
    std::string q = "'" + file + "'";
    p.streams = lines(run("ffprobe -v error -show_entries stream=codec_name,start_time -of csv=p=0 " + q));
    p.videoDuration =
        atof(run("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 " + q).c_str());
    auto vflags = lines(run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + q));
    p.videoPackets = (int)vflags.size();
    if (!vflags.empty()) p.firstVideoFlags = vflags[0];
    p.audioPackets =
        (int)lines(run("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 " + q)).size();
    int status = 0;
    // Decodes the whole file and discards the pictures and sound. At this log level only errors
    // are printed, so decodes requires both a zero status and no output.
    std::string err = run("ffmpeg -v error -xerror -i " + q + " -f null - 2>&1", &status);
    p.decodes = status == 0 && err.empty();
    return p;
}

}  // namespace rectest
