/*
 * Gives each test a freshly initialised engine and turns what the engine reports into values that
 * can be compared. SetUp registers the driver and modules, initialises with the recording
 * callbacks, and installs a stub data link before tuning. A test then calls Start to begin the
 * version check and Feed to push transport packets through the demultiplexer; the callbacks append
 * to two process-wide lists that the test reads. TearDown stops the check before it wipes and
 * frees the manager, and only then terminates the engine.
 */
#pragma once
// An engine record with the real demultiplexer, tuned to channel 14, whose interactive interface
// records every slot call as one line; a temporary base directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "demux/Mpeg2System.h"
#include "dsmcc/DSMCCDescriptors.h"
#include "dsmcc/DSMCCJapan.h"
#include "dsmcc/DSMCCManager.h"
#include "dsmcc/DSMCCSection.h"
#include "os/OSDriver.h"
#include "tsgen/dsmcc.h"
#include "tsgen/tsgen.h"

namespace dsmcctest {

using tsgen::Bytes;

// A function-local static in an inline function is one object for the whole program, so callbacks
// without captures can reach it. It outlives each test, which is why SetUp clears it.
inline std::vector<std::string>& Calls()
{
    static std::vector<std::string> calls;
    return calls;
}

// Kept apart from Calls() so that progress reports do not break up the expected sequence of lines.
inline std::vector<uint32_t>& ProgressValues()
{
    static std::vector<uint32_t> values;
    return values;
}

// Writes two lower-case digits per byte without separators, so 0x0A, 0xFF becomes "0aff". With n =
// 0 the pointer is not read and the result is empty.
inline std::string Hex(const uint8_t* p, uint32_t n)
{
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

inline InteractiveInterface RecordingInterface()
{
    // Value initialisation leaves a slot that is not assigned below empty instead of
    // indeterminate.
    InteractiveInterface ii = {};
    ii.AuxiliaryInfo = [](const DsmccAuxiliaryInfo* a) {
        Calls().push_back("aux " + std::to_string(a->command) + " mark " + std::to_string(a->markNumber) + " text " +
                          std::to_string(a->textFlag) + "/" + std::to_string(a->textNumber) + " '" +
                          std::string((const char*)a->text, a->textLength) + "' loc " + std::to_string(a->location1) +
                          "," + std::to_string(a->location2));
    };
    // Numbers are printed in decimal, so a hi of 0xC8 appears as 200; only the data bytes are in
    // hex.
    ii.EventMessage = [](uint16_t group, uint8_t hi, uint8_t lo, uint8_t dataEvent, const uint8_t* data, uint32_t n,
                         const char* tag, uint32_t kind) {
        Calls().push_back("event " + std::to_string(group) + " " + std::to_string(hi) + " " + std::to_string(lo) +
                          " " + std::to_string(dataEvent) + " " + Hex(data, n) + " " + tag + " " +
                          std::to_string(kind));
    };
    ii.FilesInfo = [](const DsmccFilesInfo* f) {
        std::string s = "files " + std::to_string(f->componentTag) + " " + std::to_string(f->moduleCount);
        // Lists at most three module ids, though the count before them is the full one: tag 64
        // with modules 1 to 5 gives "files 64 5 1 2 3".
        for (uint32_t i = 0; i < f->moduleCount && i < 3; ++i) s += " " + std::to_string(f->moduleId[i]);
        Calls().push_back(s);
    };
    ii.FileComplete = [](const char* path, uint32_t n) {
        std::string p(path);
        EXPECT_EQ(p.size(), n);
        // Keeps only the file name, since the base directory differs on every run. For a path
        // without a slash, npos + 1 wraps to 0 and the whole path is kept.
        Calls().push_back("file " + p.substr(p.rfind('/') + 1));
    };
    ii.AffiliationIds = [](const uint8_t* ids, uint32_t n) { Calls().push_back("affiliation " + Hex(ids, n)); };
    ii.DataEventChanged = [](uint8_t dataEvent, uint16_t tag, uint8_t empty) {
        Calls().push_back("dataevent " + std::to_string(dataEvent) + " " + std::to_string(tag) + " " +
                          std::to_string(empty));
    };
    ii.Progress = [](uint32_t p) { ProgressValues().push_back(p); };
    return ii;
}

// A file that cannot be opened gives the same empty result as an empty file; Exists tells the two
// apart.
inline Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The macro has to be defined wherever this header is included, even if the function is not
// called.
inline std::string SharedTestdata()
{
    return std::string(TANSY_SHARED_TESTDATA);
}

const uint32_t kKhz = 479143;  // channel 14

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before initialisation so that settings in the developer's shell cannot change a
        // test's outcome.
        unsetenv("TANSY_LOG_LEVEL");
        unsetenv("TANSY_DSMCC_MODULE_CAP");
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
        interface = RecordingInterface();
        ASSERT_EQ(TansyBase_Initialize(nullptr, nullptr, nullptr, &interface), 1);
        DataLink link = {};
        // Accepts any frequency by returning 1, which lets the tuning call below succeed without a
        // tuner.
        link.SetFrequency = [](uint32_t, uint32_t, uint32_t) { return 1; };
        TansyBase_SetDataLink(&link);
        ASSERT_EQ(TansyBase_SetFrequency(kKhz, 6000, 0), 1);
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/dsmcc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // Done after initialisation and tuning, so a test starts with empty lists even if those
        // steps reported something.
        Calls().clear();
        ProgressValues().clear();
        // Zeroed memory matters: Wipe frees the buffer pointers in this record, and the unused
        // ones must be null.
        manager = static_cast<QZDSMCCManager*>(calloc(1, sizeof(QZDSMCCManager)));
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp fails, and then the manager may not have
        // been allocated yet.
        if (manager != nullptr) {
            DSMCC_StopVersionCheck(manager);
            Wipe();
            free(manager);
        }
        TansyBase_Terminate();
        // Empty tables replace the link and modules so that nothing set for this test carries over
        // to the next.
        DataLink none = {};
        TansyBase_SetDataLink(&none);
        TansyModules empty = {};
        TansyBase_SetModules(&empty);
        std::string cmd = "rm -rf '" + base + "'";
        (void)system(cmd.c_str());
    }
    // Releases the reassembly buffers and zeroes the record.
    void Wipe()
    {
        // Freeing a null buffer does nothing, so unused entries need no test. The memset then
        // clears the freed pointers, which makes a second Wipe harmless; it also clears pmtPid,
        // which Start sets again.
        for (auto& e : manager->ddmBuffering) free(e.buffer);
        memset(manager, 0, sizeof(*manager));
    }
    Mpeg2System* System() { return TansyBase_GetMpeg2SystemManager(); }
    // Sends at most 40 packets, 7520 bytes, per call, so chunks stay packet-aligned if the input
    // begins on a packet boundary. 100 packets, 18800 bytes, go in as 7520, 7520 and 3760.
    void Feed(const Bytes& ts)
    {
        const size_t chunk = 188 * 40;
        for (size_t at = 0; at < ts.size(); at += chunk) {
            size_t n = std::min(chunk, ts.size() - at);
            Mpeg2System_ProcessData(System(), ts.data() + at, (uint32_t)n, TansyBase_GetCurrentFreuqency(), 0);
        }
    }
    // The PID is stored before the check starts. A failed assertion here returns only from Start,
    // so the calling test carries on unless it checks for fatal failures.
    void Start(uint16_t pmtPid = 0x1FC8)
    {
        manager->pmtPid = pmtPid;
        std::string dir = base;  // without separator: one is added
        ASSERT_EQ(DSMCC_StartVersionCheck(manager, dir.c_str(), (uint32_t)dir.size()), 1);
    }
    // The 14 is the channel that kKhz selects, so the two must be changed together.
    std::string ChannelDir() const { return base + "/14/"; }

    InteractiveInterface interface;
    std::string base;
    QZDSMCCManager* manager = nullptr;
};

}  // namespace dsmcctest
