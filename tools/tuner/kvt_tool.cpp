// Drives the tuner chip driver directly, as the data link would:
//   kvt_tool --device <device or simulator configuration> [--out file.ts] commands...
// Commands: up, tune <Hz>, scan <Hz>, sq, stream <seconds>, down.
#include <devio/devio.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "kivkvtoem.h"
#include "kvt/kivkvt.h"
#include "sim/tuner_sim.h"

namespace {

// Null without --out; onTs then only counts.
FILE* gOut;
// Totals of the current "stream" command, which sets them to zero before it starts.
uint64_t gChunks, gWhole, gBytes;

// The driver's stream callback, handed over in "up". A chunk counts as whole when its size is a
// multiple of 188 and each packet begins with the sync byte 0x47: for 376 bytes, offsets 0 and 188
// are looked at. An empty chunk is not whole.
void onTs(uint8_t* data, uint32_t size) {
    gChunks++;
    gBytes += size;
    bool whole = size > 0 && size % 188 == 0;
    for (uint32_t off = 0; whole && off < size; off += 188) whole = data[off] == 0x47;
    if (whole) gWhole++;
    // Chunks that are not whole are written too, so the file shows exactly what arrived. The
    // callback returns nothing, so a write error ends the process here.
    if (gOut && fwrite(data, 1, size, gOut) != size) {
        perror("kvt_tool: output");
        exit(1);
    }
}

// The monotonic clock does not jump when the system time is set, so a running "stream" keeps its
// length.
uint64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Gives the exit status as well: 0 when help was asked for on stdout, 2 for a mistake.
int usage(FILE* to = stderr) {
    fprintf(to,
            "usage: kvt_tool --device <path|simulator.conf> [--out file.ts] commands...\n"
            "commands: up | tune <Hz> | scan <Hz> | sq | stream <seconds> | down\n"
            "  --device  the tuner device node, or a simulator configuration file whose simulated chip\n"
            "            then stands behind that path (see the README's simulated tuner configuration)\n"
            "  --out     the stream received by \"stream\" is written to this file\n"
            "  up        initialises the driver and powers the chip up; down powers it off\n"
            "  tune, scan  tunes to (scan: looks for a signal at) a frequency in Hz, then prints the signal\n"
            "  sq        prints the signal; stream N  receives the stream for N seconds\n");
    return to == stdout ? 0 : 2;
}

// Decimal only: "010" is 10 and "0x10" is refused, since parsing stops at the x. *v changes only
// on success.
bool number(const char* s, long* v) {
    char* end;
    long x = strtol(s, &end, 10);
    if (!*s || *end) return false;
    *v = x;
    return true;
}

void printSignal() {
    IsdbtSignalInfo info;
    // On a nonzero result info is not looked at, as nothing has initialised it.
    int r = KVT()->get_sq(&info, nNORMAL);
    if (r) {
        printf("signal: not available (%d)\n", r);
        return;
    }
    const IsdbtChipSignalInfo& m = info.master;
    printf("signal: lock %d snr %.2f dB rssi %.1f dBm ber %.3e sqindicator %d\n", m.lock, m.dsnr, m.rssi, m.dberinst,
           m.sqindicator);
}

}  // namespace

int main(int argc, char** argv) {
    const char* device = nullptr;
    const char* out = nullptr;
    int i = 1;
    // Options end at the first argument that is not one, and i then stands on the first command.
    // An option lacking its value stops the loop in the same way.
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h"))
            return usage(stdout);
        else if (!strcmp(argv[i], "--device") && i + 1 < argc)
            device = argv[++i];
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            out = argv[++i];
        else
            break;
    }
    if (!device || i >= argc) return usage();
    struct stat st;
    // A device node is not a regular file and passes; only an empty plain file is turned away.
    if (stat(device, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        fprintf(stderr, "kvt_tool: %s is empty: neither a device nor a simulator configuration\n", device);
        return 1;
    }
    std::string err;
    auto sim = tunersim::installFromSetting(device, &err);
    // No simulator and no error text is not a failure: the path is then opened as it stands by
    // "up".
    if (!sim && !err.empty()) {
        fprintf(stderr, "kvt_tool: %s\n", err.c_str());
        return 1;
    }
    if (out && !(gOut = fopen(out, "wb"))) {
        perror(out);
        return 1;
    }
    int fd = -1;
    bool up = false;
    int status = 0;
    // Runs the commands in order until one sets a status; the cleanup after the loop still
    // follows.
    for (; i < argc && status == 0; i++) {
        std::string cmd = argv[i];
        long v = 0;
        if (cmd == "up") {
            fd = devio_open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                perror(device);
                return 1;
            }
            DriverConfig cfg;
            // Fields not set below are zero rather than stack leftovers.
            memset(&cfg, 0, sizeof cfg);
            cfg.bustype = 2;
            cfg.transporttype = 2;
            cfg.chip.opmode = 2;
            cfg.chip.rfoption = 1;
            cfg.chip.xtal = 27.0;
            cfg.dmablocksize = 16;
            cfg.sqperiod = 1000;
            cfg.tscb = onTs;
            cfg.handle = fd;
            uint32_t id = 0;
            // Each step runs only if those before it gave 0, so r keeps the first error. The id is
            // printed either way and reads 0x00000000 if it was never fetched.
            int r = kvt_common_init(&cfg, &__oem, onTs);
            if (!r) r = KVT()->set_tv_mode(KVT_TV_ISDBT);
            if (!r) r = KVT()->get_chipId(&id);
            printf("chip id 0x%08x\n", id);
            if (!r) r = KVT()->up();
            printf("up: %s (%d)\n", r ? error_description(r) : "ok", r);
            up = r == 0;
            if (r) status = 1;
        } else if ((cmd == "tune" || cmd == "scan") && i + 1 < argc && number(argv[i + 1], &v)) {
            i++;
            int32_t f = static_cast<int32_t>(v);
            int r;
            if (cmd == "tune") {
                KivTuneRecord rec = {f, 0};
                r = KVT()->tune(&rec);
            } else {
                r = KVT()->scan_channel(&f);
            }
            // Lock here is just a zero result. A failed tune leaves status at 0, so a list of
            // frequencies can be tried in one run.
            printf("%s %d: lock %d (%s)\n", cmd.c_str(), f, r == 0 ? 1 : 0, error_description(r));
            printSignal();
        } else if (cmd == "sq") {
            printSignal();
        } else if (cmd == "stream" && i + 1 < argc && number(argv[i + 1], &v) && v >= 0) {
            i++;
            gChunks = gWhole = gBytes = 0;
            int r = KVT()->start_av();
            if (r) {
                printf("stream: cannot start (%s)\n", error_description(r));
                status = 1;
                break;
            }
            uint64_t end = nowMs() + static_cast<uint64_t>(v) * 1000;
            while (nowMs() < end) {
                // The 300 ms limit brings the loop back to the clock when no data comes, so a
                // silent stream overruns its time by about that much at most.
                pollfd p = {get_bus_handle(), POLLIN, 0};
                int n = poll(&p, 1, 300);
                if (n > 0 && (p.revents & POLLIN)) KVT()->spi_dma_isr_handler();
                // poll reports such a descriptor at once every time, so staying would spin until
                // the time is up.
                if (n > 0 && (p.revents & (POLLERR | POLLNVAL))) break;
            }
            KVT()->stop_av();
            printf("stream: %llu chunks, %llu whole-packet chunks, %llu bytes\n",
                   static_cast<unsigned long long>(gChunks), static_cast<unsigned long long>(gWhole),
                   static_cast<unsigned long long>(gBytes));
        } else if (cmd == "down") {
            int r = KVT()->down();
            int d = kvt_common_deinit();
            printf("down: %d, deinit: %d\n", r, d);
            up = false;
        } else {
            fprintf(stderr, "kvt_tool: bad command at '%s'\n", argv[i]);
            status = 2;
        }
    }
    // For runs that end without a "down", also after a failed command; a "down" before this has
    // cleared the flag.
    if (up) {
        KVT()->down();
        kvt_common_deinit();
    }
    // Closed only after the driver is down, since onTs writes to this file. Buffered data may fail
    // to reach the disk only now, hence the status.
    if (gOut && fclose(gOut) != 0) {
        perror(out);
        status = 1;
    }
    // Last, because the driver calls above still need the simulated chip.
    if (sim) sim->uninstall();
    return status;
}
