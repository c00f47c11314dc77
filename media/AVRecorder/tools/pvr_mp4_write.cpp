// Writes an MP4 file from an Annex-B H.264 stream and an ADTS AAC stream through the
// recorder's MP4 writer (Pvr_StartRecording, Pvr_RecordMediaData, Pvr_StopRecording).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "EsKit.h"
#include "Mp4/Pvr_Mp4.h"
#include "Trace/PAVIX_Trace.h"

// The return value is meant as the exit code of main: 0 when the text was asked for and goes to
// stdout, 2 when it goes to stderr after a bad command line.
static int usage(FILE* to = stderr) {
    fprintf(to,
            "usage: pvr_mp4_write --h264 FILE --adts FILE --out FILE [--fps N] [--max BYTES]"
            " [--width W --height H] [--discard]\n"
            "  writes an MP4 file of an Annex-B H.264 and an ADTS AAC stream through the recorder's MP4\n"
            "  writer: --fps the pictures' rate (default 30), --max the largest file in bytes, --width and\n"
            "  --height when the SPS does not give them, --discard stops the recording without finishing it\n");
    return to == stdout ? 0 : 2;
}

int main(int argc, char** argv) {
    std::string h264, adts, out;
    double fps = 30;
    unsigned long max = 0xFFFFFFFFul;
    int width = 0, height = 0;
    // Handed to Pvr_StopRecording. --discard clears it, and the exit code then no longer depends
    // on a finished file.
    int complete = 1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(stdout);
        // Takes the argument after the option and moves i onto it, so the loop does not read it as
        // an option. With "--fps 25" at i = 3 it returns argv[4] and leaves i at 4. An option that
        // comes last yields nullptr and ends in usage.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--discard") {
            complete = 0;
            continue;
        }
        if (!(v = value())) return usage();
        if (a == "--h264") h264 = v;
        else if (a == "--adts") adts = v;
        else if (a == "--out") out = v;
        else if (a == "--fps") fps = atof(v);
        else if (a == "--max") max = strtoul(v, nullptr, 0);
        else if (a == "--width") width = atoi(v);
        else if (a == "--height") height = atoi(v);
        else return usage();
    }
    // atof gives 0 for text that is not a number, so "--fps abc" is turned away here as well.
    if (h264.empty() || adts.empty() || out.empty() || fps <= 0) return usage();
    // The recorder and the service register these groups at start.
    PAVIX_Trace_RegisterModuleGroup(0x200, PAVIX_TraceTable_AVREC);
    PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);

    eskit::Stream st;
    if (!eskit::loadStream(h264, adts, fps, 1000, st)) {
        fprintf(stderr, "pvr_mp4_write: cannot read the streams (or no SPS, PPS or ADTS frame)\n");
        return 1;
    }
    // One missing dimension is enough to consult the SPS. The size is needed only when the
    // recording is stopped.
    if ((width == 0 || height == 0) && !eskit::spsPictureSize(st.sps, width, height)) {
        fprintf(stderr, "pvr_mp4_write: cannot read the picture size from the SPS; give --width and --height\n");
        return 1;
    }
    PAVIX_RecCodecConfig cfg = {};
    // The configuration points into st's SPS and PPS, so st must stay alive and unchanged while
    // the writer reads them.
    cfg.video = {1, st.sps.data(), (int)st.sps.size(), st.pps.data(), (int)st.pps.size()};
    cfg.audio = {st.sampleRate, st.channels, (uint8_t)st.objectType};
    Pvr_Handle* h = Pvr_StartRecording(&cfg, out.c_str(), (uint32_t)max);
    if (h == nullptr) {
        fprintf(stderr, "pvr_mp4_write: the writer refused the recording\n");
        return 1;
    }
    unsigned taken = 0, limited = 0;
    for (const eskit::Sample& s : st.samples) {
        int r = Pvr_RecordMediaData(h, 1, s.data, (uint32_t)s.size, {s.timestamp, 1, s.video ? 1 : 0});
        if (r == 1) {
            limited = 1;
            break;
        }
        if (r == 2) {
            fprintf(stderr, "pvr_mp4_write: data error\n");
            break;
        }
        taken++;
    }
    // Reached after the size limit and after a data error too, so the handle is given back on each
    // way out of the loop.
    int done = Pvr_StopRecording(h, complete, width, height);
    printf("%s: %dx%d, video frames %u, audio frames %u (%d Hz, %d ch), samples handed %u%s, %s\n", out.c_str(),
           width, height, st.videoFrames, st.audioFrames, st.sampleRate, st.channels, taken,
           limited ? " (size limit reached)" : "", done ? "completed" : "discarded");
    // A recording that was not completed counts as a failure only when completion was wanted.
    return done || !complete ? 0 : 1;
}
