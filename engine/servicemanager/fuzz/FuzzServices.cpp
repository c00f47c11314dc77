// Fuzz entry for the PSI/SI callbacks of the service manager, the monitors, the guide and the
// broadcast time. Each input runs on a fresh engine that plays one service (0x0400, channel 20)
// found by a scan of its NIT and PMT. The first byte picks the table and the region:
//   bits 0-1: 0 NIT, 1 PMT, 2 EIT, 3 TOT; bit 2: Brazil; bit 7: the section's CRC is made right,
//   so the decoders behind the checks see the mutations.
// The rest is one section, handed to every callback of its table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Tansy/TansyModuleWiring.h"
#include "base/TansyBase.h"
#include "demux/Crc.h"
#include "epg/EPGManager.h"
#include "scan/Discovery.h"
#include "servicemanager/ServiceManager.h"

namespace {

int Lock(uint32_t, uint32_t, uint32_t) { return 1; }
int Nothing(void) { return 1; }

// A PMT of service 0x0400 (video, audio, caption with stream identifiers) with its CRC.
std::vector<uint8_t> GoodPmt()
{
    std::vector<uint8_t> s = {0x02, 0xB0, 0x00, 0x04, 0x00, 0xC1, 0x00, 0x00, 0xE1, 0x11, 0xF0, 0x00,
                              0x1B, 0xE1, 0x11, 0xF0, 0x03, 0x52, 0x01, 0x81,
                              0x0F, 0xE1, 0x12, 0xF0, 0x03, 0x52, 0x01, 0x83,
                              0x06, 0xE1, 0x13, 0xF0, 0x03, 0x52, 0x01, 0x87};
    size_t length = s.size() + 4 - 3;
    s[1] = (uint8_t)(0xB0 | (length >> 8));
    s[2] = (uint8_t)length;
    uint32_t crc = crc32_chcek(s.data(), (uint32_t)s.size());
    for (int i = 3; i >= 0; i--) s.push_back((uint8_t)(crc >> (8 * i)));
    return s;
}

void FixCrc(std::vector<uint8_t>& s)
{
    if (s.size() < 8) return;
    uint32_t crc = crc32_chcek(s.data(), (uint32_t)s.size() - 4);
    for (int i = 0; i < 4; i++) s[s.size() - 4 + i] = (uint8_t)(crc >> (24 - 8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        OsDriver_Local_Regist(TansyBase_GetOSDriver());
        TansyModules m;
        TansyModules_Regist(&m);
        TansyBase_SetModules(&m);
        DataLink link = {};
        link.SetFrequency = Lock;
        link.StartGetTsData = Nothing;
        link.StopGetTSData = Nothing;
        TansyBase_SetDataLink(&link);
        return true;
    }();
    (void)once;
    if (size < 1 || size > 8192) return 0;
    if (!TansyBase_Initialize(nullptr, nullptr, nullptr, nullptr)) return 0;
    const uint8_t mode = data[0];
    TansyBase_SetRegion((mode >> 2) & 1);
    uint8_t channel = 20;
    TansyBase_SetFrequency((channel - 13u - TansyBase_GetRegion()) * 6000u + 473143u, 6000, 1);
    Discovery* d = TansyBase_GetServiceDiscoveryManager();
    ServiceManager* sm = TansyBase_GetServiceManager();
    EPGManager* epg = TansyBase_GetEpgManager();
    // The service the inputs change: acquired, then started.
    d->purpose = DISCOVERY_PURPOSE_NONE;
    std::vector<uint8_t> pmt = GoodPmt();
    PmtProcessor_PmtCallback_MultiPmt(0x1FC8, pmt.data(), (uint32_t)pmt.size(), nullptr, d, 0, 0, 0);
    ServiceManager_ServiceStart(sm, channel, 0x0400, 0x0100);
    ServicePlayer* player = ServiceManager_GetCurrentPlayer(sm);

    std::vector<uint8_t> s(data + 1, data + size);
    if (mode & 0x80) FixCrc(s);
    uint32_t n = (uint32_t)s.size();
    uint8_t* p = s.empty() ? nullptr : s.data();
    std::vector<uint8_t> copy = s;
    auto again = [&]() {
        copy = s;
        return copy.empty() ? nullptr : copy.data();
    };
    switch (mode & 3) {
        case 0:
            d->purpose = DISCOVERY_PURPOSE_BAND_SCAN;
            EPGManager_NITDataCallback(0x0010, p, n, nullptr, epg, 0, 0, 0);
            if (player) DynamicNit_DataCallback(0x0010, again(), n, nullptr, player, 0, 0, 0);
            break;
        case 1:
            Discovery_ResetManagerMembers(d);
            d->purpose = DISCOVERY_PURPOSE_NONE;
            d->multiServiceFlag = 1;
            d->awaitedServiceCount = d->totalServiceCount = 2;
            d->partialReceptionIds[0] = 0x0401;
            PmtProcessor_PmtCallback_MultiPmt(0x1FC9, p, n, nullptr, d, 0, 0, 0);
            d->requestedServiceId = 0x0402;
            PmtProcessor_PmtCallback_ForManualScan_MultiPmt(0x1FCA, again(), n, nullptr, d, 0, 0, 0);
            player = ServiceManager_GetCurrentPlayer(sm);
            if (player) DynamicPmt_DataCallback(player->pmtPid, again(), n, nullptr, player, 0, 0, 0);
            break;
        case 2:
            EPGManager_EITDataCallback(0x0027, p, n, nullptr, epg, 0, 0, 0);
            EPGManager_EITDataCallback(0x0027, again(), n, nullptr, epg, 0, 0, 0);
            epg->parentalServiceId = 0x0400;
            EPGManager_EITDataCallback_ForParentalRating(0x0027, again(), n, nullptr, epg, 0, 0, 0);
            break;
        default:
            TOTManager_TOTDataCallback(0x0014, p, n, nullptr, epg, 0, 0, 0);
            break;
    }
    ServiceManager_ServiceStop(sm);
    TansyBase_Terminate();
    return 0;
}
