// Test-only JNI library: calls the engine's uninstalled notification relays (no engine slot
// reaches them) with crafted records, as an engine module would, from the calling Java thread.
#include <jni.h>
#include <stdint.h>

#include <vector>

#include "dsmcc/DSMCCManager.h"
#include "dsmcc/DSMCCJapan.h"

// The emergency-warning records as the engine links them (the relay's own layout).
struct EwsAreaCode {
    EwsAreaCode* next;
    uint32_t code;
};
struct EwsRecord {
    EwsRecord* next;
    EwsAreaCode* areaCodes;
    uint32_t broadcastFlag;
    uint32_t kind;
};

extern "C" {
void PG_DsmccEventMessageCallback(uint16_t group, uint8_t idHigh, uint8_t idLow, uint8_t dataEventId,
                                  const uint8_t* data1, uint32_t length1, const char* data2, uint32_t length2);
void PG_EwsReceived(const EwsRecord* records);
void PG_DsmccAffiliationIDCallback(const uint8_t* bytes, uint32_t count);
void PG_DsmccFilesInfoCallback(const DsmccFilesInfo* info);
void PG_DsmccDataEventChangedCallback(uint8_t a, uint16_t b, uint8_t c);

#define FEEDER(ret, name, ...) \
    JNIEXPORT ret JNICALL Java_com_kiv_mtv_isdbt_tests_TvNativeTests_##name(JNIEnv*, jclass, ##__VA_ARGS__)

// Private data "AB" and a component text of length2 bytes of "XYZ..." (0: none given).
FEEDER(void, eventMessage, jint length2)
{
    static const uint8_t data1[] = {'A', 'B'};
    static const char data2[] = "XYZW";
    PG_DsmccEventMessageCallback(0x0102, 3, 4, 5, data1, 2, data2, (uint32_t)length2);
}

// Two records: an earthquake (test broadcast) with codes 1 and 60, a tidal wave (real) with 13.
FEEDER(void, ews)
{
    EwsAreaCode c60{nullptr, 60}, c1{&c60, 1}, c13{nullptr, 13};
    EwsRecord second{nullptr, &c13, 1, 1};
    EwsRecord first{&second, &c1, 0, 0};
    PG_EwsReceived(&first);
}

// An EWS record with more area codes than the relay's table holds.
FEEDER(void, ewsMany, jint count)
{
    std::vector<EwsAreaCode> codes((size_t)count);
    for (jint i = 0; i < count; ++i) codes[(size_t)i] = {i + 1 < count ? &codes[(size_t)i + 1] : nullptr, (uint32_t)(i % 48)};
    EwsRecord r{nullptr, count ? codes.data() : nullptr, 1, 0};
    PG_EwsReceived(&r);
}

// count affiliation ids 1, 2, 3... (bytes).
FEEDER(void, affiliation, jint count)
{
    std::vector<uint8_t> bytes((size_t)count);
    for (jint i = 0; i < count; ++i) bytes[(size_t)i] = (uint8_t)(i + 1);
    PG_DsmccAffiliationIDCallback(bytes.data(), (uint32_t)count);
}

// Component 0x8B with modules 5, 6, 0x1234.
FEEDER(void, filesInfo)
{
    DsmccFilesInfo info{};
    info.componentTag = 0x8B;
    info.moduleCount = 3;
    info.moduleId[0] = 5;
    info.moduleId[1] = 6;
    info.moduleId[2] = 0x1234;
    PG_DsmccFilesInfoCallback(&info);
}

FEEDER(void, dataEvent, jint a, jint b, jint c) { PG_DsmccDataEventChangedCallback((uint8_t)a, (uint16_t)b, (uint8_t)c); }
}
