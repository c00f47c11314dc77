// Runs the engine core on one frequency and reports what arrives: the TS chunks taken by the
// data link and the PSI/SI sections the demultiplexer assembles on the NIT, EIT and TOT PIDs.
// File mode replays "stream<N>.ts" from the card directory (TANSY_SIMULATOR_DIR, else
// TANSY_SDCARD_DIR, else /mnt/sdcard/); device mode asks the tuner service over binder.
#include <binder/ProcessState.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "datalink/DataLink.h"
#include "datalink/DataLinkDevice.h"
#include "datalink/TunerClient.h"
#include "demux/Mpeg2System.h"
#include "event/EventHandler.h"
#include "event/EventThread.h"


namespace {

std::atomic<uint64_t> g_chunks{0}, g_bytes{0};
std::atomic<uint32_t> g_sections[3];
const uint16_t kPids[3] = {0x0010, 0x0027, 0x0014};  // EIT of the one-segment service
const char* const kNames[3] = {"NIT", "EIT", "TOT"};

int OnSection(uint16_t pid, uint8_t*, uint32_t, void*, void* user, uint32_t, uint32_t, uint32_t) {
    g_sections[(uintptr_t)user]++;
    return 0;
}

int Counting(uint8_t* chunk, uint32_t length, uint32_t flag) {
    g_chunks++;
    g_bytes += length;
    return EventHandler_DataReceived(chunk, length, flag);
}

void Usage(const char* self) {
    fprintf(stderr,
            "usage: %s [--file] [--khz N] [--seconds S]\n"
            "  --file     replay stream<N>.ts files instead of asking the tuner service\n"
            "  --khz N    frequency in kHz (default 473143, channel 13)\n"
            "  --seconds  how long to listen (default 3)\n",
            self);
}

bool Number(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (!text[0] || *end || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool fileMode = false;
    unsigned long khz = 473143, seconds = 3;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--file") {
            fileMode = true;
        } else if (a == "--khz" && i + 1 < argc && Number(argv[i + 1], 0x7FFFFFFF / 1000, &khz)) {
            i++;
        } else if (a == "--seconds" && i + 1 < argc && Number(argv[i + 1], 3600, &seconds)) {
            i++;
        } else {
            Usage(argv[0]);
            return 2;
        }
    }

    OsDriver_Local_Regist(TansyBase_GetOSDriver());
    TansyModules modules;
    TansyModules_Regist(&modules);
    modules.DataReceivedCallback = Counting;
    TansyBase_SetModules(&modules);
    if (!TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr)) {
        fprintf(stderr, "tansy_engine_tap: engine record not created\n");
        return 1;
    }
    DataLink link;
    if (fileMode) DataLink_Simulator_Regist(&link);
    else DataLink_Device_Regist(&link);
    TansyBase_SetDataLink(&link);
    auto* sys = (Mpeg2System*)TansyBase_GetMpeg2SystemManager();
    for (uintptr_t i = 0; i < 3; i++)
        Mpeg2System_AddPid(sys, kPids[i], MPEG2_KIND_SECTION, nullptr, OnSection, nullptr, (void*)i);

    if (!fileMode) {
        android::ProcessState::self()->startThreadPool();
        if (!TunerClient_RegisterListener()) fprintf(stderr, "tansy_engine_tap: the tuner service refused the listener\n");
    }
    InitializeEventThread();
    if (fileMode) InitializeTsFileDataThread();
    int rc = 0;
    if (!link.Initialize(Counting, nullptr)) {
        fprintf(stderr, "tansy_engine_tap: link initialisation failed\n");
        rc = 1;
    } else if (!TansyBase_SetFrequency((uint32_t)khz, 6000, 1)) {
        fprintf(stderr, "tansy_engine_tap: tuning %lu kHz failed\n", khz);
        rc = 1;
    } else {
        link.StartGetTsData();
        printf("listening on %lu kHz (channel %u) for %lu s\n", khz, TansyBase_GetCurrentChannel(), seconds);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        link.StopGetTSData();
    }
    if (fileMode) TerminateTsFileDataThread();
    TerminateEventThread();
    EventHandler_RunWithOutStartService(TansyBase_GetEventHandler());
    link.Terminate();
    if (!fileMode) TunerClient_UnregisterListener();
    printf("chunks %llu, bytes %llu", (unsigned long long)g_chunks.load(), (unsigned long long)g_bytes.load());
    for (int i = 0; i < 3; i++) printf(", %s sections %u", kNames[i], g_sections[i].load());
    printf("\n");
    TansyBase_Terminate();
    return rc;
}
