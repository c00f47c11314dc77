// Plays fixtures through the core player into the fake decoder and checks the invariants:
// every decoded picture gets exactly one render or release, shown pictures lie inside the show
// window, threads and memory stay flat over repeated start/stop cycles. Exit 1 when one breaks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "PlayerRig.h"
#include "Trace/PAVIX_Trace.h"

namespace {

// Help that was asked for goes to stdout with exit code 0; the default stream, stderr, serves the
// argument errors, which exit with 2.
void usage(FILE* to = stderr) {
    fprintf(to,
            "usage: pavix_av_soak [--seconds N] [--cycles N] [--audio 48k|24k] [--wrap] [--jump] [--fixtures DIR]\n"
            "  plays the build's fixtures through the core player into the fake decoder for N seconds\n"
            "  (default 60), then N start/stop cycles (default 200), and checks that every picture gets\n"
            "  one render or release inside the show window and that threads and memory stay flat;\n"
            "  --wrap across the timestamp wrap, --jump across a 20 s jump; exit 1 when one breaks\n");
}

// Each label array must keep the length and order of its bucket array in the session result, 8 for
// the render task and 7 for the decoder side, because the loops pair them by index alone.
void printOffsets(const avkit::SessionResult& r) {
    static const char* const kRender[] = {"<-100", "-100..-76", "-75..-51", "-50..-26", "-25..-1", "0", "1..200", ">200"};
    printf("render-task offsets (picture - render clock, ms): min %d max %d\n", r.render.minOffset, r.render.maxOffset);
    for (int i = 0; i < 8; i++) printf("  %-10s %u\n", kRender[i], r.render.buckets[i]);
    static const char* const kDecoder[] = {"<-300", "-300..-201", "-200..-101", "-100..-1", "0..99", "100..199", ">=200"};
    printf("decoder-side offsets (picture - audio play position, ms): min %d max %d\n", r.after.minOffset,
           r.after.maxOffset);
    for (int i = 0; i < 7; i++) printf("  %-10s %llu\n", kDecoder[i], (unsigned long long)r.after.offsetBuckets[i]);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned seconds = 60, cycles = 200;
    std::string audio = "48k", dir = PAVIX_AV_FIXTURES;
    bool wrap = false, jump = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        // Advances i past the value so that the loop does not parse it as an option. With
        // "--seconds" as the last argument there is nothing to take and the program exits with 2.
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", what);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds")
            seconds = (unsigned)strtoul(next("--seconds"), nullptr, 10);
        else if (a == "--cycles")
            cycles = (unsigned)strtoul(next("--cycles"), nullptr, 10);
        else if (a == "--audio")
            audio = next("--audio");
        else if (a == "--fixtures")
            dir = next("--fixtures");
        else if (a == "--wrap")
            wrap = true;
        else if (a == "--jump")
            jump = true;
        else {
            usage();
            return 2;
        }
    }
    // The text becomes part of a file name below, "48k" giving a48k.aac, so just the two known
    // names pass.
    if (audio != "48k" && audio != "24k") {
        usage();
        return 2;
    }
    // Only warnings and worse reach stderr.
    PAVIX_Trace_SetGlobalSeverity(PAVIX_SEV_FATL);
    avkit::Fixture fx;
    if (!avkit::loadFixture(dir + "/v320x240.h264", dir + "/a" + audio + ".aac", 15.0, fx)) {
        fprintf(stderr, "cannot read the fixtures in %s (made by ffmpeg at build time)\n", dir.c_str());
        // 77 is the exit code that test drivers such as Automake's count as skipped, which keeps
        // missing fixtures apart from a broken invariant (1) and bad arguments (2).
        return 77;
    }
    android::sp<avkit::PlayerRig> rig = new avkit::PlayerRig;
    rig->init();
    int failures = 0;
    avkit::FeedPlan plan;
    plan.seconds = seconds;
    if (wrap) {
        plan.wrapAt = 95443718;
        // seconds * 500 is half the playing time in milliseconds, so the wrap falls in the middle:
        // with 60 s the feed starts 30000 ms before it, at 95413718.
        plan.base = plan.wrapAt - seconds * 500;
    }
    if (jump) {
        // The jump is placed halfway in the same manner, at 30000 ms for 60 s.
        plan.jumpAtMs = seconds * 500;
        plan.jumpByMs = 20000;
    }
    avkit::SessionResult r = avkit::playSession(*rig, fx, plan);
    // The totals are taken without subtracting the "before" counters, which works because this is
    // the first session of a fresh rig.
    uint64_t pictures = r.after.pictures, rendered = r.after.rendered, released = r.after.released;
    printf("played %u s of content in %.1f s (%s%s%s)\n", seconds, r.wallMs / 1000.0, audio.c_str(),
           wrap ? ", timestamp wrap" : "", jump ? ", timestamp jump" : "");
    printf("pictures %llu rendered %llu released %llu unanswered %d double-or-unknown answers %llu\n",
           (unsigned long long)pictures, (unsigned long long)rendered, (unsigned long long)released, r.held,
           (unsigned long long)r.after.badAnswers);
    printf("audio frames %llu, events: buffering %d audio %d video %d low buffer %d\n",
           (unsigned long long)r.after.audioFrames, rig->bufferingStarted.load(), rig->audioStarted.load(),
           rig->videoStarted.load(), rig->lowBuffer.load());
    printOffsets(r);
    // Three conditions together mean one answer per picture: none still held, no double or unknown
    // answer, and renders plus releases adding up to the pictures.
    if (r.held != 0 || r.after.badAnswers != 0 || pictures != rendered + released) {
        fprintf(stderr, "FAIL: pictures without exactly one answer\n");
        failures++;
    }
    if (r.render.outOfWindow != 0) {
        fprintf(stderr, "FAIL: %u pictures shown outside the show window\n", r.render.outOfWindow);
        failures++;
    }
    // Allows 2 s for buffering and then asks for half of the 15 pictures a second: 60 s need (60 -
    // 2) * 15 / 2 = 435. Runs under 4 s are too short for this check.
    if (seconds >= 4 && rendered < (uint64_t)(seconds - 2) * 15 / 2) {
        fprintf(stderr, "FAIL: only %llu pictures shown\n", (unsigned long long)rendered);
        failures++;
    }

    // Start/stop cycles: each plays a short stretch fed four times faster than real time.
    int threads0 = 0;
    long rss0 = 0;
    avkit::FeedPlan shortPlan;
    shortPlan.seconds = 1;
    shortPlan.speed = 4.0;
    for (unsigned c = 0; c < cycles; c++) {
        avkit::SessionResult cr = avkit::playSession(*rig, fx, shortPlan);
        if (cr.held != 0 || cr.after.badAnswers != 0) {
            fprintf(stderr, "FAIL: cycle %u left %d pictures unanswered (%llu bad answers)\n", c, cr.held,
                    (unsigned long long)cr.after.badAnswers);
            failures++;
            break;
        }
        // The baseline is taken after the fifth cycle, so that threads and memory which come up
        // once during the first cycles do not count as growth. With four cycles or fewer it is
        // taken after the first.
        if (c == 4 || (cycles <= 4 && c == 0)) {
            threads0 = avkit::threadCount();
            rss0 = avkit::rssKb();
        }
    }
    if (cycles) {
        int threads1 = avkit::threadCount();
        long rss1 = avkit::rssKb();
        printf("start/stop cycles %u: threads %d -> %d, resident %ld kB -> %ld kB\n", cycles, threads0, threads1, rss0,
               rss1);
        // Threads must match exactly, whereas resident memory may grow by 8192 kB, since an
        // allocator does not hand back each freed page at once. A shrinking figure passes.
        if (threads1 != threads0) {
            fprintf(stderr, "FAIL: thread count changed over the cycles\n");
            failures++;
        }
        if (rss1 - rss0 > 8192) {
            fprintf(stderr, "FAIL: resident memory grew by %ld kB\n", rss1 - rss0);
            failures++;
        }
    }
    // The rig is shut down while the strong pointer still holds it; clear() then drops this
    // reference before the verdict is printed.
    rig->deinit();
    rig.clear();
    printf("%s\n", failures ? "FAILED" : "OK");
    return failures ? 1 : 0;
}
