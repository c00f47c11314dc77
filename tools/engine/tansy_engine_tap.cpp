// Runs the engine core on one frequency and reports what arrives: the TS chunks taken by the
// data link and the PSI/SI sections the demultiplexer assembles on the NIT, EIT and TOT PIDs.
// File mode replays "stream<N>.ts" from the card directory (TANSY_SIMULATOR_DIR, else
// TANSY_SDCARD_DIR, else /mnt/sdcard/); device mode asks the tuner service over binder. With
// --dsmcc DIR a carousel manager runs on the service's PMT and every interactive slot call is
// printed as one line.
// Exit status: 0 when what was asked for was done, 1 when it failed, 2 for a usage error.
#include <binder/ProcessState.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "datalink/DataLink.h"
#include "datalink/DataLinkDevice.h"
#include "datalink/TunerClient.h"
#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCJapan.h"
#include "dsmcc/DSMCCManager.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"
#include "tap_services.h"
#include "tsgen/tsgen.h"


namespace {

// Atomics, because the callbacks that raise these counters can run on engine threads while main
// reads them.
std::atomic<uint64_t> g_chunks{0}, g_bytes{0};
// Slot i belongs to kPids[i] and kNames[i]; the three arrays must keep the same order and length.
std::atomic<uint32_t> g_sections[3];
std::atomic<uint32_t> g_carouselCalls{0};  // interactive slot calls
const uint16_t kPids[3] = {0x0010, 0x0027, 0x0014};  // EIT of the one-segment service
const char* const kNames[3] = {"NIT", "EIT", "TOT"};

// The user pointer is not an address but the index main passed to Mpeg2System_AddPid. A section on
// PID 0x0027 arrives with 1 and so raises the EIT counter. The section's bytes are not looked at.
int OnSection(uint16_t pid, uint8_t*, uint32_t, void*, void* user, uint32_t, uint32_t, uint32_t) {
    g_sections[(uintptr_t)user]++;
    return 0;
}

// Stands between the data link and the engine: it counts the chunk, then passes it on unchanged
// and gives the link the engine's own return value. Dropping the forwarding call would leave the
// engine without data while the totals still grew.
int Counting(uint8_t* chunk, uint32_t length, uint32_t flag) {
    g_chunks++;
    g_bytes += length;
    return EventHandler_DataReceived(chunk, length, flag);
}

void Usage(FILE* to) {
    fprintf(to,
            "usage: tansy_engine_tap [--file] [--khz N] [--seconds S] [--region jp|br|0|1]\n"
            "                        [--dsmcc DIR [--pmt-pid PID] [--until-completed]]\n"
            "       tansy_engine_tap [--file] [--region jp|br|0|1] [--scan [--scan-timeout S]]\n"
            "                        [--play CH:SID[:ONID] [--caption] [--audio N] [--start-timeout S]]\n"
            "                        [--rating CH:SID] [--seconds S]\n"
            "  --file     replay stream<N>.ts of the card directory (TANSY_SIMULATOR_DIR, else\n"
            "             TANSY_SDCARD_DIR, else /mnt/sdcard/; N = (kHz - 473143) / 6000) instead of\n"
            "             asking the tuner service\n"
            "  --khz N    frequency in kHz (default 473143, channel 13)\n"
            "  --seconds  how long to listen or play (default 3)\n"
            "  --region   the engine's region (default jp)\n"
            "  --dsmcc    receive the data carousel into DIR, one line per interactive slot call: a\n"
            "             Japanese data carousel (tag 0x80) with region jp, a Brazilian object carousel\n"
            "             announced by an AIT with region br\n"
            "  --pmt-pid  the service's PMT PID (default 0x1FC8)\n"
            "  --until-completed  stop listening once the carousel is complete (Brazil: reported\n"
            "             complete; Japan: every module of the DII written)\n"
            "  --scan     scan the region's band: progress per frequency, then the services and the guide\n"
            "  --scan-timeout  seconds a locked frequency may take (the scan watchdog, default 15)\n"
            "  --play     start a service for --seconds, print every slot call, stop it\n"
            "  --start-timeout  seconds --play waits for the service to start, and to stop (default 30)\n"
            "  --caption  start captions once the service plays; --audio N switch to audio N\n"
            "  --rating   watch the parental rating of a service that is not playing (Brazil)\n"
            "Exit status 0 when what was asked for was done, 1 when it failed, 2 for a usage error.\n");
}

// Declared apart from its definition because GCC does not take an attribute after the declarator
// of a function definition. With it the compiler checks the arguments against the format.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Each call counts as one interactive slot call, so only the slots of PrintingInterface may print
// through here. Main takes a count of zero as a sign that no carousel was received.
void Line(const char* format, ...) {
    g_carouselCalls++;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    // Flushed per line so that a reader behind a pipe sees each call as it happens, not when the
    // buffer fills.
    fflush(stdout);
}

// Two lower-case digits per byte without separators, so 0x0A 0xFF becomes "0aff". With n at 0 the
// result is empty and p is not read.
std::string HexText(const uint8_t* p, uint32_t n) {
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Raised from the slot callbacks, by CarouselCompleted or by JapanWritten, and polled by main's
// listening loop. It is never lowered, so it serves one carousel run per process.
std::atomic<bool> g_completed{false};
// Japan reports no completion: the carousel is complete once every announced module is written.
std::mutex g_jpLock;
// Sum of the module counts over all FilesInfo calls, guarded by g_jpLock.
uint32_t g_jpAnnounced = 0;
// A set rather than a counter, so a module reported twice under the same path counts once.
std::set<std::string> g_jpWritten;

// Announcements add up: one of 3 modules and one of 2 mean that 5 different paths have to be
// written. Completion is tested in JapanWritten, so an announcement alone never sets g_completed.
void JapanAnnounced(uint32_t modules) {
    std::lock_guard<std::mutex> l(g_jpLock);
    g_jpAnnounced += modules;
}

void JapanWritten(const char* path) {
    std::lock_guard<std::mutex> l(g_jpLock);
    g_jpWritten.insert(path);
    // The test against 0 keeps a file that arrives ahead of any announcement from completing the
    // carousel, since 1 >= 0 would hold. With 3 announced, the third different path sets the flag.
    if (g_jpAnnounced != 0 && g_jpWritten.size() >= g_jpAnnounced) g_completed = true;
}

// Builds the slot table for TansyBase_Initialize. Slots not assigned here stay null through the
// empty initialiser. The lambdas capture nothing, which lets them convert to plain function
// pointers; whatever they need to remember therefore lives in the globals above.
InteractiveInterface PrintingInterface() {
    InteractiveInterface ii = {};
    ii.AuxiliaryInfo = [](const DsmccAuxiliaryInfo* a) {
        Line("auxiliary command %u mark %u text-flag %u text %u \"%s\" location %u %u", a->command, a->markNumber,
             a->textFlag, a->textNumber, HexText(a->text, a->textLength).c_str(), a->location1, a->location2);
    };
    ii.EventMessage = [](uint16_t group, uint8_t hi, uint8_t lo, uint8_t dataEvent, const uint8_t* data, uint32_t n,
                         const char* tag, uint32_t kind) {
        Line("event group %u id %u %u data-event %u private %s tag %s kind %u", group, hi, lo, dataEvent,
             HexText(data, n).c_str(), tag, kind);
    };
    ii.FilesInfo = [](const DsmccFilesInfo* f) {
        std::string ids;
        // The loop stops at the array bound even when moduleCount is larger. The count printed
        // below and the one given to JapanAnnounced are the full value, so the list of ids can be
        // shorter than the count says.
        for (uint32_t i = 0; i < f->moduleCount && i < MAX_THE_NUMBER_OF_MODULE_IDS; i++)
            ids += " " + std::to_string(f->moduleId[i]);
        Line("files-info tag 0x%x modules %u:%s", f->componentTag, f->moduleCount, ids.c_str());
        JapanAnnounced(f->moduleCount);
    };
    // The path is also the key by which JapanWritten tells modules apart.
    ii.FileComplete = [](const char* path, uint32_t) {
        Line("file-complete %s", path);
        JapanWritten(path);
    };
    ii.AffiliationIds = [](const uint8_t* ids, uint32_t n) { Line("affiliation-ids %s", HexText(ids, n).c_str()); };
    ii.DataEventChanged = [](uint8_t dataEvent, uint16_t tag, uint8_t empty) {
        Line("data-event %u tag 0x%x empty %u", dataEvent, tag, empty);
    };
    // A carousel that reports its own completion sets the flag directly, without the module count
    // used for Japan.
    ii.CarouselCompleted = [](const char* path, uint32_t) {
        Line("completed %s", path);
        g_completed = true;
    };
    // A new AIT version is reported before its carousel's DII is known (0xFFFFFFFF).
    ii.CarouselVersionChanged = [](uint32_t ait, uint32_t dii) {
        if (dii == 0xFFFFFFFF) Line("version %u none", ait);
        else Line("version %u %u", ait, dii);
    };
    ii.Progress = [](uint32_t percent) { Line("progress %u", percent); };
    return ii;
}

// Decimal only: "0x1FC8" stops at the x and is refused, so that PID has to be given as 8136. Empty
// text needs its own test because strtoul returns 0 for it with *end at the terminator. On failure
// *out keeps its value, so the caller's default survives.
bool Number(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (!text[0] || *end || v > max) return false;
    *out = v;
    return true;
}

// File mode replays one stream file for the frequency: say plainly when it is not one.
bool StreamFileUsable(unsigned long khz) {
    // By the formula in the usage text 473143 kHz replays stream0.ts and 479143 kHz stream1.ts. A
    // negative index means the frequency maps to no file.
    int index = DataLink_Simulator_StreamIndex((uint32_t)khz);
    if (index < 0) {
        fprintf(stderr, "tansy_engine_tap: %lu kHz has no stream file in file mode (473143 + 6000 * N, N 0-8, or 803143)\n",
                khz);
        return false;
    }
    std::string path = std::string(DataLink_Simulator_Directory()) + "stream" + std::to_string(index) + ".ts";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Covers two failures: open failed and there is nothing to close, or fstat failed and the
    // descriptor is still open. The message is printed ahead of close, which could change errno.
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "tansy_engine_tap: cannot open %s for %lu kHz: %s\n", path.c_str(), khz, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    // 1632 bytes, enough for eight whole packets of either size, which gives packetSize repeated
    // packet starts to go by.
    tsgen::Bytes head(8 * 204);
    // A directory can be opened read-only too, so only a regular file is read. Anything else gives
    // -1 and ends as an empty head.
    ssize_t n = S_ISREG(st.st_mode) ? read(fd, head.data(), head.size()) : -1;
    close(fd);
    head.resize(n > 0 ? (size_t)n : 0);
    // The file type is tested first because a non-file also leaves head empty and would otherwise
    // be reported as an empty file.
    const char* why = !S_ISREG(st.st_mode) ? "is not a file" : head.empty() ? "is empty" : nullptr;
    if (why == nullptr && tsgen::packetSize(head) == 0) why = "is not a transport stream (no 188- or 204-byte packets)";
    if (why != nullptr) {
        fprintf(stderr, "tansy_engine_tap: %s %s\n", path.c_str(), why);
        return false;
    }
    return true;
}

}  // namespace

// Parses the options, wires the engine's tables, runs one of the two modes and tears everything
// down. Errors found before the event thread starts return at once; later ones set rc and go on to
// the common teardown at the end.
int main(int argc, char** argv) {
    bool fileMode = false;
    unsigned long khz = 473143, seconds = 3, pmtPid = 0x1FC8;
    bool untilCompleted = false;
    uint8_t region = 0;
    const char* dsmccDir = nullptr;
    TapServiceOptions services;
    unsigned long number = 0;
    // An option whose value is missing or out of range fails its own condition and drops through
    // to the last else. "--seconds 4000" exceeds 3600 and so ends there with exit status 2. Each
    // branch that used a value steps i past it.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--file") {
            fileMode = true;
        } else if (a == "--khz" && i + 1 < argc && Number(argv[i + 1], 0x7FFFFFFF / 1000, &khz)) {
            // The bound 0x7FFFFFFF / 1000 is 2147483, so the accepted frequency times 1000 still
            // fits a signed 32-bit integer.
            i++;
        } else if (a == "--until-completed") {
            untilCompleted = true;
        } else if (a == "--seconds" && i + 1 < argc && Number(argv[i + 1], 3600, &seconds)) {
            i++;
        } else if (a == "--region" && i + 1 < argc &&
                   (!strcmp(argv[i + 1], "jp") || !strcmp(argv[i + 1], "br") || !strcmp(argv[i + 1], "0") ||
                    !strcmp(argv[i + 1], "1"))) {
            i++;
            region = (!strcmp(argv[i], "br") || !strcmp(argv[i], "1")) ? 1 : 0;
        } else if (a == "--scan") {
            services.scan = true;
        } else if (a == "--scan-timeout" && i + 1 < argc && Number(argv[i + 1], 600, &services.scanTimeoutSeconds) &&
                   services.scanTimeoutSeconds > 0) {
            i++;
        } else if (a == "--play" && i + 1 < argc &&
                   TapServices_ParseService(argv[i + 1], &services.channel, &services.serviceId,
                                            &services.originalNetworkId)) {
            services.play = true;
            i++;
        } else if (a == "--start-timeout" && i + 1 < argc &&
                   Number(argv[i + 1], 3600, &services.startTimeoutSeconds) && services.startTimeoutSeconds > 0) {
            i++;
        } else if (a == "--caption") {
            services.caption = true;
        } else if (a == "--audio" && i + 1 < argc && Number(argv[i + 1], 1, &number)) {
            // Accepts 0 or 1. A negative audio field means that no switch was asked for, which the
            // checks for audio >= 0 rely on.
            services.audio = (int)number;
            i++;
        } else if (a == "--rating" && i + 1 < argc) {
            // The parser writes 32-bit values while the rating request takes a 16-bit service id.
            // It refuses ids above 0xFFFF, so the cast below loses nothing. The network id is
            // parsed for the common syntax and then dropped.
            uint32_t sid = 0, onid = 0;
            if (!TapServices_ParseService(argv[i + 1], &services.ratingChannel, &sid, &onid)) {
                Usage(stderr);
                return 2;
            }
            services.ratingServiceId = (uint16_t)sid;
            services.rating = true;
            i++;
        } else if (a == "--dsmcc" && i + 1 < argc && strlen(argv[i + 1]) > 0 && strlen(argv[i + 1]) < 250) {
            // Points into argv, which lives as long as the process, so no copy is needed.
            dsmccDir = argv[++i];
        } else if (a == "--pmt-pid" && i + 1 < argc && Number(argv[i + 1], 0x1FFE, &pmtPid)) {
            i++;
        } else {
            fprintf(stderr, "tansy_engine_tap: bad or unknown argument %s\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }

    const bool serviceMode = services.scan || services.play || services.rating;
    // Tested after the loop because options may come in any order, and --caption may stand ahead
    // of its --play.
    if ((services.caption || services.audio >= 0) && !services.play) {
        fprintf(stderr, "tansy_engine_tap: --caption and --audio go with --play\n");
        Usage(stderr);
        return 2;
    }
    services.seconds = seconds;
    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    // This table, the link and the interface tables are locals of main. They outlive
    // TansyBase_Terminate, so pointers to them stay valid through every engine call made here.
    TansyModules modules;
    TansyModules_Regist(&modules);
    // Replaced after TansyModules_Regist has had the table and before the engine gets it; the
    // other way round the registration could overwrite the counting hook.
    modules.DataReceivedCallback = Counting;
    // What the JNI layer's watchdog does: give up the frequency being scanned.
    modules.ForceNextFrequency = []() {
        // The event is queued only while the status machine admits it; otherwise 0 is returned and
        // nothing happens.
        return TansyBase_TansyStatusCheck(TANSY_STATUS_SCAN_NEXT) ? ServiceDiscoveryForceNextFrequencyEvent_Add() : 0;
    };
    TansyBase_SetModules(&modules);
    InteractiveInterface interactive = PrintingInterface();
    ChannelInterface channelInterface = TapServices_ChannelInterface();
    EpgInterface epgInterface = TapServices_EpgInterface();
    MediaDataInterface mediaInterface = TapServices_MediaInterface();
    // Without a service session only the interactive table is given and the other three are null.
    if (!TansyBase_Initialize(serviceMode ? &mediaInterface : nullptr, serviceMode ? &channelInterface : nullptr,
                              serviceMode ? &epgInterface : nullptr, &interactive)) {
        fprintf(stderr, "tansy_engine_tap: engine record not created\n");
        return 1;
    }
    TansyBase_SetRegion(region);
    DataLink link;
    // Either call fills the same table, so the code below uses link without caring where the data
    // comes from.
    if (fileMode) DataLink_Simulator_Regist(&link);
    else DataLink_Device_Regist(&link);
    TansyBase_SetDataLink(&link);
    auto* sys = (Mpeg2System*)TansyBase_GetMpeg2SystemManager();
    // In a session the engine's own modules own those PIDs.
    for (uintptr_t i = 0; i < 3 && !serviceMode; i++)
        Mpeg2System_AddPid(sys, kPids[i], MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, (void*)i);

    if (!fileMode) {
        // Binder delivers calls from the service on pool threads, so the pool has to run before
        // the listener is registered. A refused listener is only reported and the run goes on.
        android::ProcessState::self()->startThreadPool();
        if (!TunerClient_RegisterListener()) fprintf(stderr, "tansy_engine_tap: the tuner service refused the listener\n");
    }
    // From here on no path returns early, so that the threads started here are also ended below.
    InitializeEventThread();
    if (fileMode) InitializeTsFileDataThread();
    int rc = 0;
    QZDSMCCManager* manager = nullptr;
    // The first condition that holds decides the run. The stream file is checked up front only
    // without a session, because a scan or a played service picks its own frequencies.
    if (fileMode && !serviceMode && !StreamFileUsable(khz)) {
        rc = 1;
    } else if (!link.Initialize(Counting, nullptr)) {
        fprintf(stderr, "tansy_engine_tap: link initialisation failed\n");
        rc = 1;
    } else if (serviceMode) {
        // Has to come first, since TapServices_Run puts its requests through the status machine.
        TansyBase_SetTansyStatus(TANSY_STATUS_DEVICE_INIT);
        rc = TapServices_Run(services);
        // A scan that ran out of time can leave the watchdog armed, so it is ended here whatever
        // the result.
        ScanWatchdog_Terminate();
    } else if (!TansyBase_SetFrequency((uint32_t)khz, 6000, 1)) {
        fprintf(stderr, "tansy_engine_tap: tuning %lu kHz failed\n", khz);
        rc = 1;
    } else {
        // The manager is in place before StartGetTsData, so it can take part from the first data
        // on. A directory that already exists is fine; another mkdir error is reported and the run
        // continues.
        if (dsmccDir != nullptr) {
            // Until the service manager makes it: zeroed, with the PMT PID set.
            // The carousel makes only its channel directory under the base the host gives.
            if (mkdir(dsmccDir, 0777) != 0 && errno != EEXIST)
                fprintf(stderr, "tansy_engine_tap: cannot make %s: %s\n", dsmccDir, strerror(errno));
            manager = static_cast<QZDSMCCManager*>(calloc(1, sizeof(QZDSMCCManager)));
            if (manager != nullptr) {
                manager->pmtPid = (uint16_t)pmtPid;
                DSMCC_StartVersionCheck(manager, dsmccDir, (uint32_t)strlen(dsmccDir));
            } else {
                fprintf(stderr, "tansy_engine_tap: no memory for the carousel manager\n");
                // Listening still goes on and the totals are printed, but the exit status reports
                // the failure.
                rc = 1;
            }
        }
        link.StartGetTsData();
        printf("listening on %lu kHz (channel %u) for %lu s\n", khz, TansyBase_GetCurrentChannel(), seconds);
        // The steady clock keeps the duration right when the wall clock is set meanwhile. Polling
        // every 20 ms also bounds how late a completed carousel ends the loop.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end && !(untilCompleted && g_completed))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        link.StopGetTSData();
        // Only --until-completed makes an incomplete carousel a failure; without it the full time
        // is spent and the status stays as it was.
        if (untilCompleted && !g_completed) {
            fprintf(stderr, "tansy_engine_tap: the carousel was not complete within %lu s\n", seconds);
            rc = 1;
        }
        if (dsmccDir != nullptr && g_carouselCalls == 0) {
            printf("no carousel call within %lu s: region %s receives %s\n", seconds, region ? "br" : "jp",
                   region ? "an object carousel announced by an AIT (a Japanese data carousel needs --region jp)"
                          : "a data carousel on component tag 0x80 (a Brazilian carousel needs --region br)");
        }
    }
    // Stops in the reverse of the starting order: file data thread, then event thread, then the
    // link.
    if (fileMode) TerminateTsFileDataThread();
    TerminateEventThread();
    EventHandler_RunWithOutStartService(TansyBase_GetEventHandler());
    if (manager != nullptr) {
        // The version check holds the manager's address, so it has to be stopped before the memory
        // from calloc is freed.
        DSMCC_StopVersionCheck(manager);
        free(manager);
    }
    link.Terminate();
    if (!fileMode) TunerClient_UnregisterListener();
    // Read after the link is terminated, so the last chunks are included. The casts match %llu
    // where uint64_t is unsigned long.
    printf("chunks %llu, bytes %llu", (unsigned long long)g_chunks.load(), (unsigned long long)g_bytes.load());
    // In a session OnSection was never registered, so the section counts are left out instead of
    // printed as zeros.
    for (int i = 0; i < 3 && !serviceMode; i++) printf(", %s sections %u", kNames[i], g_sections[i].load());
    printf("\n");
    TansyBase_Terminate();
    return rc;
}
